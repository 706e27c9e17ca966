// Whole objects, many at once ("m"), end to end: the real binary, the real MariaDB, and
// PHP building the array the way WordPress's own meta loading does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"
#include "testsupport/tcp_proxy.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::Daemon;
using testsupport::getRequest;
using testsupport::MetaRow;
using testsupport::Reply;
using testsupport::request;

// A list of numbers for JSON and SQL: 1,2,3.
std::string commaList(const std::vector<long long>& numbers) {
  std::string out;
  for (long long n : numbers) {
    if (!out.empty()) out += ',';
    out += std::to_string(n);
  }
  return out;
}

std::string manyRequest(std::string_view type, const std::vector<long long>& objects) {
  return "{\"t\":\"" + std::string(type) + "\",\"c\":\"m\",\"ids\":[" + commaList(objects) + "]}";
}

// PHP-serialized text of a string or NULL.
std::string phpValue(const std::optional<std::string>& s) {
  if (!s) return "N;";
  return "s:" + std::to_string(s->size()) + ":\"" + *s + "\";";
}

// Reads the IDs asked for and the table's rows (in row-ID order) and prints what
// update_meta_cache() stores for them, serialized: rows grouped per object, then per
// key in row order, an empty array for an object without rows, the objects in the
// order asked. A NULL value stays null, as WordPress keeps it; a NULL key reads as ""
// and takes its row's value with it, as the daemon reads them.
constexpr std::string_view wordpressMetaCache = R"php(<?php
$input = unserialize(file_get_contents($argv[1]));
$cache = array();
foreach ($input['rows'] as $row) {
  $key = $row[1] ?? '';
  $value = $row[1] === null ? '' : $row[2];
  $cache[intval($row[0])][$key][] = $value;
}
$data = array();
foreach ($input['ids'] as $id) {
  if (!isset($cache[$id])) $cache[$id] = array();
  $data[$id] = $cache[$id];
}
echo serialize($data);
)php";

class MultiGet : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream(dir.file("meta_cache.php")) << wordpressMetaCache;
  }

  void startDaemon(const std::string& dsn) {
    auto d = Daemon::start(dsn, sock);
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(d.value()));
  }

  Reply ask(const std::string& bytes) { return request(sock, bytes); }

  // What WordPress would store for `ids` of `type`, from the rows now in the table.
  std::string wordpressReply(std::string_view type, const std::vector<long long>& objects) {
    std::string table = type == "u" ? "wp_usermeta" : "wp_postmeta";
    std::string idColumn = type == "u" ? "user_id" : "post_id";
    std::string rowId = type == "u" ? "umeta_id" : "meta_id";
    std::string in = commaList(objects);
    auto rows = admin->query("SELECT " + idColumn + ", meta_key, meta_value FROM " + table + " WHERE " + idColumn +
                             " IN (" + in + ") ORDER BY " + rowId);
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return "";
    std::string input = "a:2:{s:3:\"ids\";a:" + std::to_string(objects.size()) + ":{";
    for (size_t i = 0; i < objects.size(); ++i) input += "i:" + std::to_string(i) + ";i:" + std::to_string(objects[i]) + ";";
    input += "}s:4:\"rows\";a:" + std::to_string(rows->size()) + ":{";
    for (size_t i = 0; i < rows->size(); ++i) {
      const auto& row = (*rows)[i];
      input += "i:" + std::to_string(i) + ";a:3:{i:0;i:" + *row[0] + ";i:1;" + phpValue(row[1]) + "i:2;" +
               phpValue(row[2]) + "}";
    }
    input += "}}";
    std::ofstream(dir.file("input.bin"), std::ios::binary) << input;
    std::string command = "php -n '" + dir.file("meta_cache.php") + "' '" + dir.file("input.bin") + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[65536];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
    return output;
  }

  std::string sock = dir.file("s");
  std::optional<Daemon> daemon;
};

