// The transaction collector.
#include "follow/transaction.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace metacached::follow {

namespace {

constexpr uint8_t flagStandalone = 0x01;  // FL_STANDALONE: one statement, no end event
constexpr uint8_t flagPreparedXa = 0x40;  // FL_PREPARED_XA: ends with XA PREPARE

// Ignores the case of `text`, but `word` must be given in capitals. No letter or digit may follow
// it: DROP matches "drop table" but not "dropped".
bool startsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return text.size() == word.size() || !std::isalnum(static_cast<unsigned char>(text[word.size()]));
}

// Finds the word anywhere, inside longer names too, so "postmeta" matches wp_2_postmeta.
// `lowerWord` must be in lower case.
bool mentions(std::string_view text, std::string_view lowerWord) {
  auto it = std::search(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.remove_suffix(1);
  return s;
}

// One name of a statement at `at`, in backquotes or bare; moves `at` past it.
std::string name(std::string_view text, size_t* at) {
  std::string out;
  size_t i = *at;
  if (i < text.size() && text[i] == '`') {
    for (++i; i < text.size(); ++i) {
      // Two backquotes in a row stand for one that belongs to the name; a single one ends it.
      // Without a closing backquote the name runs to the end of the text.
      if (text[i] == '`' && i + 1 < text.size() && text[i + 1] == '`') {
        out += '`';
        ++i;
      } else if (text[i] == '`') {
        ++i;
        break;
      } else {
        out += text[i];
      }
    }
  } else {
    // A bare name ends at the first other character. If that is the very first one, the result is
    // empty and `at` stays where it was, which nameList() checks for.
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '$')) {
      out += text[i++];
    }
  }
  *at = i;
  return out;
}

