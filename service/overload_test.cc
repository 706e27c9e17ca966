// Overload against the real daemon and MariaDB: thousands of loads hung on a locked
// table, and a task limit that lets few or no load threads start. The daemon must keep
// its threads and its database connections at its bound, go on serving what does not
// need the locked table, answer everything once the lock goes, and never exit.
//
// The test has a database and a database user of its own, not only IDs of its own, so
// that the lock holds up no other test and the server's list of connections shows only
// this daemon's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/load_pool.h"
#include "database/loop_query.h"
#include "common/unique_fd.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/test_db.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::AdminSql;
using testsupport::ChildOptions;
using testsupport::Daemon;
using testsupport::deleteRequest;
using testsupport::getRequest;
using testsupport::request;

#ifdef METACACHED_SANITIZED
constexpr long long burst = 1000;  // sanitizer builds keep far more per connection and load
#else
constexpr long long burst = 3000;
#endif
constexpr long long cachedUsers = 10;  // users 1..10 are loaded before the lock
constexpr long long posts = 50;        // posts 1..50 of the unlocked table

std::string one(std::string_view value) {
  return "a:1:{i:0;s:" + std::to_string(value.size()) + ":\"" + std::string(value) + "\";}";
}
std::string nickname(long long id) { return one("user" + std::to_string(id)); }
std::string title(long long id) { return one("post" + std::to_string(id)); }

size_t threadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

size_t countLines(const std::string& text, std::string_view needle) {
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Gets sent at once on connections of their own, whose replies are read later.
class Crowd {
 public:
  Crowd(const std::string& sock, const std::vector<std::string>& requests) {
    for (const std::string& r : requests) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, sock.data(), sock.size());
      // A blocking connect waits while the daemon's accept queue is full.
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::send(fd.get(), r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) {
        if (unsent++ == 0) ADD_FAILURE() << "sending " << r << ": " << std::strerror(errno);
        fd = UniqueFd();
      }
      fds.push_back(std::move(fd));
    }
    replies.resize(fds.size());
  }

  // Reads until the daemon has closed every connection, or `limit` has passed; the
  // replies, with std::nullopt for connections still open.
  std::vector<std::optional<std::string>> repliesWithin(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::vector<bool> done(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) done[i] = !fds[i];
    for (;;) {
      std::vector<pollfd> waiting;
      std::vector<size_t> which;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (done[i]) continue;
        waiting.push_back({fds[i].get(), POLLIN, 0});
        which.push_back(i);
      }
      if (waiting.empty()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::clamp<long long>(left, 0, 1000))) < 0) break;
      for (size_t k = 0; k < waiting.size(); ++k) {
        if (waiting[k].revents != 0) done[which[k]] = readAll(which[k]);
      }
      if (left <= 0) break;  // one look, at least
    }
    std::vector<std::optional<std::string>> out;
    for (size_t i = 0; i < fds.size(); ++i) out.push_back(done[i] ? std::optional(replies[i]) : std::nullopt);
    return out;
  }

 private:
  // Reads what has arrived on connection `i`; true once the daemon has closed it.
  bool readAll(size_t i) {
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(fds[i].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        replies[i].append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n == 0 || errno != EAGAIN;
      }
    }
  }

  std::vector<UniqueFd> fds;
  std::vector<std::string> replies;
  size_t unsent = 0;
};

