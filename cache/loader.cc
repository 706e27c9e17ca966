// The loader of one object's rows, and the cache that uses it.
#include "cache/loader.h"

#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "database/handle.h"

namespace metacached::cache {

LoadResult loadDbEntries(std::string_view ot, int64_t id) {
  LoadResult result;
  std::string_view statement;
  if (ot == "u") {
    statement = "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ?";
  } else if (ot == "p") {
    statement = "SELECT meta_key, meta_value FROM wp_postmeta WHERE post_id = ?";
  } else {
    logLine(std::string("Invalid object type: ").append(ot));
    return result;
  }

  Result<database::Rows> rows = database::db->query(statement, id);
  if (!rows.ok()) {
    logRepeated("query: " + rows.error());
    return result;
  }
  EntriesBuilder builder;
  while (rows->next()) {
    // A NULL key stops the row's conversion before its value: "" under "".
    std::optional<std::string_view> key = rows->column(0);
    std::optional<std::string_view> value = key ? rows->column(1) : std::nullopt;
    if (!builder.add(key.value_or(""), value.value_or(""))) {
      logLine("loading entries: object " + std::to_string(id) + " is larger than 4 GiB");
      return result;  // the rows stay unread; dropping them releases the connection
    }
  }
  if (!rows->error().empty()) {
    logRepeated(rows->error());
    return result;
  }
  result.entries = builder.finish();
  result.complete = true;
  return result;
}

// A load thread that finishes a load while another is queued runs it with the same
// connection: with many loads at once, a connection given back would often find two
// idle already and be closed, and the next load would log in anew.
MetadataCache::MetadataCache(std::string type, int64_t limit)
    : MetadataCache(std::move(type), limit, loadDbEntries,
                    LoadPool::ThreadHooks{database::holdConnectionsOnThisThread, database::releaseHeldConnection}) {}

}  // namespace metacached::cache
