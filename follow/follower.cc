// The follower loop: start-up checks, the GTID position, the replication stream on
// Connector/C's mariadb_rpl API, and reconnects.
#include "follow/follower.h"

#include <errmsg.h>
#include <mysql.h>
// The read-ahead buffer of the stream's connection (moreInStream).
#include <ma_pvio.h>
#include <poll.h>
// mariadb_rpl.h relies on the declarations of mysql.h.
#include <mariadb/mariadb_rpl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/no_destructor.h"
#include "database/connection.h"
#include "follow/daemon_client.h"
#include "follow/status.h"
#include "follow/transaction.h"

namespace metacached::follow {

namespace {

using database::Connection;
using std::chrono::milliseconds;

constexpr unsigned errorAccessDenied = 1227;  // ER_SPECIFIC_ACCESS_DENIED_ERROR: no REPLICATION SLAVE
constexpr unsigned errorMasterFatal = 1236;   // ER_MASTER_FATAL_ERROR_READING_BINLOG: position gone
constexpr unsigned errorSameServerId = 4052;  // ER_SLAVE_SAME_ID: another dump took this server ID
constexpr int64_t nanosecondsPerSecond = 1000000000;
constexpr milliseconds firstPause{100};
constexpr milliseconds longestPause{5000};
// A fault that recurs at every reconnect is written at most this often.
constexpr std::chrono::seconds repeatEvery{60};

struct RplCloser {
  void operator()(MARIADB_RPL* rpl) const { mariadb_rpl_close(rpl); }
};
// Covers an event still held if the scope is left early, for instance by an exception. In the
// fetch loop itself ownership goes back to the library through release().
struct EventFreer {
  void operator()(MARIADB_RPL_EVENT* event) const { mariadb_free_rpl_event(event); }
};

// The connection string's settings with limits that the follower cannot do without:
// a server that freezes must be noticed, at connect as well as while reading.
database::Settings limited(const database::Settings& s, std::chrono::seconds read) {
  database::Settings out = s;
  // Connect and write limits that are set are kept; zero or negative ones become 5 seconds.
  if (out.timeoutNs <= 0) out.timeoutNs = 5 * nanosecondsPerSecond;
  if (out.writeTimeoutNs <= 0) out.writeTimeoutNs = 5 * nanosecondsPerSecond;
  // The read limit is replaced in every case, whatever the connection string says, because the
  // stream and the plain queries each need their own.
  out.readTimeoutNs = read.count() * nanosecondsPerSecond;
  return out;
}

// The number comes first, so a lost connection is logged as "2013 ...", which the tests look for.
// Call it before the handle is used again, as the next call overwrites the error.
std::string serverError(MYSQL* m) { return std::to_string(mysql_errno(m)) + " " + mysql_error(m); }

using Rows = std::vector<Connection::TextRow>;

// The last GTID handled in each replication domain.
class Position {
 public:
  // Reads a comma-separated list: "0-1-42,1-2-7" gives domain 0 at sequence 42 from server 1 and
  // domain 1 at sequence 7 from server 2. Empty text is valid and gives an empty position; one
  // malformed item fails the whole list.
  static Result<Position> parse(std::string_view text) {
    Position p;
    while (!text.empty()) {
      size_t comma = text.find(',');
      std::string_view one = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      if (one.empty()) continue;
      Gtid g;
      // With no first dash the second search starts at npos and finds nothing. Adding 1 to npos
      // would wrap to 0 and search from the front.
      size_t d1 = one.find('-'), d2 = one.find('-', d1 == std::string_view::npos ? d1 : d1 + 1);
      if (d1 == std::string_view::npos || d2 == std::string_view::npos) return Error{"bad GTID " + std::string(one)};
      // The number must fill its whole field and fit the type, so "", "1x" and a fourth part, as
      // in "0-1-2-3", are refused.
      auto num = [](std::string_view s, auto& v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && end == s.data() + s.size();
      };
      if (!num(one.substr(0, d1), g.domain) || !num(one.substr(d1 + 1, d2 - d1 - 1), g.server) ||
          !num(one.substr(d2 + 1), g.sequence)) {
        return Error{"bad GTID " + std::string(one)};
      }
      p.update(g);
    }
    return p;
  }
  // Overwrites without comparing sequence numbers, so GTIDs of one domain must arrive in log
  // order; an older one given late would move the position back.
  void update(const Gtid& g) { last[g.domain] = g; }
  // Writes the form that parse reads, in order of domain. The result holds only digits, dashes and
  // commas, which is why stream() can put it between quotes unescaped.
  std::string text() const {
    std::string out;
    for (const auto& [domain, g] : last) {
      if (!out.empty()) out += ',';
      out += std::to_string(g.domain) + "-" + std::to_string(g.server) + "-" + std::to_string(g.sequence);
    }
    return out;
  }

