// Reply encoding, byte for byte.
#include "protocol/reply.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace metacached::protocol {
namespace {

using namespace std::string_literals;

// The values are raw, before any backslash is added; the encoding is the complete expected reply.
struct Example {
  std::vector<std::string> values;
  std::string encoded;
};

TEST(ReplyTest, ValueListEncoding) {
  // With eleven values both the count and the last index, 10, have two digits, so a size computed
  // for one digit would show.
  std::string eleven = "a:11:{";
  std::vector<std::string> elevenValues;
  for (int i = 0; i < 11; ++i) {
    elevenValues.push_back(std::string(1, static_cast<char>('a' + i)));
    eleven += "i:" + std::to_string(i) + ";s:1:\"" + elevenValues.back() + "\";";
  }
  eleven += "}";
  const Example examples[] = {
      {{"abc", ""}, R"(a:2:{i:0;s:3:"abc";i:1;s:0:"";})"},
      {{"it's"}, R"(a:1:{i:0;s:5:"it\'s";})"},
      {{"\\'"}, R"(a:1:{i:0;s:3:"\\'";})"},  // 5C 27 goes out as 5C 5C 27
      {{"''"}, R"(a:1:{i:0;s:4:"\'\'";})"},
      {{"\xC3\xA9"}, "a:1:{i:0;s:2:\"\xC3\xA9\";}"},
      {{"say \"hi\";}"}, R"(a:1:{i:0;s:10:"say "hi";}";})"},
      {{"a\0b\n\xFF"s}, "a:1:{i:0;s:5:\"a\0b\n\xFF\";}"s},
      {{std::string(12345, 'x')}, "a:1:{i:0;s:12345:\"" + std::string(12345, 'x') + "\";}"},
      {elevenValues, eleven},
      {{}, "a:0:{}"},
  };
  for (const Example& example : examples) {
    EXPECT_EQ(encodeValueList(example.values), example.encoded);
    // The same bytes must come from a range of views. They point into example.values, which
    // outlives them.
    std::vector<std::string_view> views(example.values.begin(), example.values.end());
    EXPECT_EQ(encodeValueList(views), example.encoded);
    EXPECT_EQ(encodedSize(views), example.encoded.size());
  }
  // 5 bytes for a:2:{, 14 for the entry of abc, 11 for the empty one and 1 for the closing brace
  // make 31.
  EXPECT_EQ(encodeValueList(std::vector<std::string>{"abc", ""}).size(), 31u);
  EXPECT_EQ(encodeValueList(std::vector<std::string_view>{}).size(), 6u);
}

// Into a caller's buffer: exactly encodedSize bytes, nothing beyond.
TEST(ReplyTest, WritesExactlyTheEncodedSize) {
  // The last value doubles to 2000 bytes, so its length field must count the backslashes.
  std::vector<std::string> values{"it's", "", "''''", "plain", std::string(1000, '\'')};
  size_t size = encodedSize(values);
  // The 16 extra bytes are guards: a write past the computed size would change a '#'.
  std::string buffer(size + 16, '#');
  char* end = encodeValueList(values, buffer.data());
  EXPECT_EQ(end, buffer.data() + size);
  EXPECT_EQ(buffer.substr(size), std::string(16, '#'));
  EXPECT_EQ(buffer.substr(0, size), encodeValueList(values));
  EXPECT_EQ(buffer.substr(0, 32), R"(a:5:{i:0;s:5:"it\'s";i:1;s:0:"";)");
}

// Through windows of any size from the least on, the pieces join to exactly the
// encoding written at once, and every fill but the last makes progress.
TEST(ReplyTest, EncoderFillsWindowsWithTheSameBytes) {
  // An escaped apostrophe is never split between windows. At 65 bytes, 16 go to framing and 48 to
  // 24 pairs; the one left cannot hold a pair, so fill returns 64.
  std::string apostrophes(300, '\'');
  std::string mixed;
  for (int i = 0; i < 500; ++i) mixed += (i % 7 == 0) ? "'" : "ab";
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"abc", "", "it's"},
      {apostrophes},
      {mixed, std::string(70000, 'x'), "'", "''"},
  };
  using Encoder = ValueListEncoder<std::vector<std::string>>;
  // The least window still fits an entry's framing, for which fill demands 47 free bytes. The
  // largest holds any of these lists whole, so one fill writes everything and the next returns 0.
  const size_t windows[] = {Encoder::minimumRoom, Encoder::minimumRoom + 1, 100, 4096, 1 << 20};
  for (size_t l = 0; l < std::size(lists); ++l) {
    const std::string whole = encodeValueList(lists[l]);
    for (size_t window : windows) {
      Encoder encoder(lists[l]);
      std::string joined, buffer(window, '#');
      for (size_t n; (n = encoder.fill(buffer.data(), window)) > 0;) {
        ASSERT_LE(n, window);
        joined.append(buffer, 0, n);
        // Also ends the loop if the encoder never finishes, since each nonzero fill lengthens
        // joined.
        ASSERT_LE(joined.size(), whole.size()) << "list " << l << ", window " << window;
      }
      EXPECT_EQ(joined, whole) << "list " << l << ", window " << window;
      EXPECT_EQ(encoder.produced(), whole.size());
      EXPECT_EQ(encoder.fill(buffer.data(), window), 0u);  // done stays done
    }
  }
}

// The sizes show that no line end or terminating zero is counted in the words.
TEST(ReplyTest, StatusWords) {
  EXPECT_EQ(statusDeleted, "200");
  EXPECT_EQ(statusNotFound, "404");
  EXPECT_EQ(statusDeleted.size(), 3u);
  EXPECT_EQ(statusNotFound.size(), 3u);
}

}  // namespace
}  // namespace metacached::protocol
