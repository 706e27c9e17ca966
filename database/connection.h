// One connection to the server, made exactly as the settings say, with the statements
// prepared on it kept for re-execution.
//
// Not thread-safe: the pool hands a connection to one operation at a time. A
// connection whose operation failed with a client-side error (lost, gone away,
// malformed packet, ...) marks itself broken and must then be closed, not reused.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/collations.h"
#include "database/settings.h"

namespace metacached::database {

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct StatementCloser {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};

// Whole seconds for the client library's timeout options: a positive fraction rounds
// up, never down to 0 (which would mean "no limit"). 0 for zero or negative input.
unsigned int timeoutSeconds(int64_t nanoseconds);

// Where a "tcp" address points: host without brackets (IPv6 literals too) and port.
struct TcpEndpoint {
  std::string host;
  unsigned int port = 0;  // 0: the address had an empty port; the library then uses 3306
};
Result<TcpEndpoint> splitTcpAddress(std::string_view address);

// The error of a statement that would exceed the packet limit; it is never sent.
inline constexpr std::string_view packetTooLarge =
    "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the server";

// The statement text with `argument` in decimal in place of its one '?', or nullopt when
// the statement must be prepared instead: it does not hold exactly one '?', or the text
// plus 4 bytes would exceed `maxPacket`.
std::optional<std::string> interpolate(std::string_view statement, int64_t argument, int64_t maxPacket);
// The same for a statement with one '?' per argument, in order.
std::optional<std::string> interpolate(std::string_view statement, std::span<const int64_t> arguments,
                                       int64_t maxPacket);

class Connection {
 public:
  // Connects and logs in, then sets up the session: the packet limit, the collation,
  // charsets, system variables. Opening the stream is bounded by `timeout`, each read
  // and write of the login (the server's greeting included) by `readTimeout` and
  // `writeTimeout`. A collation of the table that the server lacks falls back to its
  // charset's default, or to the server's own default where the server lacks the
  // charset too: never an error. Without allowAllFiles every local-file request of
  // the server is refused: the statement's error is "local file '<name>' is not
  // registered", or the server's own error when it answers the refusal with one (the
  // client library reads that answer after ours and keeps its text). Any failure
  // closes the connection. Errors carry the client's or the server's text (a refused
  // connect with the system's words for the reason), never the password. `settings`
  // must outlive the connection.
  static Result<std::unique_ptr<Connection>> open(const Settings& settings);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Non-blocking look at an idle connection's socket, no round trip: false when the
  // server has closed it, reset it, or sent something unasked. `reason` then says which.
  bool alive(std::string* reason) const;

  Status ping();

  // Sends `statement` with `argument` (prepared, or as text when `interpolateParams`
  // allows it) and waits for the server's answer. On success the rows are ready for
  // fetch(). A packet that would exceed the packet limit is not sent: the error is
  // packetTooLarge, and the connection stays usable. Precondition: no rows of an
  // earlier statement are pending.
  Status start(std::string_view statement, int64_t argument);
  // The same for a statement with one '?' per argument (at least one), bound in order.
  Status start(std::string_view statement, std::span<const int64_t> arguments);

  // One row of a text query: each column's bytes, or nullopt for SQL NULL.
  using TextRow = std::vector<std::optional<std::string>>;
  // Sends `statement`, which has no parameters, as text and waits for every row of its
  // first result (none for a statement without a result; with multiStatements the
  // later results are read and dropped). Bounded by readTimeout and writeTimeout as
  // every statement is; a statement over the packet limit is not sent (the error is
  // packetTooLarge). Errors read "<client call>: <the client's or the server's text>",
  // e.g. "mysql_real_query: Table 'wp.x' doesn't exist", with lastError() the number;
  // one that breaks the connection marks it broken(). Precondition: no rows of an
  // earlier statement are pending.
  Result<std::vector<TextRow>> queryText(std::string_view statement);

  enum class Fetch { row, end, failed };
  // The next row of the started statement. After `end` or `failed` the result is
  // released; `failed` leaves its text in `error`.
  Fetch fetch(std::string* error);
  // Column `i` of the row fetch() last gave; valid until the next fetch().
  std::optional<std::string_view> column(unsigned i) const;
  // Releases a result that was not read to its end.
  void abandonRows();

