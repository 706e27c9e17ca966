// The tests' database settings and fixture SQL.
#include "testsupport/test_db.h"

#include <mysql.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace metacached::testsupport {

namespace {

// Gives tests their database settings, a server of their own when they need one, and an
// administrator's SQL connection. Settings are read by name through a lookup function, so the same
// code serves the environment variables and the lines printed by scripts/test-db. OwnTestDb runs
// that script to start, restart and stop servers, and its destructor stops what it started.
// AdminSql wraps one MySQL connection, and its calls read every pending result so that the next
// call can use the connection.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// `lookup` returns an empty string for an unknown name. Only the DSN decides whether there is a
// database; other missing settings become empty strings, and missing numbers become 0.
std::optional<TestDb> testDbFrom(const std::function<std::string(const char*)>& lookup) {
  TestDb db;
  db.dsn = lookup("METACACHED_TEST_DSN");
  if (db.dsn.empty()) return std::nullopt;
  db.dir = lookup("METACACHED_TEST_DIR");
  db.socket = lookup("METACACHED_TEST_SOCKET");
  db.port = std::atoi(lookup("METACACHED_TEST_PORT").c_str());
  db.ipv6 = lookup("METACACHED_TEST_IPV6") == "1";
  db.database = lookup("METACACHED_TEST_DATABASE");
  db.user = lookup("METACACHED_TEST_USER");
  db.password = lookup("METACACHED_TEST_PASSWORD");
  db.adminUser = lookup("METACACHED_TEST_ADMIN_USER");
  db.adminPassword = lookup("METACACHED_TEST_ADMIN_PASSWORD");
  db.dsnTcp = lookup("METACACHED_TEST_DSN_TCP");
  db.serverCert = lookup("METACACHED_TEST_SERVER_CERT");
  db.serverPid = std::atoi(lookup("METACACHED_TEST_DB_PID").c_str());
  db.followUser = lookup("METACACHED_TEST_FOLLOW_USER");
  db.followPassword = lookup("METACACHED_TEST_FOLLOW_PASSWORD");
  db.followDsn = lookup("METACACHED_TEST_FOLLOW_DSN");
  return db;
}

// The replica's settings: its own where the script gave a METACACHED_TEST_REPLICA_*
// variable, the server's (users, database, certificate) otherwise.
std::optional<TestDb> replicaFrom(const std::function<std::string(const char*)>& lookup) {
  if (lookup("METACACHED_TEST_REPLICA_DSN").empty()) return std::nullopt;
  return testDbFrom([&](const char* name) {
    constexpr std::string_view prefix = "METACACHED_TEST_";
    // Puts REPLICA_ after the common prefix: METACACHED_TEST_PORT becomes
    // METACACHED_TEST_REPLICA_PORT. Every name testDbFrom() asks for must start with that prefix.
    std::string own = "METACACHED_TEST_REPLICA_" + std::string(name).substr(prefix.size());
    std::string value = lookup(own.c_str());
    return value.empty() ? lookup(name) : value;
  });
}

std::string sourceDir() {
  std::string dir = env("METACACHED_SOURCE_DIR");
  return dir.empty() ? "." : dir;
}

// Runs scripts/test-db with `args` as a child of this process (its watchdog watches
// its parent), and returns what it printed.
Result<std::string> runTestDbScript(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return Error{"pipe failed"};
  std::string script = sourceDir() + "/scripts/test-db";
  std::vector<std::string> store{"bash", script};
  store.insert(store.end(), args.begin(), args.end());
  // These pointers lead into `store`, which must not change from here on. The array is built
  // before the fork because a child of a threaded process should not allocate memory before exec.
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv("/bin/bash", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end of the stream before waiting for the child; the other way round, a script
  // that fills the pipe would block and never exit. The end comes only when no process holds the
  // write end, hence the parent's close above.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed execv shows up here as well, as exit status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{"scripts/test-db " + args.at(0) + " failed"};
  return text;
}

// Runs one step of scripts/test-db whose output is of no interest.
Status runTestDbStep(const std::vector<std::string>& args) {
  Result<std::string> done = runTestDbScript(args);
  if (!done) return Error{done.error()};
  return {};
}

}  // namespace

std::optional<TestDb> testDb() { return testDbFrom(env); }
std::optional<TestDb> testReplica() { return replicaFrom(env); }

Result<OwnTestDb> OwnTestDb::start(const Options& options) {
  std::vector<std::string> args{"start"};
  if (options.replica) args.push_back(options.replicaLogsUpdates ? "--replica" : "--replica-unlogged");
  Result<std::string> printed = runTestDbScript(args);
  if (!printed) return Error{printed.error()};
  // Lines of the form: export NAME='value'
  std::map<std::string, std::string> vars;
  size_t at = 0;
  while (at < printed->size()) {
    size_t end = printed->find('\n', at);
    if (end == std::string::npos) end = printed->size();
    std::string line = printed->substr(at, end - at);
    at = end + 1;
    // The first '=' splits the line, so a value may contain more of them. For export
    // METACACHED_TEST_PORT='3307', eq is 27, the name is the 20 characters from 7 on, and the
    // value loses its quotes to become 3307.
    size_t eq = line.find('=');
    if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    vars[line.substr(7, eq - 7)] = value;
  }
  auto lookup = [&](const char* name) {
    auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
  };
  std::optional<TestDb> db = testDbFrom(lookup);
  if (!db) return Error{"scripts/test-db start printed no settings"};
  std::optional<TestDb> replica = replicaFrom(lookup);
  if (options.replica && !replica) return Error{"scripts/test-db start --replica printed no replica"};
  return OwnTestDb(std::move(*db), std::move(replica));
}

// Leaves the source with an empty dir, which its destructor takes as nothing to stop; otherwise
// the server would be stopped when the moved-from object goes.
OwnTestDb::OwnTestDb(OwnTestDb&& other) noexcept
    : settings(std::exchange(other.settings, TestDb{})), replicaSettings(std::exchange(other.replicaSettings, {})) {}

OwnTestDb::~OwnTestDb() {
  if (!settings.dir.empty()) (void)runTestDbScript({"stop", settings.dir});
}

Status OwnTestDb::restart() { return runTestDbStep({"restart", settings.dir}); }
Status OwnTestDb::stopServer(const TestDb& server) { return runTestDbStep({"stop-server", server.dir}); }
Status OwnTestDb::startServer(const TestDb& server) { return runTestDbStep({"start-server", server.dir}); }

// Reads the file at each call, because the number in the settings dates from the start and a
// restart can change it. 0 when the file is missing or holds no number.
int OwnTestDb::serverPid() const {
  std::ifstream in(settings.dir + "/server.pid");
  int pid = 0;
  in >> pid;
  return pid;
}


// Connects as the ordinary user over the Unix socket, unlike AdminSql, which uses the admin
// account.
database::Settings unixSettings(const TestDb& db) {
  database::Settings s;
  s.user = db.user;
  s.password = db.password;
  s.network = "unix";
  s.address = db.socket;
  s.database = db.database;
  return s;
}

struct AdminSql::State {
  std::unique_ptr<MYSQL, MysqlCloser> mysql;
};

AdminSql::AdminSql(std::unique_ptr<State> s) : state(std::move(s)) {}
// Defaulted here, where State is complete, as unique_ptr needs that to delete it.
AdminSql::AdminSql(AdminSql&&) noexcept = default;
AdminSql& AdminSql::operator=(AdminSql&&) noexcept = default;
AdminSql::~AdminSql() = default;

Result<AdminSql> AdminSql::connect(const TestDb& db) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!m) return Error{"mysql_init failed"};
  // With LOCAL INFILE off, the server cannot ask this client for local files.
  unsigned int off = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &off);
  // The flag lets one exec() or query() carry several statements separated by semicolons.
  if (!mysql_real_connect(m.get(), "localhost", db.adminUser.c_str(), db.adminPassword.c_str(), db.database.c_str(),
                          0, db.socket.c_str(), CLIENT_MULTI_STATEMENTS)) {
    return Error{std::string("admin connect: ") + mysql_error(m.get())};
  }
  auto state = std::make_unique<State>();
  state->mysql = std::move(m);
  return AdminSql(std::move(state));
}

