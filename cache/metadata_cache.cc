// The metadata cache: lookups, the once-only load, and the waking of waiting gets.
#include "cache/metadata_cache.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cache/allocator.h"
#include "cache/cache_internals.h"
#include "common/log.h"

namespace metacached::cache {

namespace {

using allocator::blockBytes;
using Guard = metadataObject::Guard;

// Each cached object is one allocation of this size, and it fits a 64-byte block of
// either allocator (jemalloc's 64-byte class; the C library's chunk, 56 bytes usable).
static_assert(sizeof(metadataObject) <= 56);

// A kept reply part: its string, and the string's bytes when they do not fit inside it.
size_t partBytes(const std::string& part) {
  return blockBytes(sizeof(std::string)) + (part.capacity() > 15 ? blockBytes(part.capacity() + 1) : 0);
}

// The object itself and its rows' block; its kept part is counted apart.
size_t objectBytes(const metadataObject& object) {
  size_t rows = object.entries.heapBytes();
  return blockBytes(sizeof(metadataObject)) + (rows == 0 ? 0 : blockBytes(rows));
}

// The objects one cache gives up at a time while the caches of its budget take turns.
constexpr size_t evictionTurn = 32;

// One map slot: the ID and the reference.
constexpr size_t slotBytes = sizeof(int64_t) + sizeof(CountedRef<metadataObject>);

// What deletes and eviction free before the memory is handed back to the system:
// handing back walks the whole heap, which is worth it only once much lies free, and
// what lies free matters beside the bound. Memory that eviction frees is mostly taken
// again by the loads that caused it; but when large objects (mapped blocks of their
// own) take the place of small ones, the small ones' pages would stay.
size_t trimBytes(size_t bound) {
  constexpr size_t least = 16 << 20, most = 64 << 20;
  return bound == 0 ? most : std::clamp(bound / 16, least, most);
}

// A get that finds the object: the visited bit, written only when clear, so that the
// object's cache line stays shared between the threads that read it.
void touch(metadataObject& object) {
  if (!object.visited.load(std::memory_order_relaxed)) object.visited.store(true, std::memory_order_relaxed);
}

}  // namespace

std::string_view errorText(GetError error) {
  switch (error) {
    case GetError::none:
      return "";
    case GetError::valueNotFound:
      return "Value not found";
    case GetError::loadFailed:
      return "Load failed";
  }
  return "";
}

void DestroyObject::operator()(ObjectCount* object) const {
  std::default_delete<metadataObject>()(static_cast<metadataObject*>(object));
}

const Entries& Object::entries() const { return metadataObject::of(*this).entries; }
const std::string* Object::keptPart() const { return metadataObject::of(*this).encoded.get(); }

CountedRef<metadataObject> metadataObject::shared(const Object& reader) {
  CountedRef<metadataObject> another = CountedRef<metadataObject>::adopt(&of(reader));
  CountedRef<metadataObject> copy = another;
  (void)another.release();  // still the reader's
  return copy;
}

bool GetAwaiter::await_ready() {
  if (!object) {
    bool inserted = false;
    {
      std::shared_lock l(cache.lock);
      if (const auto* found = cache.objects.find(id)) object = metadataObject::asObject(*found);
    }
    if (!object) {
      std::unique_lock l(cache.lock);
      if (const auto* found = cache.objects.find(id)) {
        object = metadataObject::asObject(*found);
      } else {
        auto made = CountedRef<metadataObject>::make();
        cache.objects.insert(id, made);
        object = metadataObject::asObject(std::move(made));
        cache.recountTables();
        inserted = true;
      }
    }
    if (!inserted) touch(metadataObject::of(object));
  }

  metadataObject& o = metadataObject::of(object);
  state = o.loading.state.load(std::memory_order_acquire);
  if (state == Guard::unloaded) {
    int expected = Guard::unloaded;
    if (o.loading.state.compare_exchange_strong(expected, Guard::loading, std::memory_order_acq_rel)) {
      cache.startLoad(metadataObject::shared(object), id);
      state = Guard::loading;
    } else {
      state = expected;
    }
  }
  // GetMany counted its lookups as it made them.
  if (!wholeObject) {
    counters::add(cache.counted, state == Guard::loaded ? counters::CacheEvent::hits : counters::CacheEvent::misses);
  }
  return state == Guard::loaded || state == Guard::failed;
}

bool GetAwaiter::await_suspend(Wakeup w) {
  metadataObject& o = metadataObject::of(object);
  std::lock_guard l(o.lock);
  state = o.loading.state.load(std::memory_order_acquire);
  if (state == Guard::loaded || state == Guard::failed) return false;
  wakeup = w;
  next = o.loading.waiters;
  if (next != nullptr) next->previous = this;
  o.loading.waiters = this;
  return true;
}

bool GetAwaiter::cancel() {
  metadataObject& o = metadataObject::of(object);
  std::lock_guard l(o.lock);
  int now = o.loading.state.load(std::memory_order_relaxed);
  if (now == Guard::loaded || now == Guard::failed) return false;  // the load has taken the list
  (previous != nullptr ? previous->next : o.loading.waiters) = next;
  if (next != nullptr) next->previous = previous;
  return true;
}

GetResult GetAwaiter::await_resume() {
  GetResult result;
  const metadataObject& o = metadataObject::of(object);
  if (state != Guard::loaded) {
    // Resumed by the load's end, which set the state before waking us.
    state = o.loading.state.load(std::memory_order_acquire);
  }
  if (state != Guard::loaded || (wholeObject && o.leftOut)) {
    result.error = GetError::loadFailed;
    return result;
  }
  if (!wholeObject) {
    result.values = o.entries.find(key);
    if (result.values == nullptr) result.error = GetError::valueNotFound;
  }
  result.object = std::move(object);
  return result;
}

MetadataCache::MetadataCache(std::string type, MemoryBudget& b, Loader load, LoadPool::ThreadHooks hooks,
                             size_t loadThreads)
    : MetadataCache(std::move(type), b, std::move(load), ManyLoader(), std::move(hooks), loadThreads) {}

MetadataCache::MetadataCache(std::string type, MemoryBudget& b, Loader load, ManyLoader loadMany,
                             LoadPool::ThreadHooks hooks, size_t loadThreads)
    : MetadataCache(std::move(type), b, std::move(load), std::move(loadMany), LoopLoader(), std::move(hooks),
                    loadThreads) {}

MetadataCache::MetadataCache(std::string type, MemoryBudget& b, Loader load, ManyLoader loadMany, LoopLoader onLoop,
                             LoadPool::ThreadHooks hooks, size_t loadThreads)
    : impl(std::make_unique<CacheImpl>(std::move(type), b, std::move(load), std::move(loadMany), std::move(onLoop),
                                       std::move(hooks), loadThreads)) {}

MetadataCache::~MetadataCache() = default;

ManyObjects MetadataCache::GetMany(std::span<const int64_t> ids) { return impl->GetMany(ids); }
void MetadataCache::Delete(int64_t o) { impl->Delete(o); }
void MetadataCache::Forget() { impl->Forget(); }
void MetadataCache::Purge() { impl->Purge(); }

const std::string* MetadataCache::keepPart(int64_t o, const Object& object, std::unique_ptr<std::string> part) {
  return impl->keepPart(o, metadataObject::of(object), std::move(part));
}

const std::string& MetadataCache::type() const { return impl->objectType; }
size_t MetadataCache::bytesHeld() const { return impl->heldMirror.load(std::memory_order_relaxed); }
size_t MetadataCache::objectCount() const { return impl->keptMirror.load(std::memory_order_relaxed); }
uint64_t MetadataCache::evictions() const { return impl->evicted.load(std::memory_order_relaxed); }

CacheImpl::CacheImpl(std::string type, MemoryBudget& b, Loader load, ManyLoader loadMany, LoopLoader onLoop,
                     LoadPool::ThreadHooks hooks, size_t loadThreads)
    : objectType(std::move(type)),
      budget(b),
      loader(std::move(load)),
      manyLoader(std::move(loadMany)),
      loopLoader(std::move(onLoop)),
      loopBound(std::max<size_t>(loopLoader.bound, 1)),
      releases(1, std::chrono::seconds(30)),
      pool(loadThreads, std::chrono::seconds(30), std::move(hooks)) {
  std::lock_guard l(budget.lock);
  budget.caches.push_back(this);
}

CacheImpl::~CacheImpl() {
  {
    std::lock_guard l(budget.lock);
    std::erase(budget.caches, this);
  }
  // Loads waiting for their turn on a loop fail now; those running end on their loops.
  std::deque<std::pair<CountedRef<metadataObject>, int64_t>> waiting;
  {
    std::unique_lock l(loopLock);
    waiting.swap(loopQueue);
  }
  for (auto& [object, o] : waiting) finishLoad(object, o, LoadResult{});
  {
    std::unique_lock l(loopLock);
    loopLoads -= waiting.size();
    loopsIdle.wait(l, [this] { return loopLoads == 0; });
  }
  // What it counted leaves the budget with it; loads still running count nothing more
  // once the map is empty.
  std::unique_lock l(lock);
  IdMap<CountedRef<metadataObject>> none;
  swap(objects, none);
  queue.clear();
  tableBytes = 0;
  count(-static_cast<int64_t>(held));
}

ManyObjects CacheImpl::GetMany(std::span<const int64_t> ids) {
  counters::add(counted, counters::CacheEvent::objectRequests);
  counters::add(counted, counters::CacheEvent::idsAsked, ids.size());
  ManyObjects many;
  many.cache = this;
  // Each ID once, at its first appearance: sorted with their places, the first of each
  // run of equal IDs is the one kept.
  std::vector<std::pair<int64_t, size_t>> byId;
  byId.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) byId.emplace_back(ids[i], i);
  std::sort(byId.begin(), byId.end());
  std::vector<bool> kept(ids.size(), false);
  for (size_t i = 0; i < byId.size(); ++i) {
    if (i == 0 || byId[i].first != byId[i - 1].first) kept[byId[i].second] = true;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (kept[i]) many.ids.push_back(ids[i]);
  }
  many.objects.resize(many.ids.size());

