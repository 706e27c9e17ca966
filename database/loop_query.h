// Statements run on an event loop: the loop watches the connection's socket and drives
// the client library through its non-blocking calls, so a statement costs the loop its
// round trips and no thread, no hand-off and no blocked wait.
//
// Connections come from the handle's loop pool (Handle::loopConnections), shared by
// every loop: an idle one when there is one, checked as the handle checks it. A new one
// is made on a login thread and handed to the loop: a login may resolve a host name,
// negotiate TLS and run the session's set-up statements, all with blocking calls, and
// once the pool is warm it is rare (fewer than 1 in 1,000 loads), so a hand-off there
// costs nothing that matters and keeps every blocking call off the loops. The retry
// rule is the handle's (handle.h): a statement found unsent on a broken connection is
// tried again, up to three tries, one sent to a live server never is. Each wait for
// the server to answer is bounded by readTimeout, each wait to send by writeTimeout,
// to the millisecond; a wait that runs out fails the statement as a lost connection.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace metacached::database {

// The statements of one cache that run on the loops at once. A statement on a loop
// holds no thread, only its connection, and keeping more under way hides the server's
// latency when the machine is busy: with 32 clients asking for objects never seen, on
// the server's machine at a load of 20 to 27, 32 at once loaded 1.34 to 1.65 times as
// many objects per second as 8 in the same run (bench/compare's cold part). Both caches together then hold at most 64 connections on
// the loops, beside their load threads' (2 x 8 to 32), within a server's default limit
// of 151.
inline constexpr size_t loopLoadBound = 32;
// The idle connections the loops' pool keeps: as many as both caches' loads on the
// loops, so that a load once warm never logs in.
inline constexpr size_t loopConnectionsKept = 2 * loopLoadBound;

class Connection;
class Handle;

// The current row of a statement run on a loop: column `i` as the server sent it, or
// nullopt for NULL. Valid during the call it is given to.
class LoopRow {
 public:
  explicit LoopRow(const Connection& c) : connection(c) {}
  std::optional<std::string_view> column(unsigned i) const;

 private:
  const Connection& connection;
};

// How a statement run on a loop ended: `query` fails as Handle::query does (its error
// text the same), or `rows` as Rows::error reads ("reading rows: ..."); both empty
// after the last row.
struct LoopEnd {
  Status query;
  std::string rows;
};

// Called for each row, in order; false takes no more rows (the rest are read and
// dropped, and the connection is kept).
using RowSink = std::function<bool(const LoopRow& row)>;
using LoopDone = std::function<void(LoopEnd end)>;

// Runs `statement` with `arguments` (as Handle::queryMany) on `loop`, from the thread
// that runs it and only there, on a connection of `handle`'s loop pool: the statement
// is sent (or a login asked for) before this returns. Calls `sink` for each row and then
// `done` once, all on that thread, never before this call has returned.
// `statement` and `handle` must outlive the call of `done`.
void runOnLoop(asio::io_context& loop, Handle& handle, std::string_view statement, std::span<const int64_t> arguments,
               RowSink sink, LoopDone done);

// The loop the calling thread runs, as told by useLoopHere(); null on any other thread.
asio::io_context* loopHere();
// Tells that the calling thread runs `loop` (the event loops do, at their start).
void useLoopHere(asio::io_context& loop);

}  // namespace metacached::database