Status AdminSql::exec(std::string_view sql) {
  MYSQL* m = state->mysql.get();
  // Reports an error of the first statement only; those of later ones come from mysql_next_result
  // below. If the second of three fails, the first has already run and the third does not.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return Error{std::string("exec: ") + mysql_error(m)};
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    int more = mysql_next_result(m);
    if (more < 0) break;
    if (more > 0) return Error{std::string("exec: ") + mysql_error(m)};
  }
  return {};
}

Result<std::vector<SqlRow>> AdminSql::query(std::string_view sql) {
  MYSQL* m = state->mysql.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return Error{std::string("query: ") + mysql_error(m)};
  MYSQL_RES* r = mysql_store_result(m);
  std::vector<SqlRow> rows;
  // A statement without a result set, such as an INSERT, gives no rows.
  if (!r) return rows;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    // The lengths belong to the current row, and are needed because a value may contain zero
    // bytes.
    unsigned long* lengths = mysql_fetch_lengths(r);
    SqlRow out;
    for (unsigned i = 0; i < n; ++i) {
      if (row[i]) {
        out.emplace_back(std::string(row[i], lengths[i]));
      } else {
        out.emplace_back(std::nullopt);
      }
    }
    rows.push_back(std::move(out));
  }
  mysql_free_result(r);
  // Only the first result is returned; the rest are read and dropped, or the next command on this
  // connection would fail as out of sync.
  while (mysql_next_result(m) == 0) {
    if (MYSQL_RES* extra = mysql_store_result(m)) mysql_free_result(extra);
  }
  return rows;
}

std::string AdminSql::quote(std::string_view bytes) {
  // Room for the worst case: every byte escaped to two, two quotes and the terminating zero the
  // library writes. For it's, 11 bytes are reserved, the escaped text takes 5, and the resize to 6
  // drops the zero before the closing quote makes 7.
  std::string out(bytes.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(state->mysql.get(), out.data() + 1, bytes.data(), bytes.size());
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

}  // namespace metacached::testsupport
