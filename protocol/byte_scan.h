// Word-at-a-time searches for the bytes that end a run of plain string text. Internal
// to the protocol module.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace metacached::protocol::detail {

static_assert(std::endian::native == std::endian::little, "the scans read words little-endian");

inline constexpr uint64_t everyByte(uint8_t b) { return 0x0101010101010101ULL * b; }

// High bit set in each byte of `word` that equals b; the lowest such byte is exact.
inline uint64_t bytesEqual(uint64_t word, uint8_t b) {
  uint64_t x = word ^ everyByte(b);
  return (x - everyByte(1)) & ~x & everyByte(0x80);
}

// High bit set in each byte below 0x20; the lowest such byte is exact.
inline uint64_t bytesBelowSpace(uint64_t word) { return (word - everyByte(0x20)) & ~word & everyByte(0x80); }

// The first byte in [p, end) that is a quote or a backslash, or end.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t hits = bytesEqual(word, '"') | bytesEqual(word, '\\');
    if (hits != 0) return p + __builtin_ctzll(hits) / 8;  // bytes load little-endian
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// The first byte in [p, end) that is a quote, a backslash or below 0x20, or end.
inline const char* findStringSpecial(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t hits = bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesBelowSpace(word);
    if (hits != 0) return p + __builtin_ctzll(hits) / 8;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

}  // namespace metacached::protocol::detail
