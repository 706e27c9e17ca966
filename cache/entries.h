// The loaded rows of one object, packed: every key and value of the object in one
// block with 32-bit offsets, and one 4-byte list header per distinct key.
//
// Made once by EntriesBuilder during a load and never changed afterwards; any number
// of threads may then read one Entries at the same time without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metacached::cache {

namespace detail {
inline uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The string between the bound at `bound` and the next one (see Entries): a key.
inline std::string_view slice(const char* bound) {
  const char* begin = bound + load32(bound);
  const char* end = bound + 4 + load32(bound + 4);
  return std::string_view(begin, static_cast<size_t>(end - begin));
}
// The top bit of a value's bound marks a SQL NULL (an empty value); a distance never
// reaches it, as a block is below 2 GiB. Key bounds never carry it, so the lookup of a
// key needs no mask.
constexpr uint32_t nullBit = 0x80000000u;
inline uint32_t distance(const char* bound) { return load32(bound) & ~nullBit; }
// The same for a value.
inline std::string_view valueSlice(const char* bound) {
  const char* begin = bound + distance(bound);
  const char* end = bound + 4 + distance(bound + 4);
  return std::string_view(begin, static_cast<size_t>(end - begin));
}
constexpr size_t countBytes = 4;  // the key count at the start of a block
// Bytes per entry of the first-row order: the narrowest that holds every key index.
inline size_t orderWidth(size_t keyCount) { return keyCount <= 0x100 ? 1 : keyCount <= 0x10000 ? 2 : 4; }
}  // namespace detail

// The values of one meta key: a read-only list of byte strings in the order the rows
// arrived, duplicates kept, never empty for a key that is present. Lives inside the
// block of its Entries, in the array of the object's lists, and finds its values and
// their count from its own address and its neighbour's, which keeps it at 4 bytes;
// so only an Entries makes one, and it can be neither copied nor moved, only referred
// to. Valid as long as that Entries lives (moving an Entries keeps its lists valid;
// destroying it ends them).
class ValueList {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return (*list)[index]; }
    std::string_view operator[](difference_type n) const { return (*list)[index + static_cast<size_t>(n)]; }
    iterator& operator++() { ++index; return *this; }
    iterator operator++(int) { iterator old = *this; ++index; return old; }
    iterator& operator--() { --index; return *this; }
    iterator operator--(int) { iterator old = *this; --index; return old; }
    iterator& operator+=(difference_type n) { index += static_cast<size_t>(n); return *this; }
    iterator& operator-=(difference_type n) { index -= static_cast<size_t>(n); return *this; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) {
      return static_cast<difference_type>(a.index) - static_cast<difference_type>(b.index);
    }
    friend bool operator==(iterator a, iterator b) { return a.index == b.index; }
    friend auto operator<=>(iterator a, iterator b) { return a.index <=> b.index; }

   private:
    friend class ValueList;
    iterator(const ValueList* l, size_t i) : list(l), index(i) {}
    const ValueList* list = nullptr;
    size_t index = 0;
  };

  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;

  // The next list's first bound ends this list's bounds.
  size_t size() const { return (detail::load32(self() + sizeof(ValueList)) + sizeof(ValueList) - bounds) / 4; }
  bool empty() const { return size() == 0; }
  // The value at `i`, a view into the block; empty for a SQL NULL. Precondition: i < size().
  std::string_view operator[](size_t i) const { return detail::valueSlice(self() + bounds + 4 * i); }
  // Whether the value at `i` was a SQL NULL. Precondition: i < size().
  bool isNull(size_t i) const { return (detail::load32(self() + bounds + 4 * i) & detail::nullBit) != 0; }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  friend class EntriesBuilder;
  friend struct metadataValues;
  ValueList() = default;
  const char* self() const { return reinterpret_cast<const char*>(this); }

  uint32_t bounds = 0;  // from this list to its first value bound
};

// The values of one meta key of one object. Made only inside an Entries.
struct metadataValues {
  ValueList Values;

 private:
  friend class EntriesBuilder;
  metadataValues() = default;
};

