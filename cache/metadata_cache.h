// MetadataCache: the cached meta rows of one object type ("u" users, "p" posts).
//
// The first get of an object loads all of its rows once (on the event loop of that
// get when the cache has a LoopLoader and the get runs on one, else on a load thread),
// and every later get of any of its keys is answered from memory until a delete of
// that object.
// Gets are awaited from coroutines that supply a Wakeup (common/wakeup.h), such as the
// connection tasks:
//
//   GetResult got = co_await cache.Get(objectId, key);
//
// A get of a loaded object completes at once, without suspending the task, without
// allocating and without an exclusive lock. A get of an object that is loading
// suspends the task (holding no thread) and calls its Wakeup when the load has
// finished. Loaders run with no lock of the cache held.
//
// Memory: every cache counts the bytes it holds into a MemoryBudget (memory_budget.h).
// An object can be given up once its load has completed; when a count takes the budget
// over its bound, the cache gives up objects (removes them as a Delete would) until it
// is under the bound again, in SIEVE's order: from the oldest loaded object to the
// newest and round again, an object that a get found since the last pass stays for one
// more round, and one held by a get or a reply (an Object) is passed over. So a scan
// of objects asked for once goes without flushing those asked for again. The caches of
// one budget evict as one queue of all their objects would. An object that is loading
// is never given up; an object larger than the whole bound is served to the gets that
// waited for it and not kept.
//
// Thread-safety: every member of MetadataCache may be called from any thread at once.
// One GetAwaiter, ManyObjects or Object belongs to one thread at a time.
//
// Lookups (hits and misses), loads and their times, deletes, forgets and requests of
// whole objects are counted in common/counters.h, under the kind of the cache's type.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/entries.h"
#include "cache/memory_budget.h"
#include "common/wakeup.h"
#include "concurrency/counted_ref.h"
#include "concurrency/load_pool.h"

namespace metacached::cache {

// The load threads' hooks and bound are part of the cache's own contract.
using concurrency::LoadPool;
using concurrency::loadThreadBound;

// What a loader gives back: the object's rows, and whether they are all of them. An
// incomplete load (the query failed, the result broke off) is never served.
struct LoadResult {
  Entries entries;
  bool complete = false;
  // False for complete rows that a batch's Admission refused: they are served to the
  // gets of single keys that waited for them, left out of replies of whole objects, and
  // not kept.
  bool admitted = true;
};

// Loads all rows of object `id` of type `ot`. Runs on a load thread; must be safe to
// call from several threads at once (for different objects). Reports failure by an
// incomplete result; an exception that escapes it is logged and counts as a failed
// load.
using Loader = std::function<LoadResult(std::string_view ot, int64_t id)>;

// Asked by a batch load, once an object's rows are packed, whether it may hold `bytes`
// more while the request that made it is answered: false when that would take the
// caches over their bound even after giving up what can be given up (a batch's first
// object is always admitted). Such an object is then left out of the reply (its result
// not admitted), so that a request for many large objects is answered in part rather
// than taking the daemon over its bound.
using Admission = std::function<bool(size_t bytes)>;

// Loads all rows of each of `ids` (distinct) of type `ot` together, and gives one
// result per ID in the order of `ids`; asks `admit` for each object with rows. Otherwise
// as a Loader.
using ManyLoader = std::function<std::vector<LoadResult>(std::string_view ot, std::span<const int64_t> ids,
                                                         const Admission& admit)>;

// Loads on the event loops, in place of the load threads: `here` tells whether the
// calling thread runs an event loop that can load; `start`, called only on such a
// thread, starts loading object `id` there and calls `done` once, later, on that same
// thread, with the result (as a Loader's). Both thread-safe. At most `bound` such loads
// of one cache run at once.
struct LoopLoader {
  std::function<bool()> here;
  std::function<void(int64_t id, std::function<void(LoadResult)> done)> start;
  size_t bound = 32;
  explicit operator bool() const { return here && start; }
};

enum class GetError {
  none,
  valueNotFound,  // the object's complete rows have no row with the key
  loadFailed,     // the object's rows could not be loaded; nothing is known about the key
};

// "Value not found", "Load failed"; "" for none.
std::string_view errorText(GetError error);

class MetadataCache;
class GetAwaiter;
class ManyObjects;
// The implementation (cache_internals.h, for cache/ itself).
class CacheImpl;
struct metadataObject;

// What every reference to a cached object counts in: the cache's own while the object
// stands in the cache, one per get or load working on it, and one per Object. The one
// part of an object that taking and dropping a hold touch, here so that those are
// inline (a get does both); the rest of the object is the cache's own.
struct ObjectCount {
  mutable std::atomic<uint32_t> references{0};
};

// Destroys an object once nothing references it.
struct DestroyObject {
  void operator()(ObjectCount* object) const;
};

// A hold on one cached object, as its readers see it: its rows, which never change, and
// the part a reader kept with it (MetadataCache::keepPart), which once kept never
// changes either. The object lives as long as any hold on it, also after it has left
// the cache. Copies hold the same object; an empty Object holds none.
class Object {
 public:
  Object() = default;

