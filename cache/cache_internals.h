// How the metadata cache works inside, for cache/*.cc (and tests that look inside):
// the layout of a cached object with its once-only load guard and waiting list, and the
// cache's map, eviction queue and counts with the locks that guard them.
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
// Eviction (SIEVE): an object enters the cache's queue when its load has completed;
// while the budget is over its bound, a hand walks the queue from the oldest object to
// the newest and round again: an object whose `visited` bit is set stays and loses the
// bit, one held by a get or a reply is passed over, and any other is given up. The next
// cache of a budget to give up objects is the one whose hand is furthest behind in its
// rounds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/entries.h"
#include "cache/id_map.h"
#include "cache/memory_budget.h"
#include "cache/metadata_cache.h"
#include "common/counters.h"
#include "concurrency/counted_ref.h"
#include "concurrency/load_pool.h"
#include "concurrency/published_once.h"
#include "concurrency/read_mostly_lock.h"
#include "concurrency/spin_lock.h"

namespace metacached::cache {

using concurrency::CountedRef;
using concurrency::PublishedOnce;
using concurrency::ReadMostlyLock;
using concurrency::SpinLock;

// The loaded rows of one object. Shared by the cache and by the gets working on it,
// through CountedRef (its count is ObjectCount's); readers hold it as an Object.
struct metadataObject : ObjectCount {
  // The object an Object holds (never an empty one).
  static metadataObject& of(const Object& reader) { return static_cast<metadataObject&>(*reader.held); }
  // A reader's hold on the object that `object` references, which it takes over.
  static Object asObject(CountedRef<metadataObject> object) {
    return Object(CountedRef<ObjectCount, DestroyObject>::adopt(object.release()));
  }
  // Another reference to the object a reader holds.
  static CountedRef<metadataObject> shared(const Object& reader);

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

// A GetAwaiter starts as unloaded.
static_assert(metadataObject::Guard::unloaded == 0);

// The cache itself, behind MetadataCache (which forwards to it) and reached directly by
// GetAwaiter and ManyObjects. The public members' contracts are MetadataCache's.
class CacheImpl {
 public:
  CacheImpl(std::string objectType, MemoryBudget& budget, Loader loader, ManyLoader manyLoader,
            LoopLoader loopLoader, LoadPool::ThreadHooks hooks, size_t loadThreads);
  // Fails the loads on event loops that wait for their turn, waits for those that run,
  // then for the load threads' (the pool goes first).
  ~CacheImpl();
  CacheImpl(const CacheImpl&) = delete;
  CacheImpl& operator=(const CacheImpl&) = delete;

  ManyObjects GetMany(std::span<const int64_t> ids);
  void Delete(int64_t o);
  void Forget();
  void Purge();
  const std::string* keepPart(int64_t o, const metadataObject& object, std::unique_ptr<std::string> part);

 private:
  friend class GetAwaiter;
  friend class MetadataCache;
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
  CacheImpl* nextToGiveUp(const std::vector<CacheImpl*>& spent) const;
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