 private:
  std::map<uint32_t, Gtid> last;
};

// The follower's connection for its own queries (checks, position, column order),
// opened again whenever it broke.
class QueryConnection {
 public:
  explicit QueryConnection(database::Settings s) : settings(std::move(s)) {}

  // Runs `sql`; a connection that broke since its last use (the server restarted) is
  // replaced and the query tried once more on the new one.
  Result<Rows> query(const std::string& sql) {
    for (int attempt = 0;; ++attempt) {
      bool reused = connection != nullptr;
      if (!connection) {
        Result<std::unique_ptr<Connection>> opened = Connection::open(settings);
        if (!opened) return Error{opened.error()};
        connection = std::move(opened.value());
      }
      Result<Rows> rows = connection->queryText(sql);
      if (rows) return rows;
      bool broken = connection->broken();
      connection.reset();  // whatever failed, the next query starts afresh
      if (!reused || !broken || attempt > 0) return rows;
    }
  }
  std::string quote(std::string_view text) {
    std::string out(text.size() * 2 + 1, '\0');
    // Escaping by the rules of the default character set is enough for names.
    unsigned long n = mysql_escape_string(out.data(), text.data(), text.size());
    out.resize(n);
    return "'" + out + "'";
  }

 private:
  database::Settings settings;
  std::unique_ptr<Connection> connection;
};

Result<std::vector<std::string>> readColumnNames(QueryConnection& q, const std::string& database,
                                                 const std::string& prefix, ObjectKind kind) {
  Result<Rows> rows = q.query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                              q.quote(database) + " AND TABLE_NAME = " + q.quote(tableOf(kind, prefix)) +
                              " ORDER BY ORDINAL_POSITION");
  if (!rows) return Error{rows.error()};
  if (rows->empty()) return Error{"no columns visible"};
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.at(0).value_or(""));
  return names;
}

