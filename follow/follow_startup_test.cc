// metacached-follow's command line and start-up refusals: each a clear line naming
// what to change, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/test_db.h"

namespace metacached::follow {
namespace {

using namespace std::chrono_literals;
using testsupport::AdminSql;
using testsupport::ChildOptions;

// Runs the follower's program to its end through the shared helper, which starts whatever
// options.program names. The helper gets 30 s, so this suits only runs that are expected to refuse
// or finish by themselves; a follower that starts up properly needs spawn() instead.
testsupport::Exit runFollower(const std::vector<std::string>& args) {
  ChildOptions options;
  options.program = testsupport::followBinary();
  return testsupport::runToExit(args, 30s, options);
}

TEST(FollowCommandLine, UsageAndErrors) {
  // The ID cases sit just outside the range: 0 is one below the lowest, 4294967296 one above the
  // highest. Several cases give no -dsn and still expect the complaint about their own flag, so a
  // bad value must be reported whatever else is absent.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;  // the first line on standard error
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-dsn", "u@unix(/x)/db", "-sock", "/s", "-id=0"}, 2,
       "invalid value \"0\" for flag -id: a server ID is 1 to 4294967295"},
      {{"-sock", "/s", "-id", "4294967296"}, 2, "invalid value \"4294967296\" for flag -id"},
      {{"-sock", "/s", "-id", "x1"}, 2, "invalid value \"x1\" for flag -id"},
      {{"-dsn", "u@unix(/x)/db"}, 2, "flag -sock: the daemon's socket path is needed"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-sock", "/s", "-prefix", "wp-"}, 2,
       "invalid value \"wp-\" for flag -prefix: a table prefix is 1 to 32 ASCII letters, digits and underscores"},
      {{"-sock", "/s", "-prefix="}, 2, "invalid value \"\" for flag -prefix"},
      {{"-id"}, 2, "flag needs an argument: -id"},
      {{"-sock", "/s", "-dsn", "nodb"}, 1, "open database: invalid DSN: missing the slash"},
  };
  // The arguments are joined into `shown` so that a failed expectation tells which case it belongs
  // to.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    testsupport::Exit e = runFollower(c.args);
    EXPECT_EQ(e.status, c.status) << shown << e.stderrText;
    // A substring search, so a case may give just the start of a line, such as "Usage of ".
    EXPECT_NE(e.stderrText.find(c.message), std::string::npos) << shown << e.stderrText;
    // Help and command line errors must also print the flag list, of which the -id entry is the
    // sample. The "nodb" case exits with 1: its flags are well formed and only opening the
    // database fails, so no list is asked of it.
    if (c.status == 2 || c.status == 0) {
      EXPECT_NE(e.stderrText.find("  -id uint\n"), std::string::npos) << shown << e.stderrText;
    }
  }
}

// Refusals that need a server whose global settings the test changes: one of its own.
TEST(FollowStartUp, RefusesWhatItCannotFollow) {
  // `started` owns the server and `db` refers into it, so it has to stay in scope for the whole
  // test.
  auto started = testsupport::OwnTestDb::start();
  ASSERT_TRUE(started) << started.error();
  const testsupport::TestDb& db = started->db();
  auto admin = AdminSql::connect(db);
  ASSERT_TRUE(admin) << admin.error();
  // May log in to the database (it can read another table) but not read the meta tables.
  ASSERT_TRUE(admin->exec("CREATE TABLE other_table (x int); CREATE USER 'noselect'@'localhost' IDENTIFIED BY 'pw'; "
                          "GRANT REPLICATION SLAVE ON *.* TO 'noselect'@'localhost'; "
                          "GRANT SELECT ON metacached_test.other_table TO 'noselect'@'localhost'"));
  // No daemon is started on this path: the refusals, and the accepted start at the end, take place
  // with nobody listening there.
  testsupport::TempDir dir;
  std::string sock = dir.file("d.sock");
  std::string noSelect = "noselect:pw@unix(" + db.socket + ")/" + db.database;
  // Ends in the slash with nothing after it, so it gets past the "missing the slash" error and
  // reaches the check for a database name.
  std::string noDatabase = db.followUser + ":" + db.followPassword + "@unix(" + db.socket + ")/";

  // All cases share one server, so each `reset` must undo its `set`: a binlog_format left at
  // STATEMENT would also meet the later cases. An empty string means there is nothing to run.
  const struct {
    const char* name;
    std::string dsn;
    const char* set;    // global settings for the case
    const char* reset;  // and back
    const char* message;
  } cases[] = {
      {"statement format", db.followDsn, "SET GLOBAL binlog_format = STATEMENT", "SET GLOBAL binlog_format = ROW",
       "binary log: the server's binlog_format is STATEMENT, which logs changes as statements: set binlog_format=ROW"},
      {"mixed format", db.followDsn, "SET GLOBAL binlog_format = MIXED", "SET GLOBAL binlog_format = ROW",
       "binlog_format is MIXED"},
      {"minimal row image", db.followDsn, "SET GLOBAL binlog_row_image = MINIMAL",
       "SET GLOBAL binlog_row_image = FULL",
       "binary log: the server's binlog_row_image is MINIMAL, which leaves the object ID out of updates and "
       "deletes: set binlog_row_image=FULL (or NOBLOB)"},
      {"no REPLICATION SLAVE", db.dsn, "", "",
       "binary log: the user may not follow it: grant it REPLICATION SLAVE ON *.*"},
      {"no SELECT on the meta tables", noSelect, "", "",
       "grant the follower's user SELECT on wp_usermeta and wp_postmeta"},
      {"no database", noDatabase, "", "", "connection string: it names no database"},
      {"wrong password", db.followUser + ":wrong@unix(" + db.socket + ")/" + db.database, "", "",
       "check database: connect: Access denied for user 'mcfollow'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.set) {
      ASSERT_TRUE(admin->exec(c.set));
    }
    testsupport::Exit e = runFollower({"-dsn", c.dsn, "-sock", sock});
    if (*c.reset) {
      ASSERT_TRUE(admin->exec(c.reset));
    }
    // Start-up refusals exit with 1, command line errors with 2.
    EXPECT_EQ(e.status, 1) << e.stderrText;
    EXPECT_NE(e.stderrText.find(c.message), std::string::npos) << e.stderrText;
    // The follower's password must not leak into its messages. This matters where the connection
    // string carries it, as in the "no database" case; the "noselect" and "wrong password" cases
    // log in with other passwords.
    EXPECT_EQ(e.stderrText.find(db.followPassword), std::string::npos) << e.stderrText;
  }
  // NOBLOB keeps the IDs: accepted (the follower then runs until stopped).
  ASSERT_TRUE(admin->exec("SET GLOBAL binlog_row_image = NOBLOB"));
  ChildOptions options;
  options.program = testsupport::followBinary();
  auto f = testsupport::Daemon::spawn({"-dsn", db.followDsn, "-sock", sock}, options);
  ASSERT_TRUE(f);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Stops early if the follower exits, so that a refusal fails the test at once instead of after
  // 20 s.
  while (f->stderrText().find("following the binary log") == std::string::npos && f->running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // No -id was passed, so the follower has to choose a server ID itself and say where it came
  // from.
  EXPECT_NE(f->stderrText().find("(derived from the host name and the socket path)"), std::string::npos)
      << f->stderrText();
}

}  // namespace
}  // namespace metacached::follow
