// The client's diagnostic lines.
#include "database/diagnostics.h"

#include "common/log.h"

namespace metacached::database {

namespace {

// "database/connection.cc" -> "connection.cc": the location names the file alone.
std::string_view baseName(const char* file) {
  std::string_view path(file);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string formatClientDiagnostic(std::time_t when, const char* file, int line, std::string_view message) {
  std::string out = "[mysql] ";
  out += localTimestamp(when);
  out += ' ';
  out += baseName(file);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  if (out.back() != '\n') out += '\n';
  return out;
}

void clientDiagnostic(const char* file, int line, std::string_view message) {
  // One write per line: a single write(2) of a short line to stderr is not interleaved.
  writeStandardError(formatClientDiagnostic(std::time(nullptr), file, line, message));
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