// The foreign keys that cascade into the meta tables, from SHOW CREATE TABLE (the
// follower's user sees no rows of information_schema.REFERENTIAL_CONSTRAINTS with
// SELECT alone), and the position of each referenced column in its parent. `warnings`
// gets a line for each key whose changes can only forget the cache.
Result<std::vector<Cascade>> readCascades(QueryConnection& q, const std::string& database, const std::string& prefix,
                                          std::vector<std::string>* warnings) {
  std::vector<Cascade> out;
  for (ObjectKind kind : {ObjectKind::user, ObjectKind::post}) {
    std::string table = tableOf(kind, prefix);
    Result<Rows> created = q.query("SHOW CREATE TABLE `" + database + "`.`" + table + "`");
    if (!created) return Error{"reading the foreign keys of " + table + ": " + created.error()};
    if (created->size() != 1 || created->at(0).size() < 2) return Error{"reading the foreign keys of " + table};
    for (const ForeignKey& key : foreignKeysOf(created->at(0)[1].value_or(""))) {
      if (!key.cascades) continue;
      Cascade c;
      c.kind = kind;
      c.parentDatabase = key.parentDatabase.empty() ? database : key.parentDatabase;
      c.parentTable = key.parentTable;
      bool byId = key.columns.size() == 1 && key.columns[0] == idColumnOf(kind) && key.parentColumns.size() == 1;
      std::string why = "its column is not " + std::string(idColumnOf(kind));
      if (byId) {
        Result<Rows> position = q.query(
            "SELECT ORDINAL_POSITION FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + q.quote(c.parentDatabase) +
            " AND TABLE_NAME = " + q.quote(c.parentTable) + " AND COLUMN_NAME = " + q.quote(key.parentColumns[0]));
        if (!position) return Error{"reading the columns of " + c.parentTable + ": " + position.error()};
        if (!position->empty() && position->at(0).at(0)) {
          c.parentColumn = std::stoi(*position->at(0).at(0)) - 1;
        } else {
          why = "the follower's user cannot see column " + key.parentColumns[0] + " of " + c.parentTable +
                " (grant it SELECT (" + key.parentColumns[0] + ") ON " + c.parentDatabase + "." + c.parentTable + ")";
        }
      }
      if (c.parentColumn < 0) {
        warnings->push_back("foreign key " + key.name + " of " + table + " cascades from " + c.parentDatabase + "." +
                            c.parentTable + " and " + why + ": every change of " + c.parentTable + " forgets the " +
                            (kind == ObjectKind::user ? "user" : "post") + " cache");
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// A line about a fault that may recur at every reconnect: written when its reason
// differs from the last one written, else at most once a minute, with the count of
// those left out since.
class RepeatedFault {
 public:
  // Whether the line was written.
  bool say(const std::string& kind, const std::string& line) {
    auto now = std::chrono::steady_clock::now();
    if (written && kind == lastKind && now - lastWritten < repeatEvery) {
      ++leftOut;
      return false;
    }
    logLine(leftOut == 0 ? line : line + " (" + std::to_string(leftOut) + " more times since the last line)");
    written = true;
    lastKind = kind;
    lastWritten = now;
    leftOut = 0;
    return true;
  }
  void reset() { written = false, leftOut = 0; }

 private:
  bool written = false;
  std::string lastKind;
  std::chrono::steady_clock::time_point lastWritten;
  uint64_t leftOut = 0;
};

// The start-up checks of the server's settings; the error names the setting to change.
Status checkServer(QueryConnection& q) {
  Result<Rows> rows = q.query(
      "SELECT @@global.log_bin, @@global.binlog_format, @@global.binlog_row_image, @@global.log_slave_updates, "
      "(SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'SLAVES_RUNNING')");
  if (!rows) return Error{"reading the server's settings: " + rows.error()};
  if (rows->size() != 1 || rows->at(0).size() != 5) return Error{"reading the server's settings: no answer"};
  const auto& r = rows->at(0);
  if (r[0].value_or("0") != "1") {
    return Error{"the server writes no binary log: start it with log_bin (log-bin=...) and binlog_format=ROW"};
  }
  if (std::string format = r[1].value_or(""); format != "ROW") {
    return Error{"the server's binlog_format is " + format + ", which logs changes as statements: set binlog_format=ROW"};
  }
  if (std::string image = r[2].value_or(""); image != "FULL" && image != "NOBLOB") {
    return Error{"the server's binlog_row_image is " + image +
                 ", which leaves the object ID out of updates and deletes: set binlog_row_image=FULL (or NOBLOB)"};
  }
  // A replica logs the changes it applies only with log_slave_updates; without it, its
  // log lacks every change made on the primary.
  if (r[4].value_or("0") != "0" && r[3].value_or("0") != "1") {
    return Error{"the server is a replica that does not log the changes it applies: set log_slave_updates=ON"};
  }
  return {};
}

// An empty answer is not an error: it parses to an empty position, which startUp() logs as
// "(none)".
Result<Position> currentPosition(QueryConnection& q) {
  Result<Rows> rows = q.query("SELECT @@global.gtid_current_pos");
  if (!rows) return Error{"reading the server's GTID position: " + rows.error()};
  if (rows->size() != 1 || rows->at(0).empty()) return Error{"reading the server's GTID position: no answer"};
  return Position::parse(rows->at(0)[0].value_or(""));
}

// How one stream of the log ended.
struct StreamEnd {
  // Stays 0 when the connection could not be opened, so run() treats that as an ordinary
  // reconnect.
  unsigned number = 0;
  std::string text;
  bool streamed = false;  // the server accepted the dump and sent at least one event
};

class Follower {
 public:
  explicit Follower(const FollowSettings& s)
      : settings(s),
        replication(limited(s.database, s.readLimit)),
        queries(limited(s.database, std::chrono::seconds(10))),
        client(s.sockpath, DaemonClient::Limits{}, s.grace),
        status(s.statusPath, s.serverId),
        collector(
            s.database.database, s.prefix,
            [this](ObjectKind kind) {
              return readColumnNames(queries, settings.database.database, settings.prefix, kind);
            },
            [this] { return cascades(); }) {}

  [[noreturn]] void run();

 private:
  void startUp();
  Result<std::vector<Cascade>> cascades();
  StreamEnd stream();
  // Handles an event that the library could not read, from its raw packet; false
  // when the packet is not an event at all.
  bool passUnreadable(MYSQL* m);
  void dispatch(const MARIADB_RPL_EVENT& event);
  void apply(const Committed& committed);
  // Whether the stream holds more already: bytes read ahead from its socket, or
  // waiting on it. The transaction just read is then one of a burst.
  bool moreInStream() const;
  // Whether the stream's next bytes can only come from its socket: nothing read ahead
  // is left, and no layer between the socket and the library's buffer (TLS,
  // compression) may hold any.
  bool drained() const;
  bool plainStream() const;  // no TLS or compression over the socket
  // Waits until the stream's socket has bytes, at most the read limit; false when it
  // stayed silent that long. Waiting here rather than in the library saves the read
  // that it would first try, and fail, at every transaction.
  bool awaitStream() const;
  void forgetBoth();
  void restartFromCurrent();
  void takeConfirmed();
  void settle();

  const FollowSettings& settings;
  database::Settings replication;
  QueryConnection queries;
  DaemonClient client;
  FollowStatus status;
  Collector collector;
  // Advanced only past transactions whose every request, and every earlier
  // transaction's, the daemon has confirmed: where a new stream starts.
  Position position;
  std::vector<Gtid> confirmed;  // kept for its capacity
  bool firstStream = true;  // the stream of start-up, not a reconnect
  std::string logFile;  // the binary log file being read, for the position in lines
  MYSQL* streaming = nullptr;  // the stream's connection while stream() reads it
  std::string cascadeWarnings;  // the warnings of the keys read last
  RepeatedFault faults;  // reasons for reconnecting, until the stream progresses again
  RepeatedFault sameId;  // another follower with this server ID
  bool announce = false;  // an outage since the last stream began was written: so is its end
  uint64_t handled = 0;   // transactions read to their end, for telling progress
};

Result<std::vector<Cascade>> Follower::cascades() {
  std::vector<std::string> warnings;
  Result<std::vector<Cascade>> read = readCascades(queries, settings.database.database, settings.prefix, &warnings);
  if (!read) {
    logLine("binary log: " + read.error() + ": tried again at the next change");
    return read;
  }
  std::string all;
  for (const std::string& w : warnings) all += w + "\n";
  // Once at start, and again only when a change of definitions changed them.
  if (all != cascadeWarnings) {
    for (const std::string& w : warnings) logLine("warning: " + w);
  }
  cascadeWarnings = std::move(all);
  return read;
}

// The request carries no GTID, so its confirmation never moves the position.
void Follower::forgetBoth() {
  Invalidation both;
  both.forgetUsers = both.forgetPosts = true;
  client.submit({std::nullopt, both});
  client.drain();
}

void Follower::takeConfirmed() {
  confirmed.clear();
  client.takeConfirmed(&confirmed);
  if (confirmed.empty()) return;  // the position and the status stay as they are
  for (const Gtid& g : confirmed) position.update(g);
  status.confirmed(confirmed, position.text());
}

// Must run before the position is read for a new stream or replaced by the server's current one.
void Follower::settle() {
  // Transactions still under way would move the position on after it was set (or
  // back, after a new stream has sent their events again).
  client.drain();
  takeConfirmed();
}

void Follower::startUp() {
  if (settings.database.database.empty()) fatalLine("connection string: it names no database whose meta tables to follow");
  if (Result<Rows> ping = queries.query("SELECT 1"); !ping) fatalLine("check database: " + ping.error());
  if (Status checked = checkServer(queries); !checked) fatalLine("binary log: " + checked.error());
  for (ObjectKind kind : {ObjectKind::user, ObjectKind::post}) {
    Result<std::vector<std::string>> names = readColumnNames(queries, settings.database.database, settings.prefix, kind);
    if (!names) {
      fatalLine("columns of " + settings.database.database + "." + tableOf(kind, settings.prefix) + ": " +
                names.error() + ": grant the follower's user SELECT on " + tableOf(ObjectKind::user, settings.prefix) +
                " and " + tableOf(ObjectKind::post, settings.prefix));
    }
  }
  if (Result<std::vector<Cascade>> keys = cascades(); !keys) fatalLine("foreign keys: " + keys.error());
  Result<Position> start = currentPosition(queries);
  if (!start) fatalLine(start.error());
  position = std::move(start.value());
  status.confirmed({}, position.text());
  logLine("following the binary log of database " + settings.database.database + " from GTID " +
          (position.text().empty() ? std::string("(none)") : position.text()) + " as server ID " +
          std::to_string(settings.serverId) +
          (settings.serverIdDerived ? " (derived from the host name and the socket path)" : "") +
          " for the daemon at " + settings.sockpath);
  // Whatever the daemon holds may predate the position; every later change follows.
  forgetBoth();
}

void Follower::restartFromCurrent() {
  settle();
  for (milliseconds pause = firstPause;; pause = std::min(pause * 2, longestPause)) {
    Result<Position> now = currentPosition(queries);
    if (now) {
      position = std::move(now.value());
      status.confirmed({}, position.text());
      forgetBoth();
      logLine("binary log: following again from the server's current GTID " + position.text() +
              " with both caches forgotten");
      return;
    }
    logLine(now.error() + "; trying again in " + std::to_string(pause.count()) + " ms");
    status.fault(now.error());
    std::this_thread::sleep_for(pause);
  }
}

void Follower::run() {
  startUp();
  bool started = false;
  milliseconds pause = firstPause;
  for (;;) {
    settle();
    uint64_t handledBefore = handled;
    auto began = std::chrono::steady_clock::now();
    StreamEnd end = stream();
    status.streamEnded(end.text);
    collector.abandon();
    if (!started && end.number == errorAccessDenied) {
      fatalLine("binary log: the user may not follow it: grant it REPLICATION SLAVE ON *.* (" + end.text + ")");
    }
    started = started || end.streamed;
    bool kicked = end.number == errorSameServerId;
    // Progress: the stream handled a transaction (a follower that another one with the
    // same server ID keeps knocking off may do so between knocks), or it lasted.
    bool lasted = std::chrono::steady_clock::now() - began >= repeatEvery;
    if (lasted || (!kicked && handled != handledBefore)) {
      pause = firstPause;
      faults.reset();
    }
    if (end.number == errorMasterFatal) {
      logLine("binary log: the position " + position.text() + " is no longer on the server (" + end.text +
              "): forgetting both caches");
      restartFromCurrent();
      continue;
    }
    std::string again = "; reconnecting in " + std::to_string(pause.count()) + " ms";
    // Once an outage was written, so is its end, however many of its reasons after the
    // first were only counted.
    if (end.streamed) announce = false;
    bool said = false;
    if (kicked) {
      // The server's text names positions that change: the reason is the number.
      said = sameId.say("4052", "binary log: another follower uses server ID " + std::to_string(settings.serverId) +
                                    " (" + end.text + "): give each follower its own -id" + again);
    } else {
      said = faults.say(end.text, "binary log: " + end.text + again);
    }
    announce = announce || said;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longestPause);
  }
}

StreamEnd Follower::stream() {
  StreamEnd end;
  Result<std::unique_ptr<Connection>> opened = Connection::open(replication);
  if (!opened) {
    end.text = opened.error();
    return end;
  }
  std::unique_ptr<Connection> connection = std::move(opened.value());
  MYSQL* m = connection->raw();
  streaming = m;
  struct Unname {
    MYSQL*& name;
    ~Unname() { name = nullptr; }
  } unname{streaming};  // before the connection closes
  const std::string session[] = {
      "SET @mariadb_slave_capability=4",
      "SET @master_binlog_checksum=@@global.binlog_checksum",
      "SET @slave_connect_state='" + position.text() + "'",
      "SET @slave_gtid_strict_mode=1",
      "SET @slave_gtid_ignore_duplicates=0",
      "SET @master_heartbeat_period=" +
          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(settings.heartbeat).count()),
  };
  for (const std::string& sql : session) {
    if (Result<Rows> set = connection->queryText(sql); !set) {
      end.number = connection->lastError();
      end.text = "setting up the session: " + set.error();
      return end;
    }
  }
  // Declared after the connection: closed before it.
  std::unique_ptr<MARIADB_RPL, RplCloser> rpl(mariadb_rpl_init(m));
  if (!rpl) {
    end.text = "mariadb_rpl_init failed";
    return end;
  }
  unsigned int serverId = settings.serverId;
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SERVER_ID, serverId);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_START, 4UL);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FILENAME, "", 0);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FLAGS, 0);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_VERIFY_CHECKSUM, 1);
  // The server's refusal of the dump only shows at the first fetch.
  if (mariadb_rpl_open(rpl.get()) != 0) {
    end.number = mysql_errno(m);
    end.text = "opening the stream: " + std::string(mysql_error(m));
    return end;
  }
  std::unique_ptr<MARIADB_RPL_EVENT, EventFreer> event;
  for (;;) {
    if (drained() && !awaitStream()) {
      end.number = CR_SERVER_LOST;
      end.text = std::to_string(CR_SERVER_LOST) + " the server sent nothing, not even a heartbeat, for " +
                 std::to_string(settings.readLimit.count()) + " s";
      return end;
    }
    // On failure the library frees the event it was given.
    MARIADB_RPL_EVENT* next = mariadb_rpl_fetch(rpl.get(), event.release());
    if (!next && passUnreadable(m)) continue;
    if (!next) {
      end.number = mysql_errno(m) ? mysql_errno(m) : mariadb_rpl_errno(rpl.get());
      end.text = mysql_errno(m) ? serverError(m)
                                : std::to_string(mariadb_rpl_errno(rpl.get())) + " " + mariadb_rpl_error(rpl.get());
      return end;
    }
    event.reset(next);
    if (!end.streamed) {
      end.streamed = true;
      if (!firstStream && announce) logLine("binary log: following again from GTID " + position.text());
      firstStream = false;
    }
    dispatch(*event);
  }
}