// The database (empty when the statement names none) and table of a LOAD DATA.
std::pair<std::string, std::string> loadTarget(std::string_view statement) {
  static constexpr std::string_view into = "into table";
  auto it = std::search(statement.begin(), statement.end(), into.begin(), into.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (it == statement.end()) return {};
  size_t at = static_cast<size_t>(it - statement.begin()) + into.size();
  while (at < statement.size() && std::isspace(static_cast<unsigned char>(statement[at]))) ++at;
  std::string first = name(statement, &at);
  // A dot makes the first name the database: INTO TABLE blog.wp_postmeta gives blog and
  // wp_postmeta. Without one the database stays empty, and load() fills in the session's.
  if (at < statement.size() && statement[at] == '.') {
    ++at;
    return {first, name(statement, &at)};
  }
  return {"", first};
}

void sortDistinct(std::vector<int64_t>* ids) {
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

// The names of a list "(`a`,`b`)" at `at`; moves `at` past it.
std::vector<std::string> nameList(std::string_view text, size_t* at) {
  std::vector<std::string> out;
  while (*at < text.size() && text[*at] == ' ') ++*at;
  if (*at >= text.size() || text[*at] != '(') return out;
  ++*at;
  while (*at < text.size() && text[*at] != ')') {
    if (text[*at] == ',' || text[*at] == ' ') {
      ++*at;
      continue;
    }
    size_t before = *at;
    out.push_back(name(text, at));
    // name() took nothing, so this character would never be passed: stop instead of looping
    // forever.
    if (*at == before) break;
  }
  if (*at < text.size()) ++*at;
  return out;
}

}  // namespace

std::string_view idColumnOf(ObjectKind kind) { return database::idColumn(metaTypeOf(kind)); }

// Expects each key on a line of its own. For CONSTRAINT `fk` FOREIGN KEY (`post_id`) REFERENCES
// `wp_posts` (`ID`) ON DELETE CASCADE the result has the name fk, the column post_id, the parent
// wp_posts with its column ID, and `cascades` true.
std::vector<ForeignKey> foreignKeysOf(std::string_view text) {
  std::vector<ForeignKey> keys;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!startsWithWord(line, "CONSTRAINT")) continue;
    size_t at = 10;
    while (at < line.size() && line[at] == ' ') ++at;
    ForeignKey key;
    key.name = name(line, &at);
    // The search starts after the constraint's name, so a name that contains these words does not
    // mislead it.
    size_t foreign = line.find("FOREIGN KEY", at);
    if (foreign == std::string_view::npos) continue;
    at = foreign + 11;
    key.columns = nameList(line, &at);
    size_t references = line.find("REFERENCES", at);
    if (references == std::string_view::npos) continue;
    at = references + 10;
    while (at < line.size() && line[at] == ' ') ++at;
    key.parentTable = name(line, &at);
    if (at < line.size() && line[at] == '.') {
      ++at;
      // The name just read was the database, so it is moved over before the table's name takes its
      // place.
      key.parentDatabase = std::move(key.parentTable);
      key.parentTable = name(line, &at);
    }
    key.parentColumns = nameList(line, &at);
    // Only the text after the parent's column list is searched, so a name cannot pass for a rule.
    // RESTRICT and NO ACTION leave `cascades` false.
    std::string_view rules = line.substr(at);
    for (std::string_view rule : {"CASCADE", "SET NULL", "SET DEFAULT"}) {
      key.cascades = key.cascades || rules.find(rule) != std::string_view::npos;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Appends first and tidies afterwards, so unsorted lists come out in the form the struct promises:
// users 3, 1 merged with 3 become 1, 3. finish() calls it with an empty argument for just that.
void Invalidation::merge(const Invalidation& other) {
  users.insert(users.end(), other.users.begin(), other.users.end());
  posts.insert(posts.end(), other.posts.begin(), other.posts.end());
  forgetUsers = forgetUsers || other.forgetUsers;
  forgetPosts = forgetPosts || other.forgetPosts;
  for (const auto& [site, ids] : other.sitePosts) {
    std::vector<int64_t>& mine = sitePosts[site];
    mine.insert(mine.end(), ids.begin(), ids.end());
  }
  // A forget from either side drops the IDs of its kind, those just appended included.
  if (forgetUsers) users.clear();
  if (forgetPosts) {
    posts.clear();
    sitePosts.clear();
  }
  sortDistinct(&users);
  sortDistinct(&posts);
  for (auto& [site, ids] : sitePosts) sortDistinct(&ids);
}

Collector::Collector(std::string db, std::string p, ColumnReader reader, CascadeReader cascadeReader, size_t limit)
    : database(std::move(db)),
      prefix(std::move(p)),
      readColumns(std::move(reader)),
      readCascades(std::move(cascadeReader)),
      objectLimit(limit) {}

void Collector::refreshCascades() {
  if (!cascadesStale || !readCascades) return;
  Result<std::vector<Cascade>> read = readCascades();
  if (!read) return;  // the keys read last stay; tried again at the next table map
  cascades = std::move(read.value());
  cascadesStale = false;
}

void Collector::gtid(const Gtid& gtid, uint8_t flags) {
  // Whatever was still open is dropped without being returned, so the end of one group must be fed
  // in before the GTID event of the next.
  abandon();
  open = grouped = true;
  current = gtid;
  standalone = flags & flagStandalone;
  preparedXa = flags & flagPreparedXa;
}

// Resets only what belongs to the open transaction. Prepared XA objects, the column order, the
// cascades and the notice outlive it, which matters because finish() calls this for each
// transaction it returns.
void Collector::abandon() {
  open = grouped = false;
  standalone = preparedXa = false;
  users.clear();
  posts.clear();
  sitePosts.clear();
  pending = Invalidation{};
  xaKey.clear();
  tables.clear();
}

std::string Collector::takeNotice() { return std::exchange(notice, {}); }

void Collector::forget(ObjectKind kind, std::string why) {
  if (kind == ObjectKind::user) pending.forgetUsers = true;
  if (kind == ObjectKind::post) pending.forgetPosts = true;
  // The first reason stays until takeNotice(). Callers that forget both kinds for one cause
  // therefore give an empty text with the second.
  if (notice.empty()) notice = std::move(why);
}

// Works from the words of the statement alone. One that names usermeta or postmeta forgets that
// kind; ALTER TABLE wp_posts forgets nothing but has the cascades read again; DROP DATABASE, or an
// UPDATE that names neither table, forgets both kinds.
void Collector::forgetByText(std::string_view statement, std::string why) {
  bool user = mentions(statement, "usermeta");
  bool post = mentions(statement, "postmeta");
  if (!user && !post) {
    // DDL names the tables it changes (a DROP DATABASE drops them unnamed); any
    // other statement may reach the meta tables through a view, trigger or routine.
    bool ddl = startsWithWord(statement, "CREATE") || startsWithWord(statement, "ALTER") ||
               startsWithWord(statement, "DROP") || startsWithWord(statement, "RENAME") ||
               startsWithWord(statement, "TRUNCATE") || startsWithWord(statement, "GRANT") ||
               startsWithWord(statement, "REVOKE") || startsWithWord(statement, "ANALYZE") ||
               startsWithWord(statement, "OPTIMIZE") || startsWithWord(statement, "FLUSH");
    bool dropsDatabase = mentions(statement, "database") || mentions(statement, "schema");
    // A table's definition changed: its foreign keys, or its columns as a parent, may have.
    if (ddl) cascadesStale = true;
    if (ddl && !dropsDatabase) return;
    user = post = true;
  }
  cascadesStale = true;
  // A change of a table's definition may move its columns: read them again.
  if (user) {
    forget(ObjectKind::user, why);
    columnOrder.erase(ObjectKind::user);
  }
  if (post) {
    forget(ObjectKind::post, why);
    columnOrder.erase(ObjectKind::post);
  }
}

// Names carried by the log are preferred, as they belong to the event itself, while those read
// from the server show the table as it is now. For the columns umeta_id, user_id, meta_key,
// meta_value the result for users is 1. On failure it returns -1 and sets `why`.
int Collector::findIdColumn(ObjectKind kind, const TableMapInput& map, std::string* why) {
  std::vector<std::string> logged;
  const std::vector<std::string>* names = &logged;
  if (!map.columnNames.empty()) {
    Result<std::vector<std::string>> split = splitColumnNames(map.columnNames);
    if (!split) {
      *why = split.error();
      return -1;
    }
    logged = std::move(split.value());
  } else {
    auto known = columnOrder.find(kind);
    if (known == columnOrder.end() || known->second.size() != map.types.size()) {
      // Not read yet, or the table changed since: read the order again.
      Result<std::vector<std::string>> read = readColumns(kind);
      if (!read) {
        *why = read.error();
        return -1;
      }
      known = columnOrder.insert_or_assign(kind, std::move(read.value())).first;
    }
    names = &known->second;
  }
  // `types` has one byte per column. With lists of different lengths a position in one could be
  // another column in the other, and wrong IDs would be deleted.
  if (names->size() != map.types.size()) {
    *why = "the table has " + std::to_string(names->size()) + " columns, the log " + std::to_string(map.types.size());
    return -1;
  }
  auto found = std::find(names->begin(), names->end(), idColumnOf(kind));
  if (found == names->end()) {
    *why = "no column " + std::string(idColumnOf(kind));
    return -1;
  }
  return static_cast<int>(found - names->begin());
}

void Collector::tableMap(const TableMapInput& map) {
  // Comes first so that the loop below already sees keys changed by an earlier statement.
  refreshCascades();
  std::vector<TableInfo> infos;
  // A table can be the parent of several cascades and a meta table as well. Each role gets an
  // entry of its own, and rows() goes through them all.
  for (const Cascade& c : cascades) {
    if (map.database != c.parentDatabase || map.table != c.parentTable) continue;
    TableInfo info{c.kind, 1, c.parentTable, {}, -1};
    Result<std::vector<ColumnType>> columns = describeColumns(map.types, map.metadata);
    // The position was read from the server, the columns come from this event. If the parent has
    // fewer columns here, `idColumn` stays -1 and the cache is forgotten.
    if (columns && c.parentColumn >= 0 && static_cast<size_t>(c.parentColumn) < columns->size()) {
      info.columns = std::move(columns.value());
      info.idColumn = c.parentColumn;
    }
    // Cascades on another column were warned of at start: no line for each change.
    if (info.idColumn < 0) forget(c.kind, c.parentColumn >= 0 ? "rows of " + c.parentTable + " cannot be decoded" : "");
    infos.push_back(std::move(info));
  }
  // Every site's posts table of the prefix maps to its site; other tables are not decoded.
  std::optional<database::MetaTableOf> meta;
  if (map.database == database) meta = database::metaTableOf(map.table, prefix);
  if (meta) {
    ObjectKind kind = meta->type == database::MetaType::user ? ObjectKind::user : ObjectKind::post;
    TableInfo info{kind, meta->site, std::string(map.table), {}, -1};
    std::string why;
    Result<std::vector<ColumnType>> columns = describeColumns(map.types, map.metadata);
    if (!columns) {
      why = columns.error();
    } else {
      info.columns = std::move(columns.value());
      info.idColumn = findIdColumn(kind, map, &why);
    }
    // The forget is noted at the table map already, since rows() passes over an entry without an
    // ID column.
    if (info.idColumn < 0) forget(kind, info.name + ": rows cannot be decoded: " + why);
    infos.push_back(std::move(info));
  }
  // A table that plays no part gets no entry, and rows() skips row events whose table ID it does
  // not find.
  if (!infos.empty()) tables.insert_or_assign(map.tableId, std::move(infos));
}

void Collector::rows(const RowsInput& input) {
  auto found = tables.find(input.tableId);
  if (found == tables.end()) return;  // another table or database: not decoded
  for (const TableInfo& info : found->second) {
    // Once a kind is to be forgotten, more IDs add nothing, so its rows are no longer decoded.
    bool forgotten = info.kind == ObjectKind::user ? pending.forgetUsers : pending.forgetPosts;
    if (forgotten || info.idColumn < 0) continue;
    std::vector<int64_t>& ids = info.kind == ObjectKind::user ? users : info.site == 1 ? posts : sitePosts[info.site];
    Status decoded = collectIds(info.columns, static_cast<unsigned>(info.idColumn), input.rows, &ids);
    if (!decoded) {
      forget(info.kind, info.name + ": rows cannot be decoded: " + decoded.error());
      continue;
    }
    // Counted distinct only once the list is long: most rows of a large change name
    // objects of their own, and sorting each time would cost more than it saves.
    if (ids.size() > 2 * objectLimit) sortDistinct(&ids);
    // The comma operator sorts before the size is tested again, so only distinct IDs count: with a
    // limit of 1000, 1200 rows of 900 posts are kept, 1001 different posts are not. Each site's
    // list is counted by itself, but one that is too long forgets the posts of every site.
    if (ids.size() > objectLimit && (sortDistinct(&ids), ids.size() > objectLimit)) {
      ids.clear();
      forget(info.kind, "a transaction changed more than " + std::to_string(objectLimit) +
                            (info.kind == ObjectKind::user ? " users" : " posts"));
    }
  }
}

// The one way a transaction is returned, whichever event ends it. One that touched no followed
// table is returned too, with an empty invalidation, so its GTID is not lost.
std::optional<Committed> Collector::finish() {
  if (!open) return std::nullopt;
  Committed done;
  if (grouped) done.gtid = current;
  // `pending` brings the forgets; the ID lists are moved in beside them, and abandon() below
  // leaves the members empty for the next transaction.
  done.invalidation = pending;
  done.invalidation.users = std::move(users);
  done.invalidation.posts = std::move(posts);
  done.invalidation.sitePosts = std::move(sitePosts);
  done.invalidation.merge(Invalidation{});  // sorts, drops duplicates and forgotten IDs
  abandon();
  return done;
}

std::optional<Committed> Collector::query(std::string_view text) {
  std::string_view statement = trim(text);
  // Changes no state: it is gtid() that opens a group.
  if (startsWithWord(statement, "BEGIN")) return std::nullopt;
  if (startsWithWord(statement, "XA")) {
    std::string_view rest = trim(statement.substr(2));
    auto verb = [&](std::string_view word) { return startsWithWord(rest, word); };
    if (verb("START") || verb("BEGIN")) return std::nullopt;
    if (verb("END")) {
      // Kept as text for xaPrepare(): XA END X'61',X'62',1 leaves X'61',X'62',1. The later XA
      // COMMIT or XA ROLLBACK finds the objects only if it writes the ID the same way.
      xaKey = std::string(trim(rest.substr(3)));
      return std::nullopt;
    }
    if (verb("COMMIT") || verb("ROLLBACK")) {
      // The completion of an XA transaction prepared earlier: its objects again.
      std::string key(trim(rest.substr(verb("COMMIT") ? 6 : 8)));
      // finish() returns nothing unless a transaction is open, so a completion without a GTID
      // event opens one here.
      if (!open) open = true;
      auto it = prepared.find(key);
      if (it != prepared.end()) {
        // Its forgets; its objects go with this transaction's own (finish sorts them).
        pending.forgetUsers = pending.forgetUsers || it->second.forgetUsers;
        pending.forgetPosts = pending.forgetPosts || it->second.forgetPosts;
        users.insert(users.end(), it->second.users.begin(), it->second.users.end());
        posts.insert(posts.end(), it->second.posts.begin(), it->second.posts.end());
        for (const auto& [site, ids] : it->second.sitePosts) {
          sitePosts[site].insert(sitePosts[site].end(), ids.begin(), ids.end());
        }
        prepared.erase(it);
      } else {
        // Nothing tells which objects it changed, so both caches go.
        forget(ObjectKind::user, "an XA transaction prepared before the follower started was completed");
        forget(ObjectKind::post, "");
      }
      return finish();
    }
  }
  if (startsWithWord(statement, "COMMIT")) return finish();
  // ROLLBACK ends a transaction whose changes to non-transactional tables stay.
  if (statement.size() == 8 && startsWithWord(statement, "ROLLBACK")) return finish();
  // What is left is judged by its text. The old value is taken before `open` is set, as
  // statementDone() must know whether a transaction was already under way.
  bool wasOpen = open;
  open = true;  // a statement outside a transaction stands alone
  std::string_view what = "a change logged as a statement, not as rows";
  if (startsWithWord(statement, "ALTER")) what = "table altered";
  if (startsWithWord(statement, "TRUNCATE")) what = "table truncated";
  if (startsWithWord(statement, "RENAME")) what = "table renamed";
  if (startsWithWord(statement, "DROP")) what = "table dropped";
  if (startsWithWord(statement, "CREATE")) what = "table created";
  forgetByText(statement, std::string(what));
  return statementDone(wasOpen);
}

std::optional<Committed> Collector::statementDone(bool wasOpen) {
  // A standalone group has no end event, and a statement outside a transaction has nothing to wait
  // for, so both end here. Within any other group the forgets wait in `pending` for the event that
  // ends it.
  if (standalone || !wasOpen) return finish();
  return std::nullopt;
}

std::optional<Committed> Collector::load(std::string_view schema, std::string_view statement) {
  bool wasOpen = open;
  open = true;
  auto [db, table] = loadTarget(statement);
  if (db.empty()) db = schema;
  std::optional<database::MetaTableOf> meta;
  if (db == database) meta = database::metaTableOf(table, prefix);
  if (meta) {
    forget(meta->type == database::MetaType::user ? ObjectKind::user : ObjectKind::post,
           "a LOAD DATA logged as a statement, not as rows");
  }
  // Reached for other tables too: their load forgets nothing, but it may end a group whose GTID
  // has to be returned.
  return statementDone(wasOpen);
}

std::optional<Committed> Collector::unreadable(std::string why) {
  bool wasOpen = open;
  open = true;
  forget(ObjectKind::user, std::move(why));
  forget(ObjectKind::post, "");
  // An open transaction is returned by its own end event, together with its GTID; finishing here
  // would split it in two.
  return wasOpen ? std::nullopt : finish();
}

std::optional<Committed> Collector::xid() { return finish(); }

std::optional<Committed> Collector::xaPrepare() {
  if (!open) return std::nullopt;
  // Copied before finish(), whose abandon() clears `xaKey`.
  std::string key = xaKey;
  std::optional<Committed> done = finish();
  // A copy stays behind for query() to return at XA COMMIT or XA ROLLBACK. Others do not see
  // prepared changes yet, so a cache could take in the old rows again before the completion, and
  // the same objects have to go a second time. `done` holds a value because `open` was checked
  // above.
  prepared.insert_or_assign(std::move(key), done->invalidation);
  return done;
}

}  // namespace metacached::follow
