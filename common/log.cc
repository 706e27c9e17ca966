// Log lines on standard error.
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace metacached {

std::string localTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(stamp, static_cast<size_t>(n));
}

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::string line = localTimestamp(when);
  line.reserve(line.size() + 1 + message.size() + 1);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void writeStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void logLine(std::string_view message) { writeStandardError(formatLogLine(std::time(nullptr), message)); }

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace metacached
