// metacached-follow end to end: a MariaDB of the test's own with its binary log, two
// daemons standing for two web hosts, each with its own follower, and changes made by
// plain SQL behind the daemons' backs.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/process_stats.h"
#include "testsupport/test_db.h"

namespace metacached::follow {
namespace {

using namespace std::chrono_literals;
using testsupport::AdminSql;
using testsupport::ChildOptions;
using testsupport::Daemon;
using testsupport::OwnTestDb;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// A reply for a value list, as the daemon encodes it; nullopt stands for "404".
std::string replyFor(const std::optional<std::vector<std::string>>& values) {
  return values ? testsupport::encodedValueList(*values) : "404";
}

// SQL with $A, $B, $C, $M replaced by object IDs.
std::string withIds(std::string sql, const std::vector<std::pair<std::string, int64_t>>& ids) {
  for (const auto& [name, id] : ids) {
    for (size_t at; (at = sql.find(name)) != std::string::npos;) sql.replace(at, name.size(), std::to_string(id));
  }
  return sql;
}

// One web host: a daemon and its follower.
struct Host {
  std::string sock;
  std::string followerId;
  std::optional<Daemon> daemon;
  std::optional<Daemon> follower;

  std::string get(std::string_view type, int64_t id, std::string_view key) const {
    return testsupport::request(sock, testsupport::getRequest(type, id, key)).bytes;
  }
};

class Follow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = OwnTestDb::start();
    ASSERT_TRUE(started) << started.error();
    server = new OwnTestDb(std::move(started.value()));
    auto a = AdminSql::connect(server->db());
    ASSERT_TRUE(a) << a.error();
    admin = new AdminSql(std::move(a.value()));
    ASSERT_TRUE(admin->exec("CREATE DATABASE other; CREATE TABLE other.wp_usermeta LIKE metacached_test.wp_usermeta; "
                            "CREATE TABLE metacached_test.wp_users (ID bigint unsigned PRIMARY KEY, user_login "
                            "varchar(60))"));
    dir = new TempDir;
    for (int i = 0; i < 2; ++i) {
      hosts[i].sock = dir->file("host" + std::to_string(i) + ".sock");
      hosts[i].followerId = std::to_string(100 + i);
      ASSERT_NO_FATAL_FAILURE(startDaemon(hosts[i]));
      ASSERT_NO_FATAL_FAILURE(startFollower(hosts[i]));
    }
  }
  static void TearDownTestSuite() {
    for (Host& h : hosts) {
      h.follower.reset();
      h.daemon.reset();
    }
    delete dir;
    delete admin;
    delete server;
  }

  static void startDaemon(Host& h) {
    auto d = Daemon::start(server->db().dsn, h.sock);
    ASSERT_TRUE(d) << d.error();
    h.daemon.emplace(std::move(d.value()));
  }

  // Starts the follower and waits for its start-up line.
  static void startFollower(Host& h) {
    ChildOptions options;
    options.program = testsupport::followBinary();
    auto f = Daemon::spawn({"-dsn", server->db().followDsn, "-sock", h.sock, "-id", h.followerId}, options);
    ASSERT_TRUE(f) << f.error();
    h.follower.emplace(std::move(f.value()));
    auto deadline = Clock::now() + 20s;
    while (h.follower->stderrText().find("following the binary log") == std::string::npos) {
      ASSERT_TRUE(h.follower->running()) << h.follower->stderrText();
      ASSERT_LT(Clock::now(), deadline) << h.follower->stderrText();
      std::this_thread::sleep_for(5ms);
    }
  }

  // A fresh block of object IDs for one case.
  static int64_t freshIds() { return nextId += 100; }

  // Runs SQL on the suite's admin connection, connecting again once if the server
  // restarted under it.
  static void exec(const std::string& sql) {
    if (admin->exec(sql)) return;
    auto again = AdminSql::connect(server->db());
    ASSERT_TRUE(again) << again.error();
    *admin = std::move(again.value());
    ASSERT_TRUE(admin->exec(sql)) << sql;
  }

