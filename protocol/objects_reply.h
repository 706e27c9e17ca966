// The reply to a request for whole objects: a PHP-serialized array that maps each
// object ID to its meta, exactly as serialize() writes the array that WordPress's own
// meta loading builds:
//
//   a:<n>:{ i:<id>;a:<keys>:{ <key>a:<count>:{ i:0;s:<len>:"<value>"; ... } ... } ... }
//
// (without the blanks; a SQL NULL value is i:<index>;N; in its key's list, PHP's null)
// where <key> is i:<key>; for a key that PHP turns into an integer
// array key (a canonical decimal integer in the signed 64-bit range: no sign but a
// leading minus, no leading zero, not -0) and s:<len>:"<key>"; for any other. Values
// and keys go out exactly as stored: no byte is added or changed.
//
// The encoder is resumable, so that a reply of many megabytes streams through a small
// window as the socket drains, and it copies each value once, straight into the window.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace metacached::protocol {

// Whether PHP makes `key` an integer array key.
inline bool integerArrayKey(std::string_view key) {
  if (key.empty() || key.size() > 20 || (key[0] != '-' && (key[0] < '0' || key[0] > '9'))) return false;
  int64_t n = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (error != std::errc() || end != key.data() + key.size()) return false;
  char canonical[24];
  auto written = std::to_chars(canonical, canonical + sizeof canonical, n).ptr;
  return std::string_view(canonical, static_cast<size_t>(written - canonical)) == key;
}

// Encodes the objects of a Source, which gives, for o < objectCount(), k < keyCount(o)
// and v < valueCount(o, k):
//   int64_t objectId(o); size_t keyCount(o); std::string_view key(o, k);
//   size_t valueCount(o, k); std::string_view value(o, k, v); bool valueIsNull(o, k, v)
// with the keys of an object in the order they are to appear. The source and the bytes
// it hands out must stay valid and unchanged until the encoder is done. One encoder per
// reply; not thread-safe.
template <class Source>
class ObjectsEncoder {
 public:
  explicit ObjectsEncoder(const Source& objects) : source(objects) {}

  // Writes the next bytes of the reply at `out`, at most `room` of them, and returns how
  // many. Fewer than `room` only when the reply has ended; 0 once it has.
  size_t fill(char* out, size_t room) {
    size_t written = 0;
    for (;;) {
      written += take(tagLeft, out + written, room - written);
      written += take(bytesLeft, out + written, room - written);
      if (written == room) return written;
      // Pieces go straight to `out` while there is room for another's structure bytes,
      // and through `tagBuffer` only near the end of the room: each byte is copied once.
      if (room - written >= maxTagBytes) {
        char* end = produce(out + written, out + room);
        if (end == nullptr) return written;
        written = static_cast<size_t>(end - out);
      } else {
        char* end = produce(tagBuffer, tagBuffer + maxTagBytes);
        if (end == nullptr) return written;
        tagLeft = std::string_view(tagBuffer, static_cast<size_t>(end - tagBuffer));
      }
    }
  }

  bool finished() const { return stage == Stage::done && tagLeft.empty() && bytesLeft.empty(); }

 private:
  enum class Stage { start, objectStart, keyStart, keyEnd, valuesStart, valueStart, valueEnd, objectEnd, close, done };

  // The most structure bytes produce() writes at once: an object's start, an integer key
  // and the start of its first value (numbers of at most 20 characters each), with room
  // to spare.
  static constexpr size_t maxTagBytes = 256;

  static size_t take(std::string_view& piece, char* out, size_t room) {
    size_t n = std::min(piece.size(), room);
    if (n != 0) std::memcpy(out, piece.data(), n);
    piece.remove_prefix(n);
    return n;
  }

