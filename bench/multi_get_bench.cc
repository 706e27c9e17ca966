// Whole objects, many at once: the statement for many objects against loading the same
// objects one by one, the row order of the one-object statement, and one "m" request
// of warm objects against gets of the same daemon. Every figure is to be read as a
// ratio to its baseline of the same run.
//
//   eval "$(scripts/test-db start)"; METACACHED_BIN=build/metacached build/multi_get_bench
//
//   LoadOneByOne/N        N objects of 20 rows, loadDbEntries for each in turn
//   LoadTogether/N        the same N objects with loadDbEntriesMany (one statement)
//   ...Interpolated       the same with interpolateParams (text queries)
//   OneObject/0|1         one object's statement without (0) and with (1) ORDER BY
//   DaemonGet             one "g" of a warm object, a whole round trip
//   DaemonGets50          50 "g"s of 50 warm objects, one after another
//   DaemonMany50          one "m" of the same 50 warm objects
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/loader.h"
#include "database/handle.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/test_db.h"

namespace {

using metacached::cache::loadDbEntries;
using metacached::cache::loadDbEntriesMany;
using metacached::database::Handle;

std::optional<metacached::testsupport::TestDb> testDb;
std::optional<metacached::testsupport::IdRange> ids;
constexpr int objectCount = 1000;

std::vector<int64_t> firstIds(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(ids->id(i));
  return out;
}

std::unique_ptr<Handle> handleFor(bool interpolate) {
  auto s = metacached::testsupport::unixSettings(*testDb);
  s.interpolateParams = interpolate;
  return Handle::fromSettings(s);
}

void load(benchmark::State& state, bool together, bool interpolate) {
  if (!testDb) return state.SkipWithError("no test database");
  auto handle = handleFor(interpolate);
  metacached::database::db = handle.get();
  std::vector<int64_t> objects = firstIds(state.range(0));
  size_t keys = 0;
  for (auto _ : state) {
    if (together) {
      for (const auto& r : loadDbEntriesMany("u", objects)) keys += r.entries.keyCount();
    } else {
      for (int64_t o : objects) keys += loadDbEntries("u", o).entries.keyCount();
    }
  }
  state.counters["keys/object"] =
      static_cast<double>(keys) / static_cast<double>(state.iterations() * objects.size());
  metacached::database::db = nullptr;
}

void BM_LoadOneByOne(benchmark::State& state) { load(state, false, false); }
void BM_LoadTogether(benchmark::State& state) { load(state, true, false); }
void BM_LoadOneByOneInterpolated(benchmark::State& state) { load(state, false, true); }
void BM_LoadTogetherInterpolated(benchmark::State& state) { load(state, true, true); }

void BM_OneObject(benchmark::State& state) {
  if (!testDb) return state.SkipWithError("no test database");
  auto handle = handleFor(false);
  const char* statement = state.range(0) ? "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ? ORDER BY umeta_id"
                                         : "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ?";
  for (auto _ : state) {
    auto rows = handle->query(statement, ids->id(0));
    if (!rows) return state.SkipWithError(rows.error().c_str());
    while (rows->next()) benchmark::DoNotOptimize(rows->column(1));
  }
}

std::optional<metacached::testsupport::TempDir> dir;
std::optional<metacached::testsupport::Daemon> served;

std::string sock() { return dir->file("s"); }

std::string manyRequest(const std::vector<int64_t>& objects) {
  std::string out = R"({"t":"u","c":"m","ids":[)";
  for (int64_t o : objects) out.append(std::to_string(o)).append(",");
  out.back() = ']';
  return out + "}";
}

void BM_DaemonGet(benchmark::State& state) {
  if (!served) return state.SkipWithError("no daemon");
  std::string request = metacached::testsupport::getRequest("u", ids->id(0), "key_1");
  for (auto _ : state) benchmark::DoNotOptimize(metacached::testsupport::request(sock(), request).bytes);
}

void BM_DaemonGets50(benchmark::State& state) {
  if (!served) return state.SkipWithError("no daemon");
  std::vector<std::string> requests;
  for (int64_t o : firstIds(50)) requests.push_back(metacached::testsupport::getRequest("u", o, "key_1"));
  for (auto _ : state) {
    for (const std::string& r : requests) benchmark::DoNotOptimize(metacached::testsupport::request(sock(), r).bytes);
  }
}

void BM_DaemonMany50(benchmark::State& state) {
  if (!served) return state.SkipWithError("no daemon");
  std::string request = manyRequest(firstIds(50));
  size_t bytes = 0;
  for (auto _ : state) bytes += metacached::testsupport::request(sock(), request).bytes.size();
  state.counters["replyBytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_LoadOneByOne)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTogether)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOneByOneInterpolated)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTogetherInterpolated)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneObject)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonGets50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonMany50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  testDb = metacached::testsupport::testDb();
  if (testDb) {
    auto range = metacached::testsupport::IdRange::reserve(*testDb);
    auto admin = metacached::testsupport::AdminSql::connect(*testDb);
    if (!range || !admin) {
      std::fprintf(stderr, "%s\n", !range ? range.error().c_str() : admin.error().c_str());
      return 1;
    }
    ids.emplace(std::move(range.value()));
    // Objects of 20 rows over 12 keys, each row about 40 bytes, as a typical user.
    std::vector<metacached::testsupport::MetaRow> rows;
    for (int o = 0; o < objectCount; ++o) {
      for (int i = 0; i < 20; ++i) {
        rows.push_back({ids->id(o), std::string("key_").append(std::to_string(i % 12)),
                        std::string("a value of some forty bytes, #").append(std::to_string(i))});
      }
    }
    if (auto st = metacached::testsupport::insertMeta(*admin, "u", rows); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    dir.emplace();
    auto d = metacached::testsupport::Daemon::start(testDb->dsn, sock());
    if (d) {
      served.emplace(std::move(d.value()));
      for (int64_t o : firstIds(50)) (void)metacached::testsupport::request(sock(), metacached::testsupport::getRequest("u", o, "key_1"));
    } else {
      std::fprintf(stderr, "no served (set METACACHED_BIN): %s\n", d.error().c_str());
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  served.reset();
  ids.reset();  // deletes the rows
  return 0;
}