  // One shared section for the lookups, and one exclusive section for the insertions.
  bool missing = false;
  {
    std::shared_lock l(lock);
    for (size_t i = 0; i < many.ids.size(); ++i) {
      if (const auto* found = objects.find(many.ids[i])) {
        many.objects[i] = metadataObject::asObject(*found);
      } else {
        missing = true;
      }
    }
  }
  std::vector<bool> inserted(many.ids.size(), false);
  if (missing) {
    std::unique_lock l(lock);
    for (size_t i = 0; i < many.ids.size(); ++i) {
      if (many.objects[i]) continue;
      if (const auto* found = objects.find(many.ids[i])) {
        many.objects[i] = metadataObject::asObject(*found);
      } else {
        auto made = CountedRef<metadataObject>::make();
        objects.insert(many.ids[i], made);
        many.objects[i] = metadataObject::asObject(std::move(made));
        inserted[i] = true;
      }
    }
    recountTables();
  }

  std::vector<CountedRef<metadataObject>> batch;
  std::vector<int64_t> batchIds;
  for (size_t i = 0; i < many.ids.size(); ++i) {
    metadataObject& object = metadataObject::of(many.objects[i]);
    if (!inserted[i]) touch(object);
    int expected = Guard::unloaded;
    int seen = object.loading.state.load(std::memory_order_acquire);
    counters::add(counted, seen == Guard::loaded ? counters::CacheEvent::hits : counters::CacheEvent::misses);
    if (seen == Guard::unloaded &&
        object.loading.state.compare_exchange_strong(expected, Guard::loading, std::memory_order_acq_rel)) {
      batch.push_back(metadataObject::shared(many.objects[i]));
      batchIds.push_back(many.ids[i]);
    }
  }
  if (batch.size() == 1) {
    startLoad(std::move(batch[0]), batchIds[0]);
  } else if (!batch.empty()) {
    // std::function needs a copyable job: the batch is shared with it.
    auto job = std::make_shared<std::pair<std::vector<CountedRef<metadataObject>>, std::vector<int64_t>>>(
        std::move(batch), std::move(batchIds));
    // Refused when no load thread runs and none can start: the gets fail, the next retries.
    if (!pool.submit([this, job] { loadMany(job->first, job->second); })) loadMany(job->first, job->second, false);
  }
  return many;
}

