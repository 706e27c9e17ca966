/*
 * Checks the rules for meta table names without a database: which prefixes are accepted, that a
 * name made from type, prefix and site is read back as the same type and site, and that near
 * misses are refused. Each test loops over a list of cases with EXPECT checks, so one failing case
 * does not hide the others.
 */
#include "database/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace metacached::database {
namespace {

// The cases sit on both sides of the 32-byte limit. The one with a NUL byte is built with an
// explicit length of 3, as the plain literal would end at the NUL and pass as "wp".
TEST(Schema, Prefixes) {
  const struct {
    std::string prefix;
    bool valid;
  } cases[] = {
      {"wp_", true}, {"x7q_", true}, {"WP_Shop2", true}, {"_", true}, {std::string(32, 'a'), true},
      {"", false}, {std::string(33, 'a'), false}, {"wp-", false}, {"wp`", false}, {"wp ", false},
      {"w\xC3\xA9_", false}, {"wp.", false}, {std::string("wp\0", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPrefix(c.prefix), c.valid) << c.prefix;
}

// Names both ways: every name made is read back as its type and site.
TEST(Schema, TableNamesBothWays) {
  const struct {
    MetaType type;
    std::string prefix;
    int64_t site;
    std::string table;
  } cases[] = {
      {MetaType::user, "wp_", 1, "wp_usermeta"},
      {MetaType::post, "wp_", 1, "wp_postmeta"},
      {MetaType::post, "wp_", 2, "wp_2_postmeta"},
      {MetaType::post, "x7q_", 9223372036854775807, "x7q_9223372036854775807_postmeta"},
      {MetaType::post, "Shop", 12, "Shop12_postmeta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metaTable(c.type, c.prefix, c.site), c.table);
    EXPECT_EQ(quotedMetaTable(c.type, c.prefix, c.site), "`" + c.table + "`");
    EXPECT_EQ(metaTableOf(c.table, c.prefix), (MetaTableOf{c.type, c.site})) << c.table;
  }
  // Users are in one table whatever the site.
  EXPECT_EQ(metaTable(MetaType::user, "wp_", 3), "wp_usermeta");
  EXPECT_EQ(idColumn(MetaType::user), "user_id");
  EXPECT_EQ(rowIdColumn(MetaType::post), "meta_id");
}

TEST(Schema, NamesOfNoMetaTable) {
  // Each name breaks one rule. For instance, "wp__postmeta" has no digits before the suffix,
  // "wp_2__postmeta" leaves "2_" as its number, and 9223372036854775808 is one more than int64_t
  // holds.
  for (const char* table : {"wp_posts", "wp_1_postmeta", "wp_02_postmeta", "wp_0_postmeta", "wp_-2_postmeta",
                            "wp_+2_postmeta", "wp__postmeta", "wp_2_usermeta", "wp_2x_postmeta", "WP_postmeta",
                            "x7q_postmeta", "wp_postmeta2", "wp_9223372036854775808_postmeta", "wp_2__postmeta"}) {
    EXPECT_EQ(metaTableOf(table, "wp_"), std::nullopt) << table;
  }
}

}  // namespace
}  // namespace metacached::database
