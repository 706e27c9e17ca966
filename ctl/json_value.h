// A JSON document read into a tree, for metacachedctl's reading of the stats object
// and of the follower's status file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace metacached::ctl {

struct JsonMember;

struct JsonValue {
  enum class Type { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::string text;                                        // a string's decoded bytes; a number's literal as written
  std::vector<JsonValue> items;                            // an array's elements
  std::vector<JsonMember> members;  // an object's, in order

  // The member `name` of an object (the last of that name); null when this is not an
  // object or has no such member.
  const JsonValue* find(std::string_view name) const;
  // The member at the end of `path` (names of nested objects), or null.
  const JsonValue* at(std::initializer_list<std::string_view> path) const;
  // A number that is a whole number from 0 to 2^64 - 1, else nothing.
  std::optional<uint64_t> unsignedNumber() const;
  // Any number, else nothing.
  std::optional<double> number() const;
  // A string, else nothing.
  std::optional<std::string> string() const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// `value` written back as JSON, without whitespace (numbers as they were written).
std::string toJson(const JsonValue& value);

// Reads `bytes`, which must be exactly one JSON value (whitespace around it allowed)
// nested at most 64 deep. Errors say where the document is not JSON.
Result<JsonValue> parseJson(std::string_view bytes);

}  // namespace metacached::ctl
