// The daemon's event counters: counted per thread without contention, summed on request.
//
// Each thread that counts owns one slot (all of its counters, on cache lines of their
// own) and increments only its own slot, with a relaxed load and store: no atomic
// read-modify-write, no line shared with another thread, so counting costs a hit of the
// cache a few instructions and never slows another thread. sum() adds up every slot
// while the owners go on counting; each counter it reads is a value that counter had,
// so a total never goes down between two calls. A thread that ends gives its slot, with
// its counts, to the next thread that starts counting: the totals keep what ended
// threads counted, and the number of slots is the most threads that counted at once.
//
// Thread-safe: every function may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace metacached::counters {

// The object types whose caches are counted apart. Every cache of users counts as
// users, every cache of posts (one per site of a network) as posts; a cache of any
// other type (tests, benchmarks) as other.
enum class Kind : uint8_t { users, posts, other };
inline constexpr size_t kindCount = 3;

// The events of one kind's caches.
enum class CacheEvent : uint8_t {
  hits,             // a lookup of an object ("g", or an ID of "m") found it loaded
  misses,           // a lookup that found the object absent or loading, and waited for its load
  loads,            // objects whose rows a load read completely
  failedLoads,      // objects whose load failed (or could not start)
  loadNanoseconds,  // the time of the load statements, in total (see addLoadTime)
  deletes,          // delete requests ("d")
  flushes,          // forgets of the whole cache ("f")
  objectRequests,   // requests of whole objects ("m")
  idsAsked,         // IDs those requests named, repeats included
};
inline constexpr size_t cacheEventCount = 9;

// The events of the process.
enum class Event : uint8_t {
  connectionsAccepted,  // client connections accepted
  connectionsClosed,    // client connections ended (closed by the daemon)
  acceptsPaused,        // pauses of the accept loop after a failed accept
  databaseLogins,       // database connections made (each a login)
  databaseLoginFailures,
};
inline constexpr size_t eventCount = 5;

// Load times go into fixed buckets, two to each doubling: bucket b counts the loads
// that took at most loadTimeBound(b), and more than the bound of b - 1; the last
// bucket counts every longer one.
inline constexpr size_t loadTimeBuckets = 40;
// The upper bound of bucket b (b < loadTimeBuckets - 1): 16 µs times 2^(b/2), rounded
// to the microsecond; about 8.4 s for the last bounded bucket.
std::chrono::microseconds loadTimeBound(size_t b);

namespace detail {
// Where each counter lies in a slot.
inline constexpr size_t perKind = cacheEventCount + loadTimeBuckets;
inline constexpr size_t eventsAt = kindCount * perKind;
inline constexpr size_t valueCount = eventsAt + eventCount;

struct alignas(64) Slot {
  std::array<std::atomic<uint64_t>, valueCount> values{};
};

// The calling thread's slot; null until its first count.
extern constinit thread_local Slot* mine;
// Gives the calling thread a slot and returns it.
Slot& acquire();

inline void bump(size_t index, uint64_t n) {
  Slot* slot = mine;
  if (slot == nullptr) [[unlikely]]
    slot = &acquire();
  std::atomic<uint64_t>& value = slot->values[index];
  // Only this thread writes its slot: a plain increment, made visible to sum() as is.
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace detail

// Counts `n` events of `kind`'s caches.
inline void add(Kind kind, CacheEvent event, uint64_t n = 1) {
  detail::bump(static_cast<size_t>(kind) * detail::perKind + static_cast<size_t>(event), n);
}
// Counts `n` events of the process.
inline void add(Event event, uint64_t n = 1) { detail::bump(detail::eventsAt + static_cast<size_t>(event), n); }
// Counts one load statement of `kind`'s caches that took `took`: its bucket and the total.
void addLoadTime(Kind kind, std::chrono::nanoseconds took);

struct CacheTotals {
  std::array<uint64_t, cacheEventCount> events{};
  std::array<uint64_t, loadTimeBuckets> loadTimes{};

  uint64_t operator[](CacheEvent event) const { return events[static_cast<size_t>(event)]; }
};
struct Totals {
  std::array<CacheTotals, kindCount> caches{};
  std::array<uint64_t, eventCount> events{};

  const CacheTotals& operator[](Kind kind) const { return caches[static_cast<size_t>(kind)]; }
  uint64_t operator[](Event event) const { return events[static_cast<size_t>(event)]; }
};

// Every counter, summed over the slots.
Totals sum();

// The load time below which a fraction `p` (0 < p <= 1) of the counted loads fall, as
// the upper bound of the bucket where that fraction is reached: an estimate at most
// one bucket (a factor of 1.41) high. Zero when nothing was counted; for the last,
// unbounded bucket, the bound of the one before it.
std::chrono::microseconds loadTimePercentile(const CacheTotals& totals, double p);

}  // namespace metacached::counters
