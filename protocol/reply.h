// The replies the service sends: the status words and the value list, a PHP-serialized
// array of strings in which every apostrophe of a value has a backslash before it.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace metacached::protocol {

// Reply to a delete, and to a get that finds no values: exactly these three bytes.
inline constexpr std::string_view statusDeleted = "200";
inline constexpr std::string_view statusNotFound = "404";

namespace detail {

inline size_t decimalDigits(size_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

inline char* writeDecimal(size_t n, char* out) { return std::to_chars(out, out + 20, n).ptr; }

inline char* writeText(std::string_view text, char* out) {
  if (text.empty()) return out;  // an empty view may carry a null pointer
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The number of apostrophes in `value`, eight bytes at a time.
inline size_t apostrophes(std::string_view value) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t apostrophe = 0x2727272727272727ULL;
  const char* p = value.data();
  const char* end = p + value.size();
  size_t count = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t x = word ^ apostrophe;  // zero bytes where the apostrophes are
    uint64_t zeroes = ~(((x & low7) + low7) | x | low7);  // exact: high bit of each zero byte
    // One bit per byte at most: a multiply sums them in the top byte (no popcnt needed).
    count += static_cast<size_t>(((zeroes >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; p < end; ++p) count += *p == '\'';
  return count;
}

// Bytes of `i:<index>;s:<length>:"<escaped>";` for one value.
inline size_t entrySize(size_t index, size_t escapedLength) {
  return 2 + decimalDigits(index) + 1 + 2 + decimalDigits(escapedLength) + 2 + escapedLength + 2;
}

}  // namespace detail

// The exact number of bytes encodeValueList writes for `values`: any range with size()
// whose elements convert to std::string_view.
template <class Values>
size_t encodedSize(const Values& values) {
  size_t total = 2 + detail::decimalDigits(values.size()) + 2 + 1;  // a:<n>:{ ... }
  size_t index = 0;
  for (const auto& element : values) {
    std::string_view value = element;
    total += detail::entrySize(index++, value.size() + detail::apostrophes(value));
  }
  return total;
}

// Writes the encoding of `values` at `out`, exactly encodedSize(values) bytes, and
// returns the end. Layout, with no separators: a:<n>:{, then for the value at index i
// i:<i>;s:<len>:"<e>"; where e is the value with a backslash written before each
// apostrophe and len counts the bytes of e; then }. An empty list gives a:0:{}.
// Cannot fail. Each value's bytes are copied once, straight into `out`.
template <class Values>
char* encodeValueList(const Values& values, char* out) {
  out = detail::writeText("a:", out);
  out = detail::writeDecimal(values.size(), out);
  out = detail::writeText(":{", out);
  size_t index = 0;
  for (const auto& element : values) {
    std::string_view value = element;
    out = detail::writeText("i:", out);
    out = detail::writeDecimal(index++, out);
    out = detail::writeText(";s:", out);
    size_t added = detail::apostrophes(value);
    out = detail::writeDecimal(value.size() + added, out);
    out = detail::writeText(":\"", out);
    // Copy up to each apostrophe, then the backslash and the apostrophe.
    for (; added > 0; --added) {
      const void* found = std::memchr(value.data(), '\'', value.size());
      size_t before = static_cast<size_t>(static_cast<const char*>(found) - value.data());
      out = detail::writeText(value.substr(0, before), out);
      out = detail::writeText("\\'", out);
      value.remove_prefix(before + 1);
    }
    out = detail::writeText(value, out);
    out = detail::writeText("\";", out);
  }
  *out++ = '}';
  return out;
}

// ValueListEncoder: the encoding of a value list written piece by piece into windows
// the caller gives, so that a large reply goes out as the socket drains and needs no
// buffer of its own. Joined, the pieces are exactly encodeValueList's bytes. The
// values must stay valid and unchanged while the encoder is used; Values is a range
// with size() and operator[] whose elements convert to std::string_view.
template <class Values>
class ValueListEncoder {
 public:
  // The least room fill() needs to make progress: the largest piece it writes whole
  // (the framing of the list or of one entry).
  static constexpr size_t minimumRoom = 64;

  explicit ValueListEncoder(const Values& v) : values(&v) {}

  // Writes the next bytes at `out`, at most `room` (room >= minimumRoom), and returns
  // their number: 0 only once the whole encoding has been written.
  size_t fill(char* out, size_t room);

  // Bytes written by fill() so far.
  size_t produced() const { return total; }

 private:
  enum class Stage { start, entry, value, entryEnd, end, done };
  const Values* values;
  Stage stage = Stage::start;
  size_t index = 0;       // of the value being written
  std::string_view rest;  // of that value, not yet written
  size_t total = 0;
};

template <class Values>
size_t ValueListEncoder<Values>::fill(char* out, size_t room) {
  char* p = out;
  char* const end = out + room;
  auto left = [&] { return static_cast<size_t>(end - p); };
  auto finish = [&] {
    total += static_cast<size_t>(p - out);
    return static_cast<size_t>(p - out);
  };
  for (;;) {
    switch (stage) {
      case Stage::start:  // a:<n>:{
        if (left() < 2 + 20 + 2) return finish();
        p = detail::writeText("a:", p);
        p = detail::writeDecimal(values->size(), p);
        p = detail::writeText(":{", p);
        stage = values->size() > 0 ? Stage::entry : Stage::end;
        break;
      case Stage::entry: {  // i:<i>;s:<len>:"
        if (left() < 2 + 20 + 3 + 20 + 2) return finish();
        std::string_view value = (*values)[index];
        p = detail::writeText("i:", p);
        p = detail::writeDecimal(index, p);
        p = detail::writeText(";s:", p);
        p = detail::writeDecimal(value.size() + detail::apostrophes(value), p);
        p = detail::writeText(":\"", p);
        rest = value;
        stage = Stage::value;
        break;
      }
      case Stage::value:  // the value, a backslash before each apostrophe
        while (!rest.empty()) {
          size_t span = left() < rest.size() ? left() : rest.size();
          const void* found = std::memchr(rest.data(), '\'', span);
          size_t plain = found == nullptr ? span : static_cast<size_t>(static_cast<const char*>(found) - rest.data());
          p = detail::writeText(rest.substr(0, plain), p);
          rest.remove_prefix(plain);
          if (found == nullptr) {
            if (!rest.empty()) return finish();  // the window is full
            break;
          }
          if (left() < 2) return finish();
          p = detail::writeText("\\'", p);
          rest.remove_prefix(1);
        }
        stage = Stage::entryEnd;
        break;
      case Stage::entryEnd:  // ";
        if (left() < 2) return finish();
        p = detail::writeText("\";", p);
        stage = ++index < values->size() ? Stage::entry : Stage::end;
        break;
      case Stage::end:  // }
        if (left() < 1) return finish();
        *p++ = '}';
        stage = Stage::done;
        break;
      case Stage::done:
        return finish();
    }
  }
}

// The encoding of `values` as a string, for callers that do not manage their buffer.
template <class Values>
std::string encodeValueList(const Values& values) {
  std::string bytes(encodedSize(values), '\0');
  encodeValueList(values, bytes.data());
  return bytes;
}

}  // namespace metacached::protocol
