#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace metacached {
namespace {

TEST(LogLine, LayoutIsLocalDateTimeMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-04 05:06:07 UTC
  std::time_t when = 1772600767;
  EXPECT_EQ(formatLogLine(when, "hello"), "2026/03/04 05:06:07 hello\n");
  EXPECT_EQ(formatLogLine(when, "ends with newline\n"), "2026/03/04 05:06:07 ends with newline\n");
  EXPECT_EQ(formatLogLine(when, ""), "2026/03/04 05:06:07 \n");
}

TEST(LogLine, UsesLocalTimeZone) {
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no daylight saving
  tzset();
  EXPECT_EQ(formatLogLine(1772600767, "x"), "2026/03/04 14:06:07 x\n");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace metacached
