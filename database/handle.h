// The database handle: a pool of connections to the one server the settings name.
//
// Safe for any number of threads at once. Opening only parses the connection string;
// connections are made when an operation needs one, at most two idle ones are kept
// for reuse, and any number may be open. Each operation holds one connection from
// its start until it is finished (for a query: until its rows end or fail), and a
// connection is never used by two operations at a time.
//
// A connection found broken before its statement was under way is replaced and the
// operation tried again: up to two tries on an idle or new connection, then one on a
// new connection. "Before under way" means: the idle connection's socket shows that
// the server closed it (checked before use when checkConnLiveness is on, else found
// out when the statement failed on it), the statement could not be sent (gone away),
// or, with rejectReadOnly, the server refused it for being read-only. A statement
// that was sent to a live server is never sent again, whatever became of it (a read
// timeout, a KILL, a lost connection), and neither is a failed connect retried.
//
// Every Rows must be finished or destroyed before its handle is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/settings.h"

namespace metacached::database {

class Pool;
class Connection;

// The rows of one query, read one at a time, in the order the server sends them.
// Move-only. Holds its connection until the rows end, reading fails, or it is destroyed;
// the connection then goes back to the pool (or is closed, if it broke).
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row. True while a row is there; false at the end of the
  // result and also when reading fails (see error()). After false, the rows are
  // finished and the connection has been released.
  bool next();

  // Column `i` of the current row: the bytes the server sent, or nullopt for NULL.
  // Valid until the next call of next(). Precondition: the last next() gave true.
  std::optional<std::string_view> column(unsigned i) const;

  // Empty while reading goes well and after a clean end; otherwise the reason the rows
  // stopped early ("reading rows: " and the client's error text).
  const std::string& error() const;

 private:
  friend class Handle;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

class Handle {
 public:
  // Parses `dsn` (dsn.h) for the client named `driver`, which must be "mysql".
  // Makes no connection. Errors: the parser's texts.
  static Result<std::unique_ptr<Handle>> open(std::string_view driver, std::string_view dsn);
  static std::unique_ptr<Handle> fromSettings(Settings settings);

  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const Settings& settings() const;

  // Takes a connection (an idle one, else a new one), sends one ping and waits for the
  // answer, then keeps the connection idle for the next operation.
  Status ping();

  // Runs `statement`, which holds exactly one '?' placeholder, with `argument` bound as
  // a signed 64-bit integer: prepared on the server (the prepared statement is kept
  // with its connection for reuse), or, with interpolateParams, as a text query with
  // the argument written in decimal. Errors name the failed call and give the client's
  // error text, or are packetTooLarge (connection.h) for a statement longer than the
  // packet limit allows, which is then never sent; the password never appears in them.
  Result<Rows> query(std::string_view statement, int64_t argument);

  // The same for a statement with one '?' per argument (at least one), each bound (or
  // written) as a signed 64-bit integer, in order. The retry rule is the same.
  Result<Rows> queryMany(std::string_view statement, std::span<const int64_t> arguments);

  // Number of connections currently open (idle or in use), the event loops' included;
  // for the stats, tests and benchmarks.
  int openConnections() const;
  // Number of connections kept idle for reuse by the operations above (two at most);
  // for tests.
  int idleConnections() const;

  // The connections of the statements that the event loops run (loop_query.h): a pool
  // of its own, shared by every loop, which keeps as many idle as the loads of both
  // caches may run at once there (loopConnectionsKept), so that a load once warm finds
  // one and logs in only when more run at once than ever before.
  Pool& loopConnections() { return *loopPool; }

 private:
  struct Key {};  // only open() and fromSettings() make handles

 public:
  Handle(Key, Settings settings);

 private:
  explicit Handle(Settings settings);
  std::unique_ptr<Pool> pool;
  std::unique_ptr<Pool> loopPool;
};

// For a thread that runs queries back to back (a load thread that has more loads
// waiting): after holdConnectionsOnThisThread(), the connection of each query that the
// thread finishes stays with the thread instead of going back to its pool, so it is
// never closed for the idle limit, and the thread's next query on the same handle uses
// it first, checked and retried exactly as an idle connection. One connection is held
// at a time. releaseHeldConnection() gives it back (kept idle, or closed when two are
// idle already); a thread must call it before the handle is destroyed, and a thread
// that ends gives back what it holds. Both act on the calling thread only.
void holdConnectionsOnThisThread();
void releaseHeldConnection();

// Calls mysql_library_init once for the process (thread-safe). Opening a handle does it;
// code that uses the client library directly before any handle exists calls this first.
// The library sets SIGPIPE to be ignored for the whole process.
void initClientLibrary();

// The process-wide handle. Start-up sets it once, after the handle has answered its
// ping and before any connection task runs; from then on it is only read.
// It is never destroyed.
extern Handle* db;

}  // namespace metacached::database
