// Forgetting a whole cache ("f"), end to end: the real binary, the real MariaDB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/test_db.h"

namespace metacached {
namespace {

using testsupport::AdminSql;
using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::request;
using testsupport::TempDir;

// IDs of this test's own rows; other test programs use other ranges.
constexpr long long base = 8300000;

std::string list(const std::string& value) {
  return "a:1:{i:0;s:" + std::to_string(value.size()) + ":\"" + value + "\";}";
}

TEST(Forget, EmptiesTheChosenCacheOnly) {
  METACACHED_REQUIRE_TEST_DB(db);
  auto admin = AdminSql::connect(db);
  ASSERT_TRUE(admin) << admin.error();
  const std::vector<long long> ids = {base, base + 1, base + 2};
  std::string b = std::to_string(base), last = std::to_string(base + 2);
  auto setRows = [&](const std::string& value) {
    std::string sql = "DELETE FROM wp_usermeta WHERE user_id BETWEEN " + b + " AND " + last +
                      "; DELETE FROM wp_postmeta WHERE post_id BETWEEN " + b + " AND " + last + ";";
    for (long long id : ids) {
      std::string i = std::to_string(id);
      sql += "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + i + ", 'k', '" + value + "');";
      sql += "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES (" + i + ", 'k', '" + value + "');";
    }
    ASSERT_TRUE(admin->exec(sql));
  };
  setRows("old");

  TempDir dir;
  auto daemon = Daemon::start(db.dsn, dir.file("s"));
  ASSERT_TRUE(daemon) << daemon.error();
  std::string sock = dir.file("s");
  auto served = [&](std::string_view type, long long id) { return request(sock, getRequest(type, id, "k")).bytes; };
  for (long long id : ids) {
    EXPECT_EQ(served("u", id), list("old"));
    EXPECT_EQ(served("p", id), list("old"));
  }
  setRows("new");

  // Requests that forget nothing: no reply, and every object stays cached.
  for (const char* ignored : {R"({"c":"f"})", R"({"t":"x","c":"f"})", R"({"t":"U","c":"f"})",
                              R"({"t":"u","c":"F"})", R"({"t":"u","c":"forget"})"}) {
    auto reply = request(sock, ignored);
    EXPECT_TRUE(reply.closed) << ignored;
    EXPECT_EQ(reply.bytes, "") << ignored;
  }
  for (long long id : ids) EXPECT_EQ(served("u", id), list("old"));

  // Other members change nothing about a forget.
  EXPECT_EQ(request(sock, R"({"t":"u","i":)" + b + R"(,"k":"k","c":"f"})").bytes, "200");
  for (long long id : ids) {
    EXPECT_EQ(served("u", id), list("new")) << id;
    EXPECT_EQ(served("p", id), list("old")) << id;  // the post cache still holds them
  }
  EXPECT_EQ(request(sock, R"({"t":"p","c":"f"})").bytes, "200");
  for (long long id : ids) EXPECT_EQ(served("p", id), list("new")) << id;
  EXPECT_EQ(request(sock, R"({"t":"p","c":"f"})").bytes, "200");  // already empty
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
  EXPECT_EQ(daemon->stderrText(), "");
}

}  // namespace
}  // namespace metacached