  // Waits until every host serves `expected` for the key, within `limit`.
  static void expectEventually(std::string_view type, int64_t id, std::string_view key, const std::string& expected,
                               std::chrono::seconds limit = 15s) {
    for (const Host& h : hosts) {
      auto deadline = Clock::now() + limit;
      std::string got;
      while ((got = h.get(type, id, key)) != expected && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(got, expected) << h.sock << " " << type << " " << id << " " << key;
    }
  }

  // Returns once both followers have handled everything committed so far, their grace
  // round included: a marker is inserted and, once every host serves it, changed behind
  // the followers' backs. Only the marker's grace-round delete makes a host serve that
  // hidden change, and it goes out after the grace round of every earlier change. When
  // a host was so slow to show the insert that its grace round came first, the hidden
  // change never shows there: then again with a new marker.
  static void sync() {
    for (int attempt = 1;; ++attempt) {
      int64_t marker = freshIds();
      std::string id = std::to_string(marker);
      for (const Host& h : hosts) h.get("u", marker, "marker");  // cached as 404
      exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + id + ", 'marker', 'logged')");
      expectEventually("u", marker, "marker", replyFor(std::vector<std::string>{"logged"}));
      exec("SET SESSION sql_log_bin = 0; UPDATE wp_usermeta SET meta_value = 'graced' WHERE user_id = " + id +
           "; SET SESSION sql_log_bin = 1");
      bool graced = true;
      for (const Host& h : hosts) {
        auto deadline = Clock::now() + 5s;
        while (h.get("u", marker, "marker") != replyFor(std::vector<std::string>{"graced"})) {
          if (Clock::now() >= deadline) {
            graced = false;
            break;
          }
          std::this_thread::sleep_for(5ms);
        }
      }
      if (graced) return;
      ASSERT_LT(attempt, 5) << "no host showed a grace-round delete";
    }
  }

  static void primeEverywhere(std::string_view type, int64_t id, std::string_view key) {
    for (const Host& h : hosts) h.get(type, id, key);
  }

  static inline OwnTestDb* server = nullptr;
  static inline AdminSql* admin = nullptr;
  static inline TempDir* dir = nullptr;
  static inline Host hosts[2];
  static inline int64_t nextId = 1000;
};

// Each case: rows to start with, a change by SQL, and what every host serves after it.
struct ChangeCase {
  const char* name;
  const char* setup;   // SQL, run before the caches are filled
  const char* change;  // SQL
  struct Expect {
    const char* type;
    const char* object;  // "$A", "$B" or "$C"
    const char* key;
    std::optional<std::vector<std::string>> values;
  };
  std::vector<Expect> expected;
  const char* cleanup = "";
};

