// The transaction collector: turns the events of the binary log, one at a time, into
// what each committed transaction asks of the daemon: the objects to delete, or a
// whole cache to forget when its changes cannot be known.
//
// It keeps what spans events: the open transaction, the table maps of the open
// statement, the column order of the two meta tables, and the objects of XA
// transactions prepared but not yet completed. Not thread-safe: one follower loop
// feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/schema.h"
#include "follow/row_decoder.h"

namespace metacached::follow {

enum class ObjectKind { user, post };

inline database::MetaType metaTypeOf(ObjectKind kind) {
  return kind == ObjectKind::user ? database::MetaType::user : database::MetaType::post;
}
// The meta table of a kind of object on site 1: "<prefix>usermeta" or "<prefix>postmeta".
inline std::string tableOf(ObjectKind kind, std::string_view prefix) {
  return database::metaTable(metaTypeOf(kind), prefix, 1);
}

// What one transaction asks of the daemon. The ID lists are sorted and distinct; a
// cache that is forgotten has an empty list, since forgetting covers its objects
// (forgetPosts: the posts of every site).
struct Invalidation {
  std::vector<int64_t> users, posts;  // posts of site 1
  bool forgetUsers = false, forgetPosts = false;
  std::map<int64_t, std::vector<int64_t>> sitePosts;  // posts of sites 2 and later, by site

  bool empty() const { return users.empty() && posts.empty() && sitePosts.empty() && !forgetUsers && !forgetPosts; }
  // Adds `other`'s objects and forgets to these.
  void merge(const Invalidation& other);
};

// A global transaction ID, as the server writes it: domain-server-sequence.
struct Gtid {
  uint32_t domain = 0;
  uint32_t server = 0;
  uint64_t sequence = 0;
};

// A transaction that ended: its GTID (none for an event outside any transaction) and
// what it asks of the daemon.
struct Committed {
  std::optional<Gtid> gtid;
  Invalidation invalidation;
};

// One row event, as much of it as the collector reads.
struct RowsInput {
  uint64_t tableId = 0;
  RowsEvent rows;
};

// A foreign key by which the server changes a meta table's rows without logging the
// change (ON DELETE or ON UPDATE CASCADE, SET NULL, SET DEFAULT): a row event of the
// parent table stands for changes of the objects of `kind`.
struct Cascade {
  ObjectKind kind = ObjectKind::post;
  std::string parentDatabase, parentTable;
  // When the key's child column is the object-ID column: the position (from 0) of the
  // referenced column in the parent, whose values are the IDs of the objects changed.
  // -1: which objects change is unknown, and any change of the parent forgets the cache.
  int parentColumn = -1;
};

// A foreign key of a meta table as SHOW CREATE TABLE writes it.
struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;  // of the meta table
  std::string parentDatabase;        // empty: the meta table's own
  std::string parentTable;
  std::vector<std::string> parentColumns;
  bool cascades = false;  // ON DELETE or ON UPDATE CASCADE, SET NULL or SET DEFAULT
};

// The foreign keys in the text of SHOW CREATE TABLE; lines that are not foreign keys
// are skipped.
std::vector<ForeignKey> foreignKeysOf(std::string_view createTable);

// The meta table's column that holds the object ID: "user_id" or "post_id".
std::string_view idColumnOf(ObjectKind kind);

// One table-map event.
struct TableMapInput {
  uint64_t tableId = 0;
  std::string_view database, table;
  std::string_view types, metadata;
  std::string_view columnNames;  // empty unless the server logs names
};

class Collector {
 public:
  // Reads a meta table's column names in table order from the server (used where the
  // log carries no names); an error makes the table's rows undecodable until the
  // next try.
  using ColumnReader = std::function<Result<std::vector<std::string>>(ObjectKind)>;
  // Reads the foreign keys that cascade into the meta tables (at the first table map,
  // and again at the first one after a change of any table's definition); an error
  // leaves the keys read last in place until the next try.
  using CascadeReader = std::function<Result<std::vector<Cascade>>()>;

