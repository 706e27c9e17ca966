// Deletes of many objects in one request ("d" with "ids"), end to end: the real binary,
// the real MariaDB. The rows change behind the daemon's back, so only what it forgot
// reads anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/request.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"

namespace metacached {
namespace {

using testsupport::Daemon;
using testsupport::request;

class MultiDelete : public testsupport::DbTest {
 protected:
  // The IDs as a list's elements.
  static std::string list(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) {
      if (!out.empty()) out += ',';
      out += std::to_string(id);
    }
    return out;
  }
  // One object's part of an "m" reply: its one key "k" holding `value`.
  static std::string part(int64_t id, const std::string& value) {
    return "i:" + std::to_string(id) + ";a:1:{s:1:\"k\";a:1:{i:0;s:" + std::to_string(value.size()) + ":\"" + value +
           "\";}}";
  }
  // The "m" reply for `ids`, each holding `value`.
  static std::string objects(const std::vector<int64_t>& ids, const std::string& value) {
    std::string out = "a:" + std::to_string(ids.size()) + ":{";
    for (int64_t id : ids) out += part(id, value);
    return out + "}";
  }
  void setRows(std::string_view type, const std::vector<int64_t>& ids, const std::string& value) {
    std::string table = type == "u" ? "wp_usermeta" : "wp_postmeta", column = type == "u" ? "user_id" : "post_id";
    ASSERT_TRUE(admin->exec("DELETE FROM " + table + " WHERE " + column + " IN (" + list(ids) + ")"));
    std::vector<testsupport::MetaRow> rows;
    for (int64_t id : ids) rows.push_back({id, "k", value});
    insertMeta(type, rows);
  }
  std::string many(std::string_view type, const std::vector<int64_t>& ids) {
    return request(sock, "{\"t\":\"" + std::string(type) + "\",\"c\":\"m\",\"ids\":[" + list(ids) + "]}").bytes;
  }

  std::string sock = dir.file("s");
};

// One request forgets every object it names, up to the most "ids" may hold, and
// neither the object of "i" nor any other; a list that cannot be read forgets nothing
// and gets no reply.
TEST_F(MultiDelete, ForgetsEveryNamedObjectOnly) {
  std::vector<int64_t> posts, users = {id(2000), id(2001), id(2002)};
  for (int64_t n = 0; n < static_cast<int64_t>(protocol::maxObjectIds); ++n) posts.push_back(id(n));
  const int64_t bystander = id(1500);  // named in "i", which "ids" overrides
  ASSERT_NO_FATAL_FAILURE(setRows("p", posts, "old"));
  ASSERT_NO_FATAL_FAILURE(setRows("p", {bystander}, "old"));
  ASSERT_NO_FATAL_FAILURE(setRows("u", users, "old"));
  auto daemon = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(many("p", posts), objects(posts, "old"));
  ASSERT_EQ(many("p", {bystander}), objects({bystander}, "old"));
  ASSERT_EQ(many("u", users), objects(users, "old"));
  ASSERT_NO_FATAL_FAILURE(setRows("p", posts, "new"));
  ASSERT_NO_FATAL_FAILURE(setRows("p", {bystander}, "new"));
  ASSERT_NO_FATAL_FAILURE(setRows("u", users, "new"));

  const std::string first = std::to_string(posts[0]), second = std::to_string(posts[1]);
  std::vector<int64_t> more = posts;
  more.push_back(bystander);
  const std::string tooMany = '[' + list(more) + ']';
  const std::string refused[] = {
      R"({"t":"p","c":"d","ids":[]})",
      R"({"t":"p","c":"d","ids":[)" + first + R"(,"2"]})",
      R"({"t":"p","c":"d","ids":[)" + first + R"(,1.5]})",
      R"({"t":"p","c":"d","ids":[)" + first + R"(,null]})",
      R"({"t":"p","c":"d","i":)" + first + R"(,"ids":null})",
      R"({"t":"p","c":"d","i":)" + first + R"(,"ids":)" + first + "}",
      R"({"t":"p","c":"d","ids":[)" + first + R"(],"ids":{"0":)" + second + "}}",
      R"({"t":"p","c":"d","ids":)" + tooMany + "}",
      R"({"t":"p","c":"m","ids":)" + tooMany + "}",
  };
  for (const std::string& bytes : refused) {
    testsupport::Reply reply = request(sock, bytes);
    EXPECT_TRUE(reply.closed) << bytes;
    EXPECT_EQ(reply.bytes, "") << bytes;
  }
  EXPECT_EQ(many("p", posts), objects(posts, "old")) << "a refused list forgot something";

  std::vector<int64_t> twoUsers(users.begin(), users.begin() + 2);
  EXPECT_EQ(request(sock, R"({"t":"u","c":"d","ids":[)" + list(twoUsers) + "]}").bytes, "200");
  EXPECT_EQ(many("u", users), "a:3:{" + part(users[0], "new") + part(users[1], "new") + part(users[2], "old") + "}");
  EXPECT_EQ(many("p", posts), objects(posts, "old")) << "a delete of users reached the posts";

  EXPECT_EQ(request(sock, R"({"t":"p","c":"d","i":)" + std::to_string(bystander) + R"(,"ids":[)" + list(posts) + "]}").bytes,
            "200");
  EXPECT_EQ(many("p", posts), objects(posts, "new"));
  EXPECT_EQ(many("p", {bystander}), objects({bystander}, "old")) << "\"i\" was deleted beside \"ids\"";
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
