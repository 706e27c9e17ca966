// Packing of one object's rows into an arena.
#include "cache/entries.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>

namespace metacached::cache {

namespace {

// Arena layout, all offsets absolute within the arena:
//   u32 keyCount, u32 valueCount,
//   u32 keyBounds[keyCount + 1]     (key i is [keyBounds[i], keyBounds[i+1]))
//   u32 valueBounds[valueCount + 1] (the values of one key are consecutive)
//   key bytes, in key order, then value bytes, grouped by key, in row order.
constexpr size_t headerBytes = 8;

void store32(char* p, size_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::memcpy(p, &u, sizeof u);
}

}  // namespace

Entries::Entries(Entries&& other) noexcept
    : block(std::move(other.block)),
      lists(std::exchange(other.lists, nullptr)),
      arena(std::exchange(other.arena, nullptr)),
      keys(std::exchange(other.keys, 0)),
      arenaSize(std::exchange(other.arenaSize, 0)) {}

Entries& Entries::operator=(Entries&& other) noexcept {
  block = std::move(other.block);
  lists = std::exchange(other.lists, nullptr);
  arena = std::exchange(other.arena, nullptr);
  keys = std::exchange(other.keys, 0);
  arenaSize = std::exchange(other.arenaSize, 0);
  return *this;
}

EntriesBuilder::Scratch& EntriesBuilder::scratch() {
  thread_local Scratch buffers;
  return buffers;
}

EntriesBuilder::EntriesBuilder() : bytes(scratch().bytes), rows(scratch().rows) {
  bytes.clear();
  rows.clear();
}

EntriesBuilder::~EntriesBuilder() {
  // A load of a large object leaves no large scratch behind.
  constexpr size_t keep = 1 << 20;
  if (bytes.capacity() > keep) bytes = std::string();
  if (rows.capacity() * sizeof(Row) > keep) rows = std::vector<Row>();
  if (scratch().order.capacity() * sizeof(uint32_t) > keep) scratch().order = std::vector<uint32_t>();
  bytes.clear();
  rows.clear();
}

const metadataValues* Entries::find(std::string_view k) const {
  size_t lo = 0, hi = keys;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = key(mid).compare(k);
    if (c == 0) return &lists[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

std::string_view Entries::key(size_t i) const {
  const char* bound = arena + headerBytes + 4 * i;
  uint32_t begin = detail::load32(bound);
  return std::string_view(arena + begin, detail::load32(bound + 4) - begin);
}

size_t Entries::heapBytes() const { return arenaSize + sizeof(metadataValues) * keys; }

bool EntriesBuilder::add(std::string_view key, std::string_view value) {
  // Worst case: every row a key of its own, two bounds per row.
  size_t needed = headerBytes + 8 * (rows.size() + 2) + bytes.size() + key.size() + value.size();
  if (needed > maxBytes) return false;
  Row row{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(key.size()), 0,
          static_cast<uint32_t>(value.size())};
  bytes.append(key);
  row.value = static_cast<uint32_t>(bytes.size());
  bytes.append(value);
  rows.push_back(row);
  return true;
}

Entries EntriesBuilder::finish() {
  Entries out;
  if (rows.empty()) return out;
  auto keyOf = [this](const Row& r) { return std::string_view(bytes).substr(r.key, r.keyLength); };

  // Group by key; the stable sort keeps each key's rows in arrival order.
  std::vector<uint32_t>& order = scratch().order;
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
  size_t keyBoundsAt = headerBytes;
  size_t valueBoundsAt = keyBoundsAt + 4 * (keyCount + 1);
  size_t keyBytesAt = valueBoundsAt + 4 * (rows.size() + 1);
  size_t valueBytesAt = keyBytesAt + keyBytes;
  size_t size = valueBytesAt + valueBytes;

  // The list headers first: the block comes from operator new[], aligned for any type.
  static_assert(std::is_trivially_destructible_v<metadataValues>);
  size_t listBytes = sizeof(metadataValues) * keyCount;
  out.block = std::make_unique_for_overwrite<char[]>(listBytes + size);
  auto* lists = reinterpret_cast<metadataValues*>(out.block.get());
  std::uninitialized_value_construct_n(lists, keyCount);
  out.lists = lists;
  out.keys = static_cast<uint32_t>(keyCount);
  out.arenaSize = static_cast<uint32_t>(size);
  char* a = out.block.get() + listBytes;
  out.arena = a;
  store32(a, keyCount);
  store32(a + 4, rows.size());

  size_t k = 0, keyAt = keyBytesAt, valueAt = valueBytesAt;
  for (size_t i = 0; i < order.size(); ++i) {
    const Row& r = rows[order[i]];
    if (i == 0 || keyOf(r) != keyOf(rows[order[i - 1]])) {
      if (i != 0) ++k;
      store32(a + keyBoundsAt + 4 * k, keyAt);
      if (r.keyLength != 0) std::memcpy(a + keyAt, bytes.data() + r.key, r.keyLength);
      keyAt += r.keyLength;
      ValueList& list = lists[k].Values;
      list.arena = a;
      list.bounds = static_cast<uint32_t>(valueBoundsAt + 4 * i);
    }
    ++lists[k].Values.count;
    store32(a + valueBoundsAt + 4 * i, valueAt);
    if (r.valueLength != 0) std::memcpy(a + valueAt, bytes.data() + r.value, r.valueLength);
    valueAt += r.valueLength;
  }
  store32(a + keyBoundsAt + 4 * keyCount, keyAt);
  store32(a + valueBoundsAt + 4 * rows.size(), valueAt);

  bytes.clear();
  rows.clear();
  return out;
}

}  // namespace metacached::cache
