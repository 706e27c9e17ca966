// The database layer's own log lines, and the errors that break a connection.
#include "database/diagnostics.h"

#include <string>

#include "common/log.h"

namespace metacached::database {

void logReplacedConnection(bool idle, std::string_view why) {
  std::string line = idle ? "closing bad idle connection: " : "closing bad connection: ";
  line += why;
  // A restarted server closes every idle connection at once: one line, then a count.
  logRepeated(line);
}

bool breaksConnection(unsigned error) {
  switch (error) {
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2027:  // malformed packet
    case 2055:  // lost connection at a given stage
      return true;
    default:
      return false;
  }
}

}  // namespace metacached::database