void CacheImpl::Delete(int64_t o) {
  counters::add(counted, counters::CacheEvent::deletes);
  std::vector<CountedRef<metadataObject>> removed;  // dropped after the lock: it may free a large block
  {
    std::unique_lock l(lock);
    CountedRef<metadataObject> taken = objects.take(o);
    if (!taken) return;
    freedSinceTrim.fetch_add(taken->charged, std::memory_order_relaxed);
    dequeue(*taken);
    compact();
    removed.push_back(std::move(taken));
  }
  freeGivenUp(std::move(removed));
}

void CacheImpl::Forget() {
  counters::add(counted, counters::CacheEvent::flushes);
  // The old map is swapped out whole: the exclusive section is three exchanges, however
  // many objects the cache holds.
  auto forgotten = std::make_shared<IdMap<CountedRef<metadataObject>>>();
  auto forgottenQueue = std::make_shared<std::vector<Queued>>();
  {
    std::unique_lock l(lock);
    swap(objects, *forgotten);
    // The forgotten objects' places are never read again: no map holds them.
    queue.swap(*forgottenQueue);
    hand = 0;
    holes = 0;
    recordProgress();
    tableBytes = 0;
    count(-static_cast<int64_t>(held));
    keptMirror.store(0, std::memory_order_relaxed);
  }
  auto release = [forgotten = std::move(forgotten), forgottenQueue = std::move(forgottenQueue)]() mutable {
    forgottenQueue.reset();
    forgotten.reset();
    // The freed blocks lie between blocks that stay, on the heaps of many threads;
    // without a trim the allocator keeps their pages.
    allocator::giveBack();
  };
  // On the release thread, so that loads hung in the database do not hold the memory
  // up; when it cannot start, on a load thread; when none of those runs or can start
  // either, here, as the job is dropped, and not trimmed.
  if (!releases.submit(release)) (void)pool.submit(std::move(release));
}

