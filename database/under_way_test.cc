// The real daemon and MariaDB: a load whose statement is already under way is never
// sent again, whatever ends it (the read timeout, an administrator's KILL), and a
// server that refuses every login does not flood the log.
//
// The daemon runs as a user of its own on a database of its own, so that the server's
// general log, its process list and a locked table show this test's statements only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/db_fixture.h"
#include "testsupport/wait.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using testsupport::AdminSql;
using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::Reply;
using testsupport::request;

class UnderWay : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto l = AdminSql::connect(db);
    ASSERT_TRUE(l.ok()) << l.error();
    locker.emplace(std::move(l.value()));
    dropAll();
    ASSERT_TRUE(exec("CREATE DATABASE " + name));
    ASSERT_TRUE(exec("CREATE TABLE " + name + ".wp_usermeta LIKE " + db.database + ".wp_usermeta"));
    ASSERT_TRUE(exec("CREATE TABLE " + name + ".wp_postmeta LIKE " + db.database + ".wp_postmeta"));
    ASSERT_TRUE(exec("INSERT INTO " + name +
                     ".wp_usermeta (user_id, meta_key, meta_value) SELECT seq, 'nickname', CONCAT('user', seq) "
                     "FROM seq_1_to_50"));
    ASSERT_TRUE(exec("CREATE USER '" + name + "'@'localhost' IDENTIFIED BY '" + password + "'"));
    ASSERT_TRUE(exec("GRANT SELECT ON " + name + ".* TO '" + name + "'@'localhost'"));
  }
  void TearDown() override {
    if (!locker) return;
    (void)locker->exec("UNLOCK TABLES");
    daemon.reset();
    dropAll();
  }

  ::testing::AssertionResult exec(const std::string& sql) {
    Status st = admin->exec(sql);
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sql << ": " << st.error();
  }
  void dropAll() {
    (void)admin->exec("DROP USER IF EXISTS '" + name + "'@'localhost'");
    (void)admin->exec("DROP DATABASE IF EXISTS " + name);
  }
  void startDaemon(const std::string& params) {
    std::string dsn = name + ":" + password + "@unix(" + db.socket + ")/" + name + (params.empty() ? "" : "?" + params);
    auto d = Daemon::start(dsn, sock);
    ASSERT_TRUE(d.ok()) << d.error();
    daemon.emplace(std::move(d.value()));
  }
  Reply get(long long id) { return request(sock, getRequest("u", id, "nickname"), {false, 30s}); }
  static std::string nickname(long long id) {
    std::string value = "user" + std::to_string(id);
    return "a:1:{i:0;s:" + std::to_string(value.size()) + ":\"" + value + "\";}";
  }

  // The daemon's statements that the server runs now, waiting for the locked table.
  std::vector<std::string> waitingStatements() {
    auto rows = admin->query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + name +
                             "' AND COMMAND IN ('Execute', 'Query') AND STATE LIKE 'Waiting%'");
    std::vector<std::string> connections;
    if (!rows.ok()) return connections;
    for (const auto& row : rows.value()) connections.push_back(row[0].value_or(""));
    return connections;
  }
  // Switches the server's general log on, to a table. Other tests running at the same
  // time rely on it too, so it is never switched off and never emptied here.
  ::testing::AssertionResult logStatements() {
    return exec("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1");
  }
  std::string serverNow() {
    auto now = admin->query("SELECT NOW(6)");
    return now.ok() && !now.value().empty() ? now.value()[0][0].value_or("") : "";
  }
  // How often the server's general log shows the daemon sending a statement for `id`
  // between two of the server's times: each kind of command (Prepare, Execute, Query)
  // counted separately.
  std::string statementsLogged(long long id, const std::string& since, const std::string& until) {
    auto rows = admin->query(
        "SELECT command_type, COUNT(*) FROM mysql.general_log WHERE user_host LIKE '" + name +
        "[%' AND event_time BETWEEN '" + since + "' AND '" + until +
        "' AND argument LIKE '%wp_usermeta%' AND (command_type <> 'Execute' OR argument REGEXP '= " +
        std::to_string(id) + "( ORDER BY [a-z_]+)?$') GROUP BY command_type ORDER BY command_type");
    if (!rows.ok()) return rows.error();
    std::string out;
    for (const auto& row : rows.value()) out += (out.empty() ? "" : " ") + *row[0] + "=" + *row[1];
    return out;
  }

  std::optional<AdminSql> locker;  // holds the table lock in a session of its own
  const std::string name = "under_way_" + std::to_string(getpid());
  const std::string password = "Und3rWay-" + std::to_string(getpid());
  std::string sock = dir.file("s");
  std::optional<Daemon> daemon;
};