class Overload : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string users, postRows;
    for (long long id = 1; id <= cachedUsers + burst; ++id)
      users += std::string(users.empty() ? "" : ",") + "(" + std::to_string(id) + ", 'nickname', 'user" +
               std::to_string(id) + "')";
    for (long long id = 1; id <= posts; ++id)
      postRows += std::string(postRows.empty() ? "" : ",") + "(" + std::to_string(id) + ", 'title', 'post" +
                  std::to_string(id) + "')";
    const std::string host = "'" + user + "'@'127.0.0.1', '" + user + "'@'localhost'";
    ASSERT_TRUE(admin->exec("DROP DATABASE IF EXISTS " + database + "; CREATE DATABASE " + database +
                            "; CREATE TABLE " + database + ".wp_usermeta LIKE " + db.database +
                            ".wp_usermeta; CREATE TABLE " + database + ".wp_postmeta LIKE " + db.database +
                            ".wp_postmeta; DROP USER IF EXISTS " + host + "; CREATE USER " + host +
                            " IDENTIFIED BY 'overload'; GRANT SELECT ON " + database + ".* TO " + host));
    ASSERT_TRUE(admin->exec("INSERT INTO " + database + ".wp_usermeta (user_id, meta_key, meta_value) VALUES " + users));
    ASSERT_TRUE(admin->exec("INSERT INTO " + database + ".wp_postmeta (post_id, meta_key, meta_value) VALUES " +
                            postRows));
    // The daemon may run as another user (a task limit): its socket's directory is open.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    // Thousands of client connections at once.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(burst + 200)) << "too few descriptors for the burst";
  }

  void TearDown() override {
    if (admin) {
      (void)admin->exec("DROP DATABASE IF EXISTS " + database + "; DROP USER IF EXISTS '" + user + "'@'127.0.0.1', '" +
                        user + "'@'localhost'");
    }
  }

  void startDaemon(const ChildOptions& options = {}) {
    std::string dsn = user + ":overload@tcp(127.0.0.1:" + std::to_string(db.port) + ")/" + database;
    auto d = Daemon::start(dsn, sock, options);
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(d.value()));
    // Answered once the event loops run: all threads of the start-up are there.
    ASSERT_EQ(request(sock, deleteRequest("u", 0)).bytes, "200");
  }

  // The daemon binary, copied into the test's open directory: under a task limit the
  // daemon runs as a user of its own, who may not reach the build tree.
  std::string ownCopyOfTheDaemon() {
    std::string copy = dir.file("metacached");
    std::error_code ec;
    // Made once: a copy that was just killed may still be mapped ("text file busy").
    std::filesystem::copy_file(testsupport::daemonBinary(), copy, std::filesystem::copy_options::skip_existing, ec);
    EXPECT_FALSE(ec) << "copying the daemon: " << ec.message();
    std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
    return copy;
  }

  // The daemon's connections to the server, and those of them running a statement.
  std::pair<long, long> serverConnections() {
    auto rows = admin->query("SELECT COUNT(*), SUM(COMMAND <> 'Sleep') FROM "
                             "information_schema.PROCESSLIST WHERE USER = '" + user + "'");
    if (!rows || rows->empty()) return {-1, -1};
    const auto& row = rows->front();
    return {std::stol(row[0].value_or("0")), std::stol(row[1].value_or("0"))};
  }

  std::string get(std::string_view type, long long id, std::string_view key) {
    return request(sock, getRequest(type, id, key)).bytes;
  }

  const std::string database = "metacached_overload_" + std::to_string(::getpid());
  const std::string user = "mcover" + std::to_string(::getpid());
  const size_t bound = concurrency::loadThreadBound();  // load threads, and login threads
  const size_t loopLoads = database::loopLoadBound;     // loads on the loops, per cache
  std::string sock = dir.file("s");
  std::optional<Daemon> daemon;
};

