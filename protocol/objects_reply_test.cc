// The reply to a request for whole objects, byte for byte, whole and streamed.
#include "protocol/objects_reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/plain_objects.h"

namespace metacached::protocol {
namespace {

using namespace std::string_literals;

TEST(ObjectsReplyTest, Encoding) {
  std::string big(100000, 'x');
  // Many objects of values of many lengths, so that windows end at every kind of byte.
  PlainObjects many;
  std::string manyEncoded = "a:700:{";
  for (int64_t id = 1; id <= 700; ++id) {
    std::string value(static_cast<size_t>(id % 97), 'v');
    many.objects.push_back({id, {{"key", {value, "'"}}}});
    manyEncoded += "i:" + std::to_string(id) + R"(;a:1:{s:3:"key";a:2:{i:0;s:)" + std::to_string(value.size()) +
                   ":\"" + value + R"(";i:1;s:1:"'";}})";
  }
  manyEncoded += "}";
  // SQL NULLs beside empty strings, first, inside and last in a key's list.
  PlainObjects nulls{{{3, {{"n", {"", "", "0", ""}}, {"m", {""}}}}}, {{0, 0, 0}, {0, 0, 3}, {0, 1, 0}}};
  struct Example {
    const char* name;
    PlainObjects objects;
    std::string encoded;
  } examples[] = {
      {"no objects", {}, "a:0:{}"},
      {"an object without rows", {{{12, {}}}}, "a:1:{i:12;a:0:{}}"},
      {"keys and values in their order, apostrophes as stored",
       {{{-7, {{"z", {"it's", ""}}, {"a", {"\\'"}}}}, {0, {}}}},
       R"(a:2:{i:-7;a:2:{s:1:"z";a:2:{i:0;s:4:"it's";i:1;s:0:"";}s:1:"a";a:1:{i:0;s:2:"\'";}}i:0;a:0:{}})"},
      {"keys that PHP makes integers",
       {{{1, {{"0", {"a"}}, {"123", {"b"}}, {"-5", {"c"}}, {"-9223372036854775808", {"d"}}}}}},
       R"(a:1:{i:1;a:4:{i:0;a:1:{i:0;s:1:"a";}i:123;a:1:{i:0;s:1:"b";}i:-5;a:1:{i:0;s:1:"c";})"
       R"(i:-9223372036854775808;a:1:{i:0;s:1:"d";}}})"},
      {"keys that stay strings",
       {{{1, {{"-0", {"a"}}, {"01", {"b"}}, {"+1", {"c"}}, {"9223372036854775808", {"d"}}, {" 1", {"e"}}, {"", {"f"}}}}}},
       R"(a:1:{i:1;a:6:{s:2:"-0";a:1:{i:0;s:1:"a";}s:2:"01";a:1:{i:0;s:1:"b";}s:2:"+1";a:1:{i:0;s:1:"c";})"
       R"(s:19:"9223372036854775808";a:1:{i:0;s:1:"d";}s:2:" 1";a:1:{i:0;s:1:"e";}s:0:"";a:1:{i:0;s:1:"f";}}})"},
      {"bytes of any kind", {{{9223372036854775807, {{"k\0"s, {"\"};\0\xFF"s}}}}}},
       "a:1:{i:9223372036854775807;a:1:{s:2:\"k\0\";a:1:{i:0;s:5:\"\"};\0\xFF\";}}}"s},
      {"NULL values as PHP's null", nulls,
       R"(a:1:{i:3;a:2:{s:1:"n";a:4:{i:0;N;i:1;s:0:"";i:2;s:1:"0";i:3;N;}s:1:"m";a:1:{i:0;N;}}})"},
      {"a large value", {{{5, {{"k", {big}}}}}}, "a:1:{i:5;a:1:{s:1:\"k\";a:1:{i:0;s:100000:\"" + big + "\";}}}"},
      {"many objects", many, manyEncoded},
  };
  for (const Example& e : examples) {
    EXPECT_EQ(encodeObjects(e.objects), e.encoded) << e.name;
    // Streamed through windows of any size, the bytes are the same: also those where
    // structure bytes go through the encoder's own buffer near the window's end.
    for (size_t window : {1, 2, 3, 7, 64, 255, 256, 257, 300, 4096, 65536}) {
      ObjectsEncoder encoder(e.objects);
      std::string streamed;
      std::string room(window, '\0');
      for (size_t n; (n = encoder.fill(room.data(), window)) > 0;) {
        streamed.append(room, 0, n);
        if (n < window) {
          EXPECT_TRUE(encoder.finished()) << e.name << " window " << window;
        }
      }
      EXPECT_TRUE(encoder.finished()) << e.name;
      EXPECT_EQ(streamed, e.encoded) << e.name << " window " << window;
    }
  }
}

}  // namespace
}  // namespace metacached::protocol
