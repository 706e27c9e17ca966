// Clients that give up while their get, or their request for whole objects, waits for
// a load: with the database frozen (its table locked, or its connection held up in a
// proxy), every client that closes must take its descriptor out of the daemon at once,
// while cached requests go on being served and the load goes on for the clients that
// stay.
//
// How long the descriptors took to come back is printed, not asserted.
#include <gtest/gtest.h>
#include <poll.h>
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
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "ctl/json_value.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"
#include "testsupport/tcp_proxy.h"
#include "testsupport/wait.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::openDescriptors;
using testsupport::Reply;
using testsupport::request;
using testsupport::waitUntil;

#ifdef METACACHED_SANITIZED
constexpr int leaving = 500;
#else
constexpr int leaving = 3000;
#endif

// Connects and sends `bytes` whole, without waiting for a reply. Retries while the
// daemon's accept queue is full.
UniqueFd sendRequest(const std::string& path, const std::string& bytes) {
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno == EAGAIN) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      return UniqueFd();
    }
    EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  }
}

// The figure at `path` of the daemon's stats ({"users", "misses"}); 0 when it has none.
uint64_t figure(const std::string& sock, std::initializer_list<std::string_view> path) {
  Result<ctl::JsonValue> stats = ctl::parseJson(request(sock, R"({"c":"s"})").bytes);
  const ctl::JsonValue* found = stats ? stats->at(path) : nullptr;
  return found != nullptr ? found->unsignedNumber().value_or(0) : 0;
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

class GoneClients : public testsupport::DbTest {
 protected:
  void TearDown() override {
    if (own.empty()) return;
    (void)admin->exec("UNLOCK TABLES; DROP USER IF EXISTS '" + own + "'@'localhost'; DROP DATABASE IF EXISTS " + own);
  }

  // A database of the test's own with the two meta tables and `rows` of users' meta,
  // and a user of its own that may read it: a lock on its tables holds up no other
  // test, and the server's process list tells this test's statements from theirs. The
  // DSN of that user over the server's Unix socket.
  std::string ownDatabase(const std::vector<testsupport::MetaRow>& rows) {
    own = "gone_clients_" + std::to_string(::getpid());
    std::string made = "DROP USER IF EXISTS '" + own + "'@'localhost'; DROP DATABASE IF EXISTS " + own +
                       "; CREATE DATABASE " + own + "; CREATE TABLE " + own + ".wp_usermeta LIKE " + db.database +
                       ".wp_usermeta; CREATE TABLE " + own + ".wp_postmeta LIKE " + db.database +
                       ".wp_postmeta; CREATE USER '" + own + "'@'localhost' IDENTIFIED BY 'pw-" + own +
                       "'; GRANT SELECT ON " + own + ".* TO '" + own + "'@'localhost'; USE " + own;
    Status done = admin->exec(made);
    EXPECT_TRUE(done) << done.error();
    Status inserted = testsupport::insertMeta(*admin, "u", rows);
    EXPECT_TRUE(inserted) << inserted.error();
    Status back = admin->exec("USE " + db.database);
    EXPECT_TRUE(back) << back.error();
    return own + ":pw-" + own + "@unix(" + db.socket + ")/" + own;
  }

  // Whether a statement of the own database's user waits for a table lock.
  bool statementWaitsForLock() {
    auto waiting = admin->query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + own +
                                "' AND STATE LIKE 'Waiting for table%lock'");
    return waiting && waiting->at(0).at(0) != "0";
  }

  // Raises the limit on open files to the hard limit, which must leave room for the
  // clients that leave; the daemon inherits it too.
  static void allowLeavingClients() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(leaving) + 500) << "the limit on open files is too low";
  }

  std::string own;  // the name of the test's own database and user; empty: none
};

