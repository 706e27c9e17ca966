/*
 * Converts between raw bytes and %XX text in a single pass each way, and quotes text for error
 * messages. Decoding stops at the first malformed escape and passes the offending bytes to the
 * quoting function. Encoding cannot fail; it writes a blank as %20 and '+' as %2B, so the
 * decoder's rule that '+' means a blank never alters encoded text.
 */
#include "database/percent.h"

namespace metacached::database {

namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

Result<std::string> percentDecode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must be present: in "ab%4", i is 2 and i + 2 equals the size 4. substr() clips
      // at the end, so the error quotes just "%4".
      if (i + 2 >= value.size()) {
        return Error{"invalid URL escape " + quoteForError(value.substr(i, 3))};
      }
      int high = hexValue(value[i + 1]);
      int low = hexValue(value[i + 2]);
      if (high < 0 || low < 0) return Error{"invalid URL escape " + quoteForError(value.substr(i, 3))};
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    }
  }
  return out;
}

std::string percentEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(upperHex[byte >> 4]);
      out.push_back(upperHex[byte & 0xF]);
    }
  }
  return out;
}

std::string quoteForError(std::string_view text) {
  static constexpr char lowerHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\x";
      out.push_back(lowerHex[byte >> 4]);
      out.push_back(lowerHex[byte & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace metacached::database
