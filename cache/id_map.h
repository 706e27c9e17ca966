// IdMap: a map from 64-bit object ID to a pointer-like value, in one flat table.
//
// Open addressing with linear probing in a power-of-two table, at most 80% full;
// removal shifts the following entries back, so the table never holds tombstones.
// One 16-byte slot per entry (for an 8-byte value) and no allocation per entry: a
// std::unordered_map node with its bucket costs about four times as much.
//
// Value must be default-constructible (the empty state, which marks a free slot),
// move-only at least, and test true when it holds something; only non-empty values
// are stored. Not thread-safe: find() may run on many threads at once while nothing
// else runs; insert() and take() need the map to themselves. find() never allocates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace metacached::cache {

template <class Value>
class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  // The value stored under `id`, or null. Valid until the next insert() or take().
  const Value* find(int64_t id) const {
    if (count == 0) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (!s.value) return nullptr;
      if (s.id == id) return &s.value;
    }
  }

  // Stores `value` (not empty) under `id`, which must not be in the map. May grow the
  // table, which moves every value.
  void insert(int64_t id, Value value) {
    if ((count + 1) * 5 > capacity() * 4) grow();
    place(id, std::move(value));
    ++count;
  }

  // Removes `id` and gives back its value; the empty value if it is not there.
  Value take(int64_t id) {
    if (count == 0) return Value();
    size_t i = home(id);
    for (;; i = (i + 1) & mask) {
      if (!slots[i].value) return Value();
      if (slots[i].id == id) break;
    }
    Value taken = std::move(slots[i].value);
    slots[i].value = Value();
    --count;
    // Close the gap: move back each following entry that may not sit past it.
    for (size_t j = (i + 1) & mask; slots[j].value; j = (j + 1) & mask) {
      size_t want = home(slots[j].id);
      // The entry at j may fill the gap at i unless its home lies in (i, j], cyclically.
      bool homeBetween = i < j ? (want > i && want <= j) : (want > i || want <= j);
      if (homeBetween) continue;
      slots[i].id = slots[j].id;
      slots[i].value = std::move(slots[j].value);
      slots[j].value = Value();
      i = j;
    }
    return taken;
  }

  size_t size() const { return count; }
  size_t capacity() const { return slots ? mask + 1 : 0; }

  // Exchanges the whole contents of two maps, table and all, without touching a value.
  friend void swap(IdMap& a, IdMap& b) noexcept {
    std::swap(a.slots, b.slots);
    std::swap(a.mask, b.mask);
    std::swap(a.shift, b.shift);
    std::swap(a.count, b.count);
  }

 private:
  struct Slot {
    int64_t id = 0;
    Value value;
  };

  size_t home(int64_t id) const {
    // Fibonacci hashing: neighbouring IDs land far apart, so runs stay short.
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift);
  }

  void place(int64_t id, Value value) {
    size_t i = home(id);
    while (slots[i].value) i = (i + 1) & mask;
    slots[i].id = id;
    slots[i].value = std::move(value);
  }

  void grow() {
    size_t oldCapacity = capacity();
    size_t newCapacity = oldCapacity == 0 ? 16 : oldCapacity * 2;
    std::unique_ptr<Slot[]> old = std::exchange(slots, std::make_unique<Slot[]>(newCapacity));
    mask = newCapacity - 1;
    shift = 64 - static_cast<unsigned>(std::countr_zero(newCapacity));
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].value) place(old[i].id, std::move(old[i].value));
    }
  }

  std::unique_ptr<Slot[]> slots;
  size_t mask = 0;
  unsigned shift = 64;
  size_t count = 0;
};

}  // namespace metacached::cache
