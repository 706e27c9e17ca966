// The collector's readings of statement texts: the foreign keys in SHOW CREATE TABLE,
// and which cache a LOAD DATA logged as a statement forgets.
#include "follow/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace metacached::follow {
namespace {

// Checks two text readers against tables of cases. The first test splices one constraint line at a
// time into a fixed CREATE TABLE text and compares the parsed keys field by field. The second
// takes a new Collector through one transaction per case, in the order gtid, load, xid, and reads
// the outcome from what xid returns.
TEST(ForeignKeys, ReadFromShowCreateTable) {
  const std::string head =
      "CREATE TABLE `wp_postmeta` (\n  `meta_id` bigint(20) unsigned NOT NULL AUTO_INCREMENT,\n"
      "  `post_id` bigint(20) unsigned NOT NULL DEFAULT 0,\n  PRIMARY KEY (`meta_id`),\n  KEY `post_id` (`post_id`),\n";
  // Starts by closing the column list, so the spliced line is the last definition and needs no
  // trailing comma.
  const std::string tail = "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  const struct {
    const char* line;
    // An unqualified parent table leaves parentDatabase empty, and a doubled backtick becomes one:
    // `a``b` gives a`b. The last field is true for CASCADE, SET NULL or SET DEFAULT, on delete or
    // update, and false for RESTRICT, NO ACTION or no clause. A CHECK constraint yields no key.
    std::vector<ForeignKey> keys;
  } cases[] = {
      {"  CONSTRAINT `fk_post` FOREIGN KEY (`post_id`) REFERENCES `wp_posts` (`ID`) ON DELETE CASCADE",
       {{"fk_post", {"post_id"}, "", "wp_posts", {"ID"}, true}}},
      {"  CONSTRAINT `k` FOREIGN KEY (`meta_key`) REFERENCES `other`.`keys` (`name`) ON UPDATE SET NULL",
       {{"k", {"meta_key"}, "other", "keys", {"name"}, true}}},
      {"  CONSTRAINT `two` FOREIGN KEY (`post_id`, `meta_key`) REFERENCES `p` (`a`, `b`) ON DELETE SET DEFAULT",
       {{"two", {"post_id", "meta_key"}, "", "p", {"a", "b"}, true}}},
      {"  CONSTRAINT `plain` FOREIGN KEY (`post_id`) REFERENCES `wp_posts` (`ID`)",
       {{"plain", {"post_id"}, "", "wp_posts", {"ID"}, false}}},
      {"  CONSTRAINT `restrict` FOREIGN KEY (`post_id`) REFERENCES `wp_posts` (`ID`) ON DELETE RESTRICT ON UPDATE "
       "NO ACTION",
       {{"restrict", {"post_id"}, "", "wp_posts", {"ID"}, false}}},
      {"  CONSTRAINT `a``b` FOREIGN KEY (`post_id`) REFERENCES `odd``name` (`ID`) ON DELETE CASCADE",
       {{"a`b", {"post_id"}, "", "odd`name", {"ID"}, true}}},
      {"  CONSTRAINT `positive` CHECK (`post_id` >= 0)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ForeignKey> got = foreignKeysOf(head + c.line + tail);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by got's size.
    ASSERT_EQ(got.size(), c.keys.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.keys[i].name);
      EXPECT_EQ(got[i].columns, c.keys[i].columns);
      EXPECT_EQ(got[i].parentDatabase, c.keys[i].parentDatabase);
      EXPECT_EQ(got[i].parentTable, c.keys[i].parentTable);
      EXPECT_EQ(got[i].parentColumns, c.keys[i].parentColumns);
      EXPECT_EQ(got[i].cascades, c.keys[i].cascades);
    }
  }
}

TEST(LoadData, ForgetsTheCacheOfAMetaTableOnly) {
  const struct {
    const char* schema;
    const char* statement;
    // A database written in the statement wins over `schema`: from "other", `wp`.`wp_usermeta`
    // sets users, while a bare `wp_postmeta` sets neither. The whole table name counts, so
    // wp_postmeta_old sets neither.
    bool users, posts;
  } cases[] = {
      {"wp", "LOAD DATA LOCAL INFILE '/tmp/x' IGNORE INTO TABLE `wp_postmeta` FIELDS TERMINATED BY '\\t'", false, true},
      {"wp", "LOAD DATA INFILE '/tmp/x' INTO TABLE wp_usermeta (user_id, meta_key)", true, false},
      {"other", "LOAD DATA LOCAL INFILE '/tmp/x' INTO TABLE `wp`.`wp_usermeta`", true, false},
      {"other", "LOAD DATA LOCAL INFILE '/tmp/x' INTO TABLE `wp_postmeta`", false, false},
      {"wp", "LOAD DATA LOCAL INFILE '/tmp/x' IGNORE INTO TABLE `scratch` (`a`, `b`)", false, false},
      {"wp", "load data local infile '/tmp/x' replace into table wp_postmeta_old", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // The callback only ever returns an error, so the expected flags cannot depend on names read
    // through it.
    Collector collector("wp", "wp_", [](ObjectKind) { return Result<std::vector<std::string>>(Error{"not read"}); });
    collector.gtid({0, 1, 7}, 0);
    // False even in the cases that forget a cache, so the flags are checked after xid instead.
    EXPECT_FALSE(collector.load(c.schema, c.statement));
    std::optional<Committed> done = collector.xid();
    // Guards the dereferences below against an empty optional.
    ASSERT_TRUE(done);
    EXPECT_EQ(done->invalidation.forgetUsers, c.users);
    EXPECT_EQ(done->invalidation.forgetPosts, c.posts);
  }
}

}  // namespace
}  // namespace metacached::follow
