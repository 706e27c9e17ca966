/*
 * Checks decoding against tables of good and bad inputs with their exact results, then encoding by
 * a round trip over all 256 byte values.
 */
#include "database/percent.h"

#include <gtest/gtest.h>

namespace metacached::database {
namespace {

TEST(PercentDecode, DecodesEscapesAndPlus) {
  // The "%00x" result is built with a length of 2, because a view made from the bare literal would
  // end at the NUL byte.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%27%2B00%3A00%27", "'+00:00'"},
      {"Europe%2fBerlin", "Europe/Berlin"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%00x", std::string_view("\0x", 2)},
      {"%e2%82%AC", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = percentDecode(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(got.value(), c.out) << c.in;
  }
}

// "%zz1" shows the limit: the quote ends after "%zz", leaving out the 1.
TEST(PercentDecode, BadEscapesQuoteThePercentAndAtMostTwoBytes) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"%", R"(invalid URL escape "%")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"%zz1", R"(invalid URL escape "%zz")"},
      {"%4g", R"(invalid URL escape "%4g")"},
      {"ok%20then%", R"(invalid URL escape "%")"},
      {"%\"\\", R"(invalid URL escape "%\"\\")"},
      {"%\n", R"(invalid URL escape "%\x0a")"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = percentDecode(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error(), c.error) << c.in;
  }
}

TEST(PercentEncode, RoundTripsEveryByte) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string encoded = percentEncode(all);
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~%"),
            std::string::npos);
  Result<std::string> decoded = percentDecode(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), all);
}

}  // namespace
}  // namespace metacached::database
