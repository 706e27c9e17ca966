// One pass over the document with an explicit nesting record instead of recursion.
#include "protocol/json_validator.h"

#include <array>
#include <cstdint>
#include <string>

#include "protocol/byte_scan.h"

namespace metacached::protocol {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Validator {
 public:
  explicit Validator(std::string_view input) : in(input) {}

  Status run() {
    if (!check()) return Error{"request: invalid JSON at byte " + std::to_string(pos) + ": " + problem};
    return {};
  }

 private:
  bool check() {
    skipSpace();
    if (pos == in.size()) return fail("no value");
    // Each turn of the loop reads one value; containers are opened here and closed by
    // finishValue, so the nesting lives in `openArrays`, not on the call stack.
    for (;;) {
      if (!readValue()) return false;
      if (!valueDone) continue;  // a container was opened and awaits its first element
      if (!finishValue()) return false;
      if (depth == 0) break;
    }
    skipSpace();
    if (pos != in.size()) return fail("bytes after the value");
    return true;
  }

  // Reads the value at pos. Scalars leave valueDone set; an opened container that is not
  // empty leaves it clear with pos at its first element (an array) or value (an object).
  bool readValue() {
    skipSpace();
    if (pos == in.size()) return fail("value expected");
    char c = in[pos];
    valueDone = true;
    switch (c) {
      case '{':
      case '[': {
        if (depth == maxJsonDepth) return fail("nesting deeper than 10000 levels");
        bool isArray = c == '[';
        setOpen(depth, isArray);
        ++depth;
        ++pos;
        skipSpace();
        if (pos < in.size() && in[pos] == (isArray ? ']' : '}')) {
          ++pos;
          --depth;
          return true;
        }
        if (!isArray && !readName()) return false;
        valueDone = false;
        return true;
      }
      case '"':
        return readString();
      case 't':
        return readLiteral("true");
      case 'f':
        return readLiteral("false");
      case 'n':
        return readLiteral("null");
      default:
        if (c == '-' || isDigit(c)) return readNumber();
        return fail("value expected");
    }
  }

  // After a complete value inside a container: a comma and the next element, or the
  // container's end (which completes the container in turn).
  bool finishValue() {
    while (depth > 0) {
      skipSpace();
      if (pos == in.size()) return fail("unterminated container");
      bool isArray = isOpenArray(depth - 1);
      char c = in[pos];
      if (c == ',') {
        ++pos;
        skipSpace();
        if (pos < in.size() && (in[pos] == '}' || in[pos] == ']')) return fail("trailing comma");
        if (!isArray) return readName();
        return true;
      }
      if (c != (isArray ? ']' : '}')) return fail(isArray ? "',' or ']' expected" : "',' or '}' expected");
      ++pos;
      --depth;
    }
    return true;
  }

  // A member name and its colon, leaving pos before the member's value.
  bool readName() {
    skipSpace();
    if (pos == in.size() || in[pos] != '"') return fail("member name expected");
    if (!readString()) return false;
    skipSpace();
    if (pos == in.size() || in[pos] != ':') return fail("':' expected");
    ++pos;
    return true;
  }

  bool readString() {
    ++pos;  // the opening quote
    while (pos < in.size()) {
      pos = static_cast<size_t>(detail::findStringSpecial(in.data() + pos, in.data() + in.size()) - in.data());
      if (pos == in.size()) break;
      auto c = static_cast<unsigned char>(in[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return fail("control byte in a string");
      if (c == '\\') {
        if (pos + 1 == in.size()) break;
        char e = in[pos + 1];
        if (e == 'u') {
          if (in.size() - pos < 6 || !isHex(in[pos + 2]) || !isHex(in[pos + 3]) || !isHex(in[pos + 4]) ||
              !isHex(in[pos + 5]))
            return fail("\\u needs four hexadecimal digits");
          pos += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return fail("unknown escape");
        pos += 2;
        continue;
      }
    }
    return fail("unterminated string");
  }

  bool readNumber() {
    if (in[pos] == '-') ++pos;
    if (pos == in.size() || !isDigit(in[pos])) return fail("digit expected");
    if (in[pos] == '0') {
      ++pos;
      if (pos < in.size() && isDigit(in[pos])) return fail("leading zero");
    } else {
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && in[pos] == '.') {
      ++pos;
      if (pos == in.size() || !isDigit(in[pos])) return fail("digit expected after '.'");
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (pos == in.size() || !isDigit(in[pos])) return fail("digit expected in exponent");
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    return true;
  }

  bool readLiteral(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return fail("unknown literal");
    pos += word.size();
    return true;
  }

  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }

  bool fail(const char* what) {
    problem = what;
    return false;
  }

  // One bit per open level: set for an array, clear for an object.
  void setOpen(size_t level, bool isArray) {
    uint64_t bit = uint64_t{1} << (level % 64);
    if (isArray)
      openArrays[level / 64] |= bit;
    else
      openArrays[level / 64] &= ~bit;
  }
  bool isOpenArray(size_t level) const { return (openArrays[level / 64] >> (level % 64)) & 1; }

  std::string_view in;
  size_t pos = 0;
  size_t depth = 0;
  bool valueDone = true;
  const char* problem = "";
  // Left uninitialised on purpose: a level's bit is written when the level opens, before
  // it is read, and clearing 1.3 KB would cost more than validating a typical request.
  std::array<uint64_t, (maxJsonDepth + 63) / 64> openArrays;
};

}  // namespace

Status validateJson(std::string_view bytes) { return Validator(bytes).run(); }

}  // namespace metacached::protocol
