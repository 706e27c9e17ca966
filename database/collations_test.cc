/*
 * Guards the hand-written collation data from two sides: chosen rows are compared with values
 * written out again here, and a walk over the whole table checks the rules that every row must
 * keep. The list of unsafe names is checked through that same walk.
 */
#include "database/collations.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace metacached::database {
namespace {

TEST(Collations, KnownNamesCarryTheServersNumbersAndCharsets) {
  struct Case {
    const char* name;
    uint16_t number;
    const char* charset;
    bool isDefault;
  } cases[] = {
      {"utf8mb4_general_ci", 45, "utf8mb4", true},  {"utf8mb4_unicode_ci", 224, "utf8mb4", false},
      {"utf8mb4_0900_ai_ci", 255, "utf8mb4", false}, {"binary", 63, "binary", true},
      {"utf8_general_ci", 33, "utf8mb3", true},      {"utf8_unicode_ci", 192, "utf8mb3", false},
      {"latin1_swedish_ci", 8, "latin1", true},      {"latin1_bin", 47, "latin1", false},
      {"big5_chinese_ci", 1, "big5", true},          {"gb18030_unicode_520_ci", 250, "gb18030", false},
      {"utf8mb4_unicode_520_ci", 246, "utf8mb4", false}, {"cp1250_polish_ci", 99, "cp1250", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = findCollation(c.name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, c.name);
    EXPECT_EQ(found->number, c.number);
    EXPECT_EQ(found->charset, c.charset);
    EXPECT_EQ(found->isDefault, c.isDefault);
  }
}

TEST(Collations, MatchesExactlyWithCase) {
  // Wrong case, a trailing blank, an empty name, the utf8mb3_ spelling and a bare charset name
  // must all miss.
  for (const char* name : {"UTF8MB4_GENERAL_CI", "utf8mb4_general_ci ", "", "utf8mb3_general_ci", "utf8mb4"}) {
    EXPECT_FALSE(findCollation(name).has_value()) << name;
  }
}

// One entry per name and per number, exactly one default per charset, and the table in
// the order of its numbers: a slip in the hand-written table shows up here.
TEST(Collations, TableIsConsistent) {
  auto all = allCollations();
  EXPECT_EQ(all.size(), 143u);
  std::set<std::string_view> names;
  std::map<std::string_view, int> defaults;
  int previous = 0;
  for (const Collation& c : all) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Strictly greater, so this catches a repeated number as well as a misplaced row.
    EXPECT_GT(c.number, previous) << c.name;
    previous = c.number;
    // Adding 0 still creates the charset's entry, so one without any default shows up below with a
    // count of 0.
    defaults[c.charset] += c.isDefault ? 1 : 0;
    // Names begin with their charset, except under utf8mb3, where they begin with utf8_.
    EXPECT_EQ(c.name.substr(0, c.charset.size()) == c.charset || c.charset == "utf8mb3", true) << c.name;
  }
  for (const auto& [charset, count] : defaults) EXPECT_EQ(count, 1) << charset;
}

TEST(Collations, UnsafeOnesAreTheTwelveMultiByteCharsetsWithBackslashBytes) {
  int unsafe = 0;
  // Counting over the table also catches a misspelt name in the unsafe list: it would match no
  // row, and the sum would drop to 11.
  for (const Collation& c : allCollations()) unsafe += isUnsafeCollation(c.name) ? 1 : 0;
  EXPECT_EQ(unsafe, 12);
  EXPECT_TRUE(isUnsafeCollation("gbk_chinese_ci"));
  EXPECT_TRUE(isUnsafeCollation("cp932_bin"));
  EXPECT_FALSE(isUnsafeCollation("gb2312_chinese_ci"));
  EXPECT_FALSE(isUnsafeCollation("utf8mb4_general_ci"));
}

}  // namespace
}  // namespace metacached::database
