// The throwaway database of the tests (scripts/test-db), and SQL for fixtures.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/settings.h"

namespace metacached::testsupport {

struct TestDb {
  std::string dir;
  std::string socket;      // the server's Unix socket
  int port = 0;            // TCP on 127.0.0.1 (and ::1 when ipv6)
  bool ipv6 = false;
  std::string database;
  std::string user, password;            // SELECT-only, for the daemon
  std::string followUser, followPassword;  // REPLICATION SLAVE and SELECT on the meta tables
  std::string adminUser, adminPassword;  // all privileges, for fixtures
  std::string dsn;                       // the daemon's user over the Unix socket
  std::string dsnTcp;                    // the same over TCP 127.0.0.1
  std::string followDsn;                 // the follower's user over the Unix socket
  std::string serverCert;
  int serverPid = 0;
};

// The database scripts/test-db started, from the environment; nullopt without one.
std::optional<TestDb> testDb();
// Its replica (scripts/test-db start --replica), from the environment; nullopt without
// one. The same database and users; its own server, socket, port and binary log.
std::optional<TestDb> testReplica();

// A throwaway server of a test's own (scripts/test-db start), for tests that restart
// it, freeze it or change its global settings, which must not reach the tests that
// share the server of the whole run. Stopped when the object goes (and by the script's
// watchdog if the test process dies), with its replica if it has one.
class OwnTestDb {
 public:
  struct Options {
    bool replica = false;  // a replica of the server beside it, in GTID replication
    // The replica writes what it applies to its own binary log (log_slave_updates), as a
    // replica that followers follow must; false only to test the follower's refusal.
    bool replicaLogsUpdates = true;
  };
  static Result<OwnTestDb> start(const Options& options);
  static Result<OwnTestDb> start() { return start(Options{}); }
  OwnTestDb(OwnTestDb&&) noexcept;
  OwnTestDb& operator=(OwnTestDb&&) = delete;
  ~OwnTestDb();

  const TestDb& db() const { return settings; }
  // The replica, or nullptr when it was started without one.
  const TestDb* replica() const { return replicaSettings ? &*replicaSettings : nullptr; }
  // Stops the server and starts it again on the same data, socket and port.
  Status restart();
  // Stops `server` (db() or *replica()) and keeps its data, or starts it again on its
  // data, socket and port. A replica started again resumes replication where it was.
  Status stopServer(const TestDb& server);
  Status startServer(const TestDb& server);
  // The server's PID now (a restart changes it).
  int serverPid() const;

 private:
  OwnTestDb(TestDb db, std::optional<TestDb> replica)
      : settings(std::move(db)), replicaSettings(std::move(replica)) {}
  TestDb settings;
  std::optional<TestDb> replicaSettings;
};

// Connection settings for the daemon's user over the test server's Unix socket.
database::Settings unixSettings(const TestDb& db);

// In a test body: skips the test when no test database is running.
#define METACACHED_REQUIRE_TEST_DB(var)                                   \
  auto var##Maybe = ::metacached::testsupport::testDb();                  \
  if (!var##Maybe) GTEST_SKIP() << "no test database (run scripts/test)"; \
  const ::metacached::testsupport::TestDb& var = *var##Maybe

using SqlRow = std::vector<std::optional<std::string>>;

// A plain admin connection for setting up and inspecting fixtures. Not thread-safe;
// one per thread.
class AdminSql {
 public:
  static Result<AdminSql> connect(const TestDb& db);
  AdminSql(AdminSql&&) noexcept;
  AdminSql& operator=(AdminSql&&) noexcept;
  ~AdminSql();

  // Runs statements (several, separated by ';', are allowed) and discards any rows.
  Status exec(std::string_view sql);
  // Runs one statement and returns its rows as text.
  Result<std::vector<SqlRow>> query(std::string_view sql);
  // Quotes bytes as an SQL string literal.
  std::string quote(std::string_view bytes);

 private:
  struct State;
  explicit AdminSql(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

}  // namespace metacached::testsupport
