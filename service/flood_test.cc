// Floods and hostile clients against the real daemon: a crowd of idle connections,
// descriptors exhausted, a request that never ends. Every client that behaves must
// still be answered, and the daemon must neither spin nor grow.
//
// Timings and memory figures are printed, not asserted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/framer.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"
#include "testsupport/tcp_proxy.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::openDescriptors;
using testsupport::residentKiB;
using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::Reply;
using testsupport::request;

#ifdef METACACHED_SANITIZED
constexpr int crowdSize = 2000;  // sanitizer builds keep far more per connection
constexpr int latencySamples = 500;
#else
constexpr int crowdSize = 10000;
constexpr int latencySamples = 4000;
#endif

// User plus system CPU time the process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A connection that is made and then left silent. Non-blocking, so that a full accept
// queue is seen (EAGAIN) instead of blocking the test.
UniqueFd connectSilently(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Opens `count` connections, waiting while the daemon's accept queue is full; each
// sends `request` at once, or nothing.
std::vector<UniqueFd> crowd(const std::string& path, int count, std::chrono::seconds limit = 60s,
                            const std::string& request = "") {
  std::vector<UniqueFd> fds;
  fds.reserve(static_cast<size_t>(count));
  auto deadline = Clock::now() + limit;
  while (static_cast<int>(fds.size()) < count && Clock::now() < deadline) {
    UniqueFd fd = connectSilently(path);
    if (fd) {
      if (!request.empty() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
      }
      fds.push_back(std::move(fd));
    } else if (errno == EAGAIN) {
      std::this_thread::sleep_for(1ms);
    } else {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      break;
    }
  }
  return fds;
}

// Latencies of `samples` gets from 4 client threads, sorted.
std::vector<double> latencies(const std::string& sock, const std::string& req, const std::string& expected, int samples,
                              std::atomic<int>& wrong) {
  constexpr int threads = 4;
  std::vector<std::vector<double>> parts(threads);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < samples / threads; ++i) {
        auto start = Clock::now();
        Reply r = request(sock, req);
        parts[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (r.bytes != expected || !r.closed) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  std::vector<double> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  return all;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

class Flood : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "nickname", "flood"}, {id(1), "nickname", "second"}}));
    cached = getRequest("u", id(0), "nickname");
    uncached = getRequest("u", id(1), "nickname");
  }
  std::string cached;
  const std::string cachedReply = "a:1:{i:0;s:5:\"flood\";}";
  std::string uncached;
  const std::string uncachedReply = "a:1:{i:0;s:6:\"second\";}";
};

