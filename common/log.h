// The service's log: one line per message on standard error, nothing else.
//
// Layout: "YYYY/MM/DD HH:MM:SS message\n" in local time, the line break added only
// when the message does not already end with one. No prefix, level or location.
// Each line goes out with a single write, so lines from different threads never mix.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace metacached {

// Writes one log line. Thread-safe.
void logLine(std::string_view message);

// Writes one log line and ends the process at once with status 1; no clean-up runs.
[[noreturn]] void fatalLine(std::string_view message);

// The log line for `message` at time `when`, as logLine would write it (exposed for tests).
std::string formatLogLine(std::time_t when, std::string_view message);

}  // namespace metacached