  template <size_t n>
  static char* put(char* at, const char (&text)[n]) {
    std::memcpy(at, text, n - 1);
    return at + n - 1;
  }
  static char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  }
  template <class Number>
  static char* putNumber(char* at, Number n) {
    // Most numbers of a reply (value indexes, lengths) have one or two digits.
    if (static_cast<uint64_t>(n) < 10) {
      *at = static_cast<char>('0' + n);
      return at + 1;
    }
    if (static_cast<uint64_t>(n) < 100) {
      at[0] = static_cast<char>('0' + n / 10);
      at[1] = static_cast<char>('0' + n % 10);
      return at + 2;
    }
    return std::to_chars(at, at + 24, n).ptr;
  }

  // Writes the next pieces at `at`, as many as fit before `limit` with room for the
  // structure bytes of one more (at least maxTagBytes are free at `at`), and leaves the
  // own bytes of the last, a key's or a value's, in `bytesLeft` when they did not fit.
  // The end of what it wrote; null once nothing is left.
  char* produce(char* at, const char* limit) {
    for (;;) {
      switch (stage) {
        case Stage::start:
          at = put(at, "a:");
          at = putNumber(at, source.objectCount());
          at = put(at, ":{");
          stage = source.objectCount() > 0 ? Stage::objectStart : Stage::close;
          break;
        case Stage::objectStart:
          at = put(at, "i:");
          at = putNumber(at, source.objectId(o));
          at = put(at, ";a:");
          at = putNumber(at, source.keyCount(o));
          at = put(at, ":{");
          k = 0;
          stage = source.keyCount(o) > 0 ? Stage::keyStart : Stage::objectEnd;
          break;
        case Stage::keyEnd:
          at = put(at, "\";");
          stage = Stage::valuesStart;
          break;
        case Stage::keyStart: {
          // A key, its values' start and its values go on without a pass through the
          // switch, unless the window ends within them.
          std::string_view key = source.key(o, k);
          if (integerArrayKey(key)) {
            at = put(at, "i:");
            at = put(at, key);
            at = put(at, ";");
          } else {
            at = put(at, "s:");
            at = putNumber(at, key.size());
            at = put(at, ":\"");
            if (!follow(at, limit, key)) {
              stage = Stage::keyEnd;
              return at;
            }
            at = put(at, "\";");
          }
          stage = Stage::valuesStart;
        }
          [[fallthrough]];
        case Stage::valuesStart:
          values = source.valueCount(o, k);
          at = put(at, "a:");
          at = putNumber(at, values);
          at = put(at, ":{");
          v = 0;
          stage = Stage::valueStart;
          [[fallthrough]];
        case Stage::valueStart:
          // The values of one key in a loop of their own: most replies are a few
          // thousand short values, and a pass through the switch for each piece of
          // each cost more than copying them.
          for (;;) {
            at = put(at, "i:");
            at = putNumber(at, v);
            if (source.valueIsNull(o, k, v)) {
              at = put(at, ";N;");
              if (++v == values) break;
              continue;
            }
            std::string_view value = source.value(o, k, v);
            at = put(at, ";s:");
            at = putNumber(at, value.size());
            at = put(at, ":\"");
            if (!follow(at, limit, value)) {
              stage = Stage::valueEnd;
              return at;
            }
            at = put(at, "\";");
            if (++v == values) break;
          }
          at = endOfKey(at);
          break;
        case Stage::valueEnd:
          at = put(at, "\";");
          if (++v < values) {
            stage = Stage::valueStart;
            break;
          }
          at = endOfKey(at);
          break;
        case Stage::objectEnd:
          at = put(at, "}");
          stage = ++o < source.objectCount() ? Stage::objectStart : Stage::close;
          if (static_cast<size_t>(limit - at) < maxTagBytes) return at;
          break;
        case Stage::close:
          at = put(at, "}");
          stage = Stage::done;
          return at;
        case Stage::done:
          return nullptr;
      }
    }
  }

  // Closes key k's values and moves on to the next key or the object's end.
  char* endOfKey(char* at) {
    stage = ++k < source.keyCount(o) ? Stage::keyStart : Stage::objectEnd;
    return put(at, "}");
  }

  // Copies `bytes` to `at` when they and another piece's structure bytes fit before
  // `limit`; else leaves them for fill(). Whether they were copied.
  bool follow(char*& at, const char* limit, std::string_view bytes) {
    if (static_cast<size_t>(limit - at) < maxTagBytes + bytes.size()) {
      bytesLeft = bytes;
      return false;
    }
    at = put(at, bytes);
    return true;
  }

  const Source& source;
  Stage stage = Stage::start;
  size_t o = 0, k = 0, v = 0;  // the object, key and value being written
  size_t values = 0;           // the number of values of key k
  std::string_view tagLeft, bytesLeft;
  char tagBuffer[maxTagBytes];
};

// The whole reply as one string, for callers that do not stream it.
template <class Source>
std::string encodeObjects(const Source& objects) {
  ObjectsEncoder<Source> encoder(objects);
  std::string out;
  char window[4096];
  while (size_t n = encoder.fill(window, sizeof window)) out.append(window, n);
  return out;
}

}  // namespace metacached::protocol