  // A transaction that changes more distinct objects of one kind than this forgets
  // that cache with one request instead of deleting them one by one: the deletes
  // would hold every later change back (see the follower's page for the measurement).
  static constexpr size_t defaultObjectLimit = 1000;

  // `database`: the database whose meta tables of `prefix` are followed: its
  // usermeta, postmeta and the N_postmeta of every site N (database/schema.h). The
  // column order of the posts of site 1 stands for every site's where the log carries
  // no names (WordPress makes them all alike).
  Collector(std::string database, std::string prefix, ColumnReader readColumns, CascadeReader readCascades = nullptr,
            size_t objectLimit = defaultObjectLimit);

  // A GTID event opens a transaction; `flags` are the event's GTID flags.
  void gtid(const Gtid& gtid, uint8_t flags);
  void tableMap(const TableMapInput& map);
  void rows(const RowsInput& rows);
  // A query event: a transaction marker, the end of a transaction (COMMIT, ROLLBACK,
  // XA COMMIT/ROLLBACK, the one statement of a standalone group), or a change that
  // the log does not carry as rows. Returns the transaction it ended, if any.
  std::optional<Committed> query(std::string_view statement);
  // The statement of a LOAD DATA logged as a statement (an Execute_load_query event),
  // `schema` the session's database: a load into a meta table forgets that cache,
  // one into any other table changes nothing. Returns the transaction it ended, if any.
  std::optional<Committed> load(std::string_view schema, std::string_view statement);
  // An event that could not be read: its transaction forgets both caches, `why` the
  // notice. Returns the transaction it ended when none was open.
  std::optional<Committed> unreadable(std::string why);
  // XID and XA PREPARE events end the open transaction.
  std::optional<Committed> xid();
  std::optional<Committed> xaPrepare();

  // Forgets the open transaction (the stream broke off in the middle of it).
  void abandon();

  // Why the last undecodable change made a cache be forgotten (for the log), and
  // clears it; empty when there was none.
  std::string takeNotice();

 private:
  struct TableInfo {
    ObjectKind kind;
    int64_t site;
    std::string name;
    std::vector<ColumnType> columns;
    int idColumn = -1;  // -1: the rows cannot be decoded
  };
  std::optional<Committed> finish();
  // Ends a statement outside a transaction, or one that stands alone.
  std::optional<Committed> statementDone(bool wasOpen);
  void refreshCascades();
  void forget(ObjectKind kind, std::string why);
  void forgetByText(std::string_view statement, std::string why);
  int findIdColumn(ObjectKind kind, const TableMapInput& map, std::string* why);

  std::string database, prefix;
  ColumnReader readColumns;
  CascadeReader readCascades;
  size_t objectLimit;
  std::vector<Cascade> cascades;
  bool cascadesStale = true;  // to be read at the next table map

  bool open = false;
  bool grouped = false;  // the open transaction began with a GTID event
  bool standalone = false;
  bool preparedXa = false;
  Gtid current;
  std::vector<int64_t> users, posts;  // IDs of the open transaction, unsorted
  std::map<int64_t, std::vector<int64_t>> sitePosts;  // of sites 2 and later, unsorted
  Invalidation pending;                 // its forgets
  std::string xaKey;                    // the XA transaction's ID text, while it is open
  // Table maps of the open statement: a meta table, or a parent of cascades (one
  // entry per cascade).
  std::map<uint64_t, std::vector<TableInfo>> tables;
  // Column names by kind as last read from the server; empty: to be read.
  std::map<ObjectKind, std::vector<std::string>> columnOrder;
  // Objects of XA transactions prepared and not yet completed, by their ID text.
  std::map<std::string, Invalidation, std::less<>> prepared;
  std::string notice;
};

}  // namespace metacached::follow
