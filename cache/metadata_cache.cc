// The metadata cache: lookups, the once-only load, and the waking of waiting gets.
#include "cache/metadata_cache.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace metacached::cache {

namespace {

using Guard = metadataObject::Guard;

// Each cached object is one allocation of this size, and it fits a 64-byte chunk of
// the allocator (56 bytes usable).
static_assert(sizeof(metadataObject) <= 56);

// The coarse clock costs a few nanoseconds where the precise one costs tens; a get
// records its time on every call.
// Gives the pages of freed memory back to the system. Under a sanitizer the allocator
// is the sanitizer's own: the C library's heap is then unused, and a trim would only set
// it up late, which its bookkeeping at thread exit does not expect.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define METACACHED_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define METACACHED_SANITIZED_ALLOCATOR 1
#endif
void trimHeap() {
#ifndef METACACHED_SANITIZED_ALLOCATOR
  malloc_trim(0);
#endif
}

int64_t coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void touch(metadataObject& object) {
  int64_t now = coarseNow();
  // Skipping an unchanged store keeps the object's cache line shared between the
  // threads that read it.
  if (object.lastHit.load(std::memory_order_relaxed) != now) object.lastHit.store(now, std::memory_order_relaxed);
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

bool GetAwaiter::await_ready() {
  if (!object) {
    std::shared_lock l(cache.lock);
    if (const auto* found = cache.objects.find(id)) object = *found;
  }
  if (!object) {
    std::unique_lock l(cache.lock);
    if (const auto* found = cache.objects.find(id)) {
      object = *found;
    } else {
      object = CountedRef<metadataObject>::make();
      cache.objects.insert(id, object);
    }
  }
  touch(*object);

  state = object->loading.state.load(std::memory_order_acquire);
  if (state == Guard::unloaded) {
    int expected = Guard::unloaded;
    if (object->loading.state.compare_exchange_strong(expected, Guard::loading, std::memory_order_acq_rel)) {
      cache.startLoad(object, id);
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
  std::lock_guard l(object->lock);
  state = object->loading.state.load(std::memory_order_acquire);
  if (state == Guard::loaded || state == Guard::failed) return false;
  wakeup = w;
  next = object->loading.waiters;
  if (next != nullptr) next->previous = this;
  object->loading.waiters = this;
  return true;
}

bool GetAwaiter::cancel() {
  std::lock_guard l(object->lock);
  int now = object->loading.state.load(std::memory_order_relaxed);
  if (now == Guard::loaded || now == Guard::failed) return false;  // the load has taken the list
  (previous != nullptr ? previous->next : object->loading.waiters) = next;
  if (next != nullptr) next->previous = previous;
  return true;
}

GetResult GetAwaiter::await_resume() {
  GetResult result;
  if (state != Guard::loaded) {
    // Resumed by the load's end, which set the state before waking us.
    state = object->loading.state.load(std::memory_order_acquire);
  }
  if (state != Guard::loaded) {
    result.error = GetError::loadFailed;
    return result;
  }
  if (!wholeObject) {
    result.values = object->entries.find(key);
    if (result.values == nullptr) result.error = GetError::valueNotFound;
  }
  result.object = std::move(object);
  return result;
}

MetadataCache::MetadataCache(std::string type, int64_t limit, Loader load, LoadPool::ThreadHooks hooks,
                             size_t loadThreads)
    : MetadataCache(std::move(type), limit, std::move(load), ManyLoader(), std::move(hooks), loadThreads) {}

MetadataCache::MetadataCache(std::string type, int64_t limit, Loader load, ManyLoader loadMany,
                             LoadPool::ThreadHooks hooks, size_t loadThreads)
    : objectType(std::move(type)),
      sizeLimit(limit),
      loader(std::move(load)),
      manyLoader(std::move(loadMany)),
      releases(1, std::chrono::seconds(30)),
      pool(loadThreads, std::chrono::seconds(30), std::move(hooks)) {}

ManyObjects MetadataCache::GetMany(std::span<const int64_t> ids) {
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
        many.objects[i] = *found;
      } else {
        missing = true;
      }
    }
  }
  if (missing) {
    std::unique_lock l(lock);
    for (size_t i = 0; i < many.ids.size(); ++i) {
      if (many.objects[i]) continue;
      if (const auto* found = objects.find(many.ids[i])) {
        many.objects[i] = *found;
      } else {
        many.objects[i] = CountedRef<metadataObject>::make();
        objects.insert(many.ids[i], many.objects[i]);
      }
    }
  }

  std::vector<CountedRef<metadataObject>> batch;
  std::vector<int64_t> batchIds;
  for (size_t i = 0; i < many.ids.size(); ++i) {
    metadataObject& object = *many.objects[i];
    touch(object);
    int expected = Guard::unloaded;
    int seen = object.loading.state.load(std::memory_order_acquire);
    counters::add(counted, seen == Guard::loaded ? counters::CacheEvent::hits : counters::CacheEvent::misses);
    if (seen == Guard::unloaded &&
        object.loading.state.compare_exchange_strong(expected, Guard::loading, std::memory_order_acq_rel)) {
      batch.push_back(many.objects[i]);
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

void MetadataCache::Delete(int64_t o) {
  counters::add(counted, counters::CacheEvent::deletes);
  CountedRef<metadataObject> removed;  // dropped after the lock: it may free a large block
  std::unique_lock l(lock);
  removed = objects.take(o);
}

void MetadataCache::Forget() {
  counters::add(counted, counters::CacheEvent::flushes);
  // The old map is swapped out whole: the exclusive section is three exchanges, however
  // many objects the cache holds.
  auto forgotten = std::make_shared<IdMap<CountedRef<metadataObject>>>();
  {
    std::unique_lock l(lock);
    swap(objects, *forgotten);
  }
  auto release = [forgotten = std::move(forgotten)]() mutable {
    forgotten.reset();
    // The freed blocks lie between blocks that stay, on the heaps of many threads;
    // without a trim the allocator keeps their pages.
    trimHeap();
  };
  // On the release thread, so that loads hung in the database do not hold the memory
  // up; when it cannot start, on a load thread; when none of those runs or can start
  // either, here, as the job is dropped, and not trimmed.
  if (!releases.submit(release)) (void)pool.submit(std::move(release));
}

void MetadataCache::Purge() {}

size_t MetadataCache::objectCount() const {
  std::shared_lock l(lock);
  return objects.size();
}

counters::Kind MetadataCache::countedAs(std::string_view type) {
  if (type == "u") return counters::Kind::users;
  if (type == "p") return counters::Kind::posts;
  return counters::Kind::other;
}

void MetadataCache::startLoad(CountedRef<metadataObject> object, int64_t o) {
  // Refused when no load thread runs and none can start: the gets fail, the next retries.
  if (!pool.submit([this, object, o] { load(object, o); })) load(object, o, false);
}

void MetadataCache::load(const CountedRef<metadataObject>& object, int64_t o, bool run) {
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

void MetadataCache::loadMany(const std::vector<CountedRef<metadataObject>>& batch, const std::vector<int64_t>& ids,
                             bool run) {
  if (!manyLoader || !run) {
    for (size_t i = 0; i < batch.size(); ++i) load(batch[i], ids[i], run);
    return;
  }
  std::vector<LoadResult> loaded;
  auto started = std::chrono::steady_clock::now();
  try {
    loaded = manyLoader(objectType, ids);
  } catch (const std::exception& e) {
    logLine(std::string("load: ") + e.what());
    loaded.clear();
  } catch (...) {
    logLine("load: unknown exception");
    loaded.clear();
  }
  counters::addLoadTime(counted, std::chrono::steady_clock::now() - started);
  loaded.resize(batch.size());  // a loader that gave too few results failed the others
  for (size_t i = 0; i < batch.size(); ++i) finishLoad(batch[i], ids[i], std::move(loaded[i]));
}

void MetadataCache::finishLoad(const CountedRef<metadataObject>& object, int64_t o, LoadResult loaded) {
  counters::add(counted, loaded.complete ? counters::CacheEvent::loads : counters::CacheEvent::failedLoads);
  GetAwaiter* waiting;
  {
    std::lock_guard l(object->lock);
    if (loaded.complete) object->entries = std::move(loaded.entries);
    object->loading.state.store(loaded.complete ? Guard::loaded : Guard::failed, std::memory_order_release);
    waiting = std::exchange(object->loading.waiters, nullptr);
  }
  if (!loaded.complete) {
    // The next get must load afresh, not find the failed object: it is removed before
    // the waiting gets are woken. A delete (and a new get) may have replaced it
    // meanwhile: then the newer object stays.
    CountedRef<metadataObject> removed;
    std::unique_lock l(lock);
    const auto* standing = objects.find(o);
    if (standing != nullptr && *standing == object) removed = objects.take(o);
  }
  while (waiting != nullptr) {
    // Read before the wake-up: once resumed, the get (and its node) may be gone.
    GetAwaiter* following = waiting->next;
    Wakeup w = waiting->wakeup;
    w.wake();
    waiting = following;
  }
}

}  // namespace metacached::cache