void CacheImpl::Purge() { reclaim(); }

const std::string* CacheImpl::keepPart(int64_t o, const metadataObject& object, std::unique_ptr<std::string> part) {
  const std::string* mine = part.get();
  const std::string* kept = object.encoded.offer(std::move(part));
  if (kept != mine) return kept;
  {
    std::unique_lock l(lock);
    const auto* standing = objects.find(o);
    // The map holds the object (an object being given up or replaced counts nothing),
    // so it may be changed here.
    if (standing != nullptr && standing->get() == &object) {
      metadataObject& standingObject = *standing->get();
      if (standingObject.queuePlace != metadataObject::notQueued && !standingObject.partCounted) {
        standingObject.partCounted = true;
        standingObject.charged += partBytes(*kept);
        count(static_cast<int64_t>(partBytes(*kept)));
      }
    }
  }
  if (budget.over()) reclaim();
  return kept;
}

bool CacheImpl::enqueue(int64_t o, metadataObject& object) {
  size_t bytes = objectBytes(object);
  if (const std::string* part = object.encoded.get()) {
    bytes += partBytes(*part);
    object.partCounted = true;
  }
  if (budget.bound() != 0 && bytes > budget.bound()) return false;
  object.charged = bytes;
  object.queuePlace = static_cast<uint32_t>(queue.size());
  queue.push_back(Queued{o, &object});
  count(static_cast<int64_t>(bytes));
  recountTables();
  keptMirror.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void CacheImpl::dequeue(metadataObject& object) {
  if (object.queuePlace == metadataObject::notQueued) return;
  queue[object.queuePlace].object = nullptr;
  ++holes;
  count(-static_cast<int64_t>(object.charged));
  object.charged = 0;
  object.queuePlace = metadataObject::notQueued;
  keptMirror.fetch_sub(1, std::memory_order_relaxed);
}

size_t CacheImpl::evictWhileOver(std::vector<CountedRef<metadataObject>>& given, size_t most) {
  // Two rounds clear every visited bit and then reach every object; objects that stay
  // held or are visited again meanwhile end the walk.
  size_t steps = 2 * queue.size();
  size_t freed = 0, count = 0;
  for (; steps > 0 && count < most && budget.over() && holes < queue.size(); --steps) {
    if (hand >= queue.size()) {
      hand = 0;
      ++rounds;
    }
    Queued at = queue[hand++];
    if (at.object == nullptr) continue;
    if (at.object->visited.load(std::memory_order_relaxed)) {
      at.object->visited.store(false, std::memory_order_relaxed);
      continue;
    }
    // Held by a get or a reply: giving it up would free nothing now. No new holder can
    // appear while the lock is held exclusively.
    if (at.object->references.load(std::memory_order_relaxed) > 1) continue;
    freed += at.object->charged;
    dequeue(*at.object);
    given.push_back(objects.take(at.id));
    ++count;
  }
  evicted.fetch_add(count, std::memory_order_relaxed);
  freedSinceTrim.fetch_add(freed, std::memory_order_relaxed);
  compact();
  recordProgress();
  return count;
}

void CacheImpl::recordProgress() {
  double within = queue.empty() ? 0 : static_cast<double>(hand) / static_cast<double>(queue.size());
  progress.store(static_cast<double>(rounds) + within, std::memory_order_relaxed);
}

void CacheImpl::compact() {
  if (queue.size() < 64 || holes * 2 <= queue.size()) return;
  size_t kept = 0, newHand = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (i == hand) newHand = kept;
    if (queue[i].object == nullptr) continue;
    queue[i].object->queuePlace = static_cast<uint32_t>(kept);
    queue[kept++] = queue[i];
  }
  if (hand >= queue.size()) newHand = kept;
  queue.resize(kept);
  if (queue.capacity() > 4 * kept + 1024) queue.shrink_to_fit();
  hand = newHand;
  holes = 0;
  recountTables();
}

