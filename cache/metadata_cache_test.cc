#include "cache/metadata_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/cache_internals.h"
#include "common/sanitized.h"
#include "runtime/client_connection.h"
#include "runtime/task.h"
#include "testsupport/wait.h"

namespace metacached::cache {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The loader stand-in: serves rows per (type, id), counts calls, and can hold loads
// until released or fail them. Copies share one state, as the cache copies its loader.
class StandIn {
 public:
  enum class Outcome { complete, failed, partial, throws };

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<std::string, int64_t>, Rows> rows;
    std::vector<std::pair<std::string, int64_t>> calls;
    std::vector<std::vector<int64_t>> batches;  // the IDs of each batch load
    std::set<int64_t> held;  // loads of these IDs wait until released
    bool holdAll = false;
    Outcome outcome = Outcome::complete;
  };

  LoadResult operator()(std::string_view ot, int64_t id) const {
    std::unique_lock l(state->mutex);
    state->calls.emplace_back(std::string(ot), id);
    Rows rows = state->rows[{std::string(ot), id}];  // as they stand when the load starts
    Outcome outcome = state->outcome;
    state->changed.notify_all();
    state->changed.wait(l, [&] { return !state->holdAll && state->held.count(id) == 0; });
    l.unlock();
    if (outcome == Outcome::throws) throw std::runtime_error("stand-in broke");
    EntriesBuilder builder;
    size_t n = outcome == Outcome::partial ? rows.size() / 2 : rows.size();
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(builder.add(rows[i].first, rows[i].second));
    return LoadResult{builder.finish(), outcome == Outcome::complete};
  }

  // A batch: each object loaded (and counted in calls) as by itself, in one call.
  std::vector<LoadResult> operator()(std::string_view ot, std::span<const int64_t> ids, const Admission& admit = {}) const {
    {
      std::lock_guard l(state->mutex);
      state->batches.emplace_back(ids.begin(), ids.end());
    }
    std::vector<LoadResult> results;
    for (int64_t id : ids) {
      results.push_back((*this)(ot, id));
      if (admit && results.back().complete && !admit(results.back().entries.heapBytes())) {
        results.back().admitted = false;
      }
    }
    return results;
  }
  std::vector<std::vector<int64_t>> batchList() const {
    std::lock_guard l(state->mutex);
    return state->batches;
  }

  void set(std::string ot, int64_t id, Rows rows) {
    std::lock_guard l(state->mutex);
    state->rows[{std::move(ot), id}] = std::move(rows);
  }
  void setOutcome(Outcome o) {
    std::lock_guard l(state->mutex);
    state->outcome = o;
  }
  void hold(int64_t id) {
    std::lock_guard l(state->mutex);
    state->held.insert(id);
  }
  void holdEverything(bool on) {
    std::lock_guard l(state->mutex);
    state->holdAll = on;
    state->changed.notify_all();
  }
  void release(int64_t id) {
    std::lock_guard l(state->mutex);
    state->held.erase(id);
    state->changed.notify_all();
  }
  size_t calls() const {
    std::lock_guard l(state->mutex);
    return state->calls.size();
  }
  std::vector<std::pair<std::string, int64_t>> callList() const {
    std::lock_guard l(state->mutex);
    return state->calls;
  }
  // Waits until `n` loads have started.
  void awaitCalls(size_t n) const {
    std::unique_lock l(state->mutex);
    state->changed.wait(l, [&] { return state->calls.size() >= n; });
  }

  std::shared_ptr<State> state = std::make_shared<State>();
};

// What one get saw.
struct Seen {
  GetError error = GetError::none;
  std::vector<std::string> values;
  const metadataValues* list = nullptr;
  bool onOwnLoop = false;
};

