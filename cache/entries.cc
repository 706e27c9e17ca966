// Packing of one object's rows into a block.
#include "cache/entries.h"

#include <algorithm>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>

namespace metacached::cache {

namespace {

void store32(char* p, size_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::memcpy(p, &u, sizeof u);
}

using detail::orderWidth;

// Stores at `bound` (block offset) the distance to `target` (block offset, not before it).
void storeBound(char* block, size_t bound, size_t target) { store32(block + bound, target - bound); }

}  // namespace

struct EntriesBuilder::Scratch {
  struct Row {
    uint32_t key, keyLength, value, valueLength;  // offsets into `bytes`
    bool null;
  };
  std::string bytes;
  std::vector<Row> rows;
};

namespace {

using Scratch = EntriesBuilder::Scratch;

// Spare builder buffers of this thread. A few are kept, for the builders of one batch;
// more would only hold memory on every load thread.
constexpr size_t maxSpares = 16;
// A load of a large object leaves no large scratch behind.
constexpr size_t keepBytes = 1 << 20;

std::vector<std::unique_ptr<Scratch>>& spares() {
  thread_local std::vector<std::unique_ptr<Scratch>> kept;
  return kept;
}

// The grouping order of finish(); one per thread is enough, as finish() runs to its end.
std::vector<uint32_t>& sortOrder() {
  thread_local std::vector<uint32_t> order;
  return order;
}

}  // namespace

EntriesBuilder::EntriesBuilder() {
  auto& kept = spares();
  if (kept.empty()) {
    scratch = std::make_unique<Scratch>();
  } else {
    scratch = std::move(kept.back());
    kept.pop_back();
  }
}

EntriesBuilder::~EntriesBuilder() {
  if (scratch->bytes.capacity() > keepBytes) scratch->bytes = std::string();
  if (scratch->rows.capacity() * sizeof(Scratch::Row) > keepBytes) scratch->rows = std::vector<Scratch::Row>();
  if (sortOrder().capacity() * sizeof(uint32_t) > keepBytes) sortOrder() = std::vector<uint32_t>();
  scratch->bytes.clear();
  scratch->rows.clear();
  auto& kept = spares();
  if (kept.size() < maxSpares) kept.push_back(std::move(scratch));
}

const metadataValues* Entries::find(std::string_view k) const {
  size_t lo = 0, hi = keyCount();
  const char* bounds = keyBounds();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = detail::slice(bounds + 4 * mid).compare(k);
    if (c == 0) return &lists()[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

size_t Entries::heapBytes() const {
  size_t keys = keyCount();
  if (keys == 0) return block ? detail::countBytes : 0;
  // The last value of the last key ends the block.
  const ValueList& last = lists()[keys - 1].Values;
  std::string_view end = last[last.size() - 1];
  return static_cast<size_t>(end.data() + end.size() - block.get());
}

bool EntriesBuilder::add(std::string_view key, std::string_view value, bool null) {
  std::string& bytes = scratch->bytes;
  std::vector<Scratch::Row>& rows = scratch->rows;
  // Worst case: every row a key of its own, with a list and two bounds per row.
  size_t needed = detail::countBytes + 16 * (rows.size() + 2) + bytes.size() + key.size() + value.size();
  if (needed > maxBytes) return false;
  Scratch::Row row{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(key.size()), 0,
          static_cast<uint32_t>(value.size()), null};
  bytes.append(key);
  row.value = static_cast<uint32_t>(bytes.size());
  bytes.append(value);
  rows.push_back(row);
  return true;
}

Entries EntriesBuilder::finish() {
  using Row = Scratch::Row;
  std::string& bytes = scratch->bytes;
  std::vector<Row>& rows = scratch->rows;
  Entries out;
  if (rows.empty()) return out;
  auto keyOf = [&bytes](const Row& r) { return std::string_view(bytes).substr(r.key, r.keyLength); };

  // Group by key; the stable sort keeps each key's rows in arrival order.
  std::vector<uint32_t>& order = sortOrder();
  order.resize(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return keyOf(rows[a]) < keyOf(rows[b]); });

  size_t keyCount = 0, keyBytes = 0, valueBytes = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Row& r = rows[order[i]];
    if (i == 0 || keyOf(r) != keyOf(rows[order[i - 1]])) {
      ++keyCount;
      keyBytes += r.keyLength;
    }
    valueBytes += r.valueLength;
  }
  size_t listsAt = detail::countBytes;
  size_t keyBoundsAt = listsAt + sizeof(metadataValues) * (keyCount + 1);
  size_t valueBoundsAt = keyBoundsAt + 4 * (keyCount + 1);
  size_t orderAt = valueBoundsAt + 4 * (rows.size() + 1);
  size_t width = orderWidth(keyCount);
  size_t keyBytesAt = orderAt + width * keyCount;
  size_t valueBytesAt = keyBytesAt + keyBytes;
  size_t size = valueBytesAt + valueBytes;

  // The block comes from operator new[], aligned for any type.
  static_assert(std::is_trivially_destructible_v<metadataValues>);
  static_assert(sizeof(metadataValues) == 4 && alignof(metadataValues) <= detail::countBytes);
  out.block = std::make_unique_for_overwrite<char[]>(size);
  char* a = out.block.get();
  store32(a, keyCount);
  auto* lists = reinterpret_cast<metadataValues*>(a + listsAt);
  for (size_t k = 0; k <= keyCount; ++k) ::new (static_cast<void*>(lists + k)) metadataValues();
  // List k's first bound, as a distance from the list.
  auto firstBound = [&](size_t k, size_t row) {
    return static_cast<uint32_t>(valueBoundsAt + 4 * row - (listsAt + sizeof(metadataValues) * k));
  };

  // The first-row order: each key's first row (the stable sort put it first in its
  // group) with the key's index, sorted by row.
  thread_local std::vector<uint64_t> firstRows;
  firstRows.clear();
  size_t k = 0, keyAt = keyBytesAt, valueAt = valueBytesAt;
  for (size_t i = 0; i < order.size(); ++i) {
    const Row& r = rows[order[i]];
    if (i == 0 || keyOf(r) != keyOf(rows[order[i - 1]])) {
      if (i != 0) ++k;
      firstRows.push_back(uint64_t{order[i]} << 32 | k);
      storeBound(a, keyBoundsAt + 4 * k, keyAt);
      if (r.keyLength != 0) std::memcpy(a + keyAt, bytes.data() + r.key, r.keyLength);
      keyAt += r.keyLength;
      lists[k].Values.bounds = firstBound(k, i);
    }
    storeBound(a, valueBoundsAt + 4 * i, valueAt);
    if (r.null) store32(a + valueBoundsAt + 4 * i, detail::load32(a + valueBoundsAt + 4 * i) | detail::nullBit);
    if (r.valueLength != 0) std::memcpy(a + valueAt, bytes.data() + r.value, r.valueLength);
    valueAt += r.valueLength;
  }
  lists[keyCount].Values.bounds = firstBound(keyCount, rows.size());
  std::sort(firstRows.begin(), firstRows.end());
  for (size_t rank = 0; rank < keyCount; ++rank) {
    uint32_t index = static_cast<uint32_t>(firstRows[rank]);
    char* at = a + orderAt + width * rank;
    if (width == 1) {
      *at = static_cast<char>(index);
    } else if (width == 2) {
      uint16_t narrow = static_cast<uint16_t>(index);
      std::memcpy(at, &narrow, sizeof narrow);
    } else {
      store32(at, index);
    }
  }
  if (firstRows.capacity() * sizeof(uint64_t) > (1 << 20)) firstRows = std::vector<uint64_t>();
  storeBound(a, keyBoundsAt + 4 * keyCount, keyAt);
  storeBound(a, valueBoundsAt + 4 * rows.size(), valueAt);

  bytes.clear();
  rows.clear();
  return out;
}

}  // namespace metacached::cache
