// String decoding: escapes, surrogate pairs and replacement of ill-formed UTF-8.
#include "protocol/json_string.h"

#include <cstdint>
#include <cstring>

namespace metacached::protocol {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The four hexadecimal digits at raw[at..at+3]; the caller has checked they are there.
unsigned hex4(std::string_view raw, size_t at) {
  return hexValue(raw[at]) << 12 | hexValue(raw[at + 1]) << 8 | hexValue(raw[at + 2]) << 4 | hexValue(raw[at + 3]);
}

char* writeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

char* writeReplacement(char* out) {
  std::memcpy(out, replacementCharacter.data(), replacementCharacter.size());
  return out + replacementCharacter.size();
}

bool isContinuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// Decodes the escape at raw[i] (a backslash) to `out`; advances i past it.
char* writeEscape(std::string_view raw, size_t& i, char* out) {
  char e = raw[i + 1];
  i += 2;
  switch (e) {
    case 'b': *out++ = '\b'; return out;
    case 'f': *out++ = '\f'; return out;
    case 'n': *out++ = '\n'; return out;
    case 'r': *out++ = '\r'; return out;
    case 't': *out++ = '\t'; return out;
    case 'u': break;
    default: *out++ = e; return out;  // '"', '\\' and '/' stand for themselves
  }
  uint32_t cp = hex4(raw, i);
  i += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF && raw.size() - i >= 6 && raw[i] == '\\' && raw[i + 1] == 'u') {
    uint32_t low = hex4(raw, i + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      i += 6;
      return writeUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
    }
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return writeReplacement(out);
  return writeUtf8(cp, out);
}

}  // namespace

size_t utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto at = [&](size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0; };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return isContinuation(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 excludes overlong forms, ED excludes the surrogates.
    unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    return isContinuation(at(1), low, high) && isContinuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 excludes overlong forms, F4 stops at U+10FFFF.
    unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    return isContinuation(at(1), low, high) && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

void appendJsonString(std::string_view raw, std::string& out) {
  size_t plain = 0;
  while (plain < raw.size() && static_cast<unsigned char>(raw[plain]) < 0x80 && raw[plain] != '\\') ++plain;
  if (plain == raw.size()) {  // the common case: nothing to decode
    out.append(raw);
    return;
  }
  // No input byte yields more than three output bytes: a replaced byte gives three, an
  // escape of six or twelve bytes at most four.
  size_t start = out.size();
  out.resize(start + 3 * raw.size());
  char* begin = out.data() + start;
  char* o = begin;
  size_t i = 0;
  while (i < raw.size()) {
    // Copy the longest run of plain ASCII in one go.
    size_t run = i;
    while (run < raw.size() && static_cast<unsigned char>(raw[run]) < 0x80 && raw[run] != '\\') ++run;
    if (run > i) {
      std::memcpy(o, raw.data() + i, run - i);
      o += run - i;
      i = run;
    }
    if (i == raw.size()) break;
    if (raw[i] == '\\') {
      o = writeEscape(raw, i, o);
      continue;
    }
    size_t length = utf8SequenceLength(raw.substr(i));
    if (length == 0) {
      o = writeReplacement(o);
      ++i;
    } else {
      std::memcpy(o, raw.data() + i, length);
      o += length;
      i += length;
    }
  }
  out.resize(start + static_cast<size_t>(o - begin));
}

}  // namespace metacached::protocol
