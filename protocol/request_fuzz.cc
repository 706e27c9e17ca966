// Fuzz target for decodeRequest. Besides crashes it checks that an invalid document
// leaves the record empty, that decoded strings are well-formed UTF-8, and that a
// record re-encoded by a plain serializer decodes to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_string.h"
#include "protocol/json_validator.h"
#include "protocol/request.h"

namespace {

using metacached::protocol::cachecommand;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

bool wellFormedUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t length = metacached::protocol::utf8SequenceLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

// A JSON string for arbitrary bytes: quotes, backslashes and control bytes escaped,
// the rest as it is (decoded strings are well-formed UTF-8, so they pass unchanged).
void appendQuoted(std::string_view bytes, std::string& out) {
  out.push_back('"');
  for (char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out.append(escape);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string serialize(const cachecommand& command) {
  std::string out = "{\"t\":";
  appendQuoted(command.ObjectType, out);
  out += ",\"i\":" + std::to_string(command.ObjectId) + ",\"k\":";
  appendQuoted(command.Key, out);
  out += ",\"c\":";
  appendQuoted(command.Command, out);
  if (!command.ObjectIds.empty()) {
    out += ",\"ids\":[";
    for (int64_t id : command.ObjectIds) {
      out += std::to_string(id);
      out += ',';
    }
    out.back() = ']';
  }
  if (command.ObjectIdsUnfit) out += ",\"ids\":null";  // after any list: the list stays
  if (command.Site) out += ",\"s\":" + std::to_string(*command.Site);
  if (command.Prefix) {
    out += ",\"x\":";
    appendQuoted(*command.Prefix, out);
  }
  if (command.Database) {
    out += ",\"db\":";
    appendQuoted(*command.Database, out);
  }
  out += "}";
  return out;
}

// Decodes from a heap buffer of exactly the input's size, so that ASan sees any read
// past the end.
cachecommand decodeExact(std::string_view bytes, bool& valid) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  std::string_view view(copy.data(), copy.size());
  valid = metacached::protocol::validateJson(view).ok();
  cachecommand command;
  (void)metacached::protocol::decodeRequest(view, command);
  return command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool valid = false;
  cachecommand command = decodeExact(input, valid);
  if (!valid) check(command == cachecommand{}, "an invalid document leaves the record empty");
  check(wellFormedUtf8(command.Prefix.value_or("")) && wellFormedUtf8(command.Database.value_or("")),
        "decoded prefix and database are well-formed UTF-8");
  check(wellFormedUtf8(command.ObjectType) && wellFormedUtf8(command.Key) && wellFormedUtf8(command.Command),
        "decoded strings are well-formed UTF-8");

  bool again = false;
  cachecommand reread = decodeExact(serialize(command), again);
  check(again, "the serialized record is valid JSON");
  check(reread == command, "the serialized record decodes to the same record");
  check(command.ObjectIds.size() <= metacached::protocol::maxObjectIds, "at most maxObjectIds IDs");

  // A request cut short is never valid when it was a valid object, since the closing
  // brace is missing.
  if (valid && size > 0 && input.find_last_not_of(" \t\n\r") == size - 1 && input.front() == '{') {
    bool cutValid = true;
    (void)decodeExact(input.substr(0, size - 1), cutValid);
    check(!cutValid, "a valid object without its last byte is invalid");
  }
  return 0;
}
