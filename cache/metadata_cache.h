// MetadataCache: the cached meta rows of one object type ("u" users, "p" posts).
//
// The first get of an object loads all of its rows once, on a load thread, and every
// later get of any of its keys is answered from memory until a delete of that object.
// Gets are awaited from coroutines that supply a Wakeup (common/wakeup.h), such as the
// connection tasks:
//
//   GetResult got = co_await cache.Get(objectId, key);
//
// A get of a loaded object completes at once, without suspending the task, without
// allocating and without an exclusive lock. A get of an object that is loading
// suspends the task (holding no thread) and calls its Wakeup when the load has
// finished.
//
// Memory: every cache counts the bytes it holds into a MemoryBudget (memory_budget.h).
// An object enters the cache's eviction queue when its load has completed; when a
// count takes the budget over its bound, a hand walks the queue from the oldest object
// to the newest and round again (SIEVE): an object that a get found since the hand
// last passed (its `visited` bit) stays and loses the bit, one held by a get or a
// reply is passed over, and any other is given up (removed as by a Delete). So a scan
// of objects asked for once goes without flushing those asked for again. The caches of
// one budget evict as one queue of all their objects would: the next to give up is
// the cache whose hand is furthest behind in its rounds. An object that is loading is
// not in the queue and is never given up; an object larger than the whole bound is
// served to the gets that waited for it and not kept.
//
// Lock order, the only one in this module: the budget's lock, then the cache's `lock`,
// then the object's `loading` guard, then the object's `lock`. A get holds the cache's
// lock only for the lookup (and an insertion) and releases it before it reaches the
// guard. A load holds the guard (its loading state) while it runs, takes only the
// object's lock inside it (to store the entries and leave the guard), and takes the
// cache's lock to keep or remove its object only after it has left the guard, and the
// budget's to give up objects only after that. No lock of the cache is held while an
// object loads.
//
// Lookups (hits and misses), loads and their times, deletes, forgets and requests of
// whole objects are counted in common/counters.h, under the kind of the cache's type.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/counted_ref.h"
#include "cache/entries.h"
#include "cache/id_map.h"
#include "concurrency/load_pool.h"
#include "cache/memory_budget.h"
#include "concurrency/published_once.h"
#include "concurrency/spin_lock.h"
#include "concurrency/read_mostly_lock.h"
#include "common/counters.h"
#include "common/wakeup.h"

namespace metacached::cache {

// The toolkit the cache is built with (concurrency/); CountedRef and the load threads'
// hooks are part of the cache's own contract.
using concurrency::CountedRef;
using concurrency::LoadPool;
using concurrency::loadThreadBound;
using concurrency::PublishedOnce;
using concurrency::ReadMostlyLock;
using concurrency::SpinLock;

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

// The loaded rows of one object. Shared by the cache and by the gets working on it,
// through CountedRef.
struct metadataObject {
  // Set by every get that finds the object in the cache (not by the get that inserts
  // it), cleared by the eviction hand as it passes. Atomic: gets set it without a lock,
  // and only when it is clear, so that the object's cache line stays shared between
  // the threads that read it.
  std::atomic<bool> visited{false};

  // Guards the store of `entries` and the list of gets waiting in `loading`.
  SpinLock lock;

  // Set by the load, before it leaves the guard, for rows a batch did not admit: such an
  // object is left out of replies of whole objects.
  bool leftOut = false;

  // The CountedRefs to this object: the cache's one while it stands in the map, and
  // one per get working on it (or load running for it).
  mutable std::atomic<uint32_t> references{0};

  // The object's rows. Written once, by the load, before `loading` turns loaded
  // (a release store); read only by gets that have seen `loading` loaded (an acquire
  // load), and never changed afterwards. So reads need no lock.
  Entries entries;

  // Bytes made from `entries` by a reader and kept for later readers of the same
  // object: the service's encoding of the object in a reply of whole objects, made by
  // the first such reply and kept through MetadataCache::keepPart, which counts them.
  // The cache itself never reads them; they go with the object, so a deleted object's
  // bytes go with it.
  PublishedOnce<std::string> encoded;

  // Asynchronous once-only guard whose action is the load: the first get to pass it
  // starts the load on a load thread, gets arriving while it runs wait (suspended),
  // later gets pass at once.
  struct Guard {
    enum State : int { unloaded, loading, loaded, failed };
    std::atomic<int> state{unloaded};
    // Guarded by the object's `lock`: the gets waiting for the load, a doubly linked
    // list. The load takes it whole when it leaves the loading state, under the lock;
    // so a get is in the list exactly while the state is loading.
    GetAwaiter* waiters = nullptr;
  } loading;