TEST_F(Follow, ChangesBySqlReachEveryHost) {
  const ChangeCase cases[] = {
      {"update", "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'old')",
       "UPDATE wp_usermeta SET meta_value = 'new' WHERE user_id = $A",
       {{"u", "$A", "k", std::vector<std::string>{"new"}}}},
      {"insert", "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'one')",
       "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'two')",
       {{"u", "$A", "k", std::vector<std::string>{"one", "two"}}}},
      {"delete", "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($A, 'k', 'v')",
       "DELETE FROM wp_postmeta WHERE post_id = $A", {{"p", "$A", "k", std::nullopt}}},
      {"update moving a row to another object",
       "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'v')",
       "UPDATE wp_usermeta SET user_id = $B WHERE user_id = $A",
       {{"u", "$A", "k", std::nullopt}, {"u", "$B", "k", std::vector<std::string>{"v"}}}},
      {"transaction of several statements over both tables",
       "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'a'), ($C, 'k', 'c')",
       "BEGIN; UPDATE wp_usermeta SET meta_value = 'a2' WHERE user_id = $A; "
       "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($B, 'k', 'b'); "
       "DELETE FROM wp_usermeta WHERE user_id = $C; COMMIT",
       {{"u", "$A", "k", std::vector<std::string>{"a2"}},
        {"p", "$B", "k", std::vector<std::string>{"b"}},
        {"u", "$C", "k", std::nullopt}}},
      {"insert on a duplicate key updates",
       "INSERT INTO wp_postmeta (meta_id, post_id, meta_key, meta_value) VALUES ($A, $A, 'k', 'v')",
       "INSERT INTO wp_postmeta (meta_id, post_id, meta_key, meta_value) VALUES ($A, $A, 'k', 'x') "
       "ON DUPLICATE KEY UPDATE meta_value = 'dup'",
       {{"p", "$A", "k", std::vector<std::string>{"dup"}}}},
      {"XA transaction", "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'v')",
       "XA START 'follow-test'; UPDATE wp_usermeta SET meta_value = 'xa' WHERE user_id = $A; "
       "XA END 'follow-test'; XA PREPARE 'follow-test'; XA COMMIT 'follow-test'",
       {{"u", "$A", "k", std::vector<std::string>{"xa"}}}},
      {"column names in the log (binlog_row_metadata=FULL)",
       "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($A, 'k', 'v')",
       "SET GLOBAL binlog_row_metadata = FULL",  // the change runs on a new session, below
       {{"p", "$A", "k", std::vector<std::string>{"full"}}}, "SET GLOBAL binlog_row_metadata = NO_LOG"},
      {"the ID column moved (column order read again)",
       "ALTER TABLE wp_postmeta MODIFY post_id bigint(20) unsigned NOT NULL DEFAULT 0 AFTER meta_value; "
       "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($A, 'k', 'v')",
       "UPDATE wp_postmeta SET meta_value = 'moved' WHERE post_id = $A",
       {{"p", "$A", "k", std::vector<std::string>{"moved"}}},
       "ALTER TABLE wp_postmeta MODIFY post_id bigint(20) unsigned NOT NULL DEFAULT 0 AFTER meta_id"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t base = freshIds();
    std::vector<std::pair<std::string, int64_t>> ids = {{"$A", base}, {"$B", base + 1}, {"$C", base + 2}};
    exec(withIds(c.setup, ids));
    sync();  // the setup's own deletes are done before the caches are filled
    for (const auto& e : c.expected) primeEverywhere(e.type, ids.at(e.object[1] - 'A').second, e.key);
    exec(withIds(c.change, ids));
    if (std::string(c.name).find("FULL") != std::string::npos) {
      // binlog_row_metadata applies to sessions that start after it is set.
      auto fresh = AdminSql::connect(server->db());
      ASSERT_TRUE(fresh) << fresh.error();
      ASSERT_TRUE(fresh->exec(withIds("UPDATE wp_postmeta SET meta_value = 'full' WHERE post_id = $A", ids)));
    }
    for (const auto& e : c.expected) {
      expectEventually(e.type, ids.at(e.object[1] - 'A').second, e.key, replyFor(e.values));
    }
    if (*c.cleanup) exec(c.cleanup);
  }
}

// A change that leaves the two meta tables of the followed database alone sends
// nothing: an object made stale behind the followers' backs (sql_log_bin=0) stays
// stale through it.
TEST_F(Follow, OtherChangesSendNothing) {
  const struct {
    const char* name;
    const char* change;
  } cases[] = {
      {"rolled back", "BEGIN; UPDATE wp_usermeta SET meta_value = 'rolled back' WHERE user_id = $A; ROLLBACK"},
      {"another database", "INSERT INTO other.wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'x')"},
      {"another table", "INSERT INTO wp_users (ID, user_login) VALUES ($A, 'someone')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t a = freshIds();
    std::vector<std::pair<std::string, int64_t>> ids = {{"$A", a}};
    exec(withIds("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($A, 'k', 'cached')", ids));
    sync();
    primeEverywhere("u", a, "k");
    exec(withIds("SET SESSION sql_log_bin = 0; UPDATE wp_usermeta SET meta_value = 'hidden' WHERE user_id = $A; "
                 "SET SESSION sql_log_bin = 1",
                 ids));
    exec(withIds(c.change, ids));
    sync();
    for (const Host& h : hosts) EXPECT_EQ(h.get("u", a, "k"), replyFor(std::vector<std::string>{"cached"}));
  }
}

// Changes that the log does not carry as rows make the daemons forget the cache
// concerned: an object made stale behind the followers' backs is then fresh.
TEST_F(Follow, ChangesWithoutRowsForgetTheCache) {
  const struct {
    const char* name;
    const char* type;
    const char* change;
    std::optional<std::vector<std::string>> after;
  } cases[] = {
      {"statement-logged", "u",
       "SET SESSION binlog_format = STATEMENT; UPDATE wp_usermeta SET meta_value = 's' WHERE user_id = $B; "
       "SET SESSION binlog_format = ROW",
       std::vector<std::string>{"hidden"}},
      {"TRUNCATE", "p", "TRUNCATE wp_postmeta", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t a = freshIds();
    std::vector<std::pair<std::string, int64_t>> ids = {{"$A", a}, {"$B", a + 1}};
    std::string table = std::string(c.type) == "u" ? "wp_usermeta" : "wp_postmeta";
    std::string idColumn = std::string(c.type) == "u" ? "user_id" : "post_id";
    exec(withIds("INSERT INTO " + table + " (" + idColumn + ", meta_key, meta_value) VALUES ($A, 'k', 'cached')", ids));
    sync();
    primeEverywhere(c.type, a, "k");
    exec(withIds("SET SESSION sql_log_bin = 0; UPDATE " + table + " SET meta_value = 'hidden' WHERE " + idColumn +
                     " = $A; SET SESSION sql_log_bin = 1",
                 ids));
    exec(withIds(c.change, ids));
    expectEventually(c.type, a, "k", replyFor(c.after));
  }
  for (const Host& h : hosts) EXPECT_NE(h.follower->stderrText().find("forgetting the user cache"), std::string::npos);
}

// Updates object `id` in a loop on a thread of its own, with the value i at step i,
// until stopped; the last value written is known.
class Writer {
 public:
  Writer(const testsupport::TestDb& db, int64_t id, std::chrono::milliseconds step) {
    worker = std::thread([this, &db, id, step] {
      std::optional<AdminSql> a;
      for (int i = 1; !stopping; ++i) {
        if (!a) {
          // First, or again after the server went away.
          auto connected = AdminSql::connect(db);
          if (!connected) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          a.emplace(std::move(connected.value()));
        }
        if (a->exec("UPDATE wp_usermeta SET meta_value = '" + std::to_string(i) +
                    "' WHERE user_id = " + std::to_string(id))) {
          last = i;
        } else {
          a.reset();
        }
        if (step.count() > 0) std::this_thread::sleep_for(step);
      }
    });
  }
  ~Writer() { stop(); }
  // Stops writing; the value written last.
  std::string stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
    return std::to_string(last.load());
  }

 private:
  std::atomic<bool> stopping{false};
  std::atomic<int> last{0};
  std::thread worker;
};

// Faults on every side while writes go on: whatever happens, once the writes stop and
// the faults are over, every host serves the final rows.
TEST_F(Follow, FaultsWhileWritesGoOn) {
  const struct {
    const char* name;
    std::function<void()> fault;
    const char* logged;  // what host 0's follower logs about it
  } cases[] = {
      {"follower restarted",
       [] {
         hosts[0].follower.reset();
         std::this_thread::sleep_for(200ms);
         startFollower(hosts[0]);
       },
       ""},
      {"server restarted",
       [] { ASSERT_TRUE(server->restart()); },
       "binary log: 2013"},
      {"server frozen (noticed by heartbeat and read limit)",
       [] {
         ASSERT_EQ(::kill(server->serverPid(), SIGSTOP), 0);
         std::this_thread::sleep_for(6s);
         ::kill(server->serverPid(), SIGCONT);
       },
       "reconnecting"},
      {"daemon not answering",
       [] {
         ASSERT_EQ(::kill(hosts[0].daemon->pid(), SIGSTOP), 0);
         std::this_thread::sleep_for(3s);
         ::kill(hosts[0].daemon->pid(), SIGCONT);
       },
       "did not confirm a request (no answer in time): sending it again"},
      // The follower reconnects to the server while deletes it sent are unconfirmed:
      // the change still reaches the daemon. Object b changes only in that window, so
      // no later delete covers for it.
      {"daemon not answering across a server restart",
       [] {
         int64_t b = freshIds();
         exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(b) + ", 'k', 'old')");
         sync();
         primeEverywhere("u", b, "k");
         ASSERT_EQ(::kill(hosts[0].daemon->pid(), SIGSTOP), 0);
         exec("UPDATE wp_usermeta SET meta_value = 'new' WHERE user_id = " + std::to_string(b));
         std::this_thread::sleep_for(200ms);
         ASSERT_TRUE(server->restart());
         std::this_thread::sleep_for(2500ms);
         ::kill(hosts[0].daemon->pid(), SIGCONT);
         expectEventually("u", b, "k", replyFor(std::vector<std::string>{"new"}));
       },
       "did not confirm a request (no answer in time): sending it again"},
      {"daemon restarted",
       [] {
         hosts[0].daemon.reset();  // SIGKILL: its socket file stays, nobody listens
         std::this_thread::sleep_for(300ms);
         startDaemon(hosts[0]);
       },
       "is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t a = freshIds();
    exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(a) + ", 'k', '0')");
    size_t logBefore = hosts[0].follower->stderrText().size();
    std::string last;
    {
      Writer writer(server->db(), a, 2ms);
      std::this_thread::sleep_for(300ms);
      primeEverywhere("u", a, "k");
      c.fault();
      std::this_thread::sleep_for(300ms);
      last = writer.stop();
    }
    expectEventually("u", a, "k", replyFor(std::vector<std::string>{last}), 30s);
    if (*c.logged) {
      std::string log = hosts[0].follower->stderrText();
      EXPECT_NE(log.find(c.logged, logBefore), std::string::npos) << log;
    }
    for (Host& h : hosts) ASSERT_TRUE(h.follower->running()) << h.follower->stderrText();
  }
}

// The position a follower needs is purged while it is away: it makes its daemon forget
// both caches and goes on from the server's current position.
TEST_F(Follow, PurgedPositionForgetsBothCaches) {
  int64_t a = freshIds();
  std::string id = std::to_string(a);
  exec("INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES (" + id + ", 'k', 'old')");
  sync();
  primeEverywhere("p", a, "k");
  size_t logBefore = hosts[0].follower->stderrText().size();
  ASSERT_EQ(::kill(hosts[0].follower->pid(), SIGSTOP), 0);
  // Its connection goes (the other follower's too, which comes back at once), then a
  // change is made and the log that holds it is purged.
  auto dumps = admin->query("SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
  ASSERT_TRUE(dumps);
  for (const auto& row : *dumps) (void)admin->exec("KILL CONNECTION " + row.at(0).value_or("0"));
  std::this_thread::sleep_for(300ms);
  exec("UPDATE wp_postmeta SET meta_value = 'new' WHERE post_id = " + id + "; FLUSH BINARY LOGS");
  auto deadline = Clock::now() + 20s;
  for (;;) {
    auto logs = admin->query("SHOW BINARY LOGS");
    ASSERT_TRUE(logs);
    if (logs->size() == 1) break;
    ASSERT_LT(Clock::now(), deadline) << "the old binary logs stay in use";
    (void)admin->exec("PURGE BINARY LOGS TO '" + logs->back().at(0).value_or("") + "'");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(hosts[0].follower->pid(), SIGCONT), 0);
  expectEventually("p", a, "k", replyFor(std::vector<std::string>{"new"}));
  deadline = Clock::now() + 10s;
  std::string log;
  while ((log = hosts[0].follower->stderrText()).find("is no longer on the server", logBefore) == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log.find("is no longer on the server", logBefore), std::string::npos) << log;
  // And it follows on from there.
  exec("UPDATE wp_postmeta SET meta_value = 'newer' WHERE post_id = " + id);
  expectEventually("p", a, "k", replyFor(std::vector<std::string>{"newer"}));
}

// The binary log is written before the commit is visible to other sessions: a get that
// reloads an object in that window must not leave it stale. Gets hammer objects on both
// hosts while each is updated; once the writes stop (and the grace round has passed)
// every host serves the final rows at once. Many objects and rounds give the window
// many chances.
TEST_F(Follow, CommitVisibilityRaceLeavesNothingStale) {
  constexpr int objects = 50, rounds = 20;
  int64_t base = freshIds();
  std::string ids;
  for (int i = 0; i < objects; ++i) {
    exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(base + i) + ", 'k', '0')");
  }
  sync();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; !stop; ++i) hosts[r % 2].get("u", base + (i + r) % objects, "k");
    });
  }
  auto writer = AdminSql::connect(server->db());
  ASSERT_TRUE(writer) << writer.error();
  int stale = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < objects; ++i) {
      ASSERT_TRUE(writer->exec("UPDATE wp_usermeta SET meta_value = '" + std::to_string(round) +
                               "' WHERE user_id = " + std::to_string(base + i)));
    }
    std::this_thread::sleep_for(300ms);  // well past the grace round
    for (int i = 0; i < objects; ++i) {
      for (const Host& h : hosts) {
        std::string got = h.get("u", base + i, "k");
        if (got != replyFor(std::vector<std::string>{std::to_string(round)})) {
          ++stale;
          ADD_FAILURE() << h.sock << " object " << base + i << " round " << round << ": " << got;
        }
      }
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale, 0);
}

// One transaction of 100,000 rows over 10,000 posts reaches every post on both hosts.
TEST_F(Follow, LargeTransaction) {
  int64_t base = nextId += 20000;
  std::vector<int64_t> samples;
  for (int64_t i = 0; i < 10000; i += 499) samples.push_back(base + i);
  for (int64_t id : samples) primeEverywhere("p", id, "bulk");
  exec("INSERT INTO wp_postmeta (post_id, meta_key, meta_value) SELECT " + std::to_string(base) +
       " + seq % 10000, 'bulk', seq DIV 10000 FROM seq_0_to_99999");
  std::vector<std::string> values;
  for (int i = 0; i < 10; ++i) values.push_back(std::to_string(i));
  for (int64_t id : samples) expectEventually("p", id, "bulk", replyFor(values), 30s);
}

}  // namespace
}  // namespace metacached::follow
