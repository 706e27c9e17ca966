// Request decoding: which fields a client's bytes fill.
#include "protocol/request.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/framer.h"
#include "protocol/json_string.h"

namespace metacached::protocol {
namespace {

// Feeds raw request bytes to decodeRequest and compares the record it leaves with the expected
// one. Most tests go through decoded, which starts from an empty record and drops the Status;
// ReportsTheFirstProblem calls decodeRequest directly because it examines that Status. Keys are
// compared as hexadecimal text, since they may hold NUL, control or non-ASCII bytes that a failure
// message would not show clearly. The tests share only constants, so they can run in any order.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned matters here: 0xEF gives indexes 14 and 15, so "ef ", while a signed char could be
  // negative and index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// Rows fill expected by position, in the order ObjectType, ObjectId, Key, Command, ObjectIds,
// ObjectIdsUnfit, and members left out keep their defaults. Reordering the fields of cachecommand
// would change what the rows mean.
struct Case {
  std::string bytes;
  cachecommand expected;
};

// A new record for each call, because decodeRequest needs an empty one. A row whose value is
// skipped makes the Status an error, yet its fields still count, so the Status is ignored.
cachecommand decoded(std::string_view bytes) {
  cachecommand command;
  (void)decodeRequest(bytes, command);
  return command;
}

// Expected both for refused documents and for valid ones that store nothing but defaults, such as
// {"i":-0}, whose ID is 0.
const cachecommand empty{};
constexpr int64_t minId = std::numeric_limits<int64_t>::min();

TEST(RequestTest, FieldsFilledByEachRequest) {
  // With repeated members the last storable value wins: "i":5 followed by 9223372036854775808, one
  // past the signed range, leaves 5. Lists are taken whole or not at all: after "ids":[1], the
  // list [2,"3"] collects 2, fails at the string and is dropped, so ObjectIds stays {1} while
  // ObjectIdsUnfit becomes true. Text after the closing brace makes the document invalid, so even
  // the members before it are not stored.
  const Case cases[] = {
      {R"({"t":"u","i":42,"k":"colour","c":"g"})", {"u", 42, "colour", "g"}},
      {R"({"C":"d","I":7,"T":"p"})", {"p", 7, "", "d"}},
      {R"({"t":"\u0075","c":"\u0067"})", {"u", 0, "", "g"}},
      {"{\"\xE2\x84\xAA\":\"x\"}", {"", 0, "x", ""}},
      {R"({"\u212a":"x"})", {"", 0, "x", ""}},
      {R"({"\u212A":"x","K":"y"})", {"", 0, "y", ""}},
      {R"({"\u0074":"u","\u0054":"p"})", {"p", 0, "", ""}},
      {R"({"ObjectType":"u","ObjectId":1,"Key":"x","Command":"g"})", empty},
      {R"({" t":"u","tt":"u","t ":"u","":"u","\u0130":"u","\u0131":"u"})", empty},
      {R"({"t":"u","t":"p"})", {"p", 0, "", ""}},
      {R"({"t":"u","t":null})", {"u", 0, "", ""}},
      {R"({"t":"u","t":1})", {"u", 0, "", ""}},
      {R"({"t":"u","t":true,"t":false,"t":{},"t":["p"]})", {"u", 0, "", ""}},
      {R"({"i":"42"})", empty},
      {R"({"i":42.0})", empty},
      {R"({"i":4.2e1})", empty},
      {R"({"i":42e0})", empty},
      {R"({"i":9223372036854775808})", empty},
      {R"({"i":-9223372036854775809})", empty},
      {R"({"i":-9223372036854775808})", {"", minId, "", ""}},
      {R"({"i":9223372036854775807})", {"", std::numeric_limits<int64_t>::max(), "", ""}},
      {R"({"i":-0})", empty},
      {R"({"i":5,"i":null,"i":true,"i":1.5,"i":[6]})", {"", 5, "", ""}},
      {R"({"i":5,"i":-3})", {"", -3, "", ""}},
      {R"({"i":5,"i":9223372036854775808,"i":-92233720368547758080})", {"", 5, "", ""}},
      {R"({"t":"u","i":{"x":1},"k":"a","c":"g"})", {"u", 0, "a", "g"}},
      {R"({"z":{"t":"u","c":"g"}})", empty},
      {R"({"z":[{"t":"u"},"}",{"c":"g"}],"k":"after"})", {"", 0, "after", ""}},
      {"{\"t\":\"u\",\"c\":\"g\"}\n", {"u", 0, "", "g"}},
      {" \r\n\t{ \"t\" : \"u\" ,\n \"c\" : \"g\" } \t", {"u", 0, "", "g"}},
      {R"({"t":"u","c":"g"}{"t":"p"})", empty},
      {R"({"t":"u","c":"g"}x)", empty},
      {"{\"t\":\"u\",\"c\":\"g\"}\nx", empty},
      {R"({"t":"u","c":"g"},)", empty},
      {R"({"t":"u","c":"g",})", empty},
      {"\xEF\xBB\xBF{\"t\":\"u\",\"c\":\"g\"}", empty},
      {"{}", empty},
      {R"([{"t":"u","c":"g"}])", empty},
      {R"("{\"t\":\"u\"}")", empty},
      {"null", empty},
      {"42", empty},
      {"", empty},
      {R"({"k":"\ud83d\ude00"})", {"", 0, "\xF0\x9F\x98\x80", ""}},
      {R"({"k":"\ud83d"})", {"", 0, "\xEF\xBF\xBD", ""}},
      {"{\"k\":\"a\xFF" "b\"}", {"", 0, "a\xEF\xBF\xBD" "b", ""}},
      {R"({"k":"\'"})", empty},
      {R"({"k":"\x41"})", empty},
      {"{\"k\":\"a\tb\"}", empty},
      {R"({"t":"U","c":"get"})", {"U", 0, "", "get"}},
      {R"({"k":"","c":""})", empty},
      {R"({"t":"p","c":"m","ids":[12,15,99]})", {"p", 0, "", "m", {12, 15, 99}}},
      {R"({"ids":[ 5 , 5,-3,0,-0 ]})", {"", 0, "", "", {5, 5, -3, 0, 0}}},
      {R"({"ids":[-9223372036854775808,9223372036854775807]})", {"", 0, "", "", {minId, std::numeric_limits<int64_t>::max()}}},
      {R"({"IDS":[1],"Ids":[2],"iDs":[3]})", {"", 0, "", "", {3}}},
      {"{\"id\xC5\xBF\":[4]}", {"", 0, "", "", {4}}},
      {R"({"\u0069\u0044\u017f":[4]})", {"", 0, "", "", {4}}},
      {R"({"ids":[1],"ids":[]})", {"", 0, "", "", {1}, true}},
      {R"({"ids":[1],"ids":null,"ids":5,"ids":"2","ids":{"0":2}})", {"", 0, "", "", {1}, true}},
      {R"({"ids":[1],"ids":[2,"3"],"ids":[2,3.0],"ids":[2,3e0],"ids":[2,null],"ids":[[2]]})", {"", 0, "", "", {1}, true}},
      {R"({"ids":[1],"ids":[2,9223372036854775808],"ids":[-9223372036854775809]})", {"", 0, "", "", {1}, true}},
      {R"({"ids":[],"ID":[1],"id":[1],"idss":[1],"ids ":[1],"\u0130ds":[1]})", {"", 0, "", "", {}, true}},
      {R"({"ID":[1],"id":[1],"idss":[1],"ids ":[1],"\u0130ds":[1]})", empty},
      {R"({"t":"p","c":"d","ids":[12,99],"i":5})", {"p", 5, "", "d", {12, 99}}},
      {R"({"t":"p","c":"d","i":5,"ids":null})", {"p", 5, "", "d", {}, true}},
      {R"({"t":"u","c":"d","i":5,"ids":7})", {"u", 5, "", "d", {}, true}},
      {R"({"t":"u","c":"d","i":5,"ids":[7,"8"]})", {"u", 5, "", "d", {}, true}},
      {R"({"i":[1],"z":{"ids":[1]}})", empty},
      {R"({"ids":[7],"i":8,"c":"g"})", {"", 8, "", "g", {7}}},
  };
  // Comparing field by field names the field that differs. Site, Prefix and Database are left to
  // SitePrefixAndDatabase.
  for (const Case& c : cases) {
    cachecommand command = decoded(c.bytes);
    EXPECT_EQ(command.ObjectType, c.expected.ObjectType) << c.bytes;
    EXPECT_EQ(command.ObjectId, c.expected.ObjectId) << c.bytes;
    EXPECT_EQ(hex(command.Key), hex(c.expected.Key)) << c.bytes;
    EXPECT_EQ(command.Command, c.expected.Command) << c.bytes;
    EXPECT_EQ(command.ObjectIds, c.expected.ObjectIds) << c.bytes;
    EXPECT_EQ(command.ObjectIdsUnfit, c.expected.ObjectIdsUnfit) << c.bytes;
  }
}

// The site, prefix and database members: what each value leaves, 0 or "" where the
// request must be refused.
TEST(RequestTest, SitePrefixAndDatabase) {
  using O = std::optional<int64_t>;
  using S = std::optional<std::string>;
  // The optionals keep a missing member (nullopt) apart from an unusable value (0 or ""). Unlike
  // "i", an unfit "s" overwrites: it stores 0, and a later good value replaces that, so "s":"x"
  // then "s":5 ends as 5. The last row holds near-miss names and a nested "s", none of which may
  // match.
  const struct {
    std::string bytes;
    O site;
    S prefix, database;
  } cases[] = {
      {R"({"t":"p"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"s":2,"x":"x7q_","db":"shop"})", 2, "x7q_", "shop"},
      {R"({"S":3,"X":"Wp_","DB":"a","Db":"b","dB":"c"})", 3, "Wp_", "c"},
      {"{\"\xC5\xBF\":4}", 4, std::nullopt, std::nullopt},
      {R"({"s":1,"s":9223372036854775807})", 9223372036854775807, std::nullopt, std::nullopt},
      {R"({"s":-1})", -1, std::nullopt, std::nullopt},
      {R"({"s":"2"})", 0, std::nullopt, std::nullopt},
      {R"({"s":2.0})", 0, std::nullopt, std::nullopt},
      {R"({"s":null})", 0, std::nullopt, std::nullopt},
      {R"({"s":[2]})", 0, std::nullopt, std::nullopt},
      {R"({"s":9223372036854775808})", 0, std::nullopt, std::nullopt},
      {R"({"s":"x","s":5})", 5, std::nullopt, std::nullopt},
      {R"({"x":null,"db":7})", std::nullopt, "", ""},
      {R"({"x":"\u0077p_","db":""})", std::nullopt, "wp_", ""},
      {R"({"site":2,"prefix":"a","xx":"b","d":"c","dbs":"d","k":{"s":2}})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    cachecommand command = decoded(c.bytes);
    EXPECT_EQ(command.Site, c.site) << c.bytes;
    EXPECT_EQ(command.Prefix, c.prefix) << c.bytes;
    EXPECT_EQ(command.Database, c.database) << c.bytes;
  }
}

TEST(RequestTest, IdsHoldOneToAThousandElements) {
  // Builds a request with n copies of element: n = 2 with "7" gives {"c":"m","ids":[7,7]}.
  auto request = [](size_t n, std::string_view element) {
    std::string bytes = R"({"c":"m","ids":[)";
    for (size_t i = 0; i < n; ++i) bytes.append(i == 0 ? "" : ",").append(element);
    return bytes + "]}";
  };
  // The longest IDs, and every other member at its largest: a key of 255 four-byte
  // characters, a table prefix and a database name of 64, each character written as an
  // escaped surrogate pair, and a site of 20 digits. The whole fits the request bound
  // with room to spare.
  std::string longest = request(maxObjectIds, "-9223372036854775808");
  // Reserves 12 blanks for each character, the length of one escaped surrogate pair, so 255
  // characters take 3060 blanks between the quotes. The loop below turns them into escapes.
  auto escaped = [](size_t characters) { return '"' + std::string(characters * 12, ' ') + '"'; };
  // Drops the closing brace so that more members can follow; the last append puts it back.
  std::string widest = longest.substr(0, longest.size() - 1);
  // This site is beyond the signed 64-bit range and would decode as 0. It serves only for its
  // length, so Site is not checked below.
  widest.append(R"(,"t":"p","i":-9223372036854775808,"s":18446744073709551615,"k":)").append(escaped(255));
  widest.append(R"(,"x":)").append(escaped(64)).append(R"(,"db":)").append(escaped(64)).append("}");
  // Each replacement is as long as the blanks it covers, so the size stays the same and stepping
  // by 12 lands on the next character's blanks. No other part of the text contains a blank.
  for (size_t at = 0; (at = widest.find(std::string(12, ' '), at)) != std::string::npos; at += 12) {
    widest.replace(at, 12, "\\uD83D\\uDE00");
  }
  EXPECT_LT(widest.size(), RequestFramer::maxRequestBytes);
  cachecommand wide = decoded(widest);
  EXPECT_EQ(wide.ObjectIds, std::vector<int64_t>(maxObjectIds, minId));
  // 255 characters of four bytes make 1020, which also shows that the long document was accepted
  // and its escapes were joined in pairs.
  EXPECT_EQ(wide.Key.size(), 255u * 4) << "the key's escapes decode to four bytes each";
  EXPECT_EQ(decoded(longest).ObjectIds, std::vector<int64_t>(maxObjectIds, minId));
  EXPECT_EQ(decoded(request(1, "7")).ObjectIds, std::vector<int64_t>{7});
  // With 1001 elements readIds has already collected 1000 when the last one arrives, and then
  // gives up the whole list instead of cutting it short. The command is still stored.
  EXPECT_EQ(decoded(request(maxObjectIds + 1, "7")), (cachecommand{"", 0, "", "m", {}, true}));
}

TEST(RequestTest, NestingLimit) {
  // The object counts as one level, so levels - 1 arrays go inside "z": 3 gives "z":[[]].
  auto document = [](size_t levels) {
    // The top-level object is the first level.
    return R"({"t":"u","c":"g","z":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(decoded(document(10000)), (cachecommand{"u", 0, "", "g"}));
  // "t" and "c" stand before the deep value but stay empty, because validation covers the whole
  // document before any field is filled.
  EXPECT_EQ(decoded(document(10001)), empty);
}

TEST(RequestTest, ReportsTheFirstProblem) {
  cachecommand command;
  Status invalid = decodeRequest("{\"t\":\"u\",}", command);
  // ASSERT rather than EXPECT, so that error() is not read from a Status that holds none.
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().find("invalid JSON"), std::string::npos) << invalid.error();

  // The record can be reused because the invalid document left it empty. Both "i" and "t" have
  // unfit values; only the first is reported, and the walk goes on to store "c".
  Status skipped = decodeRequest(R"({"i":"42","t":5,"c":"g"})", command);
  ASSERT_FALSE(skipped.ok());
  EXPECT_NE(skipped.error().find("\"i\""), std::string::npos) << skipped.error();
  EXPECT_EQ(command.Command, "g");

  // A new record, since command now holds "g". The unknown member "other" is skipped without being
  // reported as a problem.
  cachecommand clean;
  EXPECT_TRUE(decodeRequest(R"({"t":"u","i":1,"k":"a","c":"g","other":[1]})", clean).ok());
}

// Bytes a string yields, for names and values alike.
TEST(RequestTest, StringDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
      {R"(\u20ac\uffff)", "\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {R"(\ude00)", "\xEF\xBF\xBD"},
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\ud83d\ue000)", "\xEF\xBF\xBD\xEE\x80\x80"},  // the next escape is no low surrogate
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
      {"\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBD\x7F", "\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBD\x7F"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x84" "a", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},       // cut short
      {"\xC3", "\xEF\xBF\xBD"},                               // cut short at the end
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // continuation bytes alone
  };
  for (const auto& [raw, expected] : cases) {
    // Checks the path through validation and the request walk; the call below checks
    // appendJsonString alone, so a failure in only one of them points to the layer at fault.
    EXPECT_EQ(hex(decoded("{\"k\":\"" + raw + "\"}").Key), hex(expected)) << raw;
    std::string direct;
    appendJsonString(raw, direct);
    EXPECT_EQ(hex(direct), hex(expected)) << raw;
  }
}

}  // namespace
}  // namespace metacached::protocol
