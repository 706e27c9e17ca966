// Cache benchmarks.
//
//   Get/*            a get of a loaded object (awaiter driven directly: await_ready hits)
//   NaiveMapGet/*    baseline: unordered_map<string, vector<string>> per object under a
//                    std::shared_mutex, looked up and shared_ptr-copied the same way
//   MemoryPerObject  heap bytes per cached typical object (20 rows, 15-byte keys,
//                    40-byte values) against the raw key and value bytes
//   ColdLoad/*       with a test database: Delete + Get through the cache and the real
//                    MariaDB, next to the same prepared statement run with Connector/C
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/metadata_cache.h"
#include "common/no_destructor.h"
#include "runtime/task.h"

#include <mysql.h>

#include "cache/loader.h"
#include "database/handle.h"
#include "testsupport/test_db.h"

namespace metacached::cache {
namespace {

// Times warm lookups, memory use and cold loads on objects of one shape, built by keyOf and
// valueOf, so that the figures can be compared. The warm benchmarks read process-wide caches that
// are filled with ids 0 to 1023 on first use, before any timing. The cold ones go through
// database(), which seeds one user's rows and publishes a global handle; they skip themselves when
// it returns null.
constexpr int rowsPerObject = 20;

std::string keyOf(int i) { return "meta_key_" + std::to_string(100000 + i); }  // 15 bytes
// Pads with dots to exactly 40 bytes: id 7 and row 3 give "value-7-3" and 31 dots. The longest
// text used here, "value-7390001-19", has 16 bytes, so nothing is cut off.
std::string valueOf(int64_t id, int i) {
  std::string v = "value-" + std::to_string(id) + "-" + std::to_string(i);
  v.resize(40, '.');
  return v;
}

LoadResult typicalObject(std::string_view, int64_t id) {
  EntriesBuilder b;
  for (int i = 0; i < rowsPerObject; ++i) (void)b.add(keyOf(i), valueOf(id, i));
  return LoadResult{b.finish(), true};
}

// Blocks until the object is loaded, by polling with a fresh get every 50 microseconds. Nothing
// else requests the load, so the gets themselves have to start it. "x" is not a key of these
// objects; only the object's presence matters.
void loadNow(MetadataCache& cache, int64_t id) {
  while (!cache.Get(id, "x").await_ready()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

constexpr int objectCount = 1024;

// One default-constructed budget, shared by all the MetadataCache instances here.
MemoryBudget& unbounded() {
  static NoDestructor<MemoryBudget> budget;
  return *budget;
}

MetadataCache& sharedCache() {
  static NoDestructor<MetadataCache> cache("u", unbounded(), typicalObject);
  // A function-local static is initialised once while other callers wait, so of 16 benchmark
  // threads arriving together one loads the objects and none starts measuring against a
  // half-filled cache.
  static bool loaded = [] {
    for (int64_t id = 0; id < objectCount; ++id) loadNow(*cache, id);
    return true;
  }();
  (void)loaded;
  return *cache;
}

// Arg 0: all threads get one object; arg 1: each thread its own object.
void Get(benchmark::State& state) {
  MetadataCache& cache = sharedCache();
  // Ids stay within the loaded range: thread 15 gets 7 + 15 * 16 = 247, below objectCount. Even
  // when the object is shared, each thread asks for a different key.
  int64_t id = state.range(0) == 0 ? 7 : 7 + state.thread_index() * 16;
  std::string key = keyOf(state.thread_index() % rowsPerObject);
  for (auto _ : state) {
    auto get = cache.Get(id, key);
    bool hit = get.await_ready();
    // Resumes without checking hit and without ever suspending, which is valid only because
    // sharedCache has already loaded the id.
    GetResult r = get.await_resume();
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(r.values);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Get)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

struct NaiveObject {
  std::unordered_map<std::string, std::vector<std::string>> entries;
};
// The lock guards the objects map. The entries inside an object are read without it, which works
// because they do not change after naiveCache has filled them.
struct NaiveCache {
  std::shared_mutex lock;
  std::unordered_map<int64_t, std::shared_ptr<NaiveObject>> objects;
};
NaiveCache& naiveCache() {
  static NoDestructor<NaiveCache> cache;
  // Fills without taking the lock: no other thread can get the cache before this initialiser ends.
  static bool filled = [c = cache.get()] {
    for (int64_t id = 0; id < objectCount; ++id) {
      auto o = std::make_shared<NaiveObject>();
      for (int i = 0; i < rowsPerObject; ++i) o->entries[keyOf(i)].push_back(valueOf(id, i));
      c->objects[id] = o;
    }
    return true;
  }();
  (void)filled;
  return *cache;
}

void NaiveMapGet(benchmark::State& state) {
  NaiveCache& cache = naiveCache();
  int64_t id = state.range(0) == 0 ? 7 : 7 + state.thread_index() * 16;
  std::string key = keyOf(state.thread_index() % rowsPerObject);
  for (auto _ : state) {
    std::shared_ptr<NaiveObject> o;
    {
      // Held just long enough to copy the pointer; the shared_ptr then keeps the object alive for
      // the key lookup outside the lock. The find is not checked, so the id must be one that
      // naiveCache filled.
      std::shared_lock l(cache.lock);
      o = cache.objects.find(id)->second;
    }
    auto it = o->entries.find(key);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NaiveMapGet)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void MemoryPerObject(benchmark::State& state) {
  constexpr int64_t n = 20000;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<MetadataCache>("u", unbounded(), typicalObject);
    for (int64_t id = 0; id < n; ++id) loadNow(*cache, id);
    size_t after = mallinfo2().uordblks;
    // 20 * 55 = 1,100 raw bytes per object, which makes the budget counter 1,100 * 1.5 + 256 =
    // 1,906. That counter is only reported; nothing here compares it with the result.
    double raw = rowsPerObject * (15.0 + 40.0);
    state.counters["bytesPerObject"] = static_cast<double>(after - before) / n;
    state.counters["rawBytes"] = raw;
    state.counters["budget"] = raw * 1.5 + 256;
    state.counters["ratioToRaw"] = static_cast<double>(after - before) / n / raw;
  }
  // The same objects as unordered_map<string, vector<string>>, for comparison.
  size_t before = mallinfo2().uordblks;
  {
    std::vector<NaiveObject> naive(n);
    for (int64_t id = 0; id < n; ++id) {
      for (int i = 0; i < rowsPerObject; ++i) naive[id].entries[keyOf(i)].push_back(valueOf(id, i));
    }
    // Read while naive is still alive, since leaving the block frees what is being measured.
    state.counters["naiveBytesPerObject"] = static_cast<double>(mallinfo2().uordblks - before) / n;
  }
}
BENCHMARK(MemoryPerObject)->Iterations(1)->Unit(benchmark::kMillisecond);


// database() deletes all wp_usermeta rows of this user, so the id must not belong to data worth
// keeping.
constexpr int64_t benchId = 7'390'001;

struct Database {
  testsupport::TestDb db;
  std::unique_ptr<database::Handle> handle;
};

// Seeds the rows and opens the handle on the first call. A failure is remembered too: the null
// result is kept, and later calls return it without trying again.
Database* database() {
  static std::unique_ptr<Database> d = []() -> std::unique_ptr<Database> {
    auto t = testsupport::testDb();
    if (!t) return nullptr;
    auto admin = testsupport::AdminSql::connect(*t);
    if (!admin.ok()) return nullptr;
    // Deleting first leaves exactly 20 rows however often the benchmark runs, a count that two of
    // the cold loads check. The generated keys and values contain no quotes, so they can be joined
    // into the SQL as they are.
    std::string sql = "DELETE FROM wp_usermeta WHERE user_id = " + std::to_string(benchId) +
                      "; INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ";
    for (int i = 0; i < rowsPerObject; ++i) {
      sql += (i ? ",(" : "(") + std::to_string(benchId) + ",'" + keyOf(i) + "','" + valueOf(benchId, i) + "')";
    }
    if (!admin->exec(sql).ok()) return nullptr;
    auto h = database::Handle::open("mysql", t->dsn);
    if (!h.ok()) return nullptr;
    auto out = std::make_unique<Database>(Database{*t, std::move(h.value())});
    // The cold loads are given no handle of their own, so each benchmark calls database() before
    // loading.
    database::db = out->handle.get();
    return out;
  }();
  return d.get();
}

// The references point to the caller's locals, which remain valid because the caller stays in
// loop.run() until the stop() at the end. Without that stop, the work guard would keep run() from
// returning.
runtime::Task coldGet(MetadataCache& cache, bool& ok, asio::io_context& loop) {
  GetResult r = co_await cache.Get(benchId, keyOf(3));
  ok = r.error == GetError::none;
  loop.stop();
}

void ColdLoadThroughCache(benchmark::State& state) {
  if (!database()) return state.SkipWithError("no test database");
  MetadataCache cache("u", unbounded());
  asio::io_context loop;
  auto busy = asio::make_work_guard(loop);  // run() waits for the load's resumption
  for (auto _ : state) {
    // Drops the object loaded by the previous iteration, so that each get has to load it again.
    cache.Delete(benchId);
    bool ok = false;
    spawn(loop, coldGet(cache, ok, loop));
    // A stopped io_context stays stopped, and run() would return at once without this.
    loop.restart();
    loop.run();
    if (!ok) return state.SkipWithError("load failed");
  }
}
BENCHMARK(ColdLoadThroughCache)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Calls the loader directly, with no cache or event loop; the difference from ColdLoadThroughCache
// is what those add.
void ColdLoadDbEntries(benchmark::State& state) {
  if (!database()) return state.SkipWithError("no test database");
  for (auto _ : state) {
    LoadResult r = loadDbEntries("u", benchId);
    if (!r.complete || r.entries.keyCount() != rowsPerObject) return state.SkipWithError("load failed");
  }
}
BENCHMARK(ColdLoadDbEntries)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: one connection, the statement prepared once, each load an execute and a
// fetch of every row into strings.
void ColdLoadConnectorC(benchmark::State& state) {
  Database* d = database();
  if (!d) return state.SkipWithError("no test database");
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "localhost", d->db.user.c_str(), d->db.password.c_str(), d->db.database.c_str(), 0,
                          d->db.socket.c_str(), 0)) {
    mysql_close(m);
    return state.SkipWithError("connect failed");
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  const char sql[] = "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ?";
  mysql_stmt_prepare(st, sql, sizeof sql - 1);
  long long id = benchId;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  mysql_stmt_bind_param(st, &param);
  char key[256], value[256];
  unsigned long keyLength = 0, valueLength = 0;
  my_bool keyNull = 0, valueNull = 0;
  MYSQL_BIND out[2]{};
  out[0].buffer_type = MYSQL_TYPE_STRING;
  out[0].buffer = key;
  out[0].buffer_length = sizeof key;
  out[0].length = &keyLength;
  out[0].is_null = &keyNull;
  // Copies the type and the buffer size, which fits because key and value are both 256 bytes; the
  // pointers are then set separately.
  out[1] = out[0];
  out[1].buffer = value;
  out[1].length = &valueLength;
  out[1].is_null = &valueNull;
  mysql_stmt_bind_result(st, out);
  for (auto _ : state) {
    mysql_stmt_execute(st);
    std::unordered_map<std::string, std::vector<std::string>> entries;
    while (mysql_stmt_fetch(st) == 0) entries[std::string(key, keyLength)].emplace_back(value, valueLength);
    // An error ends the fetch loop just as the last row does, so the number of keys tells a full
    // load from a broken one.
    if (entries.size() != rowsPerObject) return state.SkipWithError("fetch failed");
  }
  mysql_stmt_close(st);
  mysql_close(m);
}
BENCHMARK(ColdLoadConnectorC)->Unit(benchmark::kMicrosecond)->UseRealTime();


}  // namespace
}  // namespace metacached::cache

BENCHMARK_MAIN();
