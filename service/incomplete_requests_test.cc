// Connections whose request never completes, against the real daemon: half requests
// of nearly the largest size, crowds that send nothing, against the default limit on
// descriptors and a low one. The daemon must hold at most its budget for them, let
// them go after its time limit, let the oldest go when descriptors run short, and
// answer every client that sends its request at once meanwhile.
//
// Memory figures are printed; only the bound of the issue (2,000 half requests add
// less than 40 MiB) is asserted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/framer.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::openDescriptors;
using testsupport::Reply;
using testsupport::request;
using testsupport::residentKiB;

constexpr size_t maxRequest = protocol::RequestFramer::maxRequestBytes;

// A request one byte short of the limit that never completes: a key's string left open.
std::string halfRequest() {
  std::string start = R"({"t":"u","c":"g","i":1,"k":")";
  return start + std::string(maxRequest - 1 - start.size(), 'a');
}

// Raises this process's limit on open files (the daemon inherits it) so that `needed`
// descriptors fit; false when the hard limit is too low for that.
bool allowDescriptors(size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Connects without blocking (a full accept queue shows as EAGAIN, and is waited out)
// and sends `bytes`, as much as the socket takes at once. Empty when the daemon
// refused the connection otherwise.
UniqueFd connectAndSend(const std::string& path, const std::string& bytes) {
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno != EAGAIN) return UniqueFd();
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (!bytes.empty()) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  }
}

// True once the daemon has closed `fd` (what it sent before, if anything, is read and
// dropped); waits as long as that takes.
bool closedByDaemon(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Whether the daemon's log comes to hold `text` (a line is written just after the
// connection it tells of is let go); waits up to a minute for it.
bool logShows(Daemon& daemon, const std::string& text) {
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (daemon.stderrText().find(text) != std::string::npos) return true;
  }
  return false;
}

// The bytes of an "m" request for `count` objects from `first` on.
std::string objectsRequest(long long first, int count) {
  std::string out = R"({"t":"u","c":"m","ids":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(first + i);
  }
  return out + "]}";
}

class IncompleteRequests : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "nickname", "cached"}}));
    cached = getRequest("u", id(0), "nickname");
    many = objectsRequest(id(1000), 1000);
  }

  // Clients that send their requests at once, until `stop`: a cached get and a request
  // for 1,000 objects (about 10 KB), each of which must be answered in full.
  void serveMeanwhile(const std::string& sock, std::atomic<bool>& stop, std::atomic<int>& answered,
                      std::atomic<int>& wrong) {
    while (!stop) {
      Reply r = request(sock, cached, {.timeout = 60s});
      if (r.bytes == cachedReply && r.closed) {
        ++answered;
      } else {
        ++wrong;
      }
      Reply m = request(sock, many, {.timeout = 60s});
      if (m.bytes.rfind("a:1000:{", 0) == 0 && m.closed) {
        ++answered;
      } else {
        ++wrong;
      }
    }
  }

  std::string cached;
  const std::string cachedReply = "a:1:{i:0;s:6:\"cached\";}";
  std::string many;
};

TEST_F(IncompleteRequests, HalfRequestsOfTheLargestSizeStayWithinTheBudget) {
#ifdef METACACHED_SANITIZED
  constexpr int clients = 500;
#else
  constexpr int clients = 2000;
#endif
  if (!allowDescriptors(clients + 500)) GTEST_SKIP() << "not on this machine: the hard limit on open files is too low";
  std::string sock = dir.file("s");
  auto daemon = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cached).bytes, cachedReply);
  ASSERT_EQ(request(sock, many).bytes.rfind("a:1000:{", 0), 0u);
  long rssBefore = residentKiB(daemon->pid());

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::thread meanwhile([&] { serveMeanwhile(sock, stop, answered, wrong); });
  std::atomic<long> peakKiB{rssBefore};
  std::thread sampler([&] {
    while (!stop) {
      peakKiB = std::max(peakKiB.load(), residentKiB(daemon->pid()));
      std::this_thread::sleep_for(2ms);
    }
  });

  const std::string half = halfRequest();
  std::vector<UniqueFd> held;
  for (int i = 0; i < clients; ++i) {
    held.push_back(connectAndSend(sock, half));
    ASSERT_TRUE(held.back()) << "connect: " << std::strerror(errno);
  }
  // Every one of them is let go, by the budget or, at the latest, by the time limit.
  for (auto& fd : held) EXPECT_TRUE(closedByDaemon(fd.get()));
  long rssHeld = residentKiB(daemon->pid());
  stop = true;
  sampler.join();
  meanwhile.join();

  double addedMiB = (peakKiB - rssBefore) / 1024.0;
  std::printf("%d half requests of %zu bytes: VmRSS %ld KiB before, peak %ld KiB (+%.1f MiB), %ld KiB after; "
              "%d requests sent at once answered meanwhile\n",
              clients, half.size(), rssBefore, peakKiB.load(), addedMiB, rssHeld, answered.load());