// Event loops as the socket service runs them: one io_context per thread.
class Loops {
 public:
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto& loop = *contexts.emplace_back(std::make_unique<asio::io_context>());
      guards.emplace_back(asio::make_work_guard(loop));
    }
    for (auto& c : contexts) threads.emplace_back([&loop = *c] { loop.run(); });
  }
  ~Loops() {
    guards.clear();
    for (auto& t : threads) t.join();
  }
  asio::io_context& operator[](size_t i) { return *contexts[i % contexts.size()]; }
  size_t size() const { return contexts.size(); }
  // Returns once every loop has run what was posted to it before: every task spawned
  // before has then run up to its first suspension.
  void drain() {
    std::vector<std::promise<void>> done(contexts.size());
    for (size_t i = 0; i < contexts.size(); ++i) asio::post(*contexts[i], [&p = done[i]] { p.set_value(); });
    for (auto& p : done) p.get_future().wait();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

runtime::Task getTask(MetadataCache& cache, int64_t o, std::string key, Seen& seen, std::promise<void>& done,
             asio::io_context& loop) {
  GetResult got = co_await cache.Get(o, key);
  seen.error = got.error;
  seen.list = got.values;
  if (got.values != nullptr) {
    for (std::string_view v : got.values->Values) seen.values.emplace_back(v);
  }
  seen.onOwnLoop = loop.get_executor().running_in_this_thread();
  done.set_value();
}

// Gets started on `loops`, one per key, round-robin; wait() collects them.
class Gets {
 public:
  Gets(MetadataCache& cache, Loops& loops, int64_t o, std::vector<std::string> keys)
      : seen(keys.size()), done(keys.size()) {
    for (auto& d : done) futures.push_back(d.get_future().share());
    for (size_t i = 0; i < keys.size(); ++i) spawn(loops[i], getTask(cache, o, keys[i], seen[i], done[i], loops[i]));
  }
  Gets(MetadataCache& cache, Loops& loops, int64_t o, std::string key, size_t n)
      : Gets(cache, loops, o, std::vector<std::string>(n, key)) {}
  const std::vector<Seen>& wait() {
    for (auto& f : futures) f.wait();
    return seen;
  }
  bool finished(size_t i) { return futures[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::vector<Seen> seen;
  std::vector<std::promise<void>> done;
  std::vector<std::shared_future<void>> futures;
};

Seen getOne(MetadataCache& cache, Loops& loops, int64_t o, std::string key) {
  Gets g(cache, loops, o, {std::move(key)});
  return g.wait()[0];
}

using Values = std::vector<std::string>;

// What a GetMany saw of one object: its ID, and its rows as key=value in row order.
struct WholeSeen {
  int64_t id = 0;
  GetError error = GetError::none;
  Values rows;
  bool operator==(const WholeSeen&) const = default;
};

runtime::Task getManyTask(MetadataCache& cache, std::vector<int64_t> ids, std::vector<WholeSeen>& seen,
                          std::promise<void>& done) {
  ManyObjects many = cache.GetMany(ids);
  for (size_t i = 0; i < many.size(); ++i) {
    GetResult got = co_await many.wait(i);
    WholeSeen& one = seen.emplace_back(WholeSeen{many.id(i), got.error, {}});
    if (got.object) {
      const Entries& e = got.object.entries();
      for (size_t r = 0; r < e.keyCount(); ++r) {
        size_t k = e.keyInRowOrder(r);
        for (std::string_view v : e.values(k).Values) one.rows.push_back(std::string(e.key(k)).append("=").append(v));
      }
    }
  }
  done.set_value();
}

// One GetMany on a loop of its own; wait() gives what it saw.
class GetMany {
 public:
  GetMany(MetadataCache& cache, Loops& loops, std::vector<int64_t> ids) : future(done.get_future()) {
    spawn(loops[0], getManyTask(cache, std::move(ids), seen, done));
  }
  const std::vector<WholeSeen>& wait() {
    future.wait();
    return seen;
  }

 private:
  std::vector<WholeSeen> seen;
  std::promise<void> done;
  std::future<void> future;
};

class CacheTest : public ::testing::Test {
 protected:
  StandIn loader;
  Loops loops{4};
  MemoryBudget unbounded;
  MetadataCache cache{"u", unbounded, loader};
};

class ConcurrentGets : public CacheTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ConcurrentGets, OfOneUncachedObjectMakeOneLoadAndAllGetItsResult) {
  loader.set("u", 42, {{"nickname", "ada"}, {"colour", "red"}, {"colour", "blue"}});
  loader.hold(42);
  Gets gets(cache, loops, 42, "colour", GetParam());
  loader.awaitCalls(1);
  loops.drain();  // every get has reached the guard and is waiting
  loader.release(42);
  for (const Seen& s : gets.wait()) {
    EXPECT_EQ(s.error, GetError::none);
    EXPECT_EQ(s.values, (Values{"red", "blue"}));
    EXPECT_TRUE(s.onOwnLoop);
  }
  EXPECT_EQ(loader.calls(), 1u);
  // All were handed the one cached list, not copies.
  for (const Seen& s : gets.wait()) EXPECT_EQ(s.list, gets.wait()[0].list);
}

INSTANTIATE_TEST_SUITE_P(Cache, ConcurrentGets, ::testing::Values(2, 64));

TEST_F(CacheTest, MissingKeyThenAnotherKeyMakeNoSecondLoad) {
  loader.set("u", 1, {{"nickname", "ada"}});
  Seen missing = getOne(cache, loops, 1, "absent");
  EXPECT_EQ(missing.error, GetError::valueNotFound);
  EXPECT_EQ(errorText(missing.error), "Value not found");
  Seen found = getOne(cache, loops, 1, "nickname");
  EXPECT_EQ(found.error, GetError::none);
  EXPECT_EQ(found.values, Values{"ada"});
  EXPECT_EQ(loader.calls(), 1u);
}

// Both ways of making the cache forget object `o`: deleting it, and forgetting the
// whole cache.
struct Removal {
  const char* name;
  void (*remove)(MetadataCache& cache, int64_t o);
};
const Removal removals[] = {
    {"Delete", [](MetadataCache& cache, int64_t o) { cache.Delete(o); }},
    {"Forget", [](MetadataCache& cache, int64_t) { cache.Forget(); }},
};

class Removed : public CacheTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(Removed, ThenGetLoadsAgain) {
  GetParam().remove(cache, 5);  // not cached: nothing happens
  loader.set("u", 5, {{"k", "old"}});
  EXPECT_EQ(getOne(cache, loops, 5, "k").values, Values{"old"});
  loader.set("u", 5, {{"k", "new"}});
  EXPECT_EQ(getOne(cache, loops, 5, "k").values, Values{"old"});  // still cached
  GetParam().remove(cache, 5);
  EXPECT_EQ(getOne(cache, loops, 5, "k").values, Values{"new"});
  EXPECT_EQ(loader.calls(), 2u);
}

TEST_P(Removed, GetStartedBeforeFinishesWithOldDataAndDoesNotPutItBack) {
  loader.set("u", 9, {{"k", "old"}});
  loader.hold(9);
  Gets before(cache, loops, 9, "k", 3);
  loader.awaitCalls(1);
  loops.drain();
  GetParam().remove(cache, 9);
  loader.set("u", 9, {{"k", "new"}});
  // The first get after the removal loads afresh, beside the load still held.
  Gets after(cache, loops, 9, "k", 1);
  loader.awaitCalls(2);
  loader.release(9);
  for (const Seen& s : before.wait()) EXPECT_EQ(s.values, Values{"old"});
  EXPECT_EQ(after.wait()[0].values, Values{"new"});
  EXPECT_EQ(getOne(cache, loops, 9, "k").values, Values{"new"});
  EXPECT_EQ(loader.calls(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cache, Removed, ::testing::ValuesIn(removals),
                         [](const ::testing::TestParamInfo<Removal>& p) { return std::string(p.param.name); });

TEST_F(CacheTest, ForgetDropsEveryObjectAndOnlyThoseOfItsCache) {
  MetadataCache posts{"p", unbounded, loader};
  for (int64_t o : {-1, 0, 1, 2, 1000}) {
    loader.set("u", o, {{"k", "old"}});
    EXPECT_EQ(getOne(cache, loops, o, "k").values, Values{"old"});
    loader.set("u", o, {{"k", "new"}});
  }
  loader.set("p", 1, {{"k", "post"}});
  EXPECT_EQ(getOne(posts, loops, 1, "k").values, Values{"post"});
  cache.Forget();
  cache.Forget();  // an empty cache: nothing happens
  for (int64_t o : {-1, 0, 1, 2, 1000}) EXPECT_EQ(getOne(cache, loops, o, "k").values, Values{"new"}) << o;
  loader.set("p", 1, {{"k", "changed"}});
  EXPECT_EQ(getOne(posts, loops, 1, "k").values, Values{"post"});
  EXPECT_EQ(loader.calls(), 11u);
}

// Resident memory of this process, in KiB.
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What a forget removes leaves the process while every load thread is held up (in the
// daemon: by a locked table), not once the loads have ended.
TEST_F(CacheTest, ForgetFreesWhileEveryLoadThreadIsHeldUp) {
  MetadataCache bounded("u", unbounded, loader, {}, 1);
  constexpr size_t big = size_t{64} << 20;  // one block, mapped on its own, unmapped when freed
  loader.set("u", 1, {{"k", std::string(big, 'x')}});
  EXPECT_EQ(getOne(bounded, loops, 1, "k").values.at(0).size(), big);
  loader.set("u", 1, {});  // the stand-in's copy goes
  loader.hold(2);
  Gets held(bounded, loops, 2, "k", 1);
  loader.awaitCalls(2);  // the one load thread is held
  long before = residentKiB();
  bounded.Forget();
  bool freed = false;
  for (int i = 0; i < 1000 && !freed; ++i) {
    freed = residentKiB() < before - 48 * 1024;
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#ifndef METACACHED_SANITIZED_ALLOCATOR
  EXPECT_TRUE(freed) << "resident " << before << " KiB before the forget, " << residentKiB() << " KiB after";
#endif
  EXPECT_FALSE(held.finished(0));
  loader.release(2);
  EXPECT_EQ(held.wait()[0].error, GetError::valueNotFound);
  EXPECT_EQ(getOne(bounded, loops, 1, "k").error, GetError::valueNotFound);  // loaded afresh
}

TEST_F(CacheTest, GetHoldingAnObjectKeepsItsValuesAliveAfterDelete) {
  loader.set("u", 3, {{"k", std::string(1000, 'x')}});
  (void)getOne(cache, loops, 3, "k");
  auto get = cache.Get(3, "k");
  ASSERT_TRUE(get.await_ready());
  GetResult held = get.await_resume();
  cache.Delete(3);
  ASSERT_NE(held.values, nullptr);
  EXPECT_EQ(held.values->Values[0], std::string(1000, 'x'));
}

class FailedLoad : public CacheTest, public ::testing::WithParamInterface<StandIn::Outcome> {};

TEST_P(FailedLoad, WaitingGetsGetLoadFailedAndTheNextGetLoadsAgain) {
  loader.set("u", 7, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  loader.setOutcome(GetParam());
  loader.hold(7);
  Gets gets(cache, loops, 7, {"a", "b", "c", "d", "zzz"});
  loader.awaitCalls(1);
  loops.drain();
  loader.release(7);
  for (const Seen& s : gets.wait()) {
    EXPECT_EQ(s.error, GetError::loadFailed);  // rows of a partial load are never served
    EXPECT_TRUE(s.values.empty());
    EXPECT_TRUE(s.onOwnLoop);
  }
  EXPECT_NE(errorText(GetError::loadFailed), errorText(GetError::valueNotFound));

  loader.setOutcome(StandIn::Outcome::complete);
  Seen again = getOne(cache, loops, 7, "d");
  EXPECT_EQ(again.error, GetError::none);
  EXPECT_EQ(again.values, Values{"4"});
  EXPECT_EQ(loader.calls(), 2u);
  EXPECT_EQ(getOne(cache, loops, 7, "zzz").error, GetError::valueNotFound);
  EXPECT_EQ(loader.calls(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cache, FailedLoad,
                         ::testing::Values(StandIn::Outcome::failed, StandIn::Outcome::partial,
                                           StandIn::Outcome::throws));

TEST_F(CacheTest, FailedLoadDoesNotRemoveTheObjectThatReplacedIt) {
  loader.set("u", 8, {{"k", "v"}});
  loader.setOutcome(StandIn::Outcome::failed);
  loader.hold(8);
  Gets failing(cache, loops, 8, "k", 1);
  loader.awaitCalls(1);
  loops.drain();
  cache.Delete(8);
  loader.setOutcome(StandIn::Outcome::complete);
  Gets replacing(cache, loops, 8, "k", 1);
  loader.awaitCalls(2);
  loader.release(8);
  EXPECT_EQ(failing.wait()[0].error, GetError::loadFailed);
  EXPECT_EQ(replacing.wait()[0].values, Values{"v"});
  EXPECT_EQ(getOne(cache, loops, 8, "k").values, Values{"v"});
  EXPECT_EQ(loader.calls(), 2u);
}

TEST_F(CacheTest, SlowLoadDoesNotDelayGetsOfOtherObjects) {
  loader.set("u", 2, {{"k", "cached"}});
  loader.set("u", 3, {{"k", "fresh"}});
  EXPECT_EQ(getOne(cache, loops, 2, "k").values, Values{"cached"});
  loader.hold(1);
  // As many slow loads as there are loops, each waiting on the same held ID.
  Gets slow(cache, loops, 1, "k", 8);
  loader.awaitCalls(2);
  EXPECT_EQ(getOne(cache, loops, 2, "k").values, Values{"cached"});
  EXPECT_EQ(getOne(cache, loops, 3, "k").values, Values{"fresh"});
  cache.Delete(1);  // nor does it hold up a delete of its own object
  EXPECT_FALSE(slow.finished(0));
  loader.release(1);
  slow.wait();
}

// At the bound, a load waits for a running one to finish; gets of cached objects and of
// other caches are answered meanwhile.
TEST_F(CacheTest, LoadsBeyondTheBoundWaitForARunningOne) {
  MetadataCache bounded("u", unbounded, loader, {}, 2);
  MetadataCache posts("p", unbounded, loader, {}, 2);
  for (int64_t id = 1; id <= 4; ++id) loader.set("u", id, {{"k", std::to_string(id)}});
  loader.set("p", 5, {{"k", "post"}});  // an ID no load is held for
  EXPECT_EQ(getOne(bounded, loops, 4, "k").values, Values{"4"});
  loader.hold(1);
  loader.hold(2);
  Gets held1(bounded, loops, 1, "k", 2), held2(bounded, loops, 2, "k", 1);
  loader.awaitCalls(3);  // both held loads run before the third is asked for
  Gets waiting(bounded, loops, 3, "k", 2);
  loops.drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for a third load to start, were it let
  EXPECT_EQ(loader.calls(), 3u) << "a third load started beside two running ones";
  EXPECT_EQ(getOne(bounded, loops, 4, "k").values, Values{"4"});
  EXPECT_EQ(getOne(posts, loops, 5, "k").values, Values{"post"});
  EXPECT_FALSE(waiting.finished(0));
  loader.release(2);
  for (const Seen& s : waiting.wait()) EXPECT_EQ(s.values, Values{"3"});
  EXPECT_EQ(held2.wait()[0].values, Values{"2"});
  EXPECT_FALSE(held1.finished(0));
  loader.release(1);
  for (const Seen& s : held1.wait()) EXPECT_EQ(s.values, Values{"1"});
}

TEST_F(CacheTest, UserAndPostCachesKeepSeparateObjects) {
  MetadataCache posts("p", unbounded, loader);
  loader.set("u", 7, {{"k", "user"}});
  loader.set("p", 7, {{"k", "post"}});
  EXPECT_EQ(getOne(cache, loops, 7, "k").values, Values{"user"});
  EXPECT_EQ(getOne(posts, loops, 7, "k").values, Values{"post"});
  posts.Delete(7);
  EXPECT_EQ(getOne(cache, loops, 7, "k").values, Values{"user"});
  EXPECT_EQ(loader.callList(), (std::vector<std::pair<std::string, int64_t>>{{"u", 7}, {"p", 7}}));
}

TEST_F(CacheTest, ZeroAndNegativeIdsAreOrdinary) {
  const int64_t ids[] = {0, -1, -42, INT64_MIN, INT64_MAX};
  for (int64_t id : ids) loader.set("u", id, {{"id", std::to_string(id)}});
  for (int64_t id : ids) EXPECT_EQ(getOne(cache, loops, id, "id").values, Values{std::to_string(id)}) << id;
  cache.Delete(-1);
  for (int64_t id : ids) EXPECT_EQ(getOne(cache, loops, id, "id").values, Values{std::to_string(id)}) << id;
  EXPECT_EQ(loader.calls(), 6u);
}

TEST_F(CacheTest, KeysMatchByteForByteAndListsKeepOrderAndDuplicates) {
  std::string nul("a\0b", 3);
  loader.set("u", 11, {{"Key", "upper"}, {"key", "z"}, {"key", "a"}, {"key", "z"}, {nul, "nul"}, {"", "empty"}});
  struct Case {
    std::string key;
    GetError error;
    Values values;
  } cases[] = {
      {"key", GetError::none, {"z", "a", "z"}},
      {"Key", GetError::none, {"upper"}},
      {"KEY", GetError::valueNotFound, {}},
      {"key ", GetError::valueNotFound, {}},
      {nul, GetError::none, {"nul"}},
      {"a", GetError::valueNotFound, {}},
      {"", GetError::none, {"empty"}},
  };
  for (const Case& c : cases) {
    Seen s = getOne(cache, loops, 11, c.key);
    EXPECT_EQ(s.error, c.error) << c.key;
    EXPECT_EQ(s.values, c.values) << c.key;
  }
  EXPECT_EQ(loader.calls(), 1u);
}

TEST_F(CacheTest, HitCompletesWithoutSuspendingAndMarksTheObjectVisited) {
  loader.set("u", 12, {{"k", "v"}});
  loader.set("u", 14, {{"k", "v"}});
  (void)getOne(cache, loops, 12, "k");
  (void)getOne(cache, loops, 14, "k");
  for (auto [o, key] : {std::pair<int64_t, std::string>{12, "k"}, {14, "missing"}}) {
    auto get = cache.Get(o, key);
    EXPECT_TRUE(get.await_ready()) << key;
    GetResult r = get.await_resume();
    EXPECT_EQ(r.error, key == "k" ? GetError::none : GetError::valueNotFound);
    ASSERT_TRUE(r.object);
    EXPECT_TRUE(metadataObject::of(r.object).visited.load()) << key;  // set by gets that find their key and by those that do not
  }
}

TEST_F(CacheTest, GetArrivingAfterTheLoadPassesAtOnce) {
  loader.set("u", 13, {{"k", "v"}});
  loader.hold(13);
  Gets first(cache, loops, 13, "k", 1);
  loader.awaitCalls(1);
  auto early = cache.Get(13, "k");
  EXPECT_FALSE(early.await_ready());  // the load is running
  loader.release(13);
  first.wait();
  auto late = cache.Get(13, "k");
  EXPECT_TRUE(late.await_ready());
  EXPECT_EQ(late.await_resume().values->Values[0], "v");
}

TEST_F(CacheTest, ManyObjectsFromManyLoopsWithDeletes) {
  for (int64_t id = 0; id < 32; ++id) loader.set("u", id, {{"k", std::to_string(id)}});
  std::vector<std::unique_ptr<Gets>> all;
  for (int round = 0; round < 20; ++round) {
    for (int64_t id = 0; id < 32; ++id) all.push_back(std::make_unique<Gets>(cache, loops, id, "k", 2));
    for (int64_t id = round % 4; id < 32; id += 4) cache.Delete(id);
  }
  for (auto& g : all) {
    for (const Seen& s : g->wait()) {
      EXPECT_EQ(s.error, GetError::none);
      EXPECT_EQ(s.values.size(), 1u);
    }
  }
}

// A get that watches its client's socket, as the connection handler awaits it.
struct Watched {
  std::atomic<int> finished{0};  // tasks that have ended; each must end exactly once
  std::atomic<int> served{0};    // of them, those whose get completed with the values
  std::atomic<int> gone{0};      // of them, those that saw their client go first
};

runtime::Task watchingGet(MetadataCache& cache, runtime::ClientConnection c, int64_t o, Watched& w) {
  std::optional<GetResult> got = co_await runtime::unlessHangUp(c, cache.Get(o, "k"));
  if (!got) {
    w.gone.fetch_add(1);
  } else if (got->error == GetError::none && got->values->Values[0] == "v") {
    w.served.fetch_add(1);
  }
  w.finished.fetch_add(1);
}

// Starts `n` watching gets of `o` on `loops`; returns the clients' ends of their sockets.
std::vector<UniqueFd> startWatchingGets(MetadataCache& cache, Loops& loops, int64_t o, int n, Watched& w) {
  std::vector<UniqueFd> clients;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    clients.emplace_back(fds[1]);
    asio::io_context& loop = loops[static_cast<size_t>(i)];
    spawn(loop, watchingGet(cache, runtime::ClientConnection(loop, UniqueFd(fds[0])), o, w));
  }
  return clients;
}

void waitFor(const std::atomic<int>& counter, int n) {
  while (counter.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(CacheTest, GetsWhoseClientsGoLeaveAtOnceAndTheLoadGoesOnForTheOthers) {
  loader.set("u", 21, {{"k", "v"}});
  loader.hold(21);
  Watched w;
  std::vector<UniqueFd> clients = startWatchingGets(cache, loops, 21, 40, w);
  loader.awaitCalls(1);
  loops.drain();  // every get waits for the held load
  // Three ways to go: close, shut down both sides, and (staying) shut down sending only.
  for (size_t i = 0; i < 30; ++i) clients[i].reset();
  for (size_t i = 30; i < 35; ++i) ::shutdown(clients[i].get(), SHUT_RDWR);
  for (size_t i = 35; i < 40; ++i) ::shutdown(clients[i].get(), SHUT_WR);
  waitFor(w.finished, 35);  // while the load is still held
  EXPECT_EQ(w.gone.load(), 35);
  loader.release(21);
  waitFor(w.finished, 40);
  EXPECT_EQ(w.served.load(), 5);  // those that only ended their sending side
  EXPECT_EQ(loader.calls(), 1u);
  EXPECT_EQ(getOne(cache, loops, 21, "k").values, Values{"v"});
}

// Clients going at the moment the load ends: each get ends exactly once, served or
// gone, never both and never resumed after its frame is gone (the sanitizer builds
// watch the last).
TEST_F(CacheTest, ClientsGoingAsTheLoadEndsEndEachGetOnce) {
  constexpr int rounds = 30, perRound = 32;
  for (int round = 0; round < rounds; ++round) {
    int64_t id = 1000 + round;
    loader.set("u", id, {{"k", "v"}});
    loader.hold(id);
    Watched w;
    std::vector<UniqueFd> clients = startWatchingGets(cache, loops, id, perRound, w);
    loader.awaitCalls(static_cast<size_t>(round) + 1);
    loops.drain();
    std::thread closer([&] {
      for (auto& c : clients) c.reset();
    });
    loader.release(id);
    closer.join();
    waitFor(w.finished, perRound);
    loops.drain();  // a second resumption would have run by now
    EXPECT_EQ(w.finished.load(), perRound) << "round " << round;
    EXPECT_EQ(w.served.load() + w.gone.load(), perRound) << "round " << round;
  }
}

// Batches load through a ManyLoader of their own.
class ManyTest : public CacheTest {
 protected:
  MetadataCache batching{"u", unbounded, loader, loader};
};

TEST_F(ManyTest, LoadsTheUncachedTogetherAndWaitsForLoadsRunningElsewhere) {
  auto v = [](int64_t o) { return std::string("v").append(std::to_string(o)); };
  for (int64_t o : {1, 2, 3, 4, 5}) loader.set("u", o, {{"b", v(o)}, {"a", "w"}, {"b", "x"}});
  EXPECT_EQ(getOne(batching, loops, 1, "a").values, Values{"w"});  // loaded before
  loader.hold(2);
  Gets elsewhere(batching, loops, 2, "a", 1);  // loading when the batch starts
  loader.awaitCalls(2);
  loader.hold(3);
  GetMany many(batching, loops, {3, 1, 2, 4, 3, -7, 5, 1});
  loader.awaitCalls(3);
  Gets during(batching, loops, 4, "b", 1);  // waits for the batch instead of loading again
  loops.drain();
  loader.release(3);
  loader.release(2);
  auto rowsOf = [&](int64_t o) { return Values{"b=" + v(o), "b=x", "a=w"}; };
  EXPECT_EQ(many.wait(), (std::vector<WholeSeen>{{3, GetError::none, rowsOf(3)},
                                                 {1, GetError::none, rowsOf(1)},
                                                 {2, GetError::none, rowsOf(2)},
                                                 {4, GetError::none, rowsOf(4)},
                                                 {-7, GetError::none, {}},
                                                 {5, GetError::none, rowsOf(5)}}));
  EXPECT_EQ(during.wait()[0].values, (Values{"v4", "x"}));
  EXPECT_EQ(elsewhere.wait()[0].values, Values{"w"});
  EXPECT_EQ(loader.batchList(), (std::vector<std::vector<int64_t>>{{3, 4, -7, 5}}));
  EXPECT_EQ(loader.calls(), 6u);  // 1 and 2 alone, then the batch's four
  // All cached now: a second GetMany loads nothing.
  EXPECT_EQ(GetMany(batching, loops, {5, 4, 3, 2, 1}).wait().size(), 5u);
  EXPECT_EQ(loader.calls(), 6u);
}

class FailedBatch : public ManyTest, public ::testing::WithParamInterface<StandIn::Outcome> {};

TEST_P(FailedBatch, LeavesEveryObjectOutAndTheNextRequestLoadsAgain) {
  loader.set("u", 1, {{"k", "1"}, {"k", "2"}});
  loader.set("u", 2, {{"k", "3"}});
  loader.setOutcome(GetParam());
  loader.hold(1);
  GetMany failing(batching, loops, {1, 2});
  Gets waiting(batching, loops, 2, "k", 1);
  loader.awaitCalls(1);
  loops.drain();
  loader.release(1);
  for (const WholeSeen& s : failing.wait()) EXPECT_EQ(s.error, GetError::loadFailed) << s.id;
  EXPECT_EQ(waiting.wait()[0].error, GetError::loadFailed);
  loader.setOutcome(StandIn::Outcome::complete);
  EXPECT_EQ(GetMany(batching, loops, {2, 1}).wait(),
            (std::vector<WholeSeen>{{2, GetError::none, {"k=3"}}, {1, GetError::none, {"k=1", "k=2"}}}));
  EXPECT_EQ(loader.batchList().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cache, FailedBatch,
                         ::testing::Values(StandIn::Outcome::failed, StandIn::Outcome::partial,
                                           StandIn::Outcome::throws));

class RemovedDuringBatch : public ManyTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(RemovedDuringBatch, TheRequestGetsTheOldRowsAndTheyAreNotPutBack) {
  loader.set("u", 8, {{"k", "old"}});
  loader.set("u", 9, {{"k", "old"}});
  loader.hold(8);
  GetMany before(batching, loops, {9, 8});
  loader.awaitCalls(2);  // the batch has read 9 and holds 8
  GetParam().remove(batching, 8);
  GetParam().remove(batching, 9);
  loader.set("u", 8, {{"k", "new"}});
  loader.set("u", 9, {{"k", "new"}});
  loader.release(8);
  EXPECT_EQ(before.wait(), (std::vector<WholeSeen>{{9, GetError::none, {"k=old"}}, {8, GetError::none, {"k=old"}}}));
  EXPECT_EQ(GetMany(batching, loops, {9, 8}).wait(),
            (std::vector<WholeSeen>{{9, GetError::none, {"k=new"}}, {8, GetError::none, {"k=new"}}}));
}

INSTANTIATE_TEST_SUITE_P(Cache, RemovedDuringBatch, ::testing::ValuesIn(removals),
                         [](const ::testing::TestParamInfo<Removal>& p) { return std::string(p.param.name); });

TEST_F(CacheTest, ABatchWithoutAManyLoaderLoadsEachObjectInOneJob) {
  loader.set("u", 1, {{"k", "1"}});
  EXPECT_EQ(GetMany(cache, loops, {1, 2}).wait(),
            (std::vector<WholeSeen>{{1, GetError::none, {"k=1"}}, {2, GetError::none, {}}}));
  EXPECT_EQ(loader.calls(), 2u);
  EXPECT_TRUE(loader.batchList().empty());
}

// Caches under a memory bound: objects of about 1 KiB each, a bound of about 48 of them.
class BoundTest : public CacheTest {
 protected:
  static constexpr size_t bound = 64 << 10;
  static std::string value(int64_t o) { return std::string(1000, static_cast<char>('a' + o % 26)); }
  void SetUp() override {
    for (int64_t o = 0; o < 2000; ++o) loader.set("u", o, {{"k", value(o)}});
    for (int64_t o = 0; o < 2000; ++o) loader.set("p", o, {{"k", value(o)}});
  }
  // A get that must see object o's own rows, however often it was given up.
  void expectServed(MetadataCache& c, int64_t o) { EXPECT_EQ(getOne(c, loops, o, "k").values, Values{value(o)}) << o; }

  MemoryBudget budget{bound};
  MetadataCache users{"u", budget, loader, loader};
  MetadataCache posts{"p", budget, loader, loader};
};

TEST_F(BoundTest, AFillFarPastTheBoundStaysUnderItAndEveryGetSeesItsObject) {
  for (int64_t o = 0; o < 1000; ++o) expectServed(users, o);
  // A load gives up what its object takes over the bound after its gets are woken;
  // Purge does what the last one may not have done yet.
  users.Purge();
  EXPECT_LE(budget.held(), bound);
  EXPECT_EQ(budget.held(), users.bytesHeld());
  EXPECT_GT(users.evictions(), 900u);
  EXPECT_GT(users.objectCount(), 20u);
  EXPECT_EQ(users.objectCount() + users.evictions(), 1000u);
  // A given-up object is simply loaded again.
  size_t before = loader.calls();
  expectServed(users, 0);
  EXPECT_EQ(loader.calls(), before + 1);
  // Deletes and a forget give back what they counted.
  for (int64_t o = 0; o < 1000; ++o) users.Delete(o);
  EXPECT_EQ(users.objectCount(), 0u);
  EXPECT_LE(users.bytesHeld(), 4096u);  // the table and the queue only
  users.Forget();
  EXPECT_EQ(users.bytesHeld(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(BoundTest, AScanOfObjectsAskedForOnceLeavesTheObjectsAskedForAgain) {
  std::vector<int64_t> hot{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int round = 0; round < 2; ++round) {
    for (int64_t o : hot) expectServed(users, o);  // the second round marks them visited
  }
  for (int64_t o = 100; o < 1100; ++o) {
    expectServed(users, o);
    if (o % 20 == 0) {
      for (int64_t h : hot) expectServed(users, h);
    }
  }
  size_t before = loader.calls();
  for (int64_t o : hot) expectServed(users, o);
  EXPECT_EQ(loader.calls(), before);
}

TEST_F(BoundTest, NeitherAHeldNorALoadingObjectIsGivenUp) {
  expectServed(users, 1);
  auto get = users.Get(1, "k");
  ASSERT_TRUE(get.await_ready());
  GetResult held = get.await_resume();  // a reader holds object 1
  loader.hold(2);
  Gets loading(users, loops, 2, "k", 1);
  loader.awaitCalls(2);
  for (int64_t o = 100; o < 400; ++o) expectServed(users, o);
  EXPECT_EQ(held.values->Values[0], value(1));
  loader.release(2);
  EXPECT_EQ(loading.wait()[0].values, Values{value(2)});
  size_t before = loader.calls();
  expectServed(users, 1);  // still cached: it was held while the others came
  EXPECT_EQ(loader.calls(), before);
  users.Purge();
  EXPECT_LE(budget.held(), bound);
}

TEST_F(BoundTest, AnObjectLargerThanTheBoundIsServedToItsWaitersAndNotKept) {
  loader.set("u", 5000, {{"k", std::string(bound, 'z')}});
  loader.hold(5000);
  Gets waiting(users, loops, 5000, "k", 3);
  loader.awaitCalls(1);
  loops.drain();
  loader.release(5000);
  for (const Seen& s : waiting.wait()) EXPECT_EQ(s.values, Values{std::string(bound, 'z')});
  EXPECT_EQ(users.objectCount(), 0u);
  EXPECT_EQ(getOne(users, loops, 5000, "k").values, Values{std::string(bound, 'z')});
  EXPECT_EQ(loader.calls(), 2u);
}

TEST_F(BoundTest, ARequestForMoreThanTheBoundIsAnsweredInPart) {
  std::vector<int64_t> ids;
  for (int64_t o = 0; o < 200; ++o) ids.push_back(o);
  GetMany many(users, loops, ids);
  const auto& seen = many.wait();
  size_t served = 0;
  for (const WholeSeen& w : seen) {
    if (w.error == GetError::none) {
      ++served;
      EXPECT_EQ(w.rows, Values{"k=" + value(w.id)}) << w.id;
    }
  }
  EXPECT_GT(served, 20u);
  EXPECT_LT(served, 100u);
  // While the batch held its objects they could not go; once it is over they can (its
  // load thread lets go of them just after it has woken the request).
  EXPECT_TRUE(testsupport::waitUntil([&] {
    users.Purge();
    return budget.held() <= bound;
  })) << budget.held();
  expectServed(users, 199);  // what was left out loads by its next get
}

TEST_F(BoundTest, OneCacheGivesUpItsObjectsWhenTheOtherHasNoneToGiveUp) {
  for (int64_t o = 0; o < 100; ++o) expectServed(users, o);
  size_t usersBefore = users.objectCount();
  ASSERT_GT(usersBefore, 20u);
  // Held posts cannot be given up, so the users go.
  std::vector<GetResult> held;
  for (int64_t o = 0; o < 30; ++o) {
    expectServed(posts, o);
    auto get = posts.Get(o, "k");
    ASSERT_TRUE(get.await_ready());
    held.push_back(get.await_resume());
  }
  posts.Purge();
  EXPECT_LT(users.objectCount(), usersBefore);
  EXPECT_EQ(budget.held(), users.bytesHeld() + posts.bytesHeld());
  EXPECT_LE(budget.held(), bound);
}

TEST_F(BoundTest, KeptPartsCountAndGoWithTheirObject) {
  expectServed(users, 1);
  size_t before = users.bytesHeld();
  auto get = users.Get(1, "k");
  ASSERT_TRUE(get.await_ready());
  GetResult got = get.await_resume();
  const std::string* kept = users.keepPart(1, got.object, std::make_unique<std::string>(3000, 'p'));
  EXPECT_EQ(*kept, std::string(3000, 'p'));
  EXPECT_GT(users.bytesHeld(), before + 3000);
  EXPECT_EQ(users.keepPart(1, got.object, std::make_unique<std::string>(10, 'q')), kept);  // the first stands
  users.Delete(1);
  EXPECT_LE(users.bytesHeld(), 4096u);
}


// Loads on the event loops: a stand-in that records each load it is asked to start,
// with the loop it started on, and finishes it when the test says, on that loop.
class LoopStandIn {
 public:
  struct Started {
    int64_t id;
    std::thread::id thread;
    asio::io_context* loop;
    std::function<void(LoadResult)> done;
  };

  LoopLoader make(Loops& loops, size_t bound) {
    LoopLoader l;
    l.bound = bound;
    l.here = [&loops] {
      for (size_t i = 0; i < loops.size(); ++i)
        if (loops[i].get_executor().running_in_this_thread()) return true;
      return false;
    };
    l.start = [this, &loops](int64_t id, std::function<void(LoadResult)> done) {
      asio::io_context* loop = nullptr;
      for (size_t i = 0; i < loops.size(); ++i)
        if (loops[i].get_executor().running_in_this_thread()) loop = &loops[i];
      std::lock_guard g(mutex);
      started.push_back({id, std::this_thread::get_id(), loop, std::move(done)});
      changed.notify_all();
    };
    return l;
  }
  // Waits until `n` loads have started, and gives them.
  std::vector<Started*> awaitStarted(size_t n) {
    std::unique_lock g(mutex);
    changed.wait(g, [&] { return started.size() >= n; });
    std::vector<Started*> all;
    for (Started& s : started) all.push_back(&s);
    return all;
  }
  size_t count() {
    std::lock_guard g(mutex);
    return started.size();
  }
  // Ends load `s` on its loop with one row k=value.
  static void finish(Started& s, std::string value) {
    asio::post(*s.loop, [&s, value] {
      EntriesBuilder b;
      EXPECT_TRUE(b.add("k", value));
      s.done(LoadResult{b.finish(), true});
    });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Started> started;  // stable addresses
};

TEST(LoopLoadsTest, AGetOnALoopLoadsThereAndItsWaitersWakeOnTheirOwn) {
  StandIn threads;
  LoopStandIn onLoops;
  Loops loops{3};
  MemoryBudget unbounded;
  MetadataCache cache("u", unbounded, threads, ManyLoader(), onLoops.make(loops, 4), {}, 4);
  Gets gets(cache, loops, 7, "k", 3);
  std::vector<LoopStandIn::Started*> started = onLoops.awaitStarted(1);
  loops.drain();
  EXPECT_EQ(onLoops.count(), 1u) << "one load for every get of the object";
  EXPECT_NE(started[0]->loop, nullptr);
  LoopStandIn::finish(*started[0], "v");
  for (const Seen& s : gets.wait()) {
    EXPECT_EQ(s.error, GetError::none);
    EXPECT_EQ(s.values, Values{"v"});
    EXPECT_TRUE(s.onOwnLoop);
  }
  EXPECT_EQ(threads.calls(), 0u) << "no load thread";
  EXPECT_EQ(getOne(cache, loops, 7, "k").values, Values{"v"}) << "kept";
}

std::string valueOf(int64_t id) {
  std::string v = "v";
  v += std::to_string(id);
  return v;
}

TEST(LoopLoadsTest, AtMostTheBoundRunAtOnceAndTheRestStartAsOthersEnd) {
  StandIn threads;
  LoopStandIn onLoops;
  Loops loops{3};
  MemoryBudget unbounded;
  MetadataCache cache("u", unbounded, threads, ManyLoader(), onLoops.make(loops, 2), {}, 2);
  std::vector<std::unique_ptr<Gets>> gets;
  for (int64_t o = 0; o < 5; ++o) gets.push_back(std::make_unique<Gets>(cache, loops, o, "k", 1));
  std::vector<LoopStandIn::Started*> started = onLoops.awaitStarted(2);
  loops.drain();
  EXPECT_EQ(onLoops.count(), 2u) << "the others wait their turn";
  // Each load that ends starts the next waiting one, on its own loop.
  for (size_t ended = 0; ended < 5; ++ended) {
    started = onLoops.awaitStarted(std::min<size_t>(ended + 2, 5));
    LoopStandIn::finish(*started[ended], valueOf(started[ended]->id));
    if (ended + 2 < 5) {
      started = onLoops.awaitStarted(ended + 3);
      EXPECT_EQ(started[ended + 2]->thread, started[ended]->thread) << "started where the last one ended";
    }
  }
  for (int64_t o = 0; o < 5; ++o) EXPECT_EQ(gets[o]->wait()[0].values, Values{valueOf(o)});
  EXPECT_EQ(threads.calls(), 0u);
}

TEST(LoopLoadsTest, GetsOffTheLoopsLoadOnTheLoadThreads) {
  StandIn threads;
  LoopStandIn onLoops;
  Loops loops{2};
  MemoryBudget unbounded;
  threads.set("u", 3, {{"k", "from a thread"}});
  MetadataCache cache("u", unbounded, threads, ManyLoader(), onLoops.make(loops, 2), {}, 2);
  GetAwaiter get = cache.Get(3, "k");  // on the test's own thread
  if (!get.await_ready()) {
    threads.awaitCalls(1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return cache.Get(3, "k").await_ready(); }));
  }
  EXPECT_EQ(threads.calls(), 1u);
  EXPECT_EQ(onLoops.count(), 0u);
}

TEST(LoopLoadsTest, DestroyingTheCacheFailsLoadsWaitingTheirTurnAndWaitsForRunningOnes) {
  StandIn threads;
  LoopStandIn onLoops;
  Loops loops{2};
  MemoryBudget unbounded;
  auto cache = std::make_unique<MetadataCache>("u", unbounded, threads, ManyLoader(), onLoops.make(loops, 1),
                                               LoadPool::ThreadHooks{}, 1);
  Gets running(*cache, loops, 1, "k", 1);
  std::vector<LoopStandIn::Started*> started = onLoops.awaitStarted(1);
  Gets waiting(*cache, loops, 2, "k", 1);
  loops.drain();
  std::atomic<bool> gone{false};
  std::thread destroy([&] {
    cache.reset();
    gone = true;
  });
  EXPECT_EQ(waiting.wait()[0].error, GetError::loadFailed) << "failed, not left waiting";
  EXPECT_FALSE(gone.load()) << "the running load is waited for";
  LoopStandIn::finish(*started[0], "v");
  destroy.join();
  EXPECT_EQ(running.wait()[0].values, Values{"v"});
  EXPECT_EQ(onLoops.count(), 1u);
}

}  // namespace
}  // namespace metacached::cache
