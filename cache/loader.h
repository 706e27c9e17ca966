// loadDbEntries: reads all meta rows of one user or post from the database.
#pragma once

#include <cstdint>
#include <string_view>

#include "cache/metadata_cache.h"

namespace metacached::cache {

// Loads the rows of object `id` of type `ot` through the process-wide handle
// `*database::db` (which must be set) with one statement:
//   "u": SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ?
//   "p": SELECT meta_key, meta_value FROM wp_postmeta WHERE post_id = ?
// with `id` bound as a signed 64-bit integer. Values are grouped by key in row order,
// duplicates kept, bytes exactly as the server sent them. A NULL meta_value reads as
// ""; a row with a NULL meta_key adds "" under the empty key, whatever its value.
//
// complete is false, after one log line, when `ot` is neither "u" nor "p" (no query
// runs: "Invalid object type: <ot>"), when the query fails ("query: " and the error),
// and when the result breaks off before its end (the read's error); the entries are
// then whatever was read and must not be served.
//
// Thread-safe: calls for different objects run at once, each on its own connection.
LoadResult loadDbEntries(std::string_view ot, int64_t id);

}  // namespace metacached::cache