  // Guarded by the cache's lock (exclusive side): where the object stands in the
  // cache's eviction queue (notQueued while it loads or once it is out), and the bytes
  // it counts in the budget while it stands there.
  static constexpr uint32_t notQueued = UINT32_MAX;
  uint32_t queuePlace = notQueued;
  bool partCounted = false;  // `encoded` is in `charged`
  size_t charged = 0;
};

struct GetResult {
  CountedRef<const metadataObject> object;  // keeps `values` alive; null on loadFailed
                                            // (for a whole object: its loaded rows)
  const metadataValues* values = nullptr;   // the cached list itself; null on error
  GetError error = GetError::none;
};

// The awaitable a get returns: a CancellableWakeupAwaiter (common/wakeup.h). Use it with co_await in a coroutine that supplies Wakeups
// (runtime::Task). The cache must outlive the co_await. Neither copyable nor movable (a
// suspended get is a node of the object's waiting list).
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
  // load thread, when the load has ended.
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
  GetAwaiter(MetadataCache& c, int64_t o, std::string_view k) : cache(c), id(o), key(k) {}
  // A wait for an object already found (and its load started), for its whole rows.
  GetAwaiter(MetadataCache& c, int64_t o, CountedRef<metadataObject> held)
      : cache(c), id(o), object(std::move(held)), wholeObject(true) {}

  MetadataCache& cache;
  int64_t id;
  std::string_view key;
  CountedRef<metadataObject> object;
  int state = metadataObject::Guard::unloaded;  // as seen when the get passed the guard
  bool wholeObject = false;                     // no key to look up: the object is the result

  // The waiting-list node, used while suspended; guarded by the object's lock.
  GetAwaiter* next = nullptr;
  GetAwaiter* previous = nullptr;
  Wakeup wakeup;
};

// The objects of one GetMany: every distinct ID asked for once, in the order of its
// first appearance, each with its load started. Move-only.
class ManyObjects {
 public:
  size_t size() const { return ids.size(); }
  int64_t id(size_t i) const { return ids[i]; }

  // co_await wait(i): object i once its load has ended, as a GetResult whose `object`
  // holds its complete rows (error none, `values` null), or loadFailed (the object is
  // then out of the cache, as for a get). Completes at once for a loaded object.
  // Call once per i; `this` must outlive the co_await.
  GetAwaiter wait(size_t i) { return GetAwaiter(*cache, ids[i], std::move(objects[i])); }

 private:
  friend class MetadataCache;
  MetadataCache* cache = nullptr;
  std::vector<int64_t> ids;
  std::vector<CountedRef<metadataObject>> objects;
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
  // again). Marks an object it finds in the cache visited. `k` must stay valid until
  // the co_await has finished. Thread-safe.
  GetAwaiter Get(int64_t o, std::string_view k) { return GetAwaiter(*this, o, k); }

  // Whole objects, many at once: finds or inserts each of `ids` and starts the loads
  // that are needed, without waiting. The objects whose guard this call passes first
  // are loaded together, by one job on one load thread (one statement); objects that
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

  // Gives up objects, as the eviction hand chooses them, until the budget is under its
  // bound or nothing more can be given up. Insertions do this by themselves; nothing
  // else needs to call it. Thread-safe.
  void Purge();

  // Keeps `part` (made from `object`'s rows by a reader, as the same for every reader)
  // with object `o` in metadataObject::encoded, unless one is kept already, and counts
  // it while the object stands in the cache. Returns the part that is kept. Thread-safe.
  const std::string* keepPart(int64_t o, const metadataObject& object, std::unique_ptr<std::string> part);

  const std::string& type() const { return objectType; }

  // Cheap reads for the stats (relaxed: exact once the cache is idle). The bytes this
  // cache holds, as counted in its budget (loaded objects, their rows and kept parts,
  // its table and queue); the loaded objects it keeps; the objects given up so far to
  // keep the bound.
  size_t bytesHeld() const { return heldMirror.load(std::memory_order_relaxed); }
  size_t objectCount() const { return keptMirror.load(std::memory_order_relaxed); }
  uint64_t evictions() const { return evicted.load(std::memory_order_relaxed); }

