/*
 * Checks how log lines are laid out and how repeated messages are folded into counts. The folding
 * tests pass their own time points to a local RepeatedLines, so a second goes by without sleeping
 * and the outcome doesn't hang on machine speed. The last test instead drives the process-wide
 * logger from several threads with the real clock, then parses the captured standard error. The
 * layout tests change TZ, which the whole process shares, so each sets the zone it needs.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace metacached {
namespace {

TEST(LogLine, LayoutIsLocalDateTimeMessage) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset() must follow each setenv() for the
  // change to count.
  tzset();
  // 2026-03-04 05:06:07 UTC
  std::time_t when = 1772600767;
  EXPECT_EQ(formatLogLine(when, "hello"), "2026/03/04 05:06:07 hello\n");
  EXPECT_EQ(formatLogLine(when, "ends with newline\n"), "2026/03/04 05:06:07 ends with newline\n");
  // An empty message still gets its time, the space after it and the line break.
  EXPECT_EQ(formatLogLine(when, ""), "2026/03/04 05:06:07 \n");
}

TEST(LogLine, UsesLocalTimeZone) {
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no daylight saving
  tzset();
  EXPECT_EQ(formatLogLine(1772600767, "x"), "2026/03/04 14:06:07 x\n");
  // Puts the process back on UTC, so that tests running later don't inherit Tokyo time.
  setenv("TZ", "UTC", 1);
  tzset();
}

// Each step: a text occurring at a time (ms from the start; an empty text asks for the
// counts that are due before an unrelated line), and the lines that go out for it.
TEST(RepeatedLines, WritesOnceThenCountsAtMostOncePerSecond) {
  struct Step {
    int ms;
    std::string text;
    std::vector<std::string> written;
  };
  // In the first case the occurrences at 10, 999 and 1000 ms make the 3 of the first summary. That
  // summary starts a new second at 1000, so 1500 and 2000 make the next 2. In the fourth, b falls
  // due at 1005 and takes a's count out with it, though a's own second lasts until 1010.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first occurrence at once, then counted, summary once the second is over",
       {{0, "a", {"a"}},
        {10, "a", {}},
        {999, "a", {}},
        {1000, "a", {"a (repeated 3 times)"}},
        {1500, "a", {}},
        {2000, "a", {"a (repeated 2 times)"}}}},
      {"a text quiet for a second is written anew",
       {{0, "a", {"a"}}, {1000, "a", {"a"}}, {5000, "a", {"a"}}}},
      {"another text's occurrence writes a due count: no timer needed",
       {{0, "a", {"a"}}, {100, "a", {}}, {200, "a", {}}, {1200, "b", {"a (repeated 2 times)", "b"}}}},
      {"a count inside its second waits while others are only counted, and goes out before any line",
       {{0, "b", {"b"}}, {10, "a", {"a"}}, {20, "a", {}}, {30, "b", {}},
        {1005, "b", {"a (repeated 1 times)", "b (repeated 2 times)"}}, {1008, "b", {}},
        {1012, "c", {"b (repeated 1 times)", "c"}}}},
      {"an unrelated line first writes every pending count, due or not",
       {{0, "a", {"a"}},
        {10, "a", {}},
        {20, "", {"a (repeated 1 times)"}},
        {30, "a", {}},
        {40, "", {"a (repeated 1 times)"}},
        {50, "", {}}}},
      {"a line break at the end stays out of the summary",
       {{0, "a\n", {"a\n"}}, {10, "a\n", {}}, {1010, "", {"a (repeated 1 times)"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, as counts left from one would show up in the next.
    RepeatedLines lines;
    const RepeatedLines::Clock::time_point start{};
    for (const Step& step : c.steps) {
      auto now = start + std::chrono::milliseconds(step.ms);
      // An empty text stands for an unrelated line: due() with true hands over all pending counts,
      // even those whose second isn't over.
      std::vector<std::string> got = step.text.empty() ? lines.due(now, true) : lines.add(now, step.text);
      EXPECT_EQ(got, step.written) << "at " << step.ms << " ms: " << step.text;
    }
  }
}

TEST(RepeatedLines, TextsFollowedAreBounded) {
  RepeatedLines lines;
  const RepeatedLines::Clock::time_point now{};
  for (size_t i = 0; i < RepeatedLines::maxTexts; ++i) lines.add(now, "text " + std::to_string(i));
  EXPECT_EQ(lines.add(now, "one more"), std::vector<std::string>{"one more"});
  // A followed text would give an empty list here; coming out whole a second time shows that no
  // slot was taken for it.
  EXPECT_EQ(lines.add(now, "one more"), std::vector<std::string>{"one more"}) << "written as is, not followed";
  EXPECT_EQ(lines.add(now, "text 0"), std::vector<std::string>{}) << "the texts followed still are";
  // A second later the quiet texts are forgotten and make room again.
  auto later = now + RepeatedLines::window;
  // The one repeat of "text 0" falls due now and goes out first. "one more" then finds room and is
  // followed, which the empty list of the next call proves.
  EXPECT_EQ(lines.add(later, "one more"), (std::vector<std::string>{"text 0 (repeated 1 times)", "one more"}));
  EXPECT_EQ(lines.add(later, "one more"), std::vector<std::string>{});
}

// The process-wide instance from many threads: every occurrence is either a line or
// part of a count, and the lines stay whole. Checked through the captured standard error.
TEST(RepeatedLines, ManyThreadsLoseNoOccurrence) {
  // Being constexpr, the loop bound can be read in the thread's lambda without a capture.
  constexpr int threads = 8, each = 2000;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([] {
      for (int i = 0; i < each; ++i) logRepeated("load failed: the same reason");
    });
  }
  for (std::thread& t : running) t.join();
  // With all threads joined, this unrelated line drives out the count still pending; without it
  // the sum below would fall short.
  logLine("after the failures");
  std::string captured = ::testing::internal::GetCapturedStderr();
  uint64_t occurrences = 0;
  size_t lineCount = 0;
  size_t from = 0;
  while (from < captured.size()) {
    size_t end = captured.find('\n', from);
    // Must stop the test: with npos, from would wrap round to 0 and the loop would never end.
    ASSERT_NE(end, std::string::npos);
    std::string message = captured.substr(from + 20, end - from - 20);  // after "YYYY/MM/DD HH:MM:SS "
    from = end + 1;
    ++lineCount;
    if (message == "after the failures") continue;
    const std::string text = "load failed: the same reason";
    if (message == text) {
      ++occurrences;
    } else {
      // Confirms the prefix before the number is parsed. The 11 added below is the length of "
      // (repeated ", and stoull stops at the blank after the digits.
      ASSERT_EQ(message.rfind(text + " (repeated ", 0), 0u) << message;
      occurrences += std::stoull(message.substr(text.size() + 11));
    }
  }
  EXPECT_EQ(occurrences, uint64_t{threads} * each);
  // 16000 occurrences may give only the first line, about one summary a second and the closing
  // line, so the bound holds for runs well under 20 seconds.
  EXPECT_LT(lineCount, 20u) << captured;
}

}  // namespace
}  // namespace metacached
