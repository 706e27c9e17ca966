// The request a client sends: one JSON object per connection, decoded into a
// cachecommand record.
#pragma once

#include <cstddef>
#include <cstdint>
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

  bool operator==(const cachecommand&) const = default;
};

// The most IDs one request may carry in "ids".
inline constexpr size_t maxObjectIds = 1000;

// Decodes the request bytes into `into`, which must be empty on entry.
//
// First the whole of `bytes` must be one JSON value (see validateJson); if it is not,
// or if that value is not an object, `into` stays empty. Then the members of the
// top-level object are taken in document order. A member name matches a field when it
// is exactly "t", "i", "k", "c" or "ids", or when it equals one under simple case
// folding (T, I, K, the Kelvin sign U+212A, C; for "ids" each letter folds on its own:
// I, D, S and the long s U+017F, so "IDS" and "Ids" match too); other names are
// skipped whatever their value, and members of nested objects never match. The string
// fields take a JSON string (decoded as appendJsonString says); ObjectId takes an
// integer literal, without fraction or exponent, within the signed 64-bit range;
// ObjectIds takes an array of 1 to maxObjectIds elements that are each such an integer
// (an empty or longer array, or any other element, is skipped whole). Any other value,
// null included, is skipped and leaves the field as it was, so the last storable value
// of a field wins.
//
// Returns the first problem met (invalid JSON, not an object, a value skipped), though
// nobody needs to act on it: the fields say everything. Reads nothing outside `bytes`;
// bounded stack use for any nesting; linear time. Thread-safe.
Status decodeRequest(std::string_view bytes, cachecommand& into);

}  // namespace metacached::protocol
