// A cold load of a 20-row object: through Handle::query (pool, liveness check, kept
// prepared statement) against the same statement prepared once and re-executed
// directly with Connector/C on one connection. Both in the same run, over the test
// server's Unix socket; compare the times as a ratio.
//
//   eval "$(scripts/test-db start)"; build/database_bench
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "database/handle.h"
#include "testsupport/test_db.h"

namespace {

using metacached::database::Handle;
using metacached::database::Settings;

constexpr const char* kStatement = "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ?";
// Lies between 6,000,000,000 and 6,000,099,999, too large for 32 bits, so it has to be bound as a
// 64-bit integer. The process id keeps runs side by side on one server apart: pid 1234567 gives
// 6,000,034,567.
const int64_t kObject = 6'000'000'000 + getpid() % 100000;

// Set by main before the benchmarks run and not changed afterwards. Empty means there is no
// database, and each benchmark then skips itself.
std::optional<metacached::testsupport::TestDb> testDb;

Settings settingsFor(const metacached::testsupport::TestDb& t, bool interpolate) {
  Settings s = metacached::testsupport::unixSettings(t);
  s.interpolateParams = interpolate;
  return s;
}

// One handle serves all iterations, and making it is not timed. Each result goes out of scope
// before the next query, so a load is a query, a walk over its rows and the result's release.
void handleLoad(benchmark::State& state, bool interpolate) {
  if (!testDb) return state.SkipWithError("no test database");
  auto h = Handle::fromSettings(settingsFor(*testDb, interpolate));
  size_t rows = 0;
  for (auto _ : state) {
    auto r = h->query(kStatement, kObject);
    if (!r) return state.SkipWithError(r.error().c_str());
    while (r->next()) {
      benchmark::DoNotOptimize(r->column(0));
      benchmark::DoNotOptimize(r->column(1));
      ++rows;
    }
  }
  // Should come out at 20, the number of rows main inserts: 1,000 loads give 20,000 / 1,000. A
  // lower figure means that loads ended early and their times cannot be compared.
  state.counters["rows/load"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_HandleQuery(benchmark::State& state) { handleLoad(state, false); }
void BM_HandleQueryInterpolated(benchmark::State& state) { handleLoad(state, true); }

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
// The statement's owner is declared after the connection's, so on every return the statement is
// closed first, while its connection is still open.
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

// The baseline: what a hand-written loader on one persistent connection would do.
void BM_DirectPreparedStatement(benchmark::State& state) {
  if (!testDb) return state.SkipWithError("no test database");
  metacached::database::initClientLibrary();
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!mysql_real_connect(m.get(), "localhost", testDb->user.c_str(), testDb->password.c_str(),
                          testDb->database.c_str(), 0, testDb->socket.c_str(), 0)) {
    return state.SkipWithError(mysql_error(m.get()));
  }
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(m.get()));
  std::string text = kStatement;
  if (mysql_stmt_prepare(st.get(), text.data(), text.size()) != 0)
    return state.SkipWithError(mysql_stmt_error(st.get()));
  // The bind keeps this variable's address and each execute reads through it, so it has to live as
  // long as the loop.
  int64_t id = kObject;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  mysql_stmt_bind_param(st.get(), &param);
  std::array<std::array<char, 256>, 2> buffers;
  std::array<unsigned long, 2> lengths{};
  std::array<my_bool, 2> nulls{};
  std::array<MYSQL_BIND, 2> binds{};
  for (int i = 0; i < 2; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    // Ample for the seeded rows, whose keys have at most 6 bytes and values at most 32.
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  // Kept across rows and loads so that assign reuses their storage; the baseline then pays for
  // copying but hardly for allocation.
  std::array<std::string, 2> values;
  size_t rows = 0;
  for (auto _ : state) {
    if (mysql_stmt_execute(st.get()) != 0) return state.SkipWithError(mysql_stmt_error(st.get()));
    mysql_stmt_bind_result(st.get(), binds.data());
    for (;;) {
      int rc = mysql_stmt_fetch(st.get());
      // Reading up to this point also frees the connection for the next execute, which an unread
      // result would block.
      if (rc == MYSQL_NO_DATA) break;
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return state.SkipWithError("fetch failed");
      for (unsigned i = 0; i < 2; ++i) {
        // After a truncated fetch the length is that of the whole column, not of what fits: a
        // 300-byte value reports 300, and min keeps the copy within the 256-byte buffer.
        if (!nulls[i]) values[i].assign(buffers[i].data(), std::min<unsigned long>(lengths[i], 256));
        benchmark::DoNotOptimize(values[i]);
      }
      ++rows;
    }
  }
  state.counters["rows/load"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// A new connection: the handle's own login (driven through the non-blocking interface
// so that each of its waits has a limit, then the session set up) and its ping, against
// Connector/C's blocking connect and a ping as the baseline.
void BM_HandleConnect(benchmark::State& state) {
  if (!testDb) return state.SkipWithError("no test database");
  Settings s = settingsFor(*testDb, false);
  // Five seconds, matching the read timeout that BM_DirectConnect sets, so both sides connect
  // under the same limit.
  s.readTimeoutNs = 5'000'000'000;
  for (auto _ : state) {
    // A new handle each time, so no connection carries over from the last iteration; its
    // destruction is timed too, as is the close in BM_DirectConnect.
    auto h = Handle::fromSettings(s);
    if (auto st = h->ping(); !st) return state.SkipWithError(st.error().c_str());
  }
}

void BM_DirectConnect(benchmark::State& state) {
  if (!testDb) return state.SkipWithError("no test database");
  metacached::database::initClientLibrary();
  for (auto _ : state) {
    std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
    unsigned int seconds = 5;
    // Has to come between init and connect to apply to the login.
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
    if (!mysql_real_connect(m.get(), "localhost", testDb->user.c_str(), testDb->password.c_str(),
                            testDb->database.c_str(), 0, testDb->socket.c_str(), 0) ||
        mysql_ping(m.get()) != 0) {
      return state.SkipWithError(mysql_error(m.get()));
    }
  }
}

// Benchmarks run in the order registered, which puts each baseline's line right before the
// handle's figures.
BENCHMARK(BM_DirectConnect)->UseRealTime();
BENCHMARK(BM_HandleConnect)->UseRealTime();
BENCHMARK(BM_DirectPreparedStatement)->UseRealTime();
BENCHMARK(BM_HandleQuery)->UseRealTime();
BENCHMARK(BM_HandleQueryInterpolated)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the rows must be in place before the benchmarks
// and removed after them. Without a database it still runs and returns 0, with each benchmark
// skipped; a failed connect or insert ends it with 1.
int main(int argc, char** argv) {
  testDb = metacached::testsupport::testDb();
  std::optional<metacached::testsupport::AdminSql> admin;
  if (testDb) {
    auto a = metacached::testsupport::AdminSql::connect(*testDb);
    if (!a) {
      std::fprintf(stderr, "%s\n", a.error().c_str());
      return 1;
    }
    admin.emplace(std::move(a.value()));
    std::string insert = "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ";
    for (int i = 0; i < 20; ++i) {
      if (i) insert += ',';
      // Twenty rows over 12 keys: key_0 to key_7 occur twice and key_8 to key_11 once, so some
      // keys have two values. Rows 0 and 12, for example, are both key_0.
      insert.append("(").append(std::to_string(kObject)).append(", 'key_").append(std::to_string(i % 12));
      insert.append("', 'a value of some forty bytes, #").append(std::to_string(i)).append("')");
    }
    (void)admin->exec("DELETE FROM wp_usermeta WHERE user_id = " + std::to_string(kObject));
    if (auto st = admin->exec(insert); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (admin) (void)admin->exec("DELETE FROM wp_usermeta WHERE user_id = " + std::to_string(kObject));
  return 0;
}
