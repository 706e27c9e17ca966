// The metadata cache: lookups, the once-only load, and the waking of waiting gets.
#include "cache/metadata_cache.h"

#include <malloc.h>
#include <time.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/log.h"

namespace metacached::cache {

namespace {

using Guard = metadataObject::Guard;

// Each cached object is one allocation of this size, and it fits a 48-byte chunk of
// the allocator (40 bytes usable).
static_assert(sizeof(metadataObject) <= 40);

// The coarse clock costs a few nanoseconds where the precise one costs tens; a get
// records its time on every call.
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
  {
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
  return state == Guard::loaded || state == Guard::failed;
}

bool GetAwaiter::await_suspend(Wakeup w) {
  std::lock_guard l(object->lock);
  state = object->loading.state.load(std::memory_order_acquire);
  if (state == Guard::loaded || state == Guard::failed) return false;
  wakeup = w;
  next = object->loading.waiters;
  object->loading.waiters = this;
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
  result.values = object->entries.find(key);
  if (result.values == nullptr) result.error = GetError::valueNotFound;
  result.object = std::move(object);
  return result;
}

MetadataCache::MetadataCache(std::string type, int64_t limit, Loader load, LoadPool::ThreadHooks hooks)
    : objectType(std::move(type)),
      sizeLimit(limit),
      loader(std::move(load)),
      pool(std::chrono::seconds(30), std::move(hooks)) {}

void MetadataCache::Delete(int64_t o) {
  CountedRef<metadataObject> removed;  // dropped after the lock: it may free a large block
  std::unique_lock l(lock);
  removed = objects.take(o);
}

void MetadataCache::Forget() {
  // The old map is swapped out whole: the exclusive section is three exchanges, however
  // many objects the cache holds.
  auto forgotten = std::make_shared<IdMap<CountedRef<metadataObject>>>();
  {
    std::unique_lock l(lock);
    swap(objects, *forgotten);
  }
  pool.submit([forgotten = std::move(forgotten)]() mutable {
    forgotten.reset();
    // The freed blocks lie between blocks that stay, on the heaps of many threads;
    // without a trim the allocator keeps their pages.
    malloc_trim(0);
  });
}

void MetadataCache::Purge() {}

void MetadataCache::startLoad(CountedRef<metadataObject> object, int64_t o) {
  pool.submit([this, object = std::move(object), o] { load(object, o); });
}

void MetadataCache::load(const CountedRef<metadataObject>& object, int64_t o) {
  LoadResult loaded;
  try {
    loaded = loader(objectType, o);
  } catch (const std::exception& e) {
    logLine(std::string("load: ") + e.what());
    loaded = LoadResult{};
  } catch (...) {
    logLine("load: unknown exception");
    loaded = LoadResult{};
  }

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
