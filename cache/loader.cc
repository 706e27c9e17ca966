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
#include "database/loop_query.h"
#include "database/schema.h"

namespace metacached::cache {

namespace {

// The type of `ot` ("u", "p"); null, after the log line, for any other.
std::optional<database::MetaType> typeOf(std::string_view ot) {
  if (ot == "u") return database::MetaType::user;
  if (ot == "p") return database::MetaType::post;
  logLine(std::string("Invalid object type: ").append(ot));
  return std::nullopt;
}

// The tables of the default prefix's first site, for the loads by object type.
const TableLoader& defaultTable(database::MetaType type) {
  static const TableLoader users(database::MetaType::user, database::defaultPrefix, 1);
  static const TableLoader posts(database::MetaType::post, database::defaultPrefix, 1);
  return type == database::MetaType::user ? users : posts;
}

// Reads one row into `builder`; false after the log line when the object is too large.
template <class Row>
bool addRow(EntriesBuilder& builder, const Row& rows, unsigned firstColumn, int64_t id) {
  // A NULL key stops the row's conversion before its value: "" under "", not a NULL.
  std::optional<std::string_view> key = rows.column(firstColumn);
  std::optional<std::string_view> value = key ? rows.column(firstColumn + 1) : std::nullopt;
  if (builder.add(key.value_or(""), value.value_or(""), key && !value)) return true;
  logLine("loading entries: object " + std::to_string(id) + " is larger than 2 GiB");
  return false;
}

// A load thread that finishes a load while another is queued runs it with the same
// connection: with many loads at once, a connection given back would often find two
// idle already and be closed, and the next load would log in anew. Each thread holds at
// most one connection, so the bound on the threads bounds the daemon's connections.
LoadPool::ThreadHooks connectionHooks() {
  return LoadPool::ThreadHooks{database::holdConnectionsOnThisThread, database::releaseHeldConnection};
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

}  // namespace

TableLoader::TableLoader(database::MetaType t, std::string_view prefix, int64_t s)
    : type(t), table(database::quotedMetaTable(t, prefix, s)), site(s) {
  // Rows in the order of their row ID, as WordPress reads them; the index on the object
  // ID column ends in the row ID, so the order costs no sort.
  oneObject = "SELECT meta_key, meta_value FROM " + table + " WHERE " + std::string(database::idColumn(type)) +
              " = ? ORDER BY " + std::string(database::rowIdColumn(type));
  if (site != 1) {
    name = database::metaTable(type, prefix, site);
    anySite = std::string(prefix) + "N_postmeta";
  }
}

std::string TableLoader::manyStatement(size_t placeholders) const {
  std::string_view idColumn = database::idColumn(type);
  std::string text = "SELECT ";
  text.append(idColumn).append(", meta_key, meta_value FROM ").append(table).append(" WHERE ");
  for (size_t i = 0; i < placeholders; ++i) {
    if (i % maxInList == 0) text.append(i == 0 ? "" : ") OR ").append(idColumn).append(" IN (?");
    else text.append(",?");
  }
  text.append(") ORDER BY ").append(idColumn).append(", ").append(database::rowIdColumn(type));
  return text;
}

void TableLoader::logFailure(std::string message) const {
  // One text for every site's table, so that failing sites are counted, not listed.
  if (site != 1) {
    for (size_t at; (at = message.find(name)) != std::string::npos;) message.replace(at, name.size(), anySite);
  }
  logRepeated(message);
}

LoadResult TableLoader::load(int64_t id) const {
  LoadResult result;
  Result<database::Rows> rows = database::db->query(oneObject, id);
  if (!rows.ok()) {
    logFailure("query: " + rows.error());
    return result;
  }
  EntriesBuilder builder;
  while (rows->next()) {
    if (!addRow(builder, *rows, 0, id)) return result;  // the rows stay unread; dropping them releases the connection
  }
  if (!rows->error().empty()) {
    logFailure(rows->error());
    return result;
  }
  result.entries = builder.finish();
  result.complete = true;
  return result;
}

void TableLoader::loadOnLoop(asio::io_context& loop, int64_t id, std::function<void(LoadResult)> done) const {
  struct Building {
    EntriesBuilder builder;
    bool tooLarge = false;
  };
  auto building = std::make_shared<Building>();
  const int64_t argument[] = {id};
  database::runOnLoop(
      loop, *database::db, oneObject, argument,
      [building, id](const database::LoopRow& row) {
        if (addRow(building->builder, row, 0, id)) return true;
        building->tooLarge = true;  // its further rows are read and dropped
        return false;
      },
      [this, building, done = std::move(done)](database::LoopEnd end) {
        LoadResult result;
        if (!end.query) {
          logFailure("query: " + end.query.error());
        } else if (!end.rows.empty()) {
          logFailure(end.rows);
        } else if (!building->tooLarge) {
          result.entries = building->builder.finish();
          result.complete = true;
        }
        done(std::move(result));
      });
}

std::vector<LoadResult> TableLoader::loadMany(std::span<const int64_t> ids, const Admission& admit) const {
  std::vector<LoadResult> results(ids.size());
  if (ids.size() == 1) {
    results[0] = load(ids[0]);
    return results;
  }
  if (ids.empty()) return results;

  std::vector<int64_t> arguments(ids.begin(), ids.end());
  size_t placeholders = ids.size();
  const size_t* size = std::lower_bound(std::begin(batchSizes), std::end(batchSizes), ids.size());
  if (!database::db->settings().interpolateParams && size != std::end(batchSizes)) {
    placeholders = *size;
    arguments.resize(placeholders, ids.back());
  }
  Result<database::Rows> rows = database::db->queryMany(manyStatement(placeholders), arguments);
  if (!rows.ok()) {
    // Counted while it recurs, as a single load's failure is; said apart from that one,
    // so that each kind of load's failure shows.
    logFailure("whole objects: query: " + rows.error());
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
        logFailure("query: rows of object " + std::string(idText.value_or("NULL")) + " out of order");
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
    logFailure("whole objects: " + rows->error());
    return std::vector<LoadResult>(ids.size());
  }
  finishCurrent();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!started[i]) results[i].complete = true;  // no rows: an empty object
  }
  return results;
}