  explicit operator bool() const { return static_cast<bool>(held); }

  // The object's loaded rows. Call only on a non-empty Object.
  const Entries& entries() const;
  // The part kept with the object, or null while none is. Call only on a non-empty Object.
  const std::string* keptPart() const;

 private:
  friend struct metadataObject;
  explicit Object(concurrency::CountedRef<ObjectCount, DestroyObject> object) : held(std::move(object)) {}

  concurrency::CountedRef<ObjectCount, DestroyObject> held;
};

struct GetResult {
  Object object;                           // keeps `values` alive; empty on loadFailed
                                           // (for a whole object: its loaded rows)
  const metadataValues* values = nullptr;  // the cached list itself; null on error
  GetError error = GetError::none;
};

// The awaitable a get returns: a CancellableWakeupAwaiter (common/wakeup.h). Use it with
// co_await in a coroutine that supplies Wakeups (runtime::Task); it lives in the
// coroutine's frame, which is why a get allocates nothing of its own. The cache must
// outlive the co_await. Neither copyable nor movable (a suspended get is a node of the
// object's waiting list).
class GetAwaiter {
 public:
  GetAwaiter(const GetAwaiter&) = delete;
  GetAwaiter& operator=(const GetAwaiter&) = delete;

  // Finds or inserts the object and passes its guard if it can: true (no suspension)
  // when the object is loaded or its load has failed. Starts the load if this is the
  // first get of the object.
  bool await_ready();

  // Joins the object's waiting list, unless the load has finished meanwhile (then
  // false: the coroutine goes on at once). Otherwise `wakeup` is called once, from the
  // thread of the load, when the load has ended.
  bool await_suspend(Wakeup wakeup);

  // Leaves the waiting list of a suspended get (its client has gone): true when it was
  // still there, and then its Wakeup is never called; false when the load has ended
  // and the Wakeup has been or is about to be called. The load itself goes on. Call
  // only after await_suspend returned true, and at most once; after a true, the get is
  // over and await_resume must not be called.
  bool cancel();

  GetResult await_resume();

 private:
  friend class MetadataCache;
  friend class ManyObjects;
  friend class CacheImpl;
  GetAwaiter(CacheImpl& c, int64_t o, std::string_view k) : cache(c), id(o), key(k) {}
  // A wait for an object already found (and its load started), for its whole rows.
  GetAwaiter(CacheImpl& c, int64_t o, Object found) : cache(c), id(o), object(std::move(found)), wholeObject(true) {}

  // The get's own state, read and written only by the cache (cache_internals.h).
  CacheImpl& cache;
  int64_t id;
  std::string_view key;
  Object object;
  int state = 0;             // the object's load state as the get last saw it (0: unloaded)
  bool wholeObject = false;  // no key to look up: the object is the result
  // The waiting-list node, used while suspended.
  GetAwaiter* next = nullptr;
  GetAwaiter* previous = nullptr;
  Wakeup wakeup;
};

// The objects of one GetMany: every distinct ID asked for once, in the order of its
// first appearance, each with its load started. Move-only.
class ManyObjects {
 public:
  ManyObjects(ManyObjects&&) = default;
  ManyObjects& operator=(ManyObjects&&) = default;

  size_t size() const { return ids.size(); }
  int64_t id(size_t i) const { return ids[i]; }

  // co_await wait(i): object i once its load has ended, as a GetResult whose `object`
  // holds its complete rows (error none, `values` null), or loadFailed (the object is
  // then out of the cache, as for a get). Completes at once for a loaded object.
  // Call once per i; `this` must outlive the co_await.
  GetAwaiter wait(size_t i) { return GetAwaiter(*cache, ids[i], std::move(objects[i])); }