TEST_F(MultiGet, RepliesWithWhatWordPressStores) {
  const std::string bytes = "nul\0 line\nfeed \"quote\";} Zo\xC3\xAB \xE6\x97\xA5 \xF0\x9F\x98\x80 \\"s;
  // Rows of several objects and keys interleaved, as writes over time leave them.
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(1), "nickname", "ada"},
                                           {id(2), "b", "two"},
                                           {id(1), "colours", "red"},
                                           {id(1), "nickname", "it's"},
                                           {id(2), "a", "\\'"},
                                           {id(1), "123", "numeric key"},
                                           {id(1), "-0", "string key"},
                                           {id(1), "colours", "red"},
                                           {id(3), "nullvalue", std::nullopt},
                                           {id(3), std::nullopt, "nullkey"},
                                           {id(3), "bytes", bytes},
                                           {id(3), "caps", "a:1:{s:13:\"administrator\";b:1;}"},
                                           {id(2), "b", ""}}));
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(1), "_edit_lock", "1700000000:1"}, {id(2), "_thumbnail_id", "7"}}));
  startDaemon(db.dsn);
  // id(2) cached first by a get, through the one-object statement.
  ASSERT_EQ(ask(getRequest("u", id(2), "b")).bytes, "a:2:{i:0;s:3:\"two\";i:1;s:0:\"\";}");

  const struct {
    std::string_view type;
    std::vector<long long> ids;
  } cases[] = {
      {"u", {id(1), id(2), id(3), id(4)}},
      {"u", {id(3), id(1), id(3), id(2), id(1)}},  // each ID once, where it first appears
      {"u", {id(4)}},
      {"p", {id(2), id(1), id(3)}},
  };
  for (const auto& c : cases) {
    std::string asked = manyRequest(c.type, c.ids);
    std::vector<long long> distinct;
    for (long long i : c.ids) {
      if (std::find(distinct.begin(), distinct.end(), i) == distinct.end()) distinct.push_back(i);
    }
    std::string expected = wordpressReply(c.type, distinct);
    ASSERT_EQ(expected.rfind("a:", 0), 0u) << expected;
    EXPECT_EQ(ask(asked).bytes, expected) << asked;
  }
  // A get after the whole objects were loaded answers from them.
  EXPECT_EQ(ask(getRequest("u", id(1), "nickname")).bytes, "a:2:{i:0;s:3:\"ada\";i:1;s:5:\"it\\'s\";}");
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
  EXPECT_EQ(daemon->stderrText(), "");
}

// Values that PHP tells apart: each through "m" as WordPress reads it, and through "g"
// as a get writes it (a NULL as the empty string there), with a NULL after each in the
// same list.
TEST_F(MultiGet, ValuesThatPhpTellsApart) {
  const std::optional<std::string> values[] = {
      std::nullopt, "", "0", "N;", "a:0:{}", "a:2:{i:0;N;s:1:\"k\";s:4:\"it's\";}", "b:0;",
  };
  std::vector<MetaRow> rows;
  std::vector<long long> ids;
  for (size_t i = 0; i < std::size(values); ++i) {
    rows.push_back({id(static_cast<int>(i) + 1), "k", values[i]});
    rows.push_back({id(static_cast<int>(i) + 1), "k", std::nullopt});
    ids.push_back(id(static_cast<int>(i) + 1));
  }
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", rows));
  startDaemon(db.dsn);
  std::string expected = wordpressReply("p", ids);
  ASSERT_EQ(expected.rfind("a:", 0), 0u) << expected;
  EXPECT_NE(expected.find(";a:1:{s:1:\"k\";a:2:{i:0;N;i:1;N;}}"), std::string::npos) << expected;
  EXPECT_EQ(ask(manyRequest("p", ids)).bytes, expected);
  EXPECT_EQ(ask(manyRequest("p", ids)).bytes, expected);  // again, from the kept parts
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(ask(getRequest("p", id(static_cast<int>(i) + 1), "k")).bytes,
              testsupport::encodedValueList({values[i].value_or(""), ""}))
        << i;
  }
  EXPECT_EQ(daemon->stderrText(), "");
}

