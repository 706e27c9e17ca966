// Log lines on standard error.
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/no_destructor.h"

namespace metacached {

std::string localTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01. A four-digit year
  // gives 19 characters, well within the buffer, so n is the length actually stored.
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(stamp, static_cast<size_t>(n));
}

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::string line = localTimestamp(when);
  line.reserve(line.size() + 1 + message.size() + 1);
  line.push_back(' ');
  line.append(message);
  // The empty test must come first, since back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void writeStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero also ends the loop, as retrying without progress could spin forever.
    if (n <= 0) return;  // nowhere to report a failing standard error
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

std::string summary(std::string_view text, uint64_t count) {
  // Drops the line break so that the count stays on the same line as the text.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text) + " (repeated " + std::to_string(count) + " times)";
}

struct RepeatedLog {
  std::mutex mutex;
  RepeatedLines lines;  // guarded by mutex
};

// Outlives every thread that logs: a load may fail while the process exits.
RepeatedLog& repeatedLog() {
  static NoDestructor<RepeatedLog> log;
  return *log;
}

// The messages as log lines, in one write so that they stay together.
void writeLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  std::time_t now = std::time(nullptr);
  std::string out;
  for (const std::string& m : messages) out += formatLogLine(now, m);
  writeStandardError(out);
}

// Pending counts, then `message`, as the next log lines.
void writeAfterPendingCounts(std::string_view message) {
  std::vector<std::string> messages;
  {
    RepeatedLog& log = repeatedLog();
    std::lock_guard lock(log.mutex);
    // Passing true takes even counts whose second is still running, because another line is about
    // to follow them. The lock covers only this step, so a slow standard error doesn't hold up
    // threads that merely count.
    messages = log.lines.due(RepeatedLines::Clock::now(), true);
  }
  messages.emplace_back(message);
  writeLines(messages);
}

}  // namespace

// Moves pending counts into `out` and forgets idle texts. The entry for `except` is neither
// reported nor erased, so add() can keep using its iterator after this call.
void RepeatedLines::takeDue(Clock::time_point now, bool all, std::string_view except, std::vector<std::string>& out) {
  for (auto it = texts.begin(); it != texts.end();) {
    Text& t = it->second;
    bool over = now - t.lastWritten >= window;
    if (it->first != except && t.counted > 0 && (all || over)) {
      out.push_back(summary(it->first, t.counted));
      t.counted = 0;
      // Reporting a count restarts the second, so further repeats are counted again rather than
      // written at once.
      t.lastWritten = now;
      ++it;
    } else if (it->first != except && t.counted == 0 && over) {
      it = texts.erase(it);  // forgotten: its next occurrence is written as new
    } else {
      ++it;
    }
  }
}

std::vector<std::string> RepeatedLines::due(Clock::time_point now, bool all) {
  std::vector<std::string> out;
  takeDue(now, all, {}, out);
  return out;
}

std::vector<std::string> RepeatedLines::add(Clock::time_point now, std::string_view message) {
  std::vector<std::string> out;
  auto it = texts.find(message);
  if (it != texts.end() && now - it->second.lastWritten < window) {
    ++it->second.counted;
    takeDue(now, false, message, out);
    return out;
  }
  // This text goes out now: whatever is pending for others first.
  takeDue(now, true, message, out);
  if (it == texts.end()) {
    // When the map is full, the text is written but not remembered, so its repeats are written in
    // full too.
    if (texts.size() < maxTexts) texts.emplace(std::string(message), Text{now, 0});
    out.emplace_back(message);
  } else if (it->second.counted > 0) {
    // Written at 0 s, counted at 0.2 s and 0.5 s, then seen at 1.3 s with no other log call
    // between: counted is 2, and the summary says 3.
    out.push_back(summary(message, it->second.counted + 1));
    it->second = Text{now, 0};
  } else {
    it->second = Text{now, 0};
    out.emplace_back(message);
  }
  return out;
}

void logRepeated(std::string_view message) {
  std::vector<std::string> messages;
  {
    RepeatedLog& log = repeatedLog();
    std::lock_guard lock(log.mutex);
    // Comes back empty when the message was only counted, and writeLines then writes nothing.
    messages = log.lines.add(RepeatedLines::Clock::now(), message);
  }
  writeLines(messages);
}

void logLine(std::string_view message) { writeAfterPendingCounts(message); }

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace metacached
