// The loader: reads all meta rows of users or posts from the database, and makes the
// caches that load through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "cache/metadata_cache.h"
#include "database/schema.h"

namespace metacached::cache {

// The loads of one meta table (database/schema.h: a type, a prefix, a site), each as
// loadDbEntries and loadDbEntriesMany below say for the default tables, with the
// table's quoted name. A failure of a table of site 2 or later is logged with the
// site's number written N (`x7q_N_postmeta`) and counted as one text
// (logRepeated), whichever site failed. Thread-safe.
class TableLoader {
 public:
  // `prefix` must be valid (database::validPrefix).
  TableLoader(database::MetaType type, std::string_view prefix, int64_t site);
  LoadResult load(int64_t id) const;
  // The same load, run on `loop` from the thread that runs it (database/loop_query.h);
  // `done` is called there, later, with the result. The loader must outlive the call.
  void loadOnLoop(asio::io_context& loop, int64_t id, std::function<void(LoadResult)> done) const;
  std::vector<LoadResult> loadMany(std::span<const int64_t> ids, const Admission& admit = {}) const;

 private:
  std::string manyStatement(size_t placeholders) const;
  // Logs a failed load, counted while it recurs (logRepeated).
  void logFailure(std::string message) const;

  database::MetaType type;
  std::string table;      // quoted
  std::string oneObject;  // the statement for one object's rows
  int64_t site;
  std::string name, anySite;  // for site 2 and later: the table's name, and as logged
};

// A cache of the meta of `type` in the table of `prefix` and `site` (valid), loading
// through the process-wide handle: a get on an event loop's thread (one that has called
// database::useLoopHere) loads its object on that loop, with at most
// database::loopLoadBound such loads at once; batches, and gets on other threads, load
// on at most `loadThreads` load threads. After every load that read at least one object
// completely it calls `loaded` (if set), on the thread of the load.
std::unique_ptr<MetadataCache> makeDbCache(database::MetaType type, std::string_view prefix, int64_t site,
                                           MemoryBudget& budget, std::function<void()> loaded = {},
                                           size_t loadThreads = loadThreadBound());

// Loads the rows of object `id` of type `ot` through the process-wide handle
// `*database::db` (which must be set) with one statement:
//   "u": SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ? ORDER BY umeta_id
//   "p": SELECT meta_key, meta_value FROM wp_postmeta WHERE post_id = ? ORDER BY meta_id
// with `id` bound as a signed 64-bit integer. Values are grouped by key in row order,
// duplicates kept, bytes exactly as the server sent them. A NULL meta_value reads as
// "" marked NULL (ValueList::isNull); a row with a NULL meta_key adds "" under the
// empty key, whatever its value, not marked.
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