TEST_F(MultiGet, UncachedObjectsLoadWithOneStatement) {
  std::vector<MetaRow> rows;
  std::vector<long long> objects;
  for (int i = 0; i < 40; ++i) {
    objects.push_back(id(i));
    if (i % 3 != 0) rows.push_back({id(i), "k", "v"});
  }
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
  ASSERT_TRUE(admin->exec("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"));
  auto now = admin->query("SELECT NOW(6)");
  ASSERT_TRUE(now && !now->empty());
  std::string since = *now.value()[0][0];
  startDaemon(db.dsn);
  // Statements the server ran that name object n (prepared executions show their values).
  auto statementsNaming = [&](int n) {
    auto counted = admin->query("SELECT COUNT(*) FROM mysql.general_log WHERE event_time >= '" + since +
                                "' AND command_type IN ('Execute','Query') AND argument LIKE 'SELECT %wp_usermeta%'"
                                " AND argument NOT LIKE '%general_log%' AND argument REGEXP '[^0-9]" + std::to_string(id(n)) + "[^0-9]'");
    return counted && !counted->empty() ? std::stoll(*counted.value()[0][0]) : -1;
  };
  ASSERT_EQ(ask(getRequest("u", id(1), "k")).bytes, "a:1:{i:0;s:1:\"v\";}");  // cached before

  std::string reply = ask(manyRequest("u", objects)).bytes;
  EXPECT_EQ(reply.rfind("a:40:{", 0), 0u) << reply.substr(0, 100);
  EXPECT_EQ(statementsNaming(0), 1);
  EXPECT_EQ(statementsNaming(39), 1);  // the same statement
  EXPECT_EQ(statementsNaming(1), 1);   // only the get's own load
  // Everything is cached now: neither a second request nor a get runs a statement.
  EXPECT_EQ(ask(manyRequest("u", objects)).bytes, reply);
  EXPECT_EQ(ask(getRequest("u", id(2), "k")).bytes, "a:1:{i:0;s:1:\"v\";}");
  EXPECT_EQ(statementsNaming(0), 1);
  EXPECT_EQ(statementsNaming(2), 1);
}

TEST_F(MultiGet, RequestsThatGetNoReply) {
  startDaemon(db.dsn);
  // Built by appending: g++ 12 warns (-Wrestrict, wrongly) about "[" + std::string here.
  std::string thousandAndOne = "[";
  thousandAndOne += commaList(std::vector<long long>(1001, 1));
  thousandAndOne += "]";
  for (const std::string& bytes : {
           std::string(R"({"t":"u","c":"m"})"),
           std::string(R"({"t":"u","c":"m","ids":[]})"),
           std::string(R"({"t":"u","c":"m","ids":[1,"2"]})"),
           std::string(R"({"t":"u","c":"m","ids":[1.0]})"),
           std::string(R"({"t":"u","c":"m","ids":5})"),
           R"({"t":"u","c":"m","ids":)" + thousandAndOne + "}",
           std::string(R"({"t":"x","c":"m","ids":[1]})"),
           std::string(R"({"c":"m","ids":[1]})"),
           std::string(R"({"t":"u","c":"M","ids":[1]})"),
           std::string(R"({"t":"u","ids":[1]})"),
       }) {
    Reply r = ask(bytes);
    EXPECT_TRUE(r.closed) << bytes;
    EXPECT_EQ(r.bytes, "") << bytes;
  }
  // The name folds like the others; the other members do not matter.
  EXPECT_EQ(ask(R"({"T":"u","C":"m","IDS":[0],"i":5,"k":"x"})").bytes, "a:1:{i:0;a:0:{}}");
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

// Reads until the daemon closes, `slowly` pausing between small reads for a while.
std::string readReply(int fd, bool slowly) {
  std::string out;
  char buffer[65536];
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int reads = 0;; ++reads) {
    bool pause = slowly && reads < 40;
    ssize_t n = ::recv(fd, buffer, pause ? 1000 : sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (pause) std::this_thread::sleep_for(10ms);
  }
  return out;
}

UniqueFd sendRequest(const std::string& path, const std::string& bytes) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return UniqueFd();
  return fd;
}

TEST_F(MultiGet, ThousandObjectsStreamToASlowReaderWhileOthersAreServed) {
  std::vector<MetaRow> rows;
  std::vector<long long> objects;
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(id(i));
    for (char k = 0; k < 4; ++k) rows.push_back({id(i), std::string("key") + static_cast<char>('0' + k), std::string(900, static_cast<char>('a' + k))});
  }
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
  startDaemon(db.dsn);
  std::string asked = manyRequest("u", objects);
  std::string fast = ask(asked).bytes;
  ASSERT_GT(fast.size(), 3'600'000u);
  EXPECT_EQ(fast.rfind("a:1000:{i:" + std::to_string(id(0)) + ";a:4:{s:4:\"key0\";", 0), 0u) << fast.substr(0, 100);

  // A reader that takes its time gets the same bytes; meanwhile every other client is
  // answered, from the same event loops.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(sendRequest(sock, asked));
    ASSERT_TRUE(slow.back()) << i;
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ask(getRequest("u", id(i), "key1")).bytes, "a:1:{i:0;s:900:\"" + std::string(900, 'b') + "\";}") << i;
  }
  for (UniqueFd& fd : slow) EXPECT_EQ(readReply(fd.get(), true), fast);
  // A reader that leaves halfway does not disturb the daemon.
  UniqueFd gone = sendRequest(sock, asked);
  ASSERT_TRUE(gone);
  char some[1000];
  EXPECT_GT(::recv(gone.get(), some, sizeof some, 0), 0);
  gone = UniqueFd();
  EXPECT_EQ(ask(asked).bytes, fast);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

