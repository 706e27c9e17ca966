// When a failed statement may be sent again on another connection: shared by the
// handle's blocking operations and the statements run on an event loop. Private to the
// database layer.
#pragma once

#include <errmsg.h>

#include "database/connection.h"
#include "database/settings.h"

namespace metacached::database {

// Two tries on an idle or new connection, then one on a new one.
inline constexpr int tries = 3;

// Whether a failed operation may be tried again on another connection: only when the
// statement never reached a server that could run it. A send that failed (gone away)
// did not reach it; a lost answer did only when the connection was already closed by
// the server before the statement went out. A statement that was under way (it timed
// out, its query or connection was killed) is never sent again: an overloaded server
// would get it twice and its caller would wait twice the limit. Read-only refusals
// count as broken when asked: the server ran nothing.
inline bool neverUnderWay(const Settings& s, const Connection& c, bool closedBeforeSend) {
  unsigned number = c.lastError();
  if (number == CR_SERVER_GONE_ERROR) return true;
  if (number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED) return closedBeforeSend;
  return s.rejectReadOnly && (number == 1792 || number == 1290);
}

}  // namespace metacached::database