bool Follower::passUnreadable(MYSQL* m) {
  // The library fails an event it does not know (Append_block, Delete_file: error
  // 5020) or cannot parse (a Begin_load_query whose data holds no zero byte: 2027
  // Malformed packet) without losing the stream: the packet is still in the
  // connection's buffer, an OK byte and then the event, whose header says what it is.
  unsigned number = mysql_errno(m);
  bool readError = number == CR_MALFORMED_PACKET || (number >= CR_ERR_BINLOG_UNCOMPRESS && number <= CR_BINLOG_ERROR);
  const unsigned char* packet = m->net.read_pos;
  constexpr size_t header = 1 + 19;
  if (!readError || packet == nullptr || packet[0] != 0 || m->net.buff_end - packet < static_cast<ptrdiff_t>(header)) {
    return false;
  }
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(packet[at]) | static_cast<uint32_t>(packet[at + 1]) << 8 |
           static_cast<uint32_t>(packet[at + 2]) << 16 | static_cast<uint32_t>(packet[at + 3]) << 24;
  };
  unsigned type = packet[1 + 4];
  uint32_t length = word(1 + 9), next = word(1 + 13);
  std::string error = std::to_string(number) + " " + mysql_error(m);
  switch (type) {
    case BEGIN_LOAD_QUERY_EVENT: case APPEND_BLOCK_EVENT: case DELETE_FILE_EVENT:
      // A LOAD DATA's file, block by block: the Execute_load_query that follows says
      // which table it went into.
      return true;
    default: {
      std::string at = (logFile.empty() ? std::string("the log") : logFile) + ":" +
                       std::to_string(next >= length ? next - length : next);
      std::optional<Committed> done = collector.unreadable("the event at " + at + " (type " + std::to_string(type) +
                                                           ") cannot be read (" + error + "); going on past it");
      if (done) apply(*done);
      return true;
    }
  }
}