void CacheImpl::recountTables() {
  size_t now = objects.capacity() * slotBytes + queue.capacity() * sizeof(Queued);
  count(static_cast<int64_t>(now) - static_cast<int64_t>(tableBytes));
  tableBytes = now;
}

void CacheImpl::count(int64_t delta) {
  held = static_cast<size_t>(static_cast<int64_t>(held) + delta);
  heldMirror.store(held, std::memory_order_relaxed);
  budget.count(delta);
}

void CacheImpl::reclaim() {
  std::vector<CountedRef<metadataObject>> given;
  giveUpWhileOver(given);
  freeGivenUp(std::move(given));
}

CacheImpl* CacheImpl::nextToGiveUp(const std::vector<CacheImpl*>& spent) const {
  // The caches of one budget evict as one SIEVE queue of all their objects would, whose
  // hand passes every object once per round: the next objects go from the cache whose
  // hand is furthest behind in its rounds.
  CacheImpl* next = nullptr;
  double least = 0;
  for (CacheImpl* c : budget.caches) {
    if (c->keptMirror.load(std::memory_order_relaxed) == 0) continue;
    if (std::find(spent.begin(), spent.end(), c) != spent.end()) continue;
    double lag = c->progress.load(std::memory_order_relaxed);
    if (next == nullptr || lag < least) {
      next = c;
      least = lag;
    }
  }
  return next;
}

void CacheImpl::giveUpWhileOver(std::vector<CountedRef<metadataObject>>& given) {
  // A few at a time from the cache that is next; one that finds nothing to give up is
  // passed over for the rest of this call.
  std::vector<CacheImpl*> spent;
  while (budget.over()) {
    CacheImpl* next;
    {
      std::lock_guard b(budget.lock);
      next = nextToGiveUp(spent);
    }
    if (next == nullptr) return;
    std::unique_lock l(next->lock);
    if (next->evictWhileOver(given, evictionTurn) == 0) spent.push_back(next);
  }
}

void CacheImpl::freeGivenUp(std::vector<CountedRef<metadataObject>> given) {
  given.clear();
  size_t enough = trimBytes(budget.bound());
  if (freedSinceTrim.load(std::memory_order_relaxed) < enough) return;
  if (freedSinceTrim.exchange(0, std::memory_order_relaxed) < enough) return;  // another thread trims
  (void)releases.submit(allocator::giveBack);  // refused only when no thread can start: then not trimmed
}

bool CacheImpl::admit(size_t bytes, bool first) {
  budget.count(static_cast<int64_t>(bytes));
  if (budget.over()) reclaim();
  if (first || !budget.over()) return true;
  budget.count(-static_cast<int64_t>(bytes));
  return false;
}

counters::Kind CacheImpl::countedAs(std::string_view type) {
  if (type == "u") return counters::Kind::users;
  if (type == "p") return counters::Kind::posts;
  return counters::Kind::other;
}

void CacheImpl::startLoad(CountedRef<metadataObject> object, int64_t o) {
  if (loopLoader && startOnLoop(object, o)) return;
  // Refused when no load thread runs and none can start: the gets fail, the next retries.
  if (!pool.submit([this, object, o] { load(object, o); })) load(object, o, false);
}

bool CacheImpl::startOnLoop(const CountedRef<metadataObject>& object, int64_t o) {
  if (!loopLoader.here()) return false;
  {
    std::lock_guard l(loopLock);
    // Counted as running from here on, so that the load that takes it from the queue
    // keeps the count; the count covers the queue too, which the destructor relies on.
    ++loopLoads;
    if (loopLoads > loopBound) {
      loopQueue.emplace_back(object, o);
      return true;
    }
  }
  runOnLoop(object, o);
  return true;
}

