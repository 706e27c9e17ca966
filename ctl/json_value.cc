// The JSON reader: the grammar is checked first (protocol/json_validator.h), so the
// tree builder may rely on it.
#include "ctl/json_value.h"

#include <charconv>
#include <cstdlib>

#include "protocol/json_string.h"
#include "protocol/json_validator.h"
#include "protocol/json_writer.h"

namespace metacached::ctl {

namespace {

// Bounds the recursion of Reader::value, and so the stack it uses. parseJson starts at depth 1 and
// a scalar counts as a level too: 64 nested arrays are read if the innermost is empty, but a
// number inside the innermost sits at 65 and is refused.
constexpr int maxDepth = 64;

// Walks the input once with pos as its cursor. Reads such as in[pos] after skipSpace have no
// bounds check, so it may only be given text that validateJson has accepted.
class Reader {
 public:
  explicit Reader(std::string_view input) : in(input) {}

  // Reads the value at pos; false when it is nested too deep.
  bool value(JsonValue& out, int depth) {
    if (depth > maxDepth) return false;
    skipSpace();
    char c = in[pos];
    if (c == '{') {
      out.type = JsonValue::Type::object;
      ++pos;
      skipSpace();
      if (in[pos] == '}') {
        ++pos;
        return true;
      }
      for (;;) {
        skipSpace();
        std::string name = string();
        skipSpace();
        ++pos;  // ':'
        JsonValue member;
        if (!value(member, depth + 1)) return false;
        out.members.push_back({std::move(name), std::move(member)});
        skipSpace();
        // The grammar leaves only a comma or the closing brace here. Either is consumed, and after
        // a comma the loop reads the next member.
        if (in[pos++] == '}') return true;
      }
    }
    if (c == '[') {
      out.type = JsonValue::Type::array;
      ++pos;
      skipSpace();
      if (in[pos] == ']') {
        ++pos;
        return true;
      }
      for (;;) {
        JsonValue item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
        skipSpace();
        if (in[pos++] == ']') return true;
      }
    }
    if (c == '"') {
      out.type = JsonValue::Type::string;
      out.text = string();
      return true;
    }
    // What remains is null, true, false or a number. The size check matters for a bare top-level
    // literal such as 42, which ends with the input and not at a delimiter.
    size_t start = pos;
    while (pos < in.size() && !isSpace(in[pos]) && in[pos] != ',' && in[pos] != '}' && in[pos] != ']') ++pos;
    std::string_view word = in.substr(start, pos - start);
    if (word == "null") {
      out.type = JsonValue::Type::null;
    } else if (word == "true" || word == "false") {
      out.type = JsonValue::Type::boolean;
      out.boolean = word == "true";
    } else {
      out.type = JsonValue::Type::number;
      // Keeping the literal lets 18446744073709551615 reach unsignedNumber and toJson exactly,
      // where a double would round it.
      out.text = std::string(word);
    }
    return true;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }
  // pos at an opening quote: the decoded string, pos after its closing quote.
  std::string string() {
    // In the scan below a backslash takes the next byte along, so an escaped quote does not end
    // the string.
    size_t start = ++pos;
    while (in[pos] != '"') pos += in[pos] == '\\' ? 2 : 1;
    std::string decoded;
    protocol::appendJsonString(in.substr(start, pos - start), decoded);
    ++pos;
    return decoded;
  }

  std::string_view in;
  size_t pos = 0;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& [key, member] : members) {
    // There is no early exit, so in {"a":1,"a":2} the second member replaces the first and 2 is
    // found.
    if (key == name) found = &member;
  }
  return found;
}

const JsonValue* JsonValue::at(std::initializer_list<std::string_view> path) const {
  const JsonValue* v = this;
  // An empty path yields this value itself. The null check comes before v is used for the next
  // name.
  for (std::string_view name : path) {
    v = v->find(name);
    if (v == nullptr) return nullptr;
  }
  return v;
}

std::optional<uint64_t> JsonValue::unsignedNumber() const {
  if (type != Type::number) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For an unsigned type from_chars takes no minus sign, and it stops at a dot or an exponent, so
  // -1, 1.5 and 1e3 give nothing; 18446744073709551616 fails as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> JsonValue::number() const {
  if (type != Type::number) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::string> JsonValue::string() const {
  if (type != Type::string) return std::nullopt;
  return text;
}

std::string toJson(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::null:
      return "null";
    case JsonValue::Type::boolean:
      return value.boolean ? "true" : "false";
    case JsonValue::Type::number:
      return value.text;
    case JsonValue::Type::string: {
      std::string out;
      protocol::appendJsonQuoted(value.text, out);
      return out;
    }
    case JsonValue::Type::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        out += toJson(value.items[i]);
      }
      out += ']';
      return out;
    }
    case JsonValue::Type::object: {
      std::string out;
      {
        // Nothing here writes the closing brace, so it has to come from the end of the writer's
        // life; the inner block makes that happen before out is returned.
        protocol::JsonObjectWriter object(out);
        for (const auto& [name, member] : value.members) object.member(name) += toJson(member);
      }
      return out;
    }
  }
  return "null";
}

Result<JsonValue> parseJson(std::string_view bytes) {
  if (Status valid = protocol::validateJson(bytes); !valid) {
    std::string_view why = valid.error();
    if (why.starts_with("request: ")) why.remove_prefix(std::string_view("request: ").size());
    return Error{std::string(why)};
  }
  JsonValue root;
  // On failure root may be partly filled; it is dropped and only the error goes out.
  if (!Reader(bytes).value(root, 1)) return Error{"JSON: nested deeper than " + std::to_string(maxDepth)};
  return root;
}

}  // namespace metacached::ctl
