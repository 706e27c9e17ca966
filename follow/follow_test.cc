// metacached-follow end to end: a MariaDB of the test's own with its binary log, two
// daemons standing for two web hosts, each with its own follower, and changes made by
// plain SQL behind the daemons' backs.
#include <gtest/gtest.h>
#include <signal.h>

#include <mysql.h>

#include <atomic>
#include <fstream>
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
#include "testsupport/wait.h"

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

  // Waits until host 0's follower has logged `text` past the first `from` bytes of its
  // log: a fault lasts until the follower has noticed it, however late a loaded machine
  // lets it look (the limit only ends a broken run).
  static void waitLogged(std::string_view text, size_t from) {
    const Daemon& follower = *hosts[0].follower;
    ASSERT_TRUE(testsupport::waitUntil([&] { return follower.stderrText().find(text, from) != std::string::npos; }))
        << "not logged: " << text << "\n" << hosts[0].follower->stderrText();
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

  // Gives object `id` of `type` the row ('k', 'cached'), caches it on every host, then
  // changes it to 'hidden' behind the followers' backs (sql_log_bin=0): the hosts serve
  // 'hidden' only once something makes them forget the object.
  static void cachedThenHidden(std::string_view type, int64_t id) {
    std::string table = type == "u" ? "wp_usermeta" : "wp_postmeta", column = type == "u" ? "user_id" : "post_id";
    std::string object = std::to_string(id);
    exec("INSERT INTO " + table + " (" + column + ", meta_key, meta_value) VALUES (" + object + ", 'k', 'cached')");
    sync();
    primeEverywhere(type, id, "k");
    exec("SET SESSION sql_log_bin = 0; UPDATE " + table + " SET meta_value = 'hidden' WHERE " + column + " = " + object +
         "; SET SESSION sql_log_bin = 1");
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
    cachedThenHidden("u", a);
    exec(withIds(c.change, ids));
    sync();
    for (const Host& h : hosts) EXPECT_EQ(h.get("u", a, "k"), replyFor(std::vector<std::string>{"cached"}));
  }
}

