// loadDbEntries: reads all meta rows of one user or post from the database.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cache/metadata_cache.h"

namespace metacached::cache {

// Loads the rows of object `id` of type `ot` through the process-wide handle
// `*database::db` (which must be set) with one statement:
//   "u": SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ? ORDER BY umeta_id
//   "p": SELECT meta_key, meta_value FROM wp_postmeta WHERE post_id = ? ORDER BY meta_id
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

// Loads the rows of each of `ids` (distinct IDs) with one statement for all of them:
//   "u": SELECT user_id, meta_key, meta_value FROM wp_usermeta WHERE user_id IN (?,...)
//        [OR user_id IN (?,...)] ORDER BY user_id, umeta_id
// ("p" the same on wp_postmeta by post_id and meta_id), IN lists of at most 500, with
// one placeholder per ID, or,
// prepared, per ID padded up to a size of 8, 32, 128, 512 or 1,000 with copies of the
// last ID, so that a connection keeps a few prepared statements and not one per count.
// With interpolateParams the IDs are written into the text as integers. A single ID
// is loaded with loadDbEntries.
//
// Gives one result per ID, in the order of `ids`, each as loadDbEntries would give it
// (an object without rows is complete and empty). A failed statement, a result that
// breaks off, and rows out of the statement's order leave every result incomplete,
// after one log line; an object too large for its block leaves that one incomplete.
// An object whose rows `admit` (when given) refuses is complete and not admitted.
// Thread-safe.
std::vector<LoadResult> loadDbEntriesMany(std::string_view ot, std::span<const int64_t> ids,
                                          const Admission& admit = {});

}  // namespace metacached::cache
