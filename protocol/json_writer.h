// Writing JSON objects for people's tools: the stats reply, the follower's status file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metacached::protocol {

// Appends `text` to `out` as a JSON string, quotes included: the quote, the backslash
// and the control characters escaped, well-formed UTF-8 kept as it is, and every byte
// that does not begin a well-formed sequence replaced by U+FFFD, so that any reader of
// JSON (PHP's json_decode included) takes the result. Thread-safe.
void appendJsonQuoted(std::string_view text, std::string& out);

// Writes one JSON object into `out`, member by member: the opening brace at
// construction, the closing one at destruction. Nest an object by constructing a
// writer on member(name).
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& text) : out(text) { out += '{'; }
  ~JsonObjectWriter() { out += '}'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  void number(std::string_view name, uint64_t value) { member(name) += std::to_string(value); }
  void number(std::string_view name, int64_t value) { member(name) += std::to_string(value); }
  void string(std::string_view name, std::string_view value) { appendJsonQuoted(value, member(name)); }
  void null(std::string_view name) { member(name) += "null"; }
  // Starts member `name` and returns the text, for the caller to write its value.
  std::string& member(std::string_view name) {
    if (!first) out += ',';
    first = false;
    appendJsonQuoted(name, out);
    out += ':';
    return out;
  }

 private:
  std::string& out;
  bool first = true;
};

}  // namespace metacached::protocol