  // start() and fetch() in steps, for a caller that waits on socket() itself (an event
  // loop) and so never blocks in the client library. Each begin or continue call
  // returns the events to wait for before its continuation (MYSQL_WAIT_READ, _WRITE,
  // _EXCEPT; with _TIMEOUT when the library also bounds the wait), or 0 once the step
  // has ended, its outcome then in startOutcome() or fetchOutcome(). A continuation
  // takes the events that happened; MYSQL_WAIT_TIMEOUT among them means the caller's
  // limit ran out, and the library then fails the read or write as a timed-out one
  // (2013), which breaks the connection. Statements, errors and the connection's state
  // afterwards are those of start() and fetch(), with one difference: a text result
  // followed by further results (multiStatements) ends after its first one and leaves
  // the connection broken rather than reading the others with blocking calls. One step
  // at a time, and none beside a blocking call.
  int beginStart(std::string_view statement, std::span<const int64_t> arguments);
  int continueStart(int events);
  const Status& startOutcome() const { return stepOutcome; }
  int beginFetch();
  int continueFetch(int events);
  Fetch fetchOutcome(std::string* error) const;
  // The connection's socket, to wait on for the steps above.
  int socket() const { return static_cast<int>(mysql_get_socket(mysql.get())); }

  // The error number of the last failed operation, 0 if none failed.
  unsigned lastError() const { return lastErrorNumber; }
  // True once the connection must not be reused.
  bool broken() const { return isBroken; }
  // The packet limit in force: maxAllowedPacket, or the server's limit minus 1.
  int64_t maxPacket() const { return packetLimit; }
  MYSQL* raw() { return mysql.get(); }

 private:
  struct Prepared;
  struct Key {};  // only open() makes connections

 public:
  Connection(Key, std::unique_ptr<MYSQL, MysqlCloser> mysql, const Settings& settings);

 private:
  Status setUpSession();
  // Switches the session to `collation`, or to the nearest the server knows.
  Status setCollation(const Collation& collation);
  // An error, and nothing sent, when a packet of `bytes` (command byte and body) would
  // exceed the packet limit.
  Status fitsPacket(int64_t bytes);
  // Sends `sql` as text and reads every result, the first one's rows into `rows` when
  // given. Failures are named `step`, or by the client call when `step` is empty.
  Status runText(std::string_view step, std::string_view sql, std::vector<TextRow>* rows = nullptr);
  Status startPrepared(std::string_view statement, std::span<const int64_t> arguments);
  Status startText(const std::string& text);
  Fetch fetchPrepared(std::string* error);
  Fetch fetchText(std::string* error);
  // The parts that the blocking and the stepped forms share: each takes the result of
  // the library call that the form made.
  Result<std::unique_ptr<Prepared>> newStatement(std::string_view statement);
  Result<Prepared*> afterPrepare(int rc, std::string_view statement, std::unique_ptr<Prepared> p);
  Status beforeExecute(Prepared& p, std::string_view statement, std::span<const int64_t> arguments);
  Status afterExecute(int rc, Prepared& p, std::string_view statement);
  Status afterQuery(int rc);
  Fetch afterFetchPrepared(int rc, std::string* error);
  Fetch afterFetchText(MYSQL_ROW row, std::string* error, bool mustNotBlock);
  Error failStatement(std::string_view step, MYSQL_STMT* statement);
  // The stepped forms' moves from one library call to the next.
  int stepStart(int events);
  int execute(Prepared& p);
  int endStart(Status outcome);
  int stepFetch(int events);
  // Records a failure of `step`: its number and whether it breaks the connection.
  // Writes nothing: the caller logs the returned "step: text" once.
  Error fail(std::string_view step, unsigned number, const char* text);

  std::unique_ptr<MYSQL, MysqlCloser> mysql;
  const Settings& settings;
  int64_t packetLimit;
  unsigned lastErrorNumber = 0;
  bool isBroken = false;
  std::string refusedFile;  // the local file the server last asked for, refused

  // Statements prepared on this connection, by text; the two meta tables' statements
  // are all the service uses, so the map stays tiny.
  std::map<std::string, std::unique_ptr<Prepared>, std::less<>> prepared;

  // The rows in progress: a prepared statement's, or a text query's result.
  Prepared* current = nullptr;
  std::unique_ptr<MYSQL_RES, ResultFreer> textResult;
  MYSQL_ROW textRow = nullptr;
  unsigned long* textLengths = nullptr;

  // The step under way, and what its library call gives back.
  enum class Step { none, preparing, executing, querying, fetchingPrepared, fetchingText };
  Step stepUnderWay = Step::none;
  int stepReturn = 0;
  MYSQL_ROW stepRow = nullptr;
  std::string stepStatement;  // the statement or text query of the start under way
  std::vector<int64_t> stepArguments;
  std::unique_ptr<Prepared> beingPrepared;
  Prepared* executing = nullptr;
  Status stepOutcome;
  Fetch fetched = Fetch::end;
  std::string fetchError;
};

}  // namespace metacached::database