LoadResult loadDbEntries(std::string_view ot, int64_t id) {
  std::optional<database::MetaType> type = typeOf(ot);
  if (!type) return LoadResult{};
  return defaultTable(*type).load(id);
}

std::vector<LoadResult> loadDbEntriesMany(std::string_view ot, std::span<const int64_t> ids, const Admission& admit) {
  if (ids.size() == 1) {
    std::vector<LoadResult> results(1);
    results[0] = loadDbEntries(ot, ids[0]);
    return results;
  }
  std::optional<database::MetaType> type = typeOf(ot);
  if (!type) return std::vector<LoadResult>(ids.size());
  return defaultTable(*type).loadMany(ids, admit);
}

std::unique_ptr<MetadataCache> makeDbCache(database::MetaType type, std::string_view prefix, int64_t site,
                                           MemoryBudget& budget, std::function<void()> loaded, size_t loadThreads) {
  auto table = std::make_shared<const TableLoader>(type, prefix, site);
  Loader one = [table, loaded](std::string_view, int64_t id) {
    LoadResult result = table->load(id);
    if (result.complete && loaded) loaded();
    return result;
  };
  ManyLoader many = [table, loaded](std::string_view, std::span<const int64_t> ids, const Admission& admit) {
    std::vector<LoadResult> results = table->loadMany(ids, admit);
    if (loaded && std::any_of(results.begin(), results.end(), [](const LoadResult& r) { return r.complete; })) loaded();
    return results;
  };
  LoopLoader onLoop;
  onLoop.bound = database::loopLoadBound;
  onLoop.here = [] { return database::loopHere() != nullptr; };
  onLoop.start = [table, loaded](int64_t id, std::function<void(LoadResult)> done) {
    table->loadOnLoop(*database::loopHere(), id, [loaded, done = std::move(done)](LoadResult result) {
      if (result.complete && loaded) loaded();
      done(std::move(result));
    });
  };
  return std::make_unique<MetadataCache>(type == database::MetaType::user ? "u" : "p", budget, std::move(one),
                                         std::move(many), std::move(onLoop), connectionHooks(), loadThreads);
}

MetadataCache::MetadataCache(std::string type, MemoryBudget& b)
    : MetadataCache(std::move(type), b, loadDbEntries, loadDbEntriesMany, connectionHooks(), loadThreadBound()) {}

}  // namespace metacached::cache