// The posts of site 2 of a network, in wp_2_postmeta: a change there deletes the post of
// that site only, and a change of site 1's post leaves site 2's cached.
TEST_F(Follow, PostsOfASiteReachThatSite) {
  exec("CREATE TABLE IF NOT EXISTS wp_2_postmeta LIKE wp_postmeta");
  int64_t a = freshIds();
  std::string id = std::to_string(a);
  auto get = [&](const Host& h, int site) {
    return testsupport::request(h.sock, "{\"t\":\"p\",\"i\":" + id + ",\"k\":\"k\",\"s\":" + std::to_string(site) +
                                            ",\"c\":\"g\"}")
        .bytes;
  };
  auto reply = [](const char* v) { return replyFor(std::vector<std::string>{v}); };
  exec("INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES (" + id + ", 'k', 'one')");
  exec("INSERT INTO wp_2_postmeta (post_id, meta_key, meta_value) VALUES (" + id + ", 'k', 'two')");
  sync();
  for (const Host& h : hosts) {
    ASSERT_EQ(get(h, 1), reply("one"));
    ASSERT_EQ(get(h, 2), reply("two"));
  }
  // Behind the followers' backs on site 1; then a logged change on site 2.
  exec("SET SESSION sql_log_bin = 0; UPDATE wp_postmeta SET meta_value = 'hidden' WHERE post_id = " + id +
       "; SET SESSION sql_log_bin = 1");
  exec("UPDATE wp_2_postmeta SET meta_value = 'two, changed' WHERE post_id = " + id);
  for (const Host& h : hosts) {
    auto deadline = Clock::now() + 15s;
    while (get(h, 2) != reply("two, changed") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(get(h, 2), reply("two, changed")) << h.sock;
    EXPECT_EQ(get(h, 1), reply("one")) << h.sock;  // site 1's post was not deleted
  }
  // And a logged change of site 1 reaches site 1.
  exec("UPDATE wp_postmeta SET meta_value = 'one, changed' WHERE post_id = " + id);
  for (const Host& h : hosts) {
    auto deadline = Clock::now() + 15s;
    while (get(h, 1) != reply("one, changed") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(get(h, 1), reply("one, changed")) << h.sock;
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
    const char* logged;  // what the followers say
  } cases[] = {
      {"statement-logged", "u",
       "SET SESSION binlog_format = STATEMENT; UPDATE wp_usermeta SET meta_value = 's' WHERE user_id = $B; "
       "SET SESSION binlog_format = ROW",
       std::vector<std::string>{"hidden"}, "forgetting the user cache: a change logged as a statement, not as rows"},
      {"ALTER", "u", "ALTER TABLE wp_usermeta COMMENT 'altered'", std::vector<std::string>{"hidden"},
       "forgetting the user cache: table altered"},
      {"RENAME", "u", "RENAME TABLE wp_usermeta TO wp_usermeta_moved, wp_usermeta_moved TO wp_usermeta",
       std::vector<std::string>{"hidden"}, "forgetting the user cache: table renamed"},
      {"TRUNCATE", "p", "TRUNCATE wp_postmeta", std::nullopt, "forgetting the post cache: table truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t a = freshIds();
    std::vector<std::pair<std::string, int64_t>> ids = {{"$A", a}, {"$B", a + 1}};
    cachedThenHidden(c.type, a);
    exec(withIds(c.change, ids));
    expectEventually(c.type, a, "k", replyFor(c.after));
    // Waited for: the fresh rows may show first, when a grace-round forget of the case
    // before reached a daemon after sync() had seen its marker.
    for (const Host& h : hosts) {
      EXPECT_TRUE(testsupport::waitUntil([&] { return h.follower->stderrText().find(c.logged) != std::string::npos; }))
          << h.follower->stderrText();
    }
  }
}

// Runs a LOAD DATA LOCAL INFILE of `file` in statement format, on a connection of its
// own that allows local files (the suite's admin connection refuses them).
void loadInStatementFormat(const testsupport::TestDb& db, const std::string& file, const std::string& into) {
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> m(mysql_init(nullptr), mysql_close);
  unsigned int on = 1;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &on);
  ASSERT_TRUE(mysql_real_connect(m.get(), "localhost", db.adminUser.c_str(), db.adminPassword.c_str(),
                                 db.database.c_str(), 0, db.socket.c_str(), 0))
      << mysql_error(m.get());
  for (std::string sql : {std::string("SET SESSION binlog_format = 'STATEMENT'"),
                          "LOAD DATA LOCAL INFILE '" + file + "' INTO TABLE " + into}) {
    ASSERT_EQ(mysql_real_query(m.get(), sql.data(), sql.size()), 0) << sql << ": " << mysql_error(m.get());
  }
}

// A LOAD DATA logged as a statement comes as a Begin_load_query (and Append_block for
// a larger file) and an Execute_load_query, which the client library cannot all read.
// The followers pass them: a load into a meta table forgets that cache (an object
// made stale behind their backs is fresh), one into another table forgets nothing
// (no line says so: an object's grace delete may still come, so its staleness proves
// nothing), and what follows is followed.
TEST_F(Follow, LoadDataLoggedAsStatement) {
  exec("CREATE TABLE IF NOT EXISTS scratch (a bigint, b text)");
  const struct {
    const char* name;
    const char* into;
    int lines;  // of the file; 20,000 are past one block of the log
    const char* after;  // what the stale object then serves; null: the cache is not forgotten
  } cases[] = {
      {"into another table, a small file", "scratch (a, b)", 5, nullptr},
      {"into another table, a file of several blocks", "scratch (a, b)", 20000, nullptr},
      {"into the post table", "wp_postmeta (post_id, meta_key)", 5, "hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t a = freshIds();
    cachedThenHidden("p", a);
    size_t logBefore = hosts[0].follower->stderrText().size();
    std::string file = dir->file("load.tsv");
    {
      std::ofstream out(file);
      for (int i = 0; i < c.lines; ++i) out << (a + 50) << "\tline " << i << " of a file loaded in statement format\n";
    }
    ASSERT_NO_FATAL_FAILURE(loadInStatementFormat(server->db(), file, c.into));
    sync();  // the followers went past the load
    if (c.after) expectEventually("p", a, "k", replyFor(std::vector<std::string>{c.after}));
    std::string log = hosts[0].follower->stderrText();
    EXPECT_EQ(log.find("binary log:", logBefore), std::string::npos) << log;
    if (c.after) {
      EXPECT_NE(log.find("forgetting the post cache: a LOAD DATA", logBefore), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("forgetting", logBefore), std::string::npos) << log;
    }
  }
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
  // What the follower logs, once, of a daemon that stops answering: "in time", or "while
  // later requests were answered" when some sent just before the stop were answered.
  static constexpr const char* unanswered = "did not confirm a request (no answer";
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
         size_t from = hosts[0].follower->stderrText().size();
         ASSERT_EQ(::kill(server->serverPid(), SIGSTOP), 0);
         std::this_thread::sleep_for(6s);  // twice the read limit (3 s)
         waitLogged("reconnecting", from);
         ::kill(server->serverPid(), SIGCONT);
       },
       "reconnecting"},
      {"daemon not answering",
       [] {
         size_t from = hosts[0].follower->stderrText().size();
         ASSERT_EQ(::kill(hosts[0].daemon->pid(), SIGSTOP), 0);
         std::this_thread::sleep_for(3s);  // past the answer limit (2 s)
         waitLogged(unanswered, from);
         ::kill(hosts[0].daemon->pid(), SIGCONT);
       },
       unanswered},
      // The follower reconnects to the server while deletes it sent are unconfirmed:
      // the change still reaches the daemon. Object b changes only in that window, so
      // no later delete covers for it.
      {"daemon not answering across a server restart",
       [] {
         int64_t b = freshIds();
         exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(b) + ", 'k', 'old')");
         sync();
         primeEverywhere("u", b, "k");
         size_t from = hosts[0].follower->stderrText().size();
         ASSERT_EQ(::kill(hosts[0].daemon->pid(), SIGSTOP), 0);
         exec("UPDATE wp_usermeta SET meta_value = 'new' WHERE user_id = " + std::to_string(b));
         std::this_thread::sleep_for(200ms);
         ASSERT_TRUE(server->restart());
         std::this_thread::sleep_for(2500ms);
         waitLogged(unanswered, from);
         ::kill(hosts[0].daemon->pid(), SIGCONT);
         expectEventually("u", b, "k", replyFor(std::vector<std::string>{"new"}));
       },
       unanswered},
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

// Transactions read from the log at once (the followers stopped while they were
// committed), whose deletes go out together in requests of many objects: every object
// of every transaction is forgotten on every host.
TEST_F(Follow, BurstReadTogetherReachesEveryObject) {
  constexpr int64_t count = 40;
  int64_t first = freshIds();
  std::string rows;
  for (int64_t n = 0; n < count; ++n) {
    rows += (n == 0 ? "(" : ",(") + std::to_string(first + n) + ", 'k', 'old')";
  }
  exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES " + rows +
       "; INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES " + rows);
  sync();
  for (int64_t n = 0; n < count; ++n) {
    primeEverywhere("u", first + n, "k");
    primeEverywhere("p", first + n, "k");
  }
  for (Host& h : hosts) ASSERT_EQ(::kill(h.follower->pid(), SIGSTOP), 0);
  for (int64_t n = 0; n < count; ++n) {
    std::string id = std::to_string(first + n), table = n % 2 == 0 ? "wp_usermeta" : "wp_postmeta";
    exec("UPDATE " + table + " SET meta_value = 'new' WHERE " + (n % 2 == 0 ? "user_id" : "post_id") + " = " + id);
  }
  for (Host& h : hosts) ASSERT_EQ(::kill(h.follower->pid(), SIGCONT), 0);
  for (int64_t n = 0; n < count; ++n) {
    expectEventually(n % 2 == 0 ? "u" : "p", first + n, "k", replyFor(std::vector<std::string>{"new"}));
  }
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
    sync();  // the round's grace-round deletes are in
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
  // More objects than the limit: one forget of the cache, not 10,000 deletes.
  for (const Host& h : hosts) {
    EXPECT_NE(h.follower->stderrText().find("forgetting the post cache: a transaction changed more than 1000 posts"),
              std::string::npos);
  }
}