// A load that waits on a locked table is ended once, by the read timeout or by one
// KILL: the get gets no reply, the statement went out once, nothing runs it again, the
// failure is one log line, and once the table is free the next get loads the object.
TEST_F(UnderWay, AStatementUnderWayIsSentOnce) {
  enum class End { readTimeout, killQuery, killConnection };
  struct Case {
    const char* name;
    std::string params;
    End end;
    std::string logged;   // what the general log shows for the load
    std::string failure;  // the daemon's log line for it, after "query: "
  } cases[] = {
      {"read timeout, prepared", "readTimeout=1s", End::readTimeout, "Execute=1 Prepare=1",
       "mysql_stmt_execute: Lost connection to server during query"},
      {"read timeout, text", "readTimeout=1s&interpolateParams=true", End::readTimeout, "Query=1",
       "mysql_real_query: Lost connection to server during query"},
      {"KILL QUERY", "", End::killQuery, "Execute=1 Prepare=1", "mysql_stmt_execute: Query execution was interrupted"},
      {"KILL CONNECTION", "", End::killConnection, "Execute=1 Prepare=1",
       "mysql_stmt_execute: Lost connection to server during query"},
      {"KILL CONNECTION, text", "interpolateParams=true", End::killConnection, "Query=1",
       "mysql_real_query: Lost connection to server during query"},
  };
  long long id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_TRUE(logStatements());
    ASSERT_NO_FATAL_FAILURE(startDaemon(c.params));  // its check leaves an idle connection to reuse
    const std::string since = serverNow();
    ASSERT_TRUE(locker->exec("LOCK TABLES " + name + ".wp_usermeta WRITE"));

    std::future<Reply> reply = std::async(std::launch::async, [&] { return get(id); });
    if (c.end != End::readTimeout) {
      std::vector<std::string> waiting;
      for (int i = 0; i < 200 && waiting.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        waiting = waitingStatements();
      }
      ASSERT_EQ(waiting.size(), 1u);
      ASSERT_TRUE(exec((c.end == End::killQuery ? "KILL QUERY " : "KILL CONNECTION ") + waiting[0]));
    }
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << "the load is not ended once";
    Reply r = reply.get();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "") << "a failed load has no reply";
    // A statement sent again would be waiting by now. The one the client gave up on
    // may wait on until the server notices that its client has gone.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(waitingStatements().size(), c.end == End::readTimeout ? 1u : 0u);
    EXPECT_EQ(statementsLogged(id, since, serverNow()), c.logged);

    // One line for the failure, in the log's layout, with the call and the server's words.
    std::string log = daemon->stderrText();
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    EXPECT_EQ(log.find(" query: " + c.failure + "\n"), 19u) << log;

    ASSERT_TRUE(locker->exec("UNLOCK TABLES"));
    // The next get loads again; on a server that other tests keep busy (some turn its
    // general log on) a load may itself run past the one-second limit, and the get
    // after it tries again.
    EXPECT_TRUE(testsupport::waitUntil([&] { return get(id).bytes == nickname(id); }))
        << "the next get loads again: " << daemon->stderrText();
    daemon.reset();
  }
}

// While the server refuses every login, each uncached get, and each request for whole
// objects, fails its load: the log shows the failure once and then counts, at most a
// line a second, and loses no occurrence.
TEST_F(UnderWay, RefusedLoginsAreLoggedOnceThenCounted) {
  ASSERT_NO_FATAL_FAILURE(startDaemon(""));
  ASSERT_TRUE(exec("ALTER USER '" + name + "'@'localhost' ACCOUNT LOCK"));
  auto connections = admin->query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + name + "'");
  ASSERT_TRUE(connections.ok()) << connections.error();
  for (const auto& row : connections.value()) ASSERT_TRUE(exec("KILL CONNECTION " + *row[0]));

  constexpr int gets = 400;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < gets; ++i) {
    // Every other one asks for two objects at once: they load together, with one statement.
    std::string many = R"({"t":"u","c":"m","ids":[)" + std::to_string(3000 + 2 * i) + "," +
                       std::to_string(3001 + 2 * i) + "]}";
    Reply r = i % 2 == 0 ? get(1000 + i) : request(sock, many, {false, 30s});
    ASSERT_EQ(r.bytes, "") << "a load without a connection has no reply";
  }
  // The failures stop; the next one after the second is over brings out the count.
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(get(2000).bytes, "");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string log = daemon->stderrText();
  std::map<std::string, uint64_t> occurrences;  // by text: the gets', the whole objects'
  int lines = 0;
  for (size_t from = 0, end; from < log.size(); from = end + 1) {
    end = log.find('\n', from);
    ASSERT_NE(end, std::string::npos) << log;
    std::string message = log.substr(from + 20, end - from - 20);  // after "YYYY/MM/DD HH:MM:SS "
    if (message.rfind("closing bad idle connection: ", 0) == 0) continue;  // the killed one, replaced
    ++lines;
    size_t repeated = message.rfind(" (repeated ");
    if (repeated != std::string::npos && occurrences.count(message.substr(0, repeated)) != 0) {
      occurrences[message.substr(0, repeated)] += std::stoull(message.substr(repeated + 11));
    } else {
      ASSERT_EQ(occurrences.count(message), 0u) << "written twice within its second: " << message << "\n" << log;
      occurrences[message] = 1;
    }
  }
  ASSERT_EQ(occurrences.size(), 2u) << log;
  uint64_t total = 0;
  for (const auto& [text, n] : occurrences) {
    EXPECT_NE(text.find("query: connect: "), std::string::npos) << log;
    EXPECT_NE(text.find("locked"), std::string::npos) << log;
    total += n;
  }
  EXPECT_EQ(occurrences.begin()->first.rfind("query: connect: ", 0), 0u) << log;
  EXPECT_EQ(occurrences.rbegin()->first.rfind("whole objects: query: connect: ", 0), 0u) << log;
  EXPECT_EQ(total, uint64_t{gets} + 1) << log;
  EXPECT_LE(lines, 2 + 2 * static_cast<int>(seconds + 1)) << log;
}

}  // namespace
}  // namespace metacached
