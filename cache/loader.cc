// The loader of one object's rows, and the cache that uses it.
#include "cache/loader.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "database/handle.h"

namespace metacached::cache {

namespace {

struct Table {
  std::string_view name, idColumn, rowIdColumn;
  std::string_view oneObject;  // the statement for one object's rows
};

// The table of object type `ot`; null, after the log line, for any other type.
const Table* tableOf(std::string_view ot) {
  // Rows in the order of their row ID, as WordPress reads them; the index on the object
  // ID column ends in the row ID, so the order costs no sort.
  static constexpr Table users{"wp_usermeta", "user_id", "umeta_id",
                               "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ? ORDER BY umeta_id"};
  static constexpr Table posts{"wp_postmeta", "post_id", "meta_id",
                               "SELECT meta_key, meta_value FROM wp_postmeta WHERE post_id = ? ORDER BY meta_id"};
  if (ot == "u") return &users;
  if (ot == "p") return &posts;
  logLine(std::string("Invalid object type: ").append(ot));
  return nullptr;
}

// Reads one row into `builder`; false after the log line when the object is too large.
bool addRow(EntriesBuilder& builder, const database::Rows& rows, unsigned firstColumn, int64_t id) {
  // A NULL key stops the row's conversion before its value: "" under "".
  std::optional<std::string_view> key = rows.column(firstColumn);
  std::optional<std::string_view> value = key ? rows.column(firstColumn + 1) : std::nullopt;
  if (builder.add(key.value_or(""), value.value_or(""))) return true;
  logLine("loading entries: object " + std::to_string(id) + " is larger than 4 GiB");
  return false;
}

// Statements for many objects are prepared for a few sizes only, so that a connection
// keeps a handful of them and not one per count of IDs; the IDs are padded up to the
// size with copies of the last one, which select nothing more.
constexpr size_t batchSizes[] = {8, 32, 128, 512, 1000};

// MariaDB turns an IN list of 1,000 values or more (in_predicate_conversion_threshold)
// into a join with a temporary table, which the text columns send to disk, and sorts
// it; lists of at most this many, joined by OR, stay one range scan of the index, in
// the index's order, which is the statement's order.
constexpr size_t maxInList = 500;

std::string manyStatement(const Table& table, size_t placeholders) {
  std::string text = "SELECT ";
  text.append(table.idColumn).append(", meta_key, meta_value FROM ").append(table.name).append(" WHERE ");
  for (size_t i = 0; i < placeholders; ++i) {
    if (i % maxInList == 0) text.append(i == 0 ? "" : ") OR ").append(table.idColumn).append(" IN (?");
    else text.append(",?");
  }
  text.append(") ORDER BY ").append(table.idColumn).append(", ").append(table.rowIdColumn);
  return text;
}

}  // namespace

LoadResult loadDbEntries(std::string_view ot, int64_t id) {
  LoadResult result;
  const Table* table = tableOf(ot);
  if (table == nullptr) return result;
  Result<database::Rows> rows = database::db->query(table->oneObject, id);
  if (!rows.ok()) {
    logRepeated("query: " + rows.error());
    return result;
  }
  EntriesBuilder builder;
  while (rows->next()) {
    if (!addRow(builder, *rows, 0, id)) return result;  // the rows stay unread; dropping them releases the connection
  }
  if (!rows->error().empty()) {
    logRepeated(rows->error());
    return result;
  }
  result.entries = builder.finish();
  result.complete = true;
  return result;
}

std::vector<LoadResult> loadDbEntriesMany(std::string_view ot, std::span<const int64_t> ids, const Admission& admit) {
  std::vector<LoadResult> results(ids.size());
  if (ids.size() == 1) {
    results[0] = loadDbEntries(ot, ids[0]);
    return results;
  }
  const Table* table = tableOf(ot);
  if (table == nullptr || ids.empty()) return results;

  std::vector<int64_t> arguments(ids.begin(), ids.end());
  size_t placeholders = ids.size();
  const size_t* size = std::lower_bound(std::begin(batchSizes), std::end(batchSizes), ids.size());
  if (!database::db->settings().interpolateParams && size != std::end(batchSizes)) {
    placeholders = *size;
    arguments.resize(placeholders, ids.back());
  }
  Result<database::Rows> rows = database::db->queryMany(manyStatement(*table, placeholders), arguments);
  if (!rows.ok()) {
    // Counted while it recurs, as a single load's failure is; said apart from that one,
    // so that each kind of load's failure shows.
    logRepeated("whole objects: query: " + rows.error());
    return results;
  }

  // Which result each ID's rows go to: the IDs sorted, with their places.
  std::vector<std::pair<int64_t, size_t>> places;
  for (size_t i = 0; i < ids.size(); ++i) places.emplace_back(ids[i], i);
  std::sort(places.begin(), places.end());
  std::vector<bool> started(ids.size(), false);

  // The rows come object by object, each object's in row order; one builder at a time.
  std::optional<EntriesBuilder> builder;
  size_t current = ids.size();  // the object being built; ids.size() before the first row
  bool tooLarge = false;
  auto finishCurrent = [&] {
    if (current == ids.size()) return;
    if (!tooLarge) {
      results[current].entries = builder->finish();
      results[current].complete = true;
      if (admit && !admit(results[current].entries.heapBytes())) {
        results[current].admitted = false;  // still served to the gets of single keys that wait for it
      }
    }
    builder.reset();
  };
  while (rows->next()) {
    std::optional<std::string_view> idText = rows->column(0);
    int64_t id = 0;
    bool parsed = idText && std::from_chars(idText->data(), idText->data() + idText->size(), id).ec == std::errc();
    if (!parsed || current == ids.size() || id != ids[current]) {
      auto found = std::lower_bound(places.begin(), places.end(), std::pair<int64_t, size_t>(id, 0));
      if (!parsed || found == places.end() || found->first != id || started[found->second]) {
        // Only a server that broke the statement's order or selection gets here.
        logLine("query: rows of object " + std::string(idText.value_or("NULL")) + " out of order");
        return std::vector<LoadResult>(ids.size());
      }
      finishCurrent();
      current = found->second;
      started[current] = true;
      tooLarge = false;
      builder.emplace();
    }
    if (!tooLarge && !addRow(*builder, *rows, 1, id)) tooLarge = true;  // its further rows are skipped
  }
  if (!rows->error().empty()) {
    logRepeated("whole objects: " + rows->error());
    return std::vector<LoadResult>(ids.size());
  }
  finishCurrent();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!started[i]) results[i].complete = true;  // no rows: an empty object
  }
  return results;
}

// A load thread that finishes a load while another is queued runs it with the same
// connection: with many loads at once, a connection given back would often find two
// idle already and be closed, and the next load would log in anew. Each thread holds at
// most one connection, so the bound on the threads bounds the daemon's connections.
MetadataCache::MetadataCache(std::string type, MemoryBudget& b)
    : MetadataCache(std::move(type), b, loadDbEntries, loadDbEntriesMany,
                    LoadPool::ThreadHooks{database::holdConnectionsOnThisThread, database::releaseHeldConnection},
                    loadThreadBound()) {}

}  // namespace metacached::cache
