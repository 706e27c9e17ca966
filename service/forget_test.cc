// Forgetting a whole cache ("f"), end to end: the real binary, the real MariaDB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/process_stats.h"
#include "testsupport/db_fixture.h"

namespace metacached {
namespace {

using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::request;

std::string list(const std::string& value) { return testsupport::encodedValueList({value}); }

class Forget : public testsupport::DbTest {};

// Rows are changed directly in the database without telling the daemon, so the value in a reply
// shows its source: "old" came from memory, "new" from a fresh load.
TEST_F(Forget, EmptiesTheChosenCacheOnly) {
  const std::vector<long long> ids = {id(0), id(1), id(2)};
  std::string b = std::to_string(id(0)), last = std::to_string(id(2));
  // Deletes before inserting, so each object has exactly one row for 'k'; a leftover row would add
  // a second value to the list the daemon returns. BETWEEN relies on id(0) to id(2) ascending.
  auto setRows = [&](const std::string& value) {
    std::string sql = "DELETE FROM wp_usermeta WHERE user_id BETWEEN " + b + " AND " + last +
                      "; DELETE FROM wp_postmeta WHERE post_id BETWEEN " + b + " AND " + last + ";";
    for (long long object : ids) {
      std::string i = std::to_string(object);
      sql += "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + i + ", 'k', '" + value + "');";
      sql += "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES (" + i + ", 'k', '" + value + "');";
    }
    ASSERT_TRUE(admin->exec(sql));
  };
  setRows("old");

  auto daemon = Daemon::start(db.dsn, dir.file("s"));
  ASSERT_TRUE(daemon) << daemon.error();
  std::string sock = dir.file("s");
  auto served = [&](std::string_view type, long long object) {
    return request(sock, getRequest(type, object, "k")).bytes;
  };
  // These gets fill both caches while the rows still say "old"; without them, no later reply could
  // show that an object had stayed cached.
  for (long long object : ids) {
    EXPECT_EQ(served("u", object), list("old"));
    EXPECT_EQ(served("p", object), list("old"));
  }
  setRows("new");

  // Requests that forget nothing: no reply, and every object stays cached.
  for (const char* ignored : {R"({"c":"f"})", R"({"t":"x","c":"f"})", R"({"t":"U","c":"f"})",
                              R"({"t":"u","c":"F"})", R"({"t":"u","c":"forget"})"}) {
    // A missing type, an unknown or upper-case type, and a wrong command all end alike: the
    // connection closes without a byte.
    auto reply = request(sock, ignored);
    EXPECT_TRUE(reply.closed) << ignored;
    EXPECT_EQ(reply.bytes, "") << ignored;
  }
  // Had one of those requests emptied the user cache, these gets would load "new".
  for (long long object : ids) EXPECT_EQ(served("u", object), list("old"));

  // Other members change nothing about a forget.
  EXPECT_EQ(request(sock, R"({"t":"u","i":)" + b + R"(,"k":"k","c":"f"})").bytes, "200");
  // The request named only id(0) in "i", so "new" for id(1) and id(2) as well shows that the whole
  // user cache went.
  for (long long object : ids) {
    EXPECT_EQ(served("u", object), list("new")) << object;
    EXPECT_EQ(served("p", object), list("old")) << object;  // the post cache still holds them
  }
  EXPECT_EQ(request(sock, R"({"t":"p","c":"f"})").bytes, "200");
  for (long long object : ids) EXPECT_EQ(served("p", object), list("new")) << object;
  EXPECT_EQ(request(sock, R"({"t":"p","c":"f"})").bytes, "200");  // already empty
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
  // Neither the ignored requests nor the forgets may write a line to the log.
  EXPECT_EQ(daemon->stderrText(), "");
}

}  // namespace
}  // namespace metacached
