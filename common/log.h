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

// `when` in local time as the log writes it: "YYYY/MM/DD HH:MM:SS".
std::string localTimestamp(std::time_t when);

// Writes `bytes` to standard error, retrying short writes; gives up quietly when standard
// error fails. Other writers of standard error (the usage text, the database client's
// diagnostic lines) use this too.
void writeStandardError(std::string_view bytes);

}  // namespace metacached