void Follower::dispatch(const MARIADB_RPL_EVENT& e) {
  status.event(e.timestamp, e.event_type == HEARTBEAT_LOG_EVENT);
  // While the log is idle, the confirmations still move the position (and the status) on.
  if (e.event_type == HEARTBEAT_LOG_EVENT) takeConfirmed();
  std::optional<Committed> done;
  auto text = [](const MARIADB_STRING& s) { return std::string_view(s.str ? s.str : "", s.str ? s.length : 0); };
  switch (e.event_type) {
    case GTID_EVENT:
      collector.gtid({e.event.gtid.domain_id, e.server_id, e.event.gtid.sequence_nr}, e.event.gtid.flags);
      break;
    case TABLE_MAP_EVENT: {
      const auto& t = e.event.table_map;
      TableMapInput map;
      map.tableId = t.table_id;
      map.database = text(t.database);
      map.table = text(t.table);
      map.types = std::string_view(t.column_types.str, t.column_count);
      map.metadata = text(t.metadata);
      if (t.column_names.data) {
        map.columnNames = std::string_view(reinterpret_cast<const char*>(t.column_names.data), t.column_names.length);
      }
      collector.tableMap(map);
      break;
    }
    case WRITE_ROWS_EVENT_V1: case UPDATE_ROWS_EVENT_V1: case DELETE_ROWS_EVENT_V1:
    case WRITE_ROWS_EVENT: case UPDATE_ROWS_EVENT: case DELETE_ROWS_EVENT:
    case WRITE_ROWS_COMPRESSED_EVENT_V1: case UPDATE_ROWS_COMPRESSED_EVENT_V1: case DELETE_ROWS_COMPRESSED_EVENT_V1:
    case WRITE_ROWS_COMPRESSED_EVENT: case UPDATE_ROWS_COMPRESSED_EVENT: case DELETE_ROWS_COMPRESSED_EVENT: {
      const auto& r = e.event.rows;
      size_t bitmapBytes = (r.column_count + 7) / 8;
      RowsInput input;
      input.tableId = r.table_id;
      // Compressed rows are not decoded: zero images make the table's cache be forgotten.
      input.rows.images = r.compressed ? 0 : (r.type == UPDATE_ROWS ? 2 : 1);
      input.rows.present = std::string_view(reinterpret_cast<const char*>(r.column_bitmap), bitmapBytes);
      if (r.type == UPDATE_ROWS && r.column_update_bitmap) {
        input.rows.presentAfter = std::string_view(reinterpret_cast<const char*>(r.column_update_bitmap), bitmapBytes);
      }
      input.rows.rowData = std::string_view(static_cast<const char*>(r.row_data), r.row_data_size);
      collector.rows(input);
      break;
    }
    case QUERY_EVENT:
      done = collector.query(text(e.event.query.statement));
      break;
    case EXECUTE_LOAD_QUERY_EVENT:
      done = collector.load(text(e.event.execute_load_query.schema), text(e.event.execute_load_query.statement));
      break;
    case ROTATE_EVENT:
      logFile = std::string(text(e.event.rotate.filename));
      break;
    case QUERY_COMPRESSED_EVENT: case INCIDENT_EVENT:
      // A statement that cannot be read, or the server's note that changes are missing.
      done = collector.query("");
      break;
    case XID_EVENT:
      done = collector.xid();
      break;
    case XA_PREPARE_LOG_EVENT:
      done = collector.xaPrepare();
      break;
    default:
      // Heartbeats, format descriptions, GTID lists, checkpoints, and a LOAD DATA's
      // file blocks (Begin_load_query, Append_block, Delete_file), which the
      // Execute_load_query after them stands for.
      break;
  }
  if (done) apply(*done);
}

