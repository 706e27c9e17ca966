// Clients that give up while their request for whole objects ("m") waits for a load:
// with the database frozen (its connection held up in a proxy), every client that
// closes must take its descriptor out of the daemon at once, as a get's client does,
// while cached gets and cached whole objects go on being served and the load goes on
// for the client that stays.
//
// The descriptor figures are printed, not asserted beyond their return.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"
#include "testsupport/tcp_proxy.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Daemon;
using testsupport::openDescriptors;
using testsupport::Reply;
using testsupport::request;

#ifdef METACACHED_SANITIZED
constexpr int leaving = 500;
#else
constexpr int leaving = 3000;
#endif

// Waits until `done()` holds or `limit` has passed; whether it holds.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string objectsRequest(const std::vector<long long>& objects) {
  std::string ids;
  for (long long o : objects) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(o);
  }
  return R"({"t":"p","c":"m","ids":[)" + ids + "]}";
}

// The value of object o's one row.
std::string valueOf(long long o) {
  std::string value("v");
  return value.append(std::to_string(o));
}

// The reply for `objects`, each with one row: key "k", the value "v<id>".
std::string objectsReply(const std::vector<long long>& objects) {
  std::string out = "a:" + std::to_string(objects.size()) + ":{";
  for (long long o : objects) {
    std::string value = valueOf(o);
    out.append("i:").append(std::to_string(o)).append(";a:1:{s:1:\"k\";a:1:{i:0;s:");
    out.append(std::to_string(value.size())).append(":\"").append(value).append("\";}}");
  }
  return out + "}";
}

class GoneObjectClients : public testsupport::DbTest {};

TEST_F(GoneObjectClients, LeaveTheDaemonAtOnceWhileTheirLoadIsFrozen) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);  // the daemon inherits it too
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(leaving) + 500) << "the limit on open files is too low";

  const std::vector<long long> cached{id(0), id(1)}, frozen{id(10), id(11), id(12)};
  std::vector<testsupport::MetaRow> rows;
  for (long long o : {id(0), id(1), id(10), id(11), id(12)}) rows.push_back({o, "k", valueOf(o)});
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", rows));
  const std::string cachedObjects = objectsRequest(cached), frozenObjects = objectsRequest(frozen);
  const std::string cachedGet = testsupport::getRequest("p", id(0), "k");
  const std::string cachedGetReply = testsupport::encodedValueList({valueOf(id(0))});

  auto proxy = testsupport::TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy) << proxy.error();
  std::string dsn =
      db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string((*proxy)->port()) + ")/" + db.database;
  std::string sock = dir.file("s");
  auto daemon = Daemon::start(dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cachedObjects).bytes, objectsReply(cached));

  // Cached gets and cached whole objects, all through the test: every one must be answered.
  std::atomic<bool> stop{false};
  std::atomic<int> cachedAnswered{0}, cachedWrong{0};
  std::thread cachedClient([&] {
    for (bool objects = true; !stop; objects = !objects) {
      Reply r = request(sock, objects ? cachedObjects : cachedGet, {.timeout = 20s});
      if (r.bytes != (objects ? objectsReply(cached) : cachedGetReply) || !r.closed) ++cachedWrong;
      ++cachedAnswered;
      std::this_thread::sleep_for(5ms);
    }
  });

  (*proxy)->setHang(true);  // the load of `frozen` now waits for the database
  std::atomic<bool> stayed{false};
  std::thread stayer([&] {
    Reply r = request(sock, frozenObjects, {.shutdownWrite = true, .timeout = 120s});
    EXPECT_EQ(r.bytes, objectsReply(frozen));
    stayed = true;
  });
  std::this_thread::sleep_for(300ms);  // the load has started and waits in the proxy
  size_t baseline = openDescriptors(daemon->pid());

  std::vector<UniqueFd> clients;
  for (int i = 0; i < leaving; ++i) {
    UniqueFd fd = testsupport::connectUnix(sock);
    ASSERT_TRUE(fd) << "connect";
    ASSERT_EQ(::send(fd.get(), frozenObjects.data(), frozenObjects.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frozenObjects.size()));
    clients.push_back(std::move(fd));
  }
  ASSERT_TRUE(waitUntil([&] { return openDescriptors(daemon->pid()) >= baseline + leaving; }, 60s))
      << "the daemon holds " << openDescriptors(daemon->pid()) << " descriptors, baseline " << baseline;
  size_t held = openDescriptors(daemon->pid());

  auto hangUp = Clock::now();
  clients.clear();  // every leaving client closes
  bool returned = waitUntil([&] { return openDescriptors(daemon->pid()) <= baseline; }, 30s);
  double took = std::chrono::duration<double, std::milli>(Clock::now() - hangUp).count();
  size_t after = openDescriptors(daemon->pid());
  std::printf("%d \"m\" clients gone: descriptors %zu before, %zu while they waited, %zu after (%.0f ms)\n", leaving,
              baseline, held, after, took);
  EXPECT_TRUE(returned) << after << " descriptors, baseline " << baseline;
  EXPECT_FALSE(stayed) << "the load ended while the database was frozen";

  (*proxy)->setHang(false);
  stayer.join();
  EXPECT_TRUE(stayed);
  stop = true;
  cachedClient.join();
  EXPECT_GT(cachedAnswered.load(), 0);
  EXPECT_EQ(cachedWrong.load(), 0);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
