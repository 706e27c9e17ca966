// The tests' database settings and fixture SQL.
#include "testsupport/test_db.h"

#include <mysql.h>

#include <cstdlib>
#include <memory>

namespace metacached::testsupport {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

}  // namespace

std::optional<TestDb> testDb() {
  TestDb db;
  db.dsn = env("METACACHED_TEST_DSN");
  if (db.dsn.empty()) return std::nullopt;
  db.dir = env("METACACHED_TEST_DIR");
  db.socket = env("METACACHED_TEST_SOCKET");
  db.port = std::atoi(env("METACACHED_TEST_PORT").c_str());
  db.ipv6 = env("METACACHED_TEST_IPV6") == "1";
  db.database = env("METACACHED_TEST_DATABASE");
  db.user = env("METACACHED_TEST_USER");
  db.password = env("METACACHED_TEST_PASSWORD");
  db.adminUser = env("METACACHED_TEST_ADMIN_USER");
  db.adminPassword = env("METACACHED_TEST_ADMIN_PASSWORD");
  db.dsnTcp = env("METACACHED_TEST_DSN_TCP");
  db.serverCert = env("METACACHED_TEST_SERVER_CERT");
  db.serverPid = std::atoi(env("METACACHED_TEST_DB_PID").c_str());
  return db;
}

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
AdminSql::AdminSql(AdminSql&&) noexcept = default;
AdminSql& AdminSql::operator=(AdminSql&&) noexcept = default;
AdminSql::~AdminSql() = default;

Result<AdminSql> AdminSql::connect(const TestDb& db) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!m) return Error{"mysql_init failed"};
  unsigned int off = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &off);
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
  if (!r) return rows;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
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
  while (mysql_next_result(m) == 0) {
    if (MYSQL_RES* extra = mysql_store_result(m)) mysql_free_result(extra);
  }
  return rows;
}

std::string AdminSql::quote(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(state->mysql.get(), out.data() + 1, bytes.data(), bytes.size());
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

}  // namespace metacached::testsupport
