// The service's log: one line per message on standard error, nothing else.
//
// Layout: "YYYY/MM/DD HH:MM:SS message\n" in local time, the line break added only
// when the message does not already end with one. No prefix, level or location.
// Each line goes out with a single write, so lines from different threads never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace metacached {

// Writes one log line. Thread-safe.
void logLine(std::string_view message);

// Writes a log line for a failure that may recur many times a second (a load while the
// server refuses logins, an accept while descriptors run out), so that no client can
// flood the log through it. Thread-safe. The first occurrence of a text is written at
// once; the same text again within a second of its last line is only counted, and
// the count goes out as one line "<text> (repeated N times)" once that second is over.
// There is no timer: a pending count is written by the first log call of any kind
// (logLine, logRepeated, fatalLine) after its second is over, and before any other
// line that is written, so it also appears when the failures stop and something else
// is logged. A count still pending when nothing more is ever logged stays unwritten.
void logRepeated(std::string_view message);

// The rule of logRepeated, with the clock passed in (exposed for tests). Not
// thread-safe; logRepeated guards its one instance with a lock.
class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{1};
  // Texts followed at once are bounded; past that many, a new text is written as is.
  static constexpr size_t maxTexts = 256;

  // The messages to write, in order, for `message` occurring at `now`: none when it is
  // only counted; otherwise pending counts of other texts, then the line itself (or its
  // own summary, which includes this occurrence).
  std::vector<std::string> add(Clock::time_point now, std::string_view message);
  // The pending counts to write at `now` before an unrelated line: all of them when
  // `all`, else those whose second is over.
  std::vector<std::string> due(Clock::time_point now, bool all);

 private:
  struct Text {
    Clock::time_point lastWritten;
    uint64_t counted = 0;  // occurrences since lastWritten that were not written
  };
  void takeDue(Clock::time_point now, bool all, std::string_view except, std::vector<std::string>& out);
  std::map<std::string, Text, std::less<>> texts;
};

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
