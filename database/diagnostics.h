// How the database layer tells its failures apart and what it logs itself.
//
// A failed operation is not logged here: its error value (the client call and the
// client's or server's text, "mysql_stmt_execute: Lost connection to server during
// query") goes to the caller, which writes it once. The layer's own lines are for what
// no caller hears of: a connection it closed and replaced unseen. They go through the
// service's log (common/log.h), "YYYY/MM/DD HH:MM:SS message", without a prefix or a
// source location, and the same text again within a second is counted, not repeated.
// Their texts come from the client library or from this layer; none carries the
// password.
#pragma once

#include <string_view>

namespace metacached::database {

// Logs that a connection was closed and replaced without its caller seeing a failure:
// "closing bad idle connection: <why>" for one found closed before use (`idle`),
// "closing bad connection: <error>" for one whose statement failed before it was under
// way and is sent again on another. Thread-safe.
void logReplacedConnection(bool idle, std::string_view why);

// True for the client errors that mean an established connection can no longer be used:
// the server went away (2006), the connection was lost (2013, 2055), a malformed packet
// (2027), or the server ending the session (1053 shutdown, 1927 killed).
bool breaksConnection(unsigned error);

}  // namespace metacached::database
