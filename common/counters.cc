// The slots of the counters, their hand-over between threads, and the sums.
#include "common/counters.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "common/no_destructor.h"

namespace metacached::counters {

namespace detail {
constinit thread_local Slot* mine = nullptr;
}  // namespace detail

namespace {

using detail::Slot;

// Every slot ever made, and those whose thread has ended. Never destroyed: threads may
// count and end while the process exits.
struct Registry {
  std::mutex lock;
  std::vector<std::unique_ptr<Slot>> slots;  // guarded by lock
  std::vector<Slot*> free;                   // guarded by lock
};
Registry& registry() {
  static NoDestructor<Registry> instance;
  return *instance;
}

// Set once the thread's slot has gone back: a count made after that (by a destructor
// of another thread-local object, run later at the thread's exit) gets a slot that is
// never handed on. That is rare enough that the slot's memory does not matter.
constinit thread_local bool slotReturned = false;

// Gives the thread's slot back when the thread ends. The hand-over goes through the
// registry's lock, so the next owner's first load sees this owner's last store.
struct Keeper {
  Slot* slot = nullptr;
  ~Keeper() {
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    r.free.push_back(slot);
    detail::mine = nullptr;
    slotReturned = true;
  }
};

constexpr std::array<int64_t, loadTimeBuckets - 1> boundsMicros = [] {
  std::array<int64_t, loadTimeBuckets - 1> bounds{};
  // 16 µs times 2^(b/2): the even buckets are powers of two, the odd ones their
  // geometric middles (times 1.41421356, rounded).
  for (size_t b = 0; b < bounds.size(); ++b) {
    int64_t power = int64_t{16} << (b / 2);
    bounds[b] = b % 2 == 0 ? power : (power * 141421356 + 50000000) / 100000000;
  }
  return bounds;
}();

}  // namespace

namespace detail {
Slot& acquire() {
  Registry& r = registry();
  Slot* slot;
  {
    std::lock_guard hold(r.lock);
    if (slotReturned) {
      mine = r.slots.emplace_back(std::make_unique<Slot>()).get();
      return *mine;
    }
    if (!r.free.empty()) {
      slot = r.free.back();
      r.free.pop_back();
    } else {
      slot = r.slots.emplace_back(std::make_unique<Slot>()).get();
    }
  }
  thread_local Keeper keeper;
  keeper.slot = slot;
  mine = slot;
  return *slot;
}
}  // namespace detail

std::chrono::microseconds loadTimeBound(size_t b) { return std::chrono::microseconds(boundsMicros[b]); }

void addLoadTime(Kind kind, std::chrono::nanoseconds took) {
  int64_t micros = (took.count() + 999) / 1000;
  size_t b = 0;
  while (b < boundsMicros.size() && micros > boundsMicros[b]) ++b;
  size_t base = static_cast<size_t>(kind) * detail::perKind;
  detail::bump(base + cacheEventCount + b, 1);
  detail::bump(base + static_cast<size_t>(CacheEvent::loadNanoseconds), static_cast<uint64_t>(took.count()));
}

Totals sum() {
  std::array<uint64_t, detail::valueCount> values{};
  auto addSlot = [&](const Slot& slot) {
    for (size_t i = 0; i < values.size(); ++i) values[i] += slot.values[i].load(std::memory_order_relaxed);
  };
  {
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    for (const auto& slot : r.slots) addSlot(*slot);
  }

  Totals totals;
  for (size_t k = 0; k < kindCount; ++k) {
    size_t base = k * detail::perKind;
    for (size_t e = 0; e < cacheEventCount; ++e) totals.caches[k].events[e] = values[base + e];
    for (size_t b = 0; b < loadTimeBuckets; ++b) totals.caches[k].loadTimes[b] = values[base + cacheEventCount + b];
  }
  for (size_t e = 0; e < eventCount; ++e) totals.events[e] = values[detail::eventsAt + e];
  return totals;
}

std::chrono::microseconds loadTimePercentile(const CacheTotals& totals, double p) {
  uint64_t all = 0;
  for (uint64_t n : totals.loadTimes) all += n;
  if (all == 0) return std::chrono::microseconds(0);
  // The rank of the load that reaches the fraction, counted from 1.
  auto rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(all)));
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (size_t b = 0; b < loadTimeBuckets; ++b) {
    seen += totals.loadTimes[b];
    if (seen >= rank) return loadTimeBound(b < boundsMicros.size() ? b : boundsMicros.size() - 1);
  }
  return loadTimeBound(boundsMicros.size() - 1);
}

}  // namespace metacached::counters