// Map from meta key (bytes, compared byte for byte) to metadataValues. Move-only; one
// pointer wide, as every cached object holds one.
class Entries {
 public:
  Entries() = default;

  // The values of `key`, or null when the object has no row with that key. The result
  // lives as long as this Entries. O(log keys).
  const metadataValues* find(std::string_view key) const;

  size_t keyCount() const { return block ? detail::load32(block.get()) : 0; }
  // Key `i` in byte order, and its values. Precondition: i < keyCount().
  std::string_view key(size_t i) const { return detail::slice(keyBounds() + 4 * i); }
  const metadataValues& values(size_t i) const { return lists()[i]; }
  // The index (for key() and values()) of the key whose first row came r-th among the
  // keys' first rows: r = 0, 1, ... walks the keys in the order the rows introduced
  // them. Precondition: r < keyCount(). Inline, as are key() and values(): a reply of
  // whole objects calls them for every key.
  size_t keyInRowOrder(size_t r) const {
    size_t keys = keyCount();
    size_t width = detail::orderWidth(keys);
    // The order lies right before the key bytes, which the first key bound points at.
    const char* at = key(0).data() - width * (keys - r);
    if (width == 1) return static_cast<unsigned char>(*at);
    if (width == 2) {
      uint16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    return detail::load32(at);
  }

  // Bytes this Entries holds on the heap.
  size_t heapBytes() const;

 private:
  friend class EntriesBuilder;
  const metadataValues* lists() const {
    return reinterpret_cast<const metadataValues*>(block.get() + detail::countBytes);
  }
  const char* keyBounds() const {
    return block.get() + detail::countBytes + sizeof(metadataValues) * (keyCount() + 1);
  }

  // One allocation per object, which costs less allocator overhead than several:
  //   u32 keyCount
  //   metadataValues lists[keyCount + 1]  (in key order; the last one only ends the
  //                                        value bounds of the one before it)
  //   u32 keyBounds[keyCount + 1]     (key i runs from bound i to bound i + 1)
  //   u32 valueBounds[valueCount + 1] (the values of one key are consecutive)
  //   rowOrder[keyCount]              (key indexes in first-row order, each 1 byte
  //                                    wide up to 256 keys, 2 up to 65536, else 4)
  //   key bytes in key order, then value bytes grouped by key in row order.
  // A bound holds the distance from the bound itself to the first byte of its string
  // (or, for the last bound, to the end of the last string), so that a list can reach
  // its values from its own address; a value's bound also carries detail::nullBit
  // when the value was a SQL NULL, which costs a NULL no byte of its own.
  std::unique_ptr<char[]> block;
};
// Collects the rows of one object, then packs them. Not thread-safe; one per object.
// Several builders may be alive on one thread at once (a batch load builds several
// objects together); each collects into buffers of its own.
class EntriesBuilder {
 public:
  // Largest block an object may have: offsets are 31 bits (the 32nd marks a NULL).
  static constexpr size_t maxBytes = detail::nullBit - 1;

  EntriesBuilder();
  ~EntriesBuilder();
  EntriesBuilder(const EntriesBuilder&) = delete;
  EntriesBuilder& operator=(const EntriesBuilder&) = delete;

  // Adds one row; `null` marks a SQL NULL value (then `value` must be empty). False,
  // and the row not added, when the object's block (its keys and values and their
  // bounds and lists) could pass maxBytes; the builder is then of no further use.
  [[nodiscard]] bool add(std::string_view key, std::string_view value, bool null = false);

  // Packs the rows added so far: keys in byte order, each key's values in the order
  // they were added. Leaves the builder empty.
  Entries finish();

  // The buffers a builder collects rows in, for the thread's spares (entries.cc).
  struct Scratch;

 private:
  // Taken from the thread's spare buffers when there is one, and given back to them at
  // the end, so that loads reuse their scratch space: its growing and freeing would
  // otherwise leave holes between the blocks that stay cached.
  std::unique_ptr<Scratch> scratch;
};

}  // namespace metacached::cache
