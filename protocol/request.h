// The request a client sends: one JSON object per connection, decoded into a
// cachecommand record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace metacached::protocol {

// One decoded request. A field that no member fills keeps its empty value.
struct cachecommand {
  std::string ObjectType;  // member "t": "u" a user, "p" a post
  int64_t ObjectId = 0;    // member "i"
  std::string Key;         // member "k": the meta key, bytes as decoded
  std::string Command;     // member "c": "g" get, "d" delete, "f" forget the whole cache,
                           // "m" whole objects, many at once
  std::vector<int64_t> ObjectIds{};  // member "ids": 1 to maxObjectIds IDs, as sent
  // Whether an "ids" member held a value that ObjectIds could not take (null included),
  // so that a request whose list is unusable is told from one without the member.
  bool ObjectIdsUnfit = false;
  // member "s": the site of a network, as sent; 0 when its value was no integer (no
  // site is 0); none without the member.
  std::optional<int64_t> Site{};
  std::optional<std::string> Prefix{};    // member "x": the table prefix the client expects
  std::optional<std::string> Database{};  // member "db": the database name it expects

  bool operator==(const cachecommand&) const = default;
};

// The most IDs one request may carry in "ids".
inline constexpr size_t maxObjectIds = 1000;

// Decodes the request bytes into `into`, which must be empty on entry.
//
// First the whole of `bytes` must be one JSON value (see validateJson); if it is not,
// or if that value is not an object, `into` stays empty. Then the members of the
// top-level object are taken in document order. A member name matches a field when it
// is exactly "t", "i", "k", "c", "ids", "s", "x" or "db", or when it equals one under
// simple case folding (T, I, K, the Kelvin sign U+212A, C, X; S and the long s U+017F;
// for "ids" and "db" each letter folds on its own, so "IDS", "Ids" and "Db" match
// too); other names are skipped whatever their value, and members of nested objects
// never match. The string fields (Prefix and Database too) take a JSON string (decoded
// as appendJsonString says); ObjectId and Site take an integer literal, without
// fraction or exponent, within the signed 64-bit range (Site takes 0 for any other
// value, null included, and Prefix and Database the empty string for any value but a
// string, so that such a request is refused);
// ObjectIds takes an array of 1 to maxObjectIds elements that are each such an integer
// (an empty or longer array, or any other element, is skipped whole, and any value of
// "ids" not taken, null included, sets ObjectIdsUnfit). Any other value,
// null included, is skipped and leaves the field as it was, so the last storable value
// of a field wins.
//
// Returns the first problem met (invalid JSON, not an object, a value skipped), though
// nobody needs to act on it: the fields say everything. Reads nothing outside `bytes`;
// bounded stack use for any nesting; linear time. Thread-safe.
Status decodeRequest(std::string_view bytes, cachecommand& into);

}  // namespace metacached::protocol