#ifndef METACACHED_SANITIZED  // the sanitizers' allocators hold freed memory back on purpose
  EXPECT_LT(addedMiB, 40.0);
#endif
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(logShows(*daemon, "the oldest connection closed")) << daemon->stderrText();
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

// A crowd larger than the daemon's descriptors, of connections that send nothing or
// half a request: the oldest are let go as accepts fail, so a client that comes after
// the whole crowd is answered.
TEST_F(IncompleteRequests, ACrowdBeyondTheDescriptorsLeavesANewGetAnswered) {
  struct Case {
    const char* name;
    std::string bytes;
    int count;
    std::vector<std::string> letGo;  // the log lines of the connections let go: one of them
  };
  const std::string shortage = "descriptors short: the oldest connection with an incomplete request closed";
  // Half requests are let go for the budget, or for descriptors when the loops read
  // them only after the accepts began to fail (a slow, loaded or sanitized daemon).
  const std::string budget = "MiB: the oldest connection closed";
#ifdef METACACHED_SANITIZED
  const Case cases[] = {{"idle", "", 2000, {shortage}}, {"half requests", halfRequest(), 1000, {budget, shortage}}};
#else
  const Case cases[] = {{"idle", "", 5000, {shortage}}, {"half requests", halfRequest(), 2000, {budget, shortage}}};
#endif
  constexpr long daemonLimit = 1024;
  if (!allowDescriptors(5000 + 500)) GTEST_SKIP() << "not on this machine: the hard limit on open files is too low";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sock = dir.file(std::string("s-") + (c.bytes.empty() ? "idle" : "half"));
    testsupport::ChildOptions limited;
    limited.openFileLimit = daemonLimit;
    auto daemon = Daemon::start(db.dsn, sock, limited);
    ASSERT_TRUE(daemon) << daemon.error();
    ASSERT_EQ(request(sock, cached).bytes, cachedReply);

    std::vector<UniqueFd> crowd;
    for (int i = 0; i < c.count; ++i) {
      crowd.push_back(connectAndSend(sock, c.bytes));
      ASSERT_TRUE(crowd.back()) << "connect: " << std::strerror(errno);
    }
    // Behind the whole crowd in the accept queue.
    Reply r = request(sock, cached, {.timeout = 120s});
    EXPECT_EQ(r.bytes, cachedReply);
    Reply m = request(sock, many, {.timeout = 120s});
    EXPECT_EQ(m.bytes.rfind("a:1000:{", 0), 0u) << m.bytes.substr(0, 100);
    size_t descriptors = openDescriptors(daemon->pid());
    std::printf("%s: %d connections against %ld descriptors; the get behind them answered, the daemon holds %zu\n",
                c.name, c.count, daemonLimit, descriptors);
    EXPECT_TRUE(std::any_of(c.letGo.begin(), c.letGo.end(), [&](const std::string& line) {
      return logShows(*daemon, line);
    })) << daemon->stderrText();
    EXPECT_TRUE(closedByDaemon(crowd.front().get())) << "the oldest is let go first";
    EXPECT_TRUE(daemon->running()) << daemon->stderrText();
  }
}

// A request that does not complete within the time limit is let go without a reply; one
// that arrives in parts, each soon after the other, is answered.
TEST_F(IncompleteRequests, ARequestNotCompleteInTimeIsLetGo) {
  std::string sock = dir.file("s");
  auto daemon = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();

  UniqueFd slow = connectAndSend(sock, cached.substr(0, cached.size() / 2));
  ASSERT_TRUE(slow);
  UniqueFd parts = connectAndSend(sock, cached.substr(0, 5));
  ASSERT_TRUE(parts);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::send(parts.get(), cached.data() + 5, cached.size() - 5, MSG_NOSIGNAL),
            static_cast<ssize_t>(cached.size() - 5));
  std::string reply;
  char buffer[256];
  for (;;) {
    pollfd p{parts.get(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, -1), 0);
    ssize_t n = ::recv(parts.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply, cachedReply);

  EXPECT_TRUE(closedByDaemon(slow.get()));
  EXPECT_TRUE(logShows(*daemon, " request not complete within 5 s: connection closed")) << daemon->stderrText();
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
