/*
 * Checks parseDuration and formatDuration against each other and against fixed tables. Accepted
 * texts are paired with their nanoseconds, refused texts with the exact error, and chosen values,
 * both int64_t extremes among them, are written and parsed back. The table loops name the input in
 * each failure message, so a broken row can be found.
 */
#include "database/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace metacached::database {
namespace {

// The 64-bit type matters: 5400 * nsPerSecond is 5.4e12, which would overflow a 32-bit int.
constexpr int64_t nsPerSecond = 1000000000;

// The limits are asymmetric: a magnitude of 2^63 is accepted only with a minus sign. In the tiny
// fraction, 1 * (1e9 / scale) is far below 1, so the cast truncates it to 0.
TEST(ParseDuration, AcceptsUnitsSequencesFractionsAndSigns) {
  struct Case {
    std::string_view in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * nsPerSecond},
      {"+5s", 5 * nsPerSecond},
      {"-1s", -nsPerSecond},
      {"1m30s", 90 * nsPerSecond},
      {"1.5h", 5400 * nsPerSecond},
      {"2h45m", (2 * 3600 + 45 * 60) * nsPerSecond},
      {"300ms", 300000000},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {".5s", nsPerSecond / 2},
      {"1.s", nsPerSecond},
      {"1.000000001s", nsPerSecond + 1},
      {"1h1m1s1ms1us1ns", 3661 * nsPerSecond + 1001001},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"0.0000000000000000000000001s", 0},  // below one nanosecond
  };
  for (const Case& c : cases) {
    Result<int64_t> got = parseDuration(c.in);
    // ASSERT leaves the test before value() is read from a failed result; error() is evaluated
    // only on that failure.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(got.value(), c.ns) << c.in;
  }
}

// A unit runs up to the next digit or dot, so "1s " yields the unit "s " with its space. "00"
// misses the bare "0" shortcut and needs a unit. 5000000000h passes the digit loop but exceeds
// 2^63 / 3.6e12, about 2562047.
TEST(ParseDuration, ErrorsQuoteTheValue) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1m5", R"(time: missing unit in duration "1m5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"5sec", R"(time: unknown unit "sec" in duration "5sec")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5000000000h", R"(time: invalid duration "5000000000h")"},
      {"1\xC2s", R"(time: unknown unit "\xc2s" in duration "1\xc2s")"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = parseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error(), c.error) << c.in;
  }
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1000}, 90 * nsPerSecond, -3600 * nsPerSecond,
                     int64_t{1500000000}, std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<int64_t>::min()}) {
    std::string text = formatDuration(ns);
    Result<int64_t> back = parseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(back.value(), ns) << text;
  }
  // The round trip would also accept "1m30s", so the spelling is pinned here: 90 s is no whole
  // number of minutes.
  EXPECT_EQ(formatDuration(90 * nsPerSecond), "90s");
  EXPECT_EQ(formatDuration(-1), "-1ns");
}

}  // namespace
}  // namespace metacached::database