 private:
  friend class GetAwaiter;
  void startLoad(CountedRef<metadataObject> object, int64_t o);
  // Starts the load on the calling thread's event loop, or queues it for its turn;
  // false on a thread that runs no event loop.
  bool startOnLoop(const CountedRef<metadataObject>& object, int64_t o);
  void runOnLoop(CountedRef<metadataObject> object, int64_t o);
  // A load on a loop has ended: the next that waits for its turn starts here.
  void loopLoadEnded();
  // With `run` false, the load fails without calling the loader.
  void load(const CountedRef<metadataObject>& object, int64_t o, bool run = true);
  void loadMany(const std::vector<CountedRef<metadataObject>>& batch, const std::vector<int64_t>& ids,
                bool run = true);
  // Stores a load's result in its object, leaves the guard, and wakes the waiting gets.
  void finishLoad(const CountedRef<metadataObject>& object, int64_t o, LoadResult loaded);
  static counters::Kind countedAs(std::string_view objectType);

  // The rest work on the queue and the counts, under the exclusive side of `lock`.
  // Puts a loaded object that still stands in the map into the queue and counts it;
  // false when it is larger than the whole bound (it is then to be removed).
  bool enqueue(int64_t o, metadataObject& object);
  // Takes out of the queue an object that was removed from the map, and its count.
  void dequeue(metadataObject& object);
  // Moves the hand, giving up objects into `given` until the budget is under its bound,
  // `most` are given up, or a walk found nothing to give up; how many it gave up.
  size_t evictWhileOver(std::vector<CountedRef<metadataObject>>& given, size_t most);
  // Closes the holes of the queue once they are most of it.
  void compact();
  // Publishes the hand's progress for the other caches.
  void recordProgress();
  // Counts a change of the table's and the queue's sizes.
  void recountTables();
  void count(int64_t delta);

  // Gives up objects of the budget's caches while over the bound, and frees them.
  // Takes no lock on entry.
  void reclaim();
  // Gives up objects into `given` while over the bound, from whichever of the budget's
  // caches is next. Takes no lock on entry.
  void giveUpWhileOver(std::vector<CountedRef<metadataObject>>& given);
  // The cache of the budget to give up objects next, leaving out `spent`; null when none
  // has objects. Needs the budget's lock.
  MetadataCache* nextToGiveUp(const std::vector<MetadataCache*>& spent) const;
  // Frees what was given up or deleted and, once much was freed, hands the memory back
  // to the system on the release thread.
  void freeGivenUp(std::vector<CountedRef<metadataObject>> given);
  // A batch's Admission: counts `bytes` in the budget, giving up objects to make room,
  // and true; or, when they do not fit even so (and `first` is false), counts nothing
  // and false.
  bool admit(size_t bytes, bool first);

  // Guarded by `lock`: membership of `objects` (shared for lookups, exclusive for
  // insertion and removal). The objects themselves are not guarded by it. The shared
  // side of the lock writes only memory of the calling thread's own slot, so gets on
  // many event loops do not contend.
  IdMap<CountedRef<metadataObject>> objects;
  ReadMostlyLock lock;

  // Guarded by the exclusive side of `lock`: the loaded objects in the order they were
  // loaded (holes where one went out), the hand, and what the cache counts.
  struct Queued {
    int64_t id;
    metadataObject* object;  // null: a hole; else the object the map holds under `id`
  };
  std::vector<Queued> queue;
  size_t hand = 0;
  uint64_t rounds = 0;  // how often the hand has come round
  size_t holes = 0;
  size_t tableBytes = 0;  // counted for the map's table and the queue
  size_t held = 0;        // everything this cache counts in the budget

  // Mirrors for the stats, written under `lock`, read without it.
  std::atomic<size_t> heldMirror{0};
  std::atomic<size_t> keptMirror{0};
  std::atomic<uint64_t> evicted{0};
  // The hand's rounds and its place in the current one, for choosing among the caches
  // of one budget: written under `lock`, read by the others.
  std::atomic<double> progress{0};
  // Bytes given up or deleted since the last hand-back to the system.
  std::atomic<size_t> freedSinceTrim{0};

  // Set at creation, then only read.
  const std::string objectType;
  const counters::Kind counted = countedAs(objectType);  // whose counters its events go to
  MemoryBudget& budget;
  const Loader loader;
  const ManyLoader manyLoader;  // may be empty
  const LoopLoader loopLoader;  // may be empty
  const size_t loopBound;

  // Guarded by `loopLock` (taken with no other lock held): the loads running on event
  // loops, and those waiting for their turn, in order.
  std::mutex loopLock;
  std::condition_variable loopsIdle;
  size_t loopLoads = 0;
  std::deque<std::pair<CountedRef<metadataObject>, int64_t>> loopQueue;

  // The one thread that frees what Forget removed; its jobs use nothing of the cache.
  LoadPool releases;
  // Last, so that it goes first: its destructor waits for loads that use the fields above.
  LoadPool pool;
};

}  // namespace metacached::cache