TEST_F(Flood, AnIdleCrowdOfConnectionsLeavesOthersAnswered) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(crowdSize) + 1000) {
    GTEST_SKIP() << "not on this machine: the hard limit on open files (" << limit.rlim_max
                 << ") is too low for the crowd";
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);  // the daemon inherits it too

  std::string sock = dir.file("s");
  auto daemon = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cached).bytes, cachedReply);

  std::atomic<int> wrong{0};
  (void)latencies(sock, cached, cachedReply, latencySamples / 4, wrong);  // warm the loops
  std::vector<double> alone = latencies(sock, cached, cachedReply, latencySamples, wrong);
  size_t fdsBefore = openDescriptors(daemon->pid());
  long rssBefore = residentKiB(daemon->pid());

  std::vector<UniqueFd> idle = crowd(sock, crowdSize);
  ASSERT_EQ(idle.size(), static_cast<size_t>(crowdSize));
  // Wait until the daemon has accepted the whole crowd.
  auto deadline = Clock::now() + 60s;
  while (openDescriptors(daemon->pid()) < fdsBefore + crowdSize && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(openDescriptors(daemon->pid()), fdsBefore + crowdSize);
  long rssCrowd = residentKiB(daemon->pid());

  std::vector<double> crowded = latencies(sock, cached, cachedReply, latencySamples, wrong);
  EXPECT_EQ(request(sock, uncached).bytes, uncachedReply);  // a load, too
  EXPECT_EQ(wrong, 0);

  std::printf(
      "idle crowd of %d: p50 %.0f us -> %.0f us, p99 %.0f us -> %.0f us (x%.2f); "
      "VmRSS %ld KiB -> %ld KiB, %.0f bytes per idle connection\n",
      crowdSize, percentile(alone, 0.5), percentile(crowded, 0.5), percentile(alone, 0.99), percentile(crowded, 0.99),
      percentile(crowded, 0.99) / percentile(alone, 0.99), rssBefore, rssCrowd,
      (rssCrowd - rssBefore) * 1024.0 / crowdSize);

  idle.clear();
  EXPECT_EQ(request(sock, cached).bytes, cachedReply);
  // The daemon closes every connection the crowd left behind.
  deadline = Clock::now() + 30s;
  while (openDescriptors(daemon->pid()) > fdsBefore && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_LE(openDescriptors(daemon->pid()), fdsBefore);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(Flood, ExhaustedDescriptorsPauseAcceptingUntilSomeAreFree) {
  // The daemon runs one event loop per core, each with four descriptors of its own (its
  // epoll set, eventfd and timerfd, and its dup of the listener), so the limit leaves it
  // a few dozen beyond those on any machine.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  const long fileLimit = 20 + 4 * CPU_COUNT(&cores);
  std::string sock = dir.file("s");
  testsupport::ChildOptions limited;
  limited.openFileLimit = fileLimit;
  auto proxy = testsupport::TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy) << proxy.error();
  auto daemon = Daemon::start(
      db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string((*proxy)->port()) + ")/" + db.database, sock,
      limited);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cached).bytes, cachedReply);
  {
    // A read that finds nothing yet, while descriptors are still free: UBSan checks a
    // type the first time it meets it, with a pipe, and reports a false error when no
    // descriptor is left for that pipe.
    UniqueFd early = connectSilently(sock);
    std::this_thread::sleep_for(200ms);
  }

  // More clients than the daemon has descriptors, each with a get whose load the frozen
  // database holds up (a client still sending its request would be let go to free a
  // descriptor): the rest wait in the accept queue.
  (*proxy)->setHang(true);
  auto exhaustedFrom = Clock::now();
  std::vector<UniqueFd> held = crowd(sock, static_cast<int>(fileLimit) + 10, 10s, uncached);
  ASSERT_EQ(held.size(), static_cast<size_t>(fileLimit + 10));
  const std::string failure = " accept unix " + sock + ": Too many open files";
  auto deadline = Clock::now() + 10s;
  while (daemon->stderrText().find(failure) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(daemon->stderrText().find(failure), std::string::npos) << daemon->stderrText();
  ASSERT_TRUE(daemon->running()) << daemon->stderrText();

  auto cpuBefore = cpuTime(daemon->pid());
  auto wallBefore = Clock::now();
  std::this_thread::sleep_for(2s);
  auto cpu = cpuTime(daemon->pid()) - cpuBefore;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wallBefore);
  std::string log = daemon->stderrText();
  size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  std::printf("descriptors exhausted: %lld ms CPU in %lld ms, %zu log lines so far\n",
              static_cast<long long>(cpu.count()), static_cast<long long>(wall.count()), lines);
  EXPECT_LT(cpu.count(), wall.count() / 5) << "accepting spins while descriptors are exhausted";
  EXPECT_LT(lines, 200u) << "accepting logs without pausing";
  // The same failure is written once, then counted: a line a second at most.
  auto exhaustedFor = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - exhaustedFrom);
  EXPECT_LE(lines, 2 + static_cast<size_t>(exhaustedFor.count())) << log;

  // Every log line is the accept failure, with the path, or the cut that failure makes
  // of a client caught between its connect and its request.
  const std::string cut = " descriptors short: the oldest connection with an incomplete request closed";
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.find(failure) != std::string::npos || line.find(cut) != std::string::npos) << line;
  }

  held.clear();
  (*proxy)->setHang(false);
  deadline = Clock::now() + 15s;
  Reply r;
  do {
    r = request(sock, uncached, {.timeout = 5s});
  } while (r.bytes != uncachedReply && Clock::now() < deadline);
  EXPECT_EQ(r.bytes, uncachedReply);
  EXPECT_EQ(request(sock, cached).bytes, cachedReply);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

// Clients that connect, send a get and leave, faster than the daemon serves them: the
// connections it cannot start yet must wait in its accept queue, not as descriptors of
// its own. Taken in without bound they use up its descriptors, and then the loads of
// the clients that do wait for their answers fail for want of a database connection.
TEST_F(Flood, ConnectionsFasterThanServedWaitInTheAcceptQueue) {
  std::vector<std::pair<long long, std::string>> loaded;  // objects loaded afresh, and their replies
  for (long long o = 2; o < 6; ++o) {
    std::string value = "object" + std::to_string(id(o));
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(o), "nickname", value}}));
    loaded.emplace_back(id(o), testsupport::encodedValueList({value}));
  }
  std::string sock = dir.file("s");
  testsupport::ChildOptions limited;
  limited.openFileLimit = 400;
  limited.core = testsupport::lastCore();  // one event loop
  auto daemon = Daemon::start(db.dsn, sock, limited);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cached).bytes, cachedReply);
  size_t fdsBefore = openDescriptors(daemon->pid());

  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 6; ++t) {
    flood.emplace_back([&] {
      while (!stop) {
        // Blocks while the accept queue is full.
        UniqueFd fd = testsupport::connectUnix(sock);
        if (!fd) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        (void)::send(fd.get(), cached.data(), cached.size(), MSG_NOSIGNAL);
      }
    });
  }
  // Meanwhile objects are deleted and loaded again, several at once, so that loads need
  // database connections of their own.
  std::atomic<int> wrong{0}, answered{0};
  std::mutex firstWrongMutex;
  std::string firstWrong;  // guarded by firstWrongMutex
  std::vector<std::thread> waiting;
  for (const auto& [object, expected] : loaded) {
    waiting.emplace_back([&, object = object, expected = expected] {
      while (!stop) {
        std::string get = getRequest("u", object, "nickname");
        Reply deleted = request(sock, testsupport::deleteRequest("u", object), {.timeout = 30s});
        Reply got = request(sock, get, {.timeout = 30s});
        if (deleted.bytes == "200" && got.bytes == expected) {
          ++answered;
          continue;
        }
        ++wrong;
        std::lock_guard l(firstWrongMutex);
        if (firstWrong.empty()) {
          firstWrong = get + " -> '" + got.bytes + "'" + (got.timedOut ? " (timed out)" : "") + ", delete -> '" +
                       deleted.bytes + "'";
        }
      }
    });
  }
  size_t mostFds = 0;
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    mostFds = std::max(mostFds, openDescriptors(daemon->pid()));
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : flood) t.join();
  for (auto& t : waiting) t.join();
  std::printf("hit-and-run flood: at most %zu descriptors (%zu before), %d loads answered\n", mostFds, fdsBefore,
              answered.load());
  EXPECT_EQ(wrong, 0) << "first: " << firstWrong << "\n" << daemon->stderrText();
  EXPECT_GT(answered, 0);
  EXPECT_LT(mostFds, static_cast<size_t>(limited.openFileLimit));
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(Flood, EndlessRequestsAreCutAndMemoryStaysFlat) {
  std::string sock = dir.file("s");
  auto daemon = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cached).bytes, cachedReply);
  long rssBefore = residentKiB(daemon->pid());

  // Each stream is the start of one string member that never ends: 64 MiB offered.
  constexpr size_t offered = size_t{64} << 20;
  constexpr int streams = 8;
