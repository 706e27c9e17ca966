// The reply to a request for whole objects: a PHP-serialized array that maps each
// object ID to its meta, exactly as serialize() writes the array that WordPress's own
// meta loading builds:
//
//   a:<n>:{ i:<id>;a:<keys>:{ <key>a:<count>:{ i:0;s:<len>:"<value>"; ... } ... } ... }
//
// (without the blanks) where <key> is i:<key>; for a key that PHP turns into an integer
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
  if (key.empty() || key.size() > 20) return false;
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
//   size_t valueCount(o, k); std::string_view value(o, k, v)
// with the keys of an object in the order they are to appear. The source and the bytes
// it hands out must stay valid and unchanged until the encoder is done. One encoder per
// reply; not thread-safe.
template <class Source>
class ObjectsEncoder {
 public:
  explicit ObjectsEncoder(const Source& objects) : source(objects) { tag.reserve(128); }

  // Writes the next bytes of the reply at `out`, at most `room` of them, and returns how
  // many. Fewer than `room` only when the reply has ended; 0 once it has.
  size_t fill(char* out, size_t room) {
    size_t written = 0;
    for (;;) {
      written += take(tagLeft, out + written, room - written);
      written += take(bytesLeft, out + written, room - written);
      if (written == room || !produce()) return written;
    }
  }

  bool finished() const { return stage == Stage::done && tagLeft.empty() && bytesLeft.empty(); }

 private:
  enum class Stage { start, objectStart, keyStart, keyEnd, valuesStart, valueStart, valueEnd, objectEnd, close, done };

  static size_t take(std::string_view& piece, char* out, size_t room) {
    size_t n = std::min(piece.size(), room);
    if (n != 0) std::memcpy(out, piece.data(), n);
    piece.remove_prefix(n);
    return n;
  }

  void put(std::string_view text) { tag.append(text); }
  void putNumber(int64_t n) {
    char digits[24];
    tag.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  }
  void putNumber(size_t n) {
    char digits[24];
    tag.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  }

  // Makes the next pieces: structure bytes in `tag`, then (maybe) a key's or a value's
  // own bytes. False once nothing is left.
  bool produce() {
    if (stage == Stage::done) return false;
    tag.clear();
    for (;;) {
      switch (stage) {
        case Stage::start:
          put("a:");
          putNumber(source.objectCount());
          put(":{");
          stage = source.objectCount() > 0 ? Stage::objectStart : Stage::close;
          break;
        case Stage::objectStart:
          put("i:");
          putNumber(source.objectId(o));
          put(";a:");
          putNumber(source.keyCount(o));
          put(":{");
          k = 0;
          stage = source.keyCount(o) > 0 ? Stage::keyStart : Stage::objectEnd;
          break;
        case Stage::keyStart: {
          std::string_view key = source.key(o, k);
          if (integerArrayKey(key)) {
            put("i:");
            put(key);
            put(";");
            stage = Stage::valuesStart;
            break;
          }
          put("s:");
          putNumber(key.size());
          put(":\"");
          stage = Stage::keyEnd;
          return emit(key);
        }
        case Stage::keyEnd:
          put("\";");
          stage = Stage::valuesStart;
          break;
        case Stage::valuesStart:
          put("a:");
          putNumber(source.valueCount(o, k));
          put(":{");
          v = 0;
          stage = Stage::valueStart;
          break;
        case Stage::valueStart: {
          std::string_view value = source.value(o, k, v);
          put("i:");
          putNumber(v);
          put(";s:");
          putNumber(value.size());
          put(":\"");
          stage = Stage::valueEnd;
          return emit(value);
        }
        case Stage::valueEnd:
          put("\";");
          if (++v < source.valueCount(o, k)) {
            stage = Stage::valueStart;
            break;
          }
          put("}");
          stage = ++k < source.keyCount(o) ? Stage::keyStart : Stage::objectEnd;
          break;
        case Stage::objectEnd:
          put("}");
          stage = ++o < source.objectCount() ? Stage::objectStart : Stage::close;
          return emit({});  // keeps `tag` short however many empty objects follow
        case Stage::close:
          put("}");
          stage = Stage::done;
          return emit({});
        case Stage::done:
          return false;
      }
    }
  }

  bool emit(std::string_view bytes) {
    tagLeft = tag;
    bytesLeft = bytes;
    return true;
  }

  const Source& source;
  Stage stage = Stage::start;
  size_t o = 0, k = 0, v = 0;  // the object, key and value being written
  std::string tag;             // structure bytes of the current piece
  std::string_view tagLeft, bytesLeft;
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
