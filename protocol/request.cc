// The filling pass over a document that validateJson has accepted.
#include "protocol/request.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "protocol/byte_scan.h"
#include "protocol/json_string.h"
#include "protocol/json_validator.h"

namespace metacached::protocol {
namespace {

enum class Field { none, objectType, objectId, key, command, objectIds, site, prefix, database };

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Matches a decoded member name: exactly first, then under simple case folding.
Field fieldNamed(std::string_view name) {
  if (name == "t" || name == "T") return Field::objectType;
  if (name == "i" || name == "I") return Field::objectId;
  if (name == "k" || name == "K" || name == "\xE2\x84\xAA") return Field::key;
  if (name == "c" || name == "C") return Field::command;
  if (name == "s" || name == "S" || name == "\xC5\xBF") return Field::site;
  if (name == "x" || name == "X") return Field::prefix;
  if (name.size() == 2 && (name[0] == 'd' || name[0] == 'D') && (name[1] == 'b' || name[1] == 'B')) return Field::database;
  // "ids" letter by letter; s also folds from the long s U+017F.
  if ((name.size() == 3 || name.size() == 4) && (name[0] == 'i' || name[0] == 'I') &&
      (name[1] == 'd' || name[1] == 'D')) {
    std::string_view s = name.substr(2);
    if (s == "s" || s == "S" || s == "\xC5\xBF") return Field::objectIds;
  }
  return Field::none;
}

const char* fieldName(Field field) {
  switch (field) {
    case Field::objectType: return "t";
    case Field::objectId: return "i";
    case Field::key: return "k";
    case Field::objectIds: return "ids";
    case Field::site: return "s";
    case Field::prefix: return "x";
    case Field::database: return "db";
    default: return "c";
  }
}

// Walks a valid document; every method may rely on the grammar holding.
class Filler {
 public:
  Filler(std::string_view input, cachecommand& record) : in(input), into(record) {}

  Status run() {
    skipSpace();
    if (in[pos] != '{') return Error{"request: the document is not an object"};
    ++pos;
    skipSpace();
    if (in[pos] == '}') return {};
    for (;;) {
      std::string_view rawName = readRawString();
      skipSpace();
      ++pos;  // ':'
      skipSpace();
      Field field = matchName(rawName);
      if (field == Field::none)
        skipValue();
      else
        storeValue(field);
      skipSpace();
      if (in[pos++] == '}') return std::move(firstProblem);
      skipSpace();  // after ','
    }
  }

 private:
  Field matchName(std::string_view rawName) {
    // Without escapes the decoded name equals the raw bytes whenever it could match:
    // every name that matches is well-formed UTF-8, which decoding keeps as it is.
    if (std::find(rawName.begin(), rawName.end(), '\\') == rawName.end()) return fieldNamed(rawName);
    nameBuffer.clear();
    appendJsonString(rawName, nameBuffer);
    return fieldNamed(nameBuffer);
  }

  void storeValue(Field field) {
    char c = in[pos];
    if (field == Field::objectId) {
      if (isNumberStart(c)) {
        if (std::optional<int64_t> id = readInteger()) {
          into.ObjectId = *id;
        } else {
          noteSkipped(field);
        }
        return;
      }
    } else if (field == Field::site) {
      std::optional<int64_t> site = isNumberStart(c) ? readInteger() : std::nullopt;
      if (!isNumberStart(c)) skipValue();
      into.Site = site.value_or(0);
      if (!site) noteSkipped(field);
      return;
    } else if (field == Field::prefix || field == Field::database) {
      if (c == '"') {
        std::string_view raw = readRawString();
        std::string& target = (field == Field::prefix ? into.Prefix : into.Database).emplace();
        appendJsonString(raw, target);
        return;
      }
      // No prefix or database is empty: any other value, null included, is refused.
      (field == Field::prefix ? into.Prefix : into.Database).emplace();
      noteSkipped(field);
      skipValue();
      return;
    } else if (field == Field::objectIds) {
      if (c == '[') {
        if (!readIds()) {
          into.ObjectIdsUnfit = true;
          noteSkipped(field);
        }
        return;
      }
      into.ObjectIdsUnfit = true;
    } else if (c == '"') {
      std::string_view raw = readRawString();
      std::string& target = field == Field::objectType ? into.ObjectType
                            : field == Field::key      ? into.Key
                                                       : into.Command;
      target.clear();
      appendJsonString(raw, target);
      return;
    }
    if (c != 'n') noteSkipped(field);  // null is ignored without complaint
    skipValue();
  }

  static bool isNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }

  // pos at a number; consumes it. Its value when it is an integer literal (no fraction,
  // no exponent) within the signed 64-bit range.
  std::optional<int64_t> readInteger() {
    size_t start = pos;
    skipScalar();
    std::string_view number = in.substr(start, pos - start);
    bool integer = std::all_of(number.begin(), number.end(), [](char d) { return d == '-' || (d >= '0' && d <= '9'); });
    if (!integer) return std::nullopt;
    int64_t id = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return id;
  }

  // pos at '['; consumes the array. Stores it in ObjectIds when it holds 1 to
  // maxObjectIds elements that are all storable IDs; otherwise false, ObjectIds as it was.
  bool readIds() {
    ++pos;
    skipSpace();
    if (in[pos] == ']') {
      ++pos;
      return false;
    }
    std::vector<int64_t> ids;
    bool fits = true;
    for (;;) {
      std::optional<int64_t> id;
      if (fits && isNumberStart(in[pos])) {
        id = readInteger();
      } else {
        skipValue();
      }
      if (!id || ids.size() == maxObjectIds) {
        fits = false;  // the rest of the array is only skipped
      } else {
        ids.push_back(*id);
      }
      skipSpace();
      if (in[pos++] == ']') break;
      skipSpace();  // after ','
    }
    if (fits) into.ObjectIds = std::move(ids);
    return fits;
  }

  void noteSkipped(Field field) {
    if (firstProblem.ok()) firstProblem = Error{std::string("request: the value of \"") + fieldName(field) + "\" does not fit"};
  }

  // pos at an opening quote; returns the raw text between the quotes, pos after them.
  std::string_view readRawString() {
    size_t start = ++pos;
    const char* end = in.data() + in.size();
    for (;;) {
      pos = static_cast<size_t>(detail::findQuoteOrBackslash(in.data() + pos, end) - in.data());
      if (in[pos] == '"') break;
      pos += 2;  // an escape; \uXXXX goes on with its hexadecimal digits, which are plain
    }
    return in.substr(start, pos++ - start);
  }

  void skipScalar() {
    while (pos < in.size()) {
      char c = in[pos];
      if (c == ',' || c == '}' || c == ']' || isSpace(c)) return;
      ++pos;
    }
  }

  // Skips one value of any kind; nested containers only need a level count here.
  void skipValue() {
    char c = in[pos];
    if (c == '"') {
      readRawString();
      return;
    }
    if (c != '{' && c != '[') {
      skipScalar();
      return;
    }
    size_t depth = 0;
    do {
      c = in[pos];
      if (c == '"') {
        readRawString();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos;
    } while (depth > 0);
  }

  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }

  std::string_view in;
  cachecommand& into;
  size_t pos = 0;
  Status firstProblem;
  std::string nameBuffer;
};

}  // namespace

Status decodeRequest(std::string_view bytes, cachecommand& into) {
  Status valid = validateJson(bytes);
  if (!valid) return valid;
  return Filler(bytes, into).run();
}

}  // namespace metacached::protocol