TEST_F(Overload, LoadsHungOnALockedTableStayAtTheBoundAndAllAreAnsweredAfterTheUnlock) {
  startDaemon();
  if (HasFatalFailure()) return;
  const size_t idleThreads = threadsOf(daemon->pid());
  for (long long id = 1; id <= cachedUsers; ++id) ASSERT_EQ(get("u", id, "nickname"), nickname(id));

  auto locker = AdminSql::connect(db);
  ASSERT_TRUE(locker) << locker.error();
  ASSERT_TRUE(locker->exec("LOCK TABLES " + database + ".wp_usermeta WRITE"));
  std::vector<std::string> requests;
  for (long long id = cachedUsers + 1; id <= cachedUsers + burst; ++id)
    requests.push_back(getRequest("u", id, "nickname"));
  Crowd hung(sock, requests);

  // The user cache's loads fill its bound and hang there; the rest queue.
  auto deadline = Clock::now() + 60s;
  while (serverConnections().second < static_cast<long>(bound) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // time for loads beyond the bound to start, were they let
  auto [connections, running] = serverConnections();
  std::printf("%lld gets hung on the lock: %ld statements running, %ld server connections, %zu threads (%zu before)\n",
              burst, running, connections, threadsOf(daemon->pid()), idleThreads);
  EXPECT_EQ(running, static_cast<long>(loopLoads)) << "statements of the daemon hung on the lock";
  EXPECT_LE(connections, static_cast<long>(loopLoads) + 2);
  EXPECT_LE(threadsOf(daemon->pid()), idleThreads + bound) << "the loads hold no thread; logins at most these";

  // Meanwhile cached users, the other table and deletes are served.
  for (long long id = 1; id <= cachedUsers; ++id) EXPECT_EQ(get("u", id, "nickname"), nickname(id));
  for (long long id = 1; id <= posts; ++id) EXPECT_EQ(get("p", id, "title"), title(id));
  EXPECT_EQ(request(sock, deleteRequest("u", cachedUsers + burst + 1)).bytes, "200");
  std::tie(connections, running) = serverConnections();
  EXPECT_EQ(running, static_cast<long>(loopLoads));
  EXPECT_LE(connections, 2 * static_cast<long>(loopLoads) + 2);
  EXPECT_LE(threadsOf(daemon->pid()), idleThreads + bound);
  auto early = hung.repliesWithin(0ms);
  EXPECT_EQ(std::count(early.begin(), early.end(), std::nullopt), static_cast<long>(burst)) << "answered under the lock";

  ASSERT_TRUE(locker->exec("UNLOCK TABLES"));
  auto replies = hung.repliesWithin(180s);
  size_t wrong = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    long long id = cachedUsers + 1 + static_cast<long long>(i);
    if (replies[i] != nickname(id) && wrong++ < 5)
      ADD_FAILURE() << "user " << id << ": " << (replies[i] ? "\"" + *replies[i] + "\"" : "no reply in time");
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(serverConnections().first, 2 * static_cast<long>(loopLoads) + 2);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
  EXPECT_EQ(daemon->stderrText(), "");
}

// Under a task limit the daemon starts its event loops; then either a few load threads
// fit, and every load runs on them in turn, or none does, and each get fails (no reply,
// the next get tries again). Either way the daemon keeps running and says so once.
TEST_F(Overload, ATaskLimitBelowTheBoundEndsNothing) {
  startDaemon();
  if (HasFatalFailure()) return;
  const long startUp = static_cast<long>(threadsOf(daemon->pid()));
  daemon.reset();

  struct Case {
    long loadThreads;  // load threads the limit leaves room for
    bool answered;
  } cases[] = {{2, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("room for " + std::to_string(c.loadThreads) + " load threads");
    ASSERT_LT(c.loadThreads, static_cast<long>(bound));
    ChildOptions options;
    options.taskLimit = startUp + c.loadThreads;
    options.program = ownCopyOfTheDaemon();
    startDaemon(options);
    if (HasFatalFailure()) return;
    std::vector<std::string> requests;
    for (long long id = 1; id <= 200; ++id) requests.push_back(getRequest("u", id, "nickname"));
    for (int round = 0; round < 2; ++round) {
      Crowd gets(sock, requests);
      auto replies = gets.repliesWithin(120s);
      size_t wrong = 0;
      for (size_t i = 0; i < replies.size(); ++i) {
        std::optional<std::string> expected = c.answered ? nickname(static_cast<long long>(i) + 1) : "";
        if (replies[i] != expected && wrong++ < 5)
          ADD_FAILURE() << "user " << i + 1 << ": " << (replies[i] ? "\"" + *replies[i] + "\"" : "no reply in time");
      }
      EXPECT_EQ(wrong, 0u) << "round " << round;
    }
    EXPECT_EQ(request(sock, deleteRequest("u", 1)).bytes, "200");
    EXPECT_TRUE(daemon->running()) << daemon->stderrText();
    std::string log = daemon->stderrText();
    EXPECT_EQ(countLines(log, "load pool: starting a thread: Resource temporarily unavailable"), 1u) << log;
    EXPECT_LE(threadsOf(daemon->pid()), static_cast<size_t>(startUp + c.loadThreads));
    daemon.reset();
  }
}

}  // namespace
}  // namespace metacached
