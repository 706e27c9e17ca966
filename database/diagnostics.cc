// The client's diagnostic lines.
#include "database/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace metacached::database {

namespace {

// "database/connection.cc" -> "connection.cc": the location names the file alone.
std::string_view baseName(const char* file) {
  std::string_view path(file);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report a failing standard error
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatClientDiagnostic(std::time_t when, const char* file, int line, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string out = "[mysql] ";
  out += stamp;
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
  writeAll(formatClientDiagnostic(std::time(nullptr), file, line, message));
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
