// Table prefixes and the sites of a network, end to end: the real binary started with
// -prefix, tables of that prefix in the real MariaDB, requests naming a site ("s"), a
// prefix ("x") and a database ("db").
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"

namespace metacached {
namespace {

using testsupport::Daemon;
using testsupport::encodedValueList;
using testsupport::request;

class Sites : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A prefix of this process's own, with capitals, so that tests running at once keep
    // apart; site 3 has no table.
    prefix = "Px" + std::to_string(::getpid()) + "_";
    for (const char* table : {"usermeta", "postmeta", "2_postmeta"}) createTable(table);
    testsupport::ChildOptions options;
    options.args = {"-prefix", prefix};
    auto d = Daemon::start(db.dsn, sock, options);
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(d.value()));
  }
  void TearDown() override {
    if (!admin) return;
    for (const std::string& table : made) (void)admin->exec("DROP TABLE IF EXISTS `" + table + "`");
  }

  void createTable(const std::string& suffix) {
    std::string like = suffix == "usermeta" ? "wp_usermeta" : "wp_postmeta";
    made.push_back(prefix + suffix);
    ASSERT_TRUE(admin->exec("CREATE TABLE `" + prefix + suffix + "` LIKE " + like)) << suffix;
  }
  void insert(const std::string& suffix, int64_t object, const std::string& key, const std::string& value) {
    std::string idColumn = suffix == "usermeta" ? "user_id" : "post_id";
    ASSERT_TRUE(admin->exec("INSERT INTO `" + prefix + suffix + "` (" + idColumn + ", meta_key, meta_value) VALUES (" +
                            std::to_string(object) + ", " + admin->quote(key) + ", " + admin->quote(value) + ")"));
  }
  void update(const std::string& suffix, int64_t object, const std::string& value) {
    ASSERT_TRUE(admin->exec("UPDATE `" + prefix + suffix + "` SET meta_value = " + admin->quote(value) +
                            " WHERE post_id = " + std::to_string(object)));
  }

  std::string ask(const std::string& bytes) { return request(sock, bytes).bytes; }
  // A request of `type`, command `c` and `more` members.
  static std::string req(const std::string& type, const std::string& c, const std::string& more) {
    return "{\"t\":\"" + type + "\",\"c\":\"" + c + "\"" + (more.empty() ? "" : "," + more) + "}";
  }
  std::string get(int64_t post, const std::string& more) {
    return ask(req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\"" + (more.empty() ? "" : "," + more)));
  }
  static std::string one(const std::string& value) { return encodedValueList({value}); }

  std::string prefix;
  std::vector<std::string> made;
  std::string sock = dir.file("s");
  std::optional<Daemon> daemon;
};

// Each site's posts from its own table; users from one table whatever the site; the
// prefix and database the daemon serves, and requests it refuses.
TEST_F(Sites, EachSiteReadsItsOwnTable) {
  int64_t post = id(5), user = id(6);
  ASSERT_NO_FATAL_FAILURE(insert("postmeta", post, "k", "first"));
  ASSERT_NO_FATAL_FAILURE(insert("2_postmeta", post, "k", "second"));
  ASSERT_NO_FATAL_FAILURE(insert("usermeta", user, "k", "everyone's"));
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{post, "k", "wp_ table"}}));  // the default prefix's, not served
  const std::string x = "\"x\":\"" + prefix + "\"", inDb = "\"db\":\"" + db.database + "\"";
  const struct {
    std::string bytes, reply;
  } cases[] = {
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\""), one("first")},
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"s\":1," + x + "," + inDb), one("first")},
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"s\":2"), one("second")},
      {req("p", "m", "\"ids\":[" + std::to_string(post) + "],\"s\":2," + x),
       "a:1:{i:" + std::to_string(post) + ";a:1:{s:1:\"k\";a:1:{i:0;s:6:\"second\";}}}"},
      {req("p", "m", "\"ids\":[" + std::to_string(post) + "]"),
       "a:1:{i:" + std::to_string(post) + ";a:1:{s:1:\"k\";a:1:{i:0;s:5:\"first\";}}}"},
      {req("u", "g", "\"i\":" + std::to_string(user) + ",\"k\":\"k\",\"s\":2"), encodedValueList({"everyone's"})},
      {req("u", "g", "\"i\":" + std::to_string(user) + ",\"k\":\"k\",\"s\":77"), encodedValueList({"everyone's"})},
      // Another prefix or database, a site that is no positive integer: no reply.
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"x\":\"wp_\""), ""},
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"x\":\"" + prefix.substr(0, 2) + "\""), ""},
      {req("u", "g", "\"i\":" + std::to_string(user) + ",\"k\":\"k\",\"db\":\"other\""), ""},
      {req("p", "f", "\"db\":\"other\""), ""},
      {req("p", "m", "\"ids\":[" + std::to_string(post) + "],\"x\":null"), ""},
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"s\":0"), ""},
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"s\":-2"), ""},
      {req("u", "d", "\"i\":" + std::to_string(user) + ",\"s\":\"2\""), ""},
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"s\":2.0"), ""},
      // A site without a table: no reply, as for any failed load.
      {req("p", "g", "\"i\":" + std::to_string(post) + ",\"k\":\"k\",\"s\":3"), ""},
      {req("p", "m", "\"ids\":[" + std::to_string(post) + "],\"s\":3"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.bytes), c.reply) << c.bytes;
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