void Follower::apply(const Committed& committed) {
  if (std::string why = collector.takeNotice(); !why.empty()) {
    const Invalidation& inv = committed.invalidation;
    std::string which = inv.forgetUsers && inv.forgetPosts ? "both caches" : inv.forgetUsers ? "the user cache"
                                                                                             : "the post cache";
    logLine("forgetting " + which + ": " + why);
  }
  if (committed.gtid) ++handled;
  // A burst's transactions go out together, a request per kind for all of them.
  if (!committed.invalidation.empty() || committed.gtid) {
    status.submitted(committed.gtid);
    client.submit(committed, moreInStream());
  }
  takeConfirmed();
}

bool Follower::drained() const {
  const MARIADB_PVIO* pvio = streaming->net.pvio;
  return plainStream() && pvio->cache_pos >= pvio->cache + pvio->cache_size;
}

bool Follower::plainStream() const {
  const MARIADB_PVIO* pvio = streaming->net.pvio;
  return pvio != nullptr && pvio->cache != nullptr && pvio->ctls == nullptr && !streaming->net.compress;
}

bool Follower::awaitStream() const {
  pollfd p{static_cast<int>(mysql_get_socket(streaming)), POLLIN, 0};
  int limit = static_cast<int>(std::chrono::duration_cast<milliseconds>(settings.readLimit).count());
  int n;
  while ((n = ::poll(&p, 1, limit)) < 0 && errno == EINTR) {
  }
  // An error of the socket itself (a hang-up) is the library's to read and report.
  return n != 0;
}