void CacheImpl::runOnLoop(CountedRef<metadataObject> object, int64_t o) {
  auto started = std::chrono::steady_clock::now();
  try {
    loopLoader.start(o, [this, object, o, started](LoadResult loaded) {
      counters::addLoadTime(counted, std::chrono::steady_clock::now() - started);
      finishLoad(object, o, std::move(loaded));
      loopLoadEnded();
    });
    return;
  } catch (const std::exception& e) {
    logLine(std::string("load: ") + e.what());
  } catch (...) {
    logLine("load: unknown exception");
  }
  // Not started: it fails as a load that threw does, and the next in turn starts.
  finishLoad(object, o, LoadResult{});
  loopLoadEnded();
}

void CacheImpl::loopLoadEnded() {
  std::pair<CountedRef<metadataObject>, int64_t> next;
  {
    std::lock_guard l(loopLock);
    --loopLoads;
    if (loopQueue.empty()) {
      if (loopLoads == 0) loopsIdle.notify_all();
      return;
    }
    next = std::move(loopQueue.front());
    loopQueue.pop_front();
  }
  // On this loop, whichever loop its gets wait on: they are woken on their own.
  runOnLoop(std::move(next.first), next.second);
}

void CacheImpl::load(const CountedRef<metadataObject>& object, int64_t o, bool run) {
  LoadResult loaded;
  auto started = std::chrono::steady_clock::now();
  try {
    if (run) loaded = loader(objectType, o);
  } catch (const std::exception& e) {
    logLine(std::string("load: ") + e.what());
    loaded = LoadResult{};
  } catch (...) {
    logLine("load: unknown exception");
    loaded = LoadResult{};
  }
  if (run) counters::addLoadTime(counted, std::chrono::steady_clock::now() - started);
  finishLoad(object, o, std::move(loaded));
}

void CacheImpl::loadMany(const std::vector<CountedRef<metadataObject>>& batch, const std::vector<int64_t>& ids,
                             bool run) {
  if (!manyLoader || !run) {
    for (size_t i = 0; i < batch.size(); ++i) load(batch[i], ids[i], run);
    return;
  }
  // What the batch holds while it loads counts in the budget until its objects are
  // counted one by one as they are kept.
  size_t admitted = 0;
  Admission admit = [this, &admitted](size_t bytes) {
    if (budget.bound() == 0) return true;
    if (!this->admit(bytes, admitted == 0)) return false;
    admitted += bytes;
    return true;
  };
  std::vector<LoadResult> loaded;
  auto started = std::chrono::steady_clock::now();
  try {
    loaded = manyLoader(objectType, ids, admit);
  } catch (const std::exception& e) {
    logLine(std::string("load: ") + e.what());
    loaded.clear();
  } catch (...) {
    logLine("load: unknown exception");
    loaded.clear();
  }
  counters::addLoadTime(counted, std::chrono::steady_clock::now() - started);
  budget.count(-static_cast<int64_t>(admitted));
  loaded.resize(batch.size());  // a loader that gave too few results failed the others
  for (size_t i = 0; i < batch.size(); ++i) finishLoad(batch[i], ids[i], std::move(loaded[i]));
}

void CacheImpl::finishLoad(const CountedRef<metadataObject>& object, int64_t o, LoadResult loaded) {
  counters::add(counted, loaded.complete ? counters::CacheEvent::loads : counters::CacheEvent::failedLoads);
  GetAwaiter* waiting;
  {
    std::lock_guard l(object->lock);
    if (loaded.complete) object->entries = std::move(loaded.entries);
    object->leftOut = !loaded.admitted;
    object->loading.state.store(loaded.complete ? Guard::loaded : Guard::failed, std::memory_order_release);
    waiting = std::exchange(object->loading.waiters, nullptr);
  }
  // The object kept or removed.
  std::vector<CountedRef<metadataObject>> given;
  auto settle = [&] {
    std::unique_lock l(lock);
    // A delete (and a new get) may have replaced the object meanwhile: then the newer
    // object stays, and this one counts nothing.
    const auto* standing = objects.find(o);
    if (standing == nullptr || *standing != object) return;
    if (!loaded.complete || !loaded.admitted || !enqueue(o, *object)) given.push_back(objects.take(o));
  };
  // Before the waiting gets are woken: the next get must load afresh, not find a
  // failed object, and a get that has its object finds it counted. Giving up what it
  // takes over the bound, and freeing, come after they are woken, off their way.
  settle();
  while (waiting != nullptr) {
    // Read before the wake-up: once resumed, the get (and its node) may be gone.
    GetAwaiter* following = waiting->next;
    Wakeup w = waiting->wakeup;
    w.wake();
    waiting = following;
  }
  giveUpWhileOver(given);
  freeGivenUp(std::move(given));
}

}  // namespace metacached::cache
