// The framing scan: a table lookup per byte outside strings, word-at-a-time skipping
// inside them.
#include "protocol/framer.h"

#include <algorithm>
#include <array>

#include "protocol/byte_scan.h"

namespace metacached::protocol {
namespace {

// Bytes that matter outside strings.
enum : uint8_t { plain, quote, open, close };

constexpr std::array<uint8_t, 256> outsideClass = [] {
  std::array<uint8_t, 256> table{};
  table['"'] = quote;
  table['{'] = table['['] = open;
  table['}'] = table[']'] = close;
  return table;
}();

}  // namespace

RequestFramer::Verdict RequestFramer::feed(std::string_view newBytes) {
  if (state != Verdict::needMore) return state;
  size_t before = fed;
  fed += newBytes.size();
  // Only the first maxRequestBytes bytes can complete a request.
  size_t usable = before < maxRequestBytes ? std::min(newBytes.size(), maxRequestBytes - before) : 0;
  const char* p = newBytes.data();
  const char* end = p + usable;

  // The scan state lives in locals: the bytes are chars, which may alias the members.
  size_t level = depth;
  bool inside = inString;
  bool afterBackslash = escaped;
  if (!started) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    if (p < end) {
      if (*p != '{') return state = Verdict::notAnObject;
      started = true;
      level = 1;
      ++p;
    }
  }
  while (p < end) {
    if (inside) {
      if (afterBackslash) {
        afterBackslash = false;
        ++p;
        continue;
      }
      p = detail::findQuoteOrBackslash(p, end);
      if (p == end) break;
      if (*p == '"')
        inside = false;
      else
        afterBackslash = true;
      ++p;
      continue;
    }
    // Outside strings: skip plain bytes, then act on the one that matters.
    while (p < end && outsideClass[static_cast<unsigned char>(*p)] == plain) ++p;
    if (p == end) break;
    uint8_t kind = outsideClass[static_cast<unsigned char>(*p++)];
    if (kind == quote) {
      inside = true;
    } else if (kind == open) {
      ++level;
    } else if (--level == 0) {
      return state = Verdict::complete;
    }
  }
  depth = level;
  inString = inside;
  escaped = afterBackslash;
  if (fed > maxRequestBytes) state = Verdict::tooLarge;
  return state;
}

}  // namespace metacached::protocol