TEST_F(GoneClients, LeaveTheDaemonAtOnceWhileTheirLoadIsFrozen) {
  ASSERT_NO_FATAL_FAILURE(allowLeavingClients());

  std::string dsn = ownDatabase({{id(0), "nickname", "cached"}, {id(1), "nickname", "frozen"}});
  ASSERT_FALSE(HasFailure());
  const std::string cached = getRequest("u", id(0), "nickname");
  const std::string cachedReply = "a:1:{i:0;s:6:\"cached\";}";
  const std::string frozen = getRequest("u", id(1), "nickname");
  const std::string frozenReply = "a:1:{i:0;s:6:\"frozen\";}";

  std::string sock = dir.file("s");
  auto daemon = Daemon::start(dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(request(sock, cached).bytes, cachedReply);

  // Cached gets, all through the test: every one must be answered.
  std::atomic<bool> stop{false};
  std::atomic<int> cachedGets{0}, cachedWrong{0};
  std::thread cachedClient([&] {
    while (!stop) {
      Reply r = request(sock, cached, {.shutdownWrite = false, .timeout = 20s});
      if (r.bytes != cachedReply || !r.closed) ++cachedWrong;
      ++cachedGets;
      std::this_thread::sleep_for(5ms);
    }
  });

  ASSERT_TRUE(admin->exec("LOCK TABLES " + own + ".wp_usermeta WRITE"));  // the load of id(1) now waits
  const uint64_t missesBefore = figure(sock, {"users", "misses"});
  // Clients that stay: one that keeps its sending side open, a few that end it.
  std::atomic<int> staying{0};
  std::vector<std::thread> stayers;
  for (bool shutdownWrite : {false, true, true}) {
    stayers.emplace_back([&, shutdownWrite] {
      Reply r = request(sock, frozen, {.shutdownWrite = shutdownWrite, .timeout = 120s});
      EXPECT_EQ(r.bytes, frozenReply);
      ++staying;
    });
  }
  // The baseline holds what stays: the stayers' connections, which the daemon has once
  // it has counted their gets (misses: id(1) is loading), and the load's connection,
  // open once its statement waits for the lock.
  ASSERT_TRUE(waitUntil(
      [&] { return figure(sock, {"users", "misses"}) >= missesBefore + 3 && statementWaitsForLock(); }, 60s))
      << "the stayers' gets or the load's statement did not arrive";
  size_t baseline = openDescriptors(daemon->pid());

  std::vector<UniqueFd> clients;
  for (int i = 0; i < leaving; ++i) clients.push_back(sendRequest(sock, frozen));
  ASSERT_TRUE(waitUntil([&] { return openDescriptors(daemon->pid()) >= baseline + leaving; }, 60s))
      << "the daemon holds " << openDescriptors(daemon->pid()) << " descriptors, baseline " << baseline;

  auto hangUp = Clock::now();
  clients.clear();  // every leaving client closes
  bool returned = waitUntil([&] { return openDescriptors(daemon->pid()) <= baseline; }, 30s);
  double took = std::chrono::duration<double, std::milli>(Clock::now() - hangUp).count();
  EXPECT_TRUE(returned) << openDescriptors(daemon->pid()) << " descriptors, baseline " << baseline;
  std::printf("%d clients gone: descriptors back to the baseline of %zu after %.0f ms\n", leaving, baseline, took);
  EXPECT_EQ(staying.load(), 0) << "the load ended while the table was locked";

  ASSERT_TRUE(admin->exec("UNLOCK TABLES"));
  for (auto& t : stayers) t.join();
  EXPECT_EQ(staying.load(), 3);
  stop = true;
  cachedClient.join();
  EXPECT_GT(cachedGets.load(), 0);
  EXPECT_EQ(cachedWrong.load(), 0);
}

// The same for requests for whole objects ("m"), with the database frozen behind a
// proxy: cached gets and cached whole objects are served meanwhile.
TEST_F(GoneClients, OfWholeObjectsLeaveTheDaemonAtOnceWhileTheirLoadIsFrozen) {
  ASSERT_NO_FATAL_FAILURE(allowLeavingClients());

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
  const uint64_t missesBefore = figure(sock, {"posts", "misses"});
  std::atomic<bool> stayed{false};
  std::thread stayer([&] {
    Reply r = request(sock, frozenObjects, {.shutdownWrite = true, .timeout = 120s});
    EXPECT_EQ(r.bytes, objectsReply(frozen));
    stayed = true;
  });
  // The baseline holds what stays: the stayer's connection, which the daemon has once it
  // has counted its three lookups (misses), and the load's connection to the database,
  // open once the proxy holds its statement (or, on a new connection, the server's
  // greeting).
  ASSERT_TRUE(waitUntil(
      [&] { return figure(sock, {"posts", "misses"}) >= missesBefore + 3 && (*proxy)->heldBytes() > 0; }, 60s))
      << "the stayer's request or the load's statement did not arrive";
  size_t baseline = openDescriptors(daemon->pid());

  std::vector<UniqueFd> clients;
  for (int i = 0; i < leaving; ++i) clients.push_back(sendRequest(sock, frozenObjects));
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

// Clients that come and go while others wait for loads: hit-and-run gets, clients that
// leave while they wait, requests split over paused writes, half-closes, and deletes
// and forgets that keep loads under way. Every client that waits must get exactly its
// reply. A client that had gone once left its hang-up to the next connection to wait on
// the same loop, which was then let go unanswered.
TEST_F(GoneClients, ComingAndGoingLeaveEveryWaitingClientItsReply) {
  constexpr int objects = 12;
  std::vector<std::string> expected;  // by object: the replies for keys "a", "b" and "c"
  std::vector<testsupport::MetaRow> rows;
  for (long long o = 0; o < objects; ++o) {
    std::string alpha = "alpha" + std::to_string(id(o));
    rows.push_back({id(o), "a", alpha});
    rows.push_back({id(o), "b", "b1"});
    rows.push_back({id(o), "b", "b2"});
    expected.push_back(testsupport::encodedValueList({alpha}));
    expected.push_back(testsupport::encodedValueList({"b1", "b2"}));
    expected.push_back("404");
  }
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
  std::string sock = dir.file("s");
  testsupport::ChildOptions oneCore;
  oneCore.core = testsupport::lastCore();  // one loop: every connection shares its reactor
  auto daemon = Daemon::start(db.dsn, sock, oneCore);
  ASSERT_TRUE(daemon) << daemon.error();

  std::atomic<long> answered{0}, wrong{0};
  std::mutex firstWrongMutex;
  std::string firstWrong;  // guarded by firstWrongMutex
  auto until = Clock::now() + 10s;
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(c);
      while (Clock::now() < until) {
        long long o = rng() % objects;
        unsigned kind = rng() % 20;
        std::string req, want;
        if (kind < 2) {
          req = R"({"t":"u","c":"f"})";
          want = "200";
        } else if (kind < 6) {
          req = testsupport::deleteRequest("u", id(o));
          want = "200";
        } else {
          unsigned key = rng() % 3;
          req = getRequest("u", id(o), std::string(1, "abc"[key]));
          want = expected[static_cast<size_t>(o) * 3 + key];
        }
        unsigned way = rng() % 10;  // 0: send and leave; 1: leave while waiting; else wait
        if (rng() % 3 == 0) req = std::string(rng() % 3, ' ') + req + std::string(rng() % 2, '\n');
        UniqueFd fd = testsupport::connectUnix(sock);
        if (!fd) continue;  // the accept queue is full: try again
        // Up to four pieces, cut at random, with pauses of up to 2 ms between them.
        std::vector<size_t> cuts{0, req.size()};
        for (unsigned p = rng() % 4; p > 0; --p) cuts.push_back(rng() % req.size());
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 1; i < cuts.size(); ++i) {
          if (cuts[i] == cuts[i - 1]) continue;
          (void)::send(fd.get(), req.data() + cuts[i - 1], cuts[i] - cuts[i - 1], MSG_NOSIGNAL);
          if (i + 1 < cuts.size() && rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        if (way == 0) continue;
        if (way == 1) {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
          continue;
        }
        if (rng() % 4 == 0) ::shutdown(fd.get(), SHUT_WR);  // still waiting for the reply
        std::string got;
        bool closed = false;
        char buffer[256];
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
          pollfd p{fd.get(), POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
          if (n <= 0) {
            closed = true;
            break;
          }
          got.append(buffer, static_cast<size_t>(n));
        }
        if (closed && got == want) {
          ++answered;
          continue;
        }
        ++wrong;
        std::lock_guard l(firstWrongMutex);
        if (firstWrong.empty()) {
          firstWrong = req + " -> '" + got + "'" + (closed ? "" : " (no end in 10 s)") + ", expected '" + want + "'";
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  std::printf("coming and going: %ld waiting clients answered\n", answered.load());
  EXPECT_EQ(wrong, 0) << "first: " << firstWrong << "\n" << daemon->stderrText();
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