// Rows that the server deletes or changes through a foreign key are not logged. A key
// on the object-ID column turns the parent's row events into deletes of the objects
// with the referenced values (and of those alone); a cascading key on another column
// makes every change of its parent forget the cache, and is warned of.
TEST_F(Follow, ForeignKeyCascades) {
  int64_t a = freshIds(), b = a + 1, u = a + 2;
  std::vector<std::pair<std::string, int64_t>> ids = {{"$A", a}, {"$B", b}, {"$U", u}};
  exec("CREATE TABLE fk_posts (ID bigint unsigned PRIMARY KEY) ENGINE=InnoDB; "
       "CREATE TABLE fk_keys (name varchar(255) PRIMARY KEY) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
       "COLLATE=utf8mb4_unicode_520_ci; "
       "GRANT SELECT (ID) ON metacached_test.fk_posts TO 'mcfollow'@'localhost', 'mcfollow'@'127.0.0.1'; "
       "INSERT INTO fk_keys VALUES ('k'), ('marker')");
  exec(withIds("INSERT INTO fk_posts VALUES ($A), ($B)", ids));
  struct DropKeys {
    ~DropKeys() {
      exec("ALTER TABLE wp_postmeta DROP FOREIGN KEY cascade_by_post; "
           "ALTER TABLE wp_usermeta DROP FOREIGN KEY cascade_by_key");
    }
  };
  exec("SET SESSION foreign_key_checks = 0; "
       "ALTER TABLE wp_postmeta ADD CONSTRAINT cascade_by_post FOREIGN KEY (post_id) REFERENCES fk_posts (ID) "
       "ON DELETE CASCADE; "
       "ALTER TABLE wp_usermeta ADD CONSTRAINT cascade_by_key FOREIGN KEY (meta_key) REFERENCES fk_keys (name) "
       "ON UPDATE CASCADE; SET SESSION foreign_key_checks = 1");
  DropKeys dropKeys;
  exec(withIds("INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($A, 'k', 'a'), ($B, 'k', 'b'); "
               "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ($U, 'k', 'u')",
               ids));
  sync();
  primeEverywhere("p", a, "k");
  primeEverywhere("p", b, "k");
  primeEverywhere("u", u, "k");
  primeEverywhere("u", u, "renamed");
  size_t logBefore = hosts[0].follower->stderrText().size();
  exec(withIds("DELETE FROM fk_posts WHERE ID = $A", ids));
  expectEventually("p", a, "k", "404");
  exec("UPDATE fk_keys SET name = 'renamed' WHERE name = 'k'");
  expectEventually("u", u, "k", "404");
  expectEventually("u", u, "renamed", replyFor(std::vector<std::string>{"u"}));
  sync();
  // The parent's delete was a delete of A, not a forget of the post cache.
  std::string log = hosts[0].follower->stderrText();
  EXPECT_EQ(log.find("forgetting the post cache", logBefore), std::string::npos) << log;
  for (const Host& h : hosts) {
    EXPECT_EQ(h.get("p", b, "k"), replyFor(std::vector<std::string>{"b"}));
    EXPECT_NE(h.follower->stderrText().find("warning: foreign key cascade_by_key of wp_usermeta cascades from "
                                            "metacached_test.fk_keys"),
              std::string::npos)
        << h.follower->stderrText();
  }
}

// Two followers with one server ID knock each other off the server: each says so, and
// once the other is gone it follows again.
TEST_F(Follow, SameServerIdIsNamed) {
  size_t logBefore = hosts[0].follower->stderrText().size();
  ChildOptions options;
  options.program = testsupport::followBinary();
  auto intruder = Daemon::spawn({"-dsn", server->db().followDsn, "-sock", hosts[0].sock, "-id", hosts[0].followerId},
                                options);
  ASSERT_TRUE(intruder) << intruder.error();
  const std::string line = "another follower uses server ID " + hosts[0].followerId;
  auto deadline = Clock::now() + 30s;
  while (hosts[0].follower->stderrText().find(line, logBefore) == std::string::npos &&
         intruder->stderrText().find(line) == std::string::npos) {
    ASSERT_LT(Clock::now(), deadline) << hosts[0].follower->stderrText() << intruder->stderrText();
    std::this_thread::sleep_for(10ms);
  }
  intruder->kill();
  sync();
}

}  // namespace
}  // namespace metacached::follow