// Deletes and forgets reach the site they name; a forget of posts without a site
// reaches every site. The rows change behind the daemon's back, so only what it
// forgot reads anew.
TEST_F(Sites, DeletesAndForgetsReachTheirSites) {
  int64_t post = id(1);
  ASSERT_NO_FATAL_FAILURE(insert("postmeta", post, "k", "a1"));
  ASSERT_NO_FATAL_FAILURE(insert("2_postmeta", post, "k", "b1"));
  ASSERT_EQ(get(post, ""), one("a1"));
  ASSERT_EQ(get(post, "\"s\":2"), one("b1"));
  auto change = [&](const std::string& a, const std::string& b) {
    update("postmeta", post, a);
    update("2_postmeta", post, b);
  };
  const struct {
    std::string request, site1, site2;  // after the rows changed to a<n>, b<n>
  } steps[] = {
      {req("p", "d", "\"i\":" + std::to_string(post) + ",\"s\":2"), "a1", "b2"},
      {req("p", "d", "\"i\":" + std::to_string(post)), "a3", "b2"},
      {req("p", "f", "\"s\":2"), "a3", "b4"},
      {req("p", "f", "\"s\":1"), "a5", "b4"},
      {req("p", "f", ""), "a6", "b6"},
      {req("u", "f", "\"s\":2"), "a6", "b6"},
      {req("p", "d", "\"i\":" + std::to_string(post) + ",\"s\":3"), "a6", "b6"},  // no table, no cache: still 200
      // Many posts at once, with the site as for one.
      {req("p", "d", "\"ids\":[" + std::to_string(id(2)) + "," + std::to_string(post) + "],\"s\":2"), "a6", "b9"},
      {req("p", "d", "\"ids\":[" + std::to_string(post) + "," + std::to_string(id(2)) + "]"), "a10", "b9"},
  };
  int n = 1;
  for (const auto& step : steps) {
    ++n;
    ASSERT_NO_FATAL_FAILURE(change("a" + std::to_string(n), "b" + std::to_string(n)));
    EXPECT_EQ(ask(step.request), "200") << step.request;
    EXPECT_EQ(get(post, ""), one(step.site1)) << step.request;
    EXPECT_EQ(get(post, "\"s\":2"), one(step.site2)) << step.request;
  }
}

// Requests for sites without a table fail without a line per site, and a site's table
// made later is served from then on.
TEST_F(Sites, MissingTablesFailQuietlyUntilMade) {
  int64_t post = id(2);
  for (int site = 3; site < 40; ++site) EXPECT_EQ(get(post, "\"s\":" + std::to_string(site)), "") << site;
  std::string log = daemon->stderrText();
  EXPECT_NE(log.find(prefix + "N_postmeta"), std::string::npos) << log;
  EXPECT_EQ(log.find(prefix + "3_postmeta"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  ASSERT_NO_FATAL_FAILURE(createTable("7_postmeta"));
  ASSERT_NO_FATAL_FAILURE(insert("7_postmeta", post, "k", "late"));
  EXPECT_EQ(get(post, "\"s\":7"), one("late"));
  EXPECT_EQ(ask(req("p", "m", "\"ids\":[" + std::to_string(post) + "],\"s\":7")),
            "a:1:{i:" + std::to_string(post) + ";a:1:{s:1:\"k\";a:1:{i:0;s:4:\"late\";}}}");
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

// The stats count the posts of every site as posts: objects held, gets and loads.
TEST_F(Sites, StatsSumThePostsOfEverySite) {
  int64_t post = id(0);
  ASSERT_NO_FATAL_FAILURE(insert("postmeta", post, "k", "first"));
  ASSERT_NO_FATAL_FAILURE(insert("2_postmeta", post, "k", "second"));
  EXPECT_EQ(get(post, ""), one("first"));
  EXPECT_EQ(get(post, "\"s\":2"), one("second"));
  std::string stats = ask(R"({"c":"s"})");
  size_t posts = stats.find(R"("posts":{"objects":2,"bytes":)");
  ASSERT_NE(posts, std::string::npos) << stats;
  size_t gets = stats.find(R"(,"gets":)", posts);  // after the bytes, whatever they are
  EXPECT_EQ(stats.substr(gets, 64).find(R"(,"gets":2,"hits":0,"misses":2,"loads":2,"failed_loads":0,)"), 0u) << stats;
}

}  // namespace
}  // namespace metacached
