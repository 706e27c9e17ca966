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
// Lock order, the only one in this module: the cache's `lock`, then the object's
// `loading` guard, then the object's `lock`. A get holds the cache's lock only for the
// lookup (and an insertion) and releases it before it reaches the guard. A load holds
// the guard (its loading state) while it runs, takes only the object's lock inside it
// (to store the entries and leave the guard), and a failed load takes the cache's lock
// to remove its object only after it has left the guard. No lock of the cache is held
// while an object loads.
//
// Lookups (hits and misses), loads and their times, deletes, forgets and requests of
// whole objects are counted in common/counters.h, under the kind of the cache's type.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/counted_ref.h"
#include "cache/entries.h"
#include "cache/id_map.h"
#include "cache/load_pool.h"
#include "cache/published_once.h"
#include "cache/spin_lock.h"
#include "cache/read_mostly_lock.h"
#include "common/counters.h"
#include "common/wakeup.h"

namespace metacached::cache {

// What a loader gives back: the object's rows, and whether they are all of them. An
// incomplete load (the query failed, the result broke off) is never served.
struct LoadResult {
  Entries entries;
  bool complete = false;
};

// Loads all rows of object `id` of type `ot`. Runs on a load thread; must be safe to
// call from several threads at once (for different objects). Reports failure by an
// incomplete result; an exception that escapes it is logged and counts as a failed
// load.
using Loader = std::function<LoadResult(std::string_view ot, int64_t id)>;

// Loads all rows of each of `ids` (distinct) of type `ot` together, and gives one
// result per ID in the order of `ids`. Otherwise as a Loader.
using ManyLoader = std::function<std::vector<LoadResult>(std::string_view ot, std::span<const int64_t> ids)>;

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
  // Wall-clock time of the latest get, in nanoseconds since the epoch at the
  // resolution of the coarse real-time clock (a few milliseconds); 0 until the first
  // get. Atomic: every get sets it without a lock. No operation reads it.
  std::atomic<int64_t> lastHit{0};

  // The object's rows. Written once, by the load, before `loading` turns loaded
  // (a release store); read only by gets that have seen `loading` loaded (an acquire
  // load), and never changed afterwards. So reads need no lock.
  Entries entries;

  // Guards the store of `entries` and the list of gets waiting in `loading`.
  SpinLock lock;

  // The CountedRefs to this object: the cache's one while it stands in the map, and
  // one per get working on it (or load running for it). Placed here, where the lock
  // leaves room.
  mutable std::atomic<uint32_t> references{0};

  // Bytes made from `entries` by a reader and kept for later readers of the same
  // object: the service's encoding of the object in a reply of whole objects, made by
  // the first such reply. The cache itself never makes or reads them; they go with
  // the object, so a deleted object's bytes go with it.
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
  // A cache that loads objects from the database (loadDbEntries, loader.h).
  MetadataCache(std::string objectType, int64_t sizeLimit);
  // A cache that loads objects with `loader` (tests and benchmarks use stand-ins), on
  // at most `loadThreads` load threads at once that run `hooks` (load_pool.h).
  MetadataCache(std::string objectType, int64_t sizeLimit, Loader loader, LoadPool::ThreadHooks hooks = {},
                size_t loadThreads = loadThreadBound());
  // The same, with `manyLoader` for the objects of one GetMany; without one, such a
  // batch runs `loader` for its objects one after another, in one job.
  MetadataCache(std::string objectType, int64_t sizeLimit, Loader loader, ManyLoader manyLoader,
                LoadPool::ThreadHooks hooks = {}, size_t loadThreads = loadThreadBound());
  // Waits for loads in progress. The daemon's caches live as long as the process and
  // never run this.
  ~MetadataCache() = default;
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // co_await Get(o, k): the values of key `k` of object `o`, loading the object first
  // if it is not cached. Errors: valueNotFound when the complete rows lack `k`;
  // loadFailed when the load this get waited for failed, or could not start for want of
  // a load thread (the object is then out of the cache, and the next get loads it
  // again). Sets the object's lastHit. `k` must stay valid until the co_await has
  // finished. Thread-safe.
  GetAwaiter Get(int64_t o, std::string_view k) { return GetAwaiter(*this, o, k); }

  // Whole objects, many at once: finds or inserts each of `ids` and starts the loads
  // that are needed, without waiting. The objects whose guard this call passes first
  // are loaded together, by one job on one load thread (one statement); objects that
  // other gets are loading already are waited for, not loaded again, and loaded ones
  // are taken as they are. Await each with wait(i). Sets every object's lastHit.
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

  // Does nothing: no eviction is defined.
  void Purge();

  const std::string& type() const { return objectType; }

  // The objects the cache holds, those loading included. Thread-safe.
  size_t objectCount() const;
  // Stand-ins until the cache accounts for its memory and evicts: the bytes its
  // objects hold (0) and the objects given up for the bound (0).
  int64_t bytesHeld() const { return 0; }
  uint64_t evictions() const { return 0; }

 private:
  friend class GetAwaiter;
  void startLoad(CountedRef<metadataObject> object, int64_t o);
  // With `run` false, the load fails without calling the loader.
  void load(const CountedRef<metadataObject>& object, int64_t o, bool run = true);
  void loadMany(const std::vector<CountedRef<metadataObject>>& batch, const std::vector<int64_t>& ids,
                bool run = true);
  // Stores a load's result in its object, leaves the guard, and wakes the waiting gets.
  void finishLoad(const CountedRef<metadataObject>& object, int64_t o, LoadResult loaded);
  static counters::Kind countedAs(std::string_view objectType);

  // Guarded by `lock`: membership of `objects` (shared for lookups, exclusive for
  // insertion and removal). The objects themselves are not guarded by it. The shared
  // side of the lock writes only memory of the calling thread's own slot, so gets on
  // many event loops do not contend.
  IdMap<CountedRef<metadataObject>> objects;
  mutable ReadMostlyLock lock;

  // Set at creation, then only read.
  const std::string objectType;
  const counters::Kind counted = countedAs(objectType);  // whose counters its events go to
  [[maybe_unused]] const int64_t sizeLimit;  // read by no operation
  const Loader loader;
  const ManyLoader manyLoader;  // may be empty

  // The one thread that frees what Forget removed; its jobs use nothing of the cache.
  LoadPool releases;
  // Last, so that it goes first: its destructor waits for loads that use the fields above.
  LoadPool pool;
};

}  // namespace metacached::cache