 private:
  friend class CacheImpl;
  ManyObjects() = default;
  CacheImpl* cache = nullptr;
  std::vector<int64_t> ids;
  std::vector<Object> objects;
};

class MetadataCache {
 public:
  // A cache that loads objects from the database (loadDbEntries, loader.h) and counts
  // what it holds in `budget`, which must outlive it.
  MetadataCache(std::string objectType, MemoryBudget& budget);
  // A cache that loads objects with `loader` (tests and benchmarks use stand-ins), on
  // at most `loadThreads` load threads at once that run `hooks` (load_pool.h).
  MetadataCache(std::string objectType, MemoryBudget& budget, Loader loader, LoadPool::ThreadHooks hooks = {},
                size_t loadThreads = loadThreadBound());
  // The same, with `manyLoader` for the objects of one GetMany; without one, such a
  // batch runs `loader` for its objects one after another, in one job.
  MetadataCache(std::string objectType, MemoryBudget& budget, Loader loader, ManyLoader manyLoader,
                LoadPool::ThreadHooks hooks = {}, size_t loadThreads = loadThreadBound());
  // The same, with `loopLoader` for the loads of single objects that a get on an event
  // loop starts: they run on that loop, at most `loopLoader.bound` at once (those
  // beyond wait in order, and the next load to end on any loop starts the first of
  // them), and the load threads take the rest (batches, gets on other threads).
  MetadataCache(std::string objectType, MemoryBudget& budget, Loader loader, ManyLoader manyLoader,
                LoopLoader loopLoader, LoadPool::ThreadHooks hooks, size_t loadThreads);
  // Waits for loads in progress; the loads on event loops that wait for their turn fail.
  // Not to be run on an event loop's thread while a load runs there. The daemon's
  // caches of site 1 live as long as the process and never run this.
  ~MetadataCache();
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // co_await Get(o, k): the values of key `k` of object `o`, loading the object first
  // if it is not cached. Errors: valueNotFound when the complete rows lack `k`;
  // loadFailed when the load this get waited for failed, or could not start for want of
  // a load thread (the object is then out of the cache, and the next get loads it
  // again). Marks an object it finds in the cache visited (kept by the next pass of
  // eviction). `k` must stay valid until the co_await has finished. Thread-safe.
  GetAwaiter Get(int64_t o, std::string_view k) { return GetAwaiter(*impl, o, k); }

  // Whole objects, many at once: finds or inserts each of `ids` and starts the loads
  // that are needed, without waiting. The objects whose loads this call starts are
  // loaded together, by one job on one load thread (one statement); objects that
  // other gets are loading already are waited for, not loaded again, and loaded ones
  // are taken as they are. Await each with wait(i). Marks every object found visited.
  // Under a bound, an object whose rows would take the caches over it even after
  // eviction is left out (loadFailed), so that the request is answered in part.
  // Thread-safe.
  ManyObjects GetMany(std::span<const int64_t> ids);

  // Removes object `o` from the cache at once, if it is there. Gets already working on
  // it finish with it; the first get after Delete returns loads afresh. Does not wait
  // for a load in progress. Thread-safe.
  void Delete(int64_t o);

  // Removes every object from the cache at once, as a Delete of each would. Gets and
  // loads already working on an object finish with it and never put it back. The
  // objects that nobody else holds are freed on a thread of the cache's own (not a load
  // thread, which may be held up by the database), and the freed memory is handed back
  // to the system there, so the caller does not wait for it. Thread-safe.
  void Forget();

  // Gives up objects, in eviction's order, until the budget is under its bound or
  // nothing more can be given up. Insertions do this by themselves; nothing else needs
  // to call it. Thread-safe.
  void Purge();

  // Keeps `part` (made from `object`'s rows by a reader, as the same for every reader)
  // with object `o`, where Object::keptPart finds it, unless one is kept already, and
  // counts it while the object stands in the cache. Returns the part that is kept.
  // Thread-safe.
  const std::string* keepPart(int64_t o, const Object& object, std::unique_ptr<std::string> part);

  const std::string& type() const;

  // Cheap reads for the stats (relaxed: exact once the cache is idle). The bytes this
  // cache holds, as counted in its budget (loaded objects, their rows and kept parts,
  // its table and queue); the loaded objects it keeps; the objects given up so far to
  // keep the bound.
  size_t bytesHeld() const;
  size_t objectCount() const;
  uint64_t evictions() const;

 private:
  std::unique_ptr<CacheImpl> impl;  // never null
};

}  // namespace metacached::cache
