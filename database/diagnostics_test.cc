// What the database layer writes to the log itself: a connection it replaced unseen,
// once, in the service's layout; a failure its caller hears of, nothing.
#include "database/diagnostics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "database/handle.h"
#include "testsupport/test_db.h"

namespace metacached::database {
namespace {

using testsupport::AdminSql;

TEST(ClientDiagnostic, ErrorsThatBreakAConnection) {
  for (unsigned e : {2006u, 2013u, 2027u, 2055u, 1927u, 1053u}) EXPECT_TRUE(breaksConnection(e)) << e;
  // 1064, 1045 and 1146 are answers from a working server; 2002 is a failed connect, so no
  // established connection exists to break.
  for (unsigned e : {0u, 1064u, 1045u, 1146u, 2002u}) EXPECT_FALSE(breaksConnection(e)) << e;
}

// True when `text` matches `pattern`, where '9' stands for any digit.
bool matchesDigits(std::string_view text, std::string_view pattern) {
  // Equal lengths are checked first, so that indexing `pattern` with a position of `text` stays in
  // range.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// The messages of `log` when every line has the layout "YYYY/MM/DD HH:MM:SS message";
// a line of another layout fails the test.
std::vector<std::string> messages(const std::string& log) {
  constexpr std::string_view stamp = "9999/99/99 99:99:99 ";
  std::vector<std::string> out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    bool layout = line.size() > stamp.size() && matchesDigits(std::string_view(line).substr(0, stamp.size()), stamp);
    EXPECT_TRUE(layout) << "not a log line: " << line;
    out.push_back(layout ? line.substr(stamp.size()) : line);
  }
  return out;
}

// The server-side ID of the connection the handle's next query takes (its only idle one).
std::string connectionId(Handle& h) {
  Result<Rows> rows = h.query("SELECT CONNECTION_ID() + ?", 0);
  if (!rows || !rows->next()) return "";
  std::string id(rows->column(0).value_or(""));
  while (rows->next()) {
  }
  return id;
}

// Kills connection `id` and waits until the server has let it go.
void kill(AdminSql& admin, const std::string& id) {
  ASSERT_TRUE(admin.exec("KILL CONNECTION " + id));
  for (;;) {
    auto left = admin.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
    ASSERT_TRUE(left.ok()) << left.error();
    if (left.value()[0][0] == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A connection closed under the pool and replaced: one line, whichever way the pool
// found out. A statement that breaks while under way: its error goes to the caller,
// with the call and the server's words, and the layer writes nothing.
TEST(ClientDiagnostic, ReplacedConnectionsAreLoggedOnceAndFailuresLeftToTheCaller) {
  METACACHED_REQUIRE_TEST_DB(t);
  initClientLibrary();
  auto admin = AdminSql::connect(t);
  ASSERT_TRUE(admin.ok()) << admin.error();

  struct Case {
    const char* name;
    bool liveness;
    std::string line;  // the whole message, or its start when it ends with "*"
  } cases[] = {
      {"found closed before use", true, "closing bad idle connection: EOF"},
      {"failed before it was under way", false, "closing bad connection: mysql_stmt_execute: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = testsupport::unixSettings(t);
    s.checkConnLiveness = c.liveness;
    auto h = Handle::fromSettings(s);
    std::string id = connectionId(*h);
    ASSERT_NE(id, "");
    ASSERT_NO_FATAL_FAILURE(kill(admin.value(), id));
    ::testing::internal::CaptureStderr();
    std::string again = connectionId(*h);
    std::vector<std::string> logged = messages(::testing::internal::GetCapturedStderr());
    EXPECT_NE(again, "") << "the query runs on a new connection";
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
    if (c.line.back() == '*') {
      EXPECT_EQ(logged[0].rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << logged[0];
      EXPECT_GT(logged[0].size(), c.line.size()) << "the server's words follow the call";
    } else {
      EXPECT_EQ(logged[0], c.line);
    }
  }

  // Under way: the statement waits in the server until its connection is killed.
  auto h = Handle::fromSettings(testsupport::unixSettings(t));
  std::string sleeper = connectionId(*h);  // the idle connection the next query takes
  ASSERT_NE(sleeper, "");
  ::testing::internal::CaptureStderr();
  std::future<std::string> failed = std::async(std::launch::async, [&] {
    Result<Rows> rows = h->query("SELECT SLEEP(?)", 60);
    return rows.ok() ? std::string("no error") : rows.error();
  });
  for (bool asleep = false; !asleep;) {
    auto found = admin->query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + sleeper +
                              " AND INFO LIKE 'SELECT SLEEP(%'");
    ASSERT_TRUE(found.ok()) << found.error();
    asleep = found.value()[0][0] == "1";
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NO_FATAL_FAILURE(kill(admin.value(), sleeper));
  std::string error = failed.get();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "") << "the caller logs the failure, not the database layer";
  EXPECT_EQ(error.rfind("mysql_stmt_execute: ", 0), 0u) << error;
  EXPECT_TRUE(error.find("Lost connection") != std::string::npos || error.find("killed") != std::string::npos)
      << error;
}

}  // namespace
}  // namespace metacached::database