#ifdef METACACHED_SANITIZED
  const int rounds = 2;
#else
  // The daemon's allocator keeps up to a few MiB per event-loop thread (one per core)
  // after a stream ends. Enough rounds that keeping every stream's buffer (the request
  // bound) would pass that allowance, and the 128 MiB a burst of streams may take.
  const long cores = std::max(1u, std::thread::hardware_concurrency());
  const long allowanceKiB = 128 * 1024 + cores * 4 * 1024;
  const long boundKiB = static_cast<long>(protocol::RequestFramer::maxRequestBytes / 1024);
  const int rounds = static_cast<int>(allowanceKiB / boundKiB / streams) + 4;
#endif
  std::atomic<long> peakKiB{rssBefore};
  std::atomic<bool> streaming{true};
  // Others are served meanwhile, and the daemon's memory is sampled.
  std::atomic<int> wrong{0}, served{0};
  std::thread sampler([&] {
    while (streaming) {
      long now = residentKiB(daemon->pid());
      if (now > peakKiB) peakKiB = now;
      if (request(sock, cached).bytes == cachedReply) {
        ++served;
      } else {
        ++wrong;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<size_t> sent(streams * rounds);
  std::vector<long> afterRound;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> senders;
    for (int s = round * streams; s < (round + 1) * streams; ++s) {
      senders.emplace_back([&, s] {
        UniqueFd fd = connectSilently(sock);
        for (int tries = 0; !fd && tries < 1000; ++tries) {
          std::this_thread::sleep_for(1ms);
          fd = connectSilently(sock);
        }
        if (!fd) return;
        std::string chunk = R"({"t":"u","c":"g","i":1,"k":")" + std::string(65536, 'k');
        size_t total = 0;
        while (total < offered) {
          pollfd p{fd.get(), POLLOUT, 0};
          if (::poll(&p, 1, 10000) <= 0) break;  // the daemon stopped reading and did not hang up
          ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EAGAIN) continue;
          if (n <= 0) break;
          total += static_cast<size_t>(n);
          chunk.assign(65536, 'k');
        }
        sent[s] = total;
      });
    }
    for (auto& t : senders) t.join();
    afterRound.push_back(residentKiB(daemon->pid()));
  }
  streaming = false;
  sampler.join();

  std::string trace;
  for (long k : afterRound) {
    trace += ' ';
    trace += std::to_string(k);
  }
  size_t most = *std::max_element(sent.begin(), sent.end());
  std::printf(
      "endless requests: %d rounds of %d streams, at most %zu bytes taken of %zu offered; VmRSS before %ld KiB, "
      "peak %ld KiB, after each round (KiB):%s; %d others served meanwhile\n",
      rounds, streams, most, offered, rssBefore, peakKiB.load(), trace.c_str(), served.load());
  for (size_t s = 0; s < sent.size(); ++s) EXPECT_LE(sent[s], size_t{4} << 20) << "stream " << s << " was not cut";
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(served, 0);
#ifndef METACACHED_SANITIZED  // the sanitizers' allocators hold freed memory back on purpose
  // Each stream holds at most the request bound, and nothing grows with the gigabytes
  // offered.
  EXPECT_LT(peakKiB - rssBefore, allowanceKiB);
  EXPECT_LT(afterRound.back() - rssBefore, allowanceKiB) << "memory grows round after round";
#endif
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