// Each object keeps its part of a reply from the first reply that serves it: the parts
// give the bytes of the whole, also when many clients make them at once; an object too
// large to keep one is encoded with the rest of its reply; a delete drops the part with
// the object.
TEST_F(MultiGet, RepliesFromTheObjectsKeptParts) {
  const std::string large(20'000, 'L');  // more rows than an object keeps a part for
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(1), "a", "one"},
                                           {id(2), "big", large},
                                           {id(1), "b", "it's"},
                                           {id(2), "a", "two"},
                                           {id(3), "a", "three"}}));
  startDaemon(db.dsn);
  const std::string small = manyRequest("u", {id(3), id(1)});
  const std::string smallExpected = wordpressReply("u", {id(3), id(1)});
  std::vector<std::string> replies(8);
  {
    std::vector<std::thread> clients;
    for (std::string& reply : replies) clients.emplace_back([&] { reply = ask(small).bytes; });
    for (std::thread& client : clients) client.join();
  }
  for (const std::string& reply : replies) EXPECT_EQ(reply, smallExpected);
  EXPECT_EQ(ask(small).bytes, smallExpected);

  const std::string all = manyRequest("u", {id(1), id(2), id(3)});
  const std::string allExpected = wordpressReply("u", {id(1), id(2), id(3)});
  EXPECT_EQ(ask(all).bytes, allExpected);
  EXPECT_EQ(ask(all).bytes, allExpected);
  EXPECT_EQ(ask(manyRequest("u", {id(2)})).bytes, wordpressReply("u", {id(2)}));

  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(1), "a", "again"}}));
  EXPECT_EQ(ask(small).bytes, smallExpected);  // until the delete that follows a write
  ASSERT_EQ(ask(testsupport::deleteRequest("u", id(1))).bytes, "200");
  const std::string written = wordpressReply("u", {id(3), id(1)});
  ASSERT_NE(written, smallExpected);
  EXPECT_EQ(ask(small).bytes, written);
  EXPECT_EQ(ask(all).bytes, wordpressReply("u", {id(1), id(2), id(3)}));
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(MultiGet, ObjectsThatFailToLoadAreLeftOut) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "k", "zero"}, {id(1), "k", "one"}}));
  auto proxy = testsupport::TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy) << proxy.error();
  startDaemon(db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string(proxy.value()->port()) + ")/" +
              db.database);
  ASSERT_EQ(ask(getRequest("u", id(0), "k")).bytes, "a:1:{i:0;s:4:\"zero\";}");

  // The server goes away: the cached object is served alone, and a request whose every
  // object fails gets no reply.
  proxy.value()->cutAfterServerBytes(0);
  proxy.value()->closeAll();
  std::string zero = "i:" + std::to_string(id(0)) + ";a:1:{s:1:\"k\";a:1:{i:0;s:4:\"zero\";}}";
  EXPECT_EQ(ask(manyRequest("u", {id(1), id(0), id(2)})).bytes, "a:1:{" + zero + "}");
  Reply none = ask(manyRequest("u", {id(1), id(2)}));
  EXPECT_TRUE(none.closed);
  EXPECT_EQ(none.bytes, "");

  // Back again: the failed objects were not kept.
  proxy.value()->cutAfterServerBytes(-1);
  EXPECT_EQ(ask(manyRequest("u", {id(0), id(1)})).bytes,
            "a:2:{" + zero + "i:" + std::to_string(id(1)) + ";a:1:{s:1:\"k\";a:1:{i:0;s:3:\"one\";}}}");
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