bool Follower::moreInStream() const {
  if (streaming == nullptr) return false;
  const MARIADB_PVIO* pvio = streaming->net.pvio;
  if (pvio != nullptr && pvio->cache != nullptr && pvio->cache_pos < pvio->cache + pvio->cache_size) return true;
  // A read that did not fill the whole buffer took everything the socket held a
  // moment ago: a look at it would rarely find more, for a system call at every
  // transaction.
  if (plainStream() && pvio->cache_size < PVIO_READ_AHEAD_CACHE_SIZE) return false;
  pollfd p{static_cast<int>(mysql_get_socket(streaming)), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// The same host name and socket path give the same ID after every restart, while two followers on
// one host differ by their paths.
uint32_t deriveServerId(const std::string& hostName, const std::string& sockpath) {
  // FNV-1a over "host\0path".
  uint32_t hash = 2166136261u;
  auto mix = [&](std::string_view s) {
    // Unsigned bytes keep values above 127 from being sign-extended into the upper bits of the
    // hash.
    for (unsigned char c : s) {
      hash ^= c;
      hash *= 16777619u;
    }
  };
  mix(hostName);
  // The separator keeps "ab" + "c" apart from "a" + "bc". The length must be given, since a plain
  // "\0" would convert to an empty view.
  mix(std::string_view("\0", 1));
  mix(sockpath);
  // The top bit keeps the ID from being 0 and puts it at 2147483648 or above, away from small IDs
  // chosen by hand: a hash of 5 becomes 2147483653.
  return hash | 0x80000000u;
}

void follow(const FollowSettings& settings) {
  // Built once, in static storage, and never destroyed, so the addresses that its own callback
  // holds stay valid.
  static NoDestructor<Follower> follower(settings);
  follower->run();
}

}  // namespace metacached::follow
