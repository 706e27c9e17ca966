// The socket service, end to end: the real binary, the real MariaDB, real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using testsupport::AdminSql;
using testsupport::Daemon;
using testsupport::deleteRequest;
using testsupport::getRequest;
using testsupport::Reply;
using testsupport::request;
using testsupport::TempDir;

// Reads until the daemon closes; gives up after `limit`.
std::string readAll(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  char buf[4096];
  // The limit is split into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
  // 500000 us. The timeout holds for each recv() on its own, so a reply that keeps trickling in
  // may take longer in total.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the daemon's close, a negative result a timeout or an error. Each of them ends the
    // loop, and the caller gets the bytes read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One daemon for the whole suite, over rows of the suite's own objects; a test that
// needs rows of its own puts them at its own IDs (id(n)).
class SocketService : public testsupport::DbTest {
 protected:
  // Runs once, before the first test of the suite. Without a database it returns early and leaves
  // the static pointers null, which TearDownTestSuite() and TearDown() both allow for.
  static void SetUpTestSuite() {
    auto found = testsupport::testDb();
    if (!found) return;
    auto ids = testsupport::IdRange::reserve(*found);
    ASSERT_TRUE(ids) << ids.error();
    // Has to come before the first call of shared(), which reads the range through this optional.
    suiteIds.emplace(std::move(ids.value()));
    auto suiteAdmin = AdminSql::connect(*found);
    ASSERT_TRUE(suiteAdmin) << suiteAdmin.error();
    long long b = shared(0);
    // The rows are picked for their edge cases: a repeated value whose order must survive, two
    // keys that differ only in case, a quote, text of more than one byte per character, and an
    // empty string beside a null, which get the same reply.
    Status s = testsupport::insertMeta(*suiteAdmin, "u",
                                       {{b, "nickname", "ada"},
                                        {b, "colours", "red"},
                                        {b, "colours", "green"},
                                        {b, "colours", "red"},
                                        {b, "quote", "it's"},
                                        {b, "Nickname", "other case"},
                                        {b, "caps", "a:1:{s:13:\"administrator\";b:1;}"},
                                        {b, "name", "Zoë Łukasz 日本"},
                                        {b, "empty", ""},
                                        {b, "nullvalue", std::nullopt}});
    ASSERT_TRUE(s) << s.error();
    s = testsupport::insertMeta(*suiteAdmin, "p", {{b, "nickname", "a post"}});
    ASSERT_TRUE(s) << s.error();
    // The directory must exist before the daemon starts, because the bind creates the socket file
    // in it.
    suiteDir = new TempDir();
    sock = suiteDir->file("metacached.sock");
    auto d = Daemon::start(found->dsn, sock);
    ASSERT_TRUE(d) << d.error();
    daemon = new Daemon(std::move(d.value()));
  }
  // The daemon goes first, while the directory that holds its socket is still there. Deleting a
  // null pointer does nothing, so this also works after a set-up that stopped halfway.
  static void TearDownTestSuite() {
    delete daemon;
    delete suiteDir;
    suiteIds.reset();
  }
  // The base class may have skipped or failed the test already, and the checks on the daemon would
  // then only add noise. A null daemon past that point means that the suite's set-up broke off.
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->running()) << daemon->stderrText();
  }
  // Checking after each test pins a crash of the shared daemon on the test during which it
  // happened, not on the next one.
  void TearDown() override {
    if (daemon) {
      EXPECT_TRUE(daemon->running()) << daemon->stderrText();
    }
  }

  // The n-th object of the suite's own; the suite's rows are all at shared(0).
  static long long shared(long long n) { return suiteIds->id(n); }

  static Reply ask(std::string_view bytes, testsupport::RequestOptions options = {}) {
    return request(sock, bytes, options);
  }

  // Switches the server's general log on and starts a daemon of the test's own: its
  // connections are made after the switch, so the log shows the IDs it executes with.
  Daemon countedDaemon(const std::string& path) {
    // The general log is switched on for the whole server, so it also records other connections.
    // The start time is therefore read from the server's own clock, the one that stamps the log's
    // rows, and loadsOf() counts from there.
    EXPECT_TRUE(admin->exec("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"));
    auto now = admin->query("SELECT NOW(6)");
    EXPECT_TRUE(now);
    if (now && !now->empty()) countingSince = *now.value()[0][0];
    auto d = Daemon::start(db.dsn, path);
    EXPECT_TRUE(d) << d.error();
    return std::move(d.value());
  }

  // Loads of object `id` from `table` that the server has logged.
  long long loadsOf(const std::string& table, long long object) {
    // The pattern wants the ID as a whole number at the end of the statement, with at most an
    // ORDER BY behind it. For object 12, "= 12" and "= 12 ORDER BY x" count, while "= 112", "=
    // -12" and "= 120" do not. This counting query is logged too, but it ends in a quote and so
    // does not match itself.
    auto rows = admin->query("SELECT COUNT(*) FROM mysql.general_log WHERE event_time >= '" + countingSince +
                            "' AND command_type IN ('Execute','Query')"
                            " AND argument LIKE '%" + table + "%' AND argument REGEXP '[^0-9-]" +
                            std::to_string(object) + "( ORDER BY [a-z_]+)?$'");
    EXPECT_TRUE(rows) << rows.error();
    // A failed query gives -1, which cannot be mistaken for a count, zero included.
    return rows && !rows->empty() ? std::stoll(*rows.value()[0][0]) : -1;
  }

  static inline std::optional<testsupport::IdRange> suiteIds;
  static inline TempDir* suiteDir = nullptr;
  static inline std::string sock;
  static inline Daemon* daemon = nullptr;
  std::string countingSince;  // the general log's rows of earlier runs do not count
};

TEST_F(SocketService, RepliesByteForByte) {
  // The number after "s:" is the length of the bytes sent, so the quote case has 5: four
  // characters and the backslash put before the quote. Field names match in either case ("C",
  // "I"), but meta keys do not: "NICKNAME" is a 404. A delete answers 200 even without an ID or
  // for an object that was never loaded.
  struct Case {
    std::string request, reply;
  } cases[] = {
      {getRequest("u", shared(0), "nickname"), "a:1:{i:0;s:3:\"ada\";}"},
      {getRequest("u", shared(0), "colours"), "a:3:{i:0;s:3:\"red\";i:1;s:5:\"green\";i:2;s:3:\"red\";}"},
      {getRequest("u", shared(0), "quote"), "a:1:{i:0;s:5:\"it\\'s\";}"},
      {getRequest("u", shared(0), "Nickname"), "a:1:{i:0;s:10:\"other case\";}"},
      {getRequest("u", shared(0), "NICKNAME"), "404"},
      {getRequest("u", shared(0), "empty"), "a:1:{i:0;s:0:\"\";}"},
      {getRequest("u", shared(0), "nullvalue"), "a:1:{i:0;s:0:\"\";}"},
      {getRequest("u", shared(0), "absent"), "404"},
      {getRequest("p", shared(0), "nickname"), "a:1:{i:0;s:6:\"a post\";}"},
      {getRequest("p", shared(0), "colours"), "404"},
      {getRequest("u", shared(1), "nickname"), "404"},
      {getRequest("u", -shared(0), "nickname"), "404"},
      {R"({"C":"g","I":)" + std::to_string(shared(0)) + R"(,"T":"u","K":"nickname"})", "a:1:{i:0;s:3:\"ada\";}"},
      {deleteRequest("u", shared(2)), "200"},  // never cached
      {deleteRequest("p", shared(0)), "200"},
      {R"({"t":"u","c":"d"})", "200"},
  };
  for (const auto& c : cases) {
    Reply r = ask(c.request);
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_EQ(r.bytes, c.reply) << c.request;
  }
}

TEST_F(SocketService, NoReplyForOtherCommandsAndUndecodableRequests) {
  std::string object = std::to_string(shared(0));
  // Unlike field names, the command's value is matched by case, so "G" is not "g". The last
  // entries are broken as JSON or have the wrong shape: an array around the object, a comma before
  // the closing brace, a second object behind the first.
  const std::string silent[] = {
      R"({"t":"u","i":)" + object + R"(,"k":"nickname","c":"G"})",
      R"({"t":"u","i":)" + object + R"(,"k":"nickname","c":"get"})",
      R"({"t":"u","i":)" + object + R"(,"k":"nickname","c":""})",
      R"({"t":"u","i":)" + object + R"(,"k":"nickname"})",
      R"({"t":"U","i":)" + object + R"(,"k":"nickname","c":"x"})",
      "hello",
      "",
      R"([{"t":"u","c":"g"}])",
      R"({"t":"u","i":)" + object + R"(,"k":"nickname","c":"g",})",
      "{\"t\":\"u\",\"c\":\"d\"}{}",
  };
  for (const auto& s : silent) {
    testsupport::RequestOptions options;
    // Closing the sending side tells the daemon that no more bytes will come. An empty request,
    // for one, has no other end it could notice.
    options.shutdownWrite = true;
    Reply r = ask(s, options);
    EXPECT_TRUE(r.closed) << s;
    EXPECT_EQ(r.bytes, "") << s;
  }
}

TEST_F(SocketService, UnknownObjectTypeGetsNoReplyAndNoQuery) {
  std::string path = dir.file("counted.sock");
  Daemon counted = countedDaemon(path);
  // An object of the test's own, since any other load of the same ID would change the counts
  // below.
  long long object = id(0);
  for (std::string type : {"U", "user", "", "x"}) {
    EXPECT_EQ(request(path, getRequest(type, object, "nickname")).bytes, "") << type;
    EXPECT_EQ(request(path, deleteRequest(type, object)).bytes, "") << type;
  }
  EXPECT_EQ(request(path, getRequest("u", object, "nickname")).bytes, "404");  // the log does see loads
  // Exactly one: the gets and deletes with unknown types before it have added no load.
  EXPECT_EQ(loadsOf("wp_usermeta", object), 1);
  EXPECT_EQ(request(path, deleteRequest("u", object)).bytes, "200");
  // The count stays at one because a delete only drops what is cached. The next get would be the
  // one to load.
  EXPECT_EQ(loadsOf("wp_usermeta", object), 1);
  EXPECT_EQ(loadsOf("wp_postmeta", object), 0);
}

// The sending side stays open here, so the daemon has to find the end of the request in the bytes
// themselves and cannot wait for the client to close.
TEST_F(SocketService, AnswersAClientThatKeepsItsSideOpen) {
  UniqueFd fd = testsupport::connectUnix(sock);
  std::string req = getRequest("u", shared(0), "nickname");
  // With MSG_NOSIGNAL, a send to a closed connection returns an error instead of raising SIGPIPE,
  // which would end the whole test program.
  ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readAll(fd.get(), 5s), "a:1:{i:0;s:3:\"ada\";}");
}

TEST_F(SocketService, AnswersARequestSplitOverPausedWrites) {
  UniqueFd fd = testsupport::connectUnix(sock);
  std::string req = " \n" + getRequest("u", shared(0), "colours") + "\n";
  // Pieces of 7 bytes cut through names, strings and numbers, and substr() shortens the last one.
  // The pause lets the daemon read a piece before the next arrives, so it meets many incomplete
  // requests.
  for (size_t i = 0; i < req.size(); i += 7) {
    std::string piece = req.substr(i, 7);
    ASSERT_EQ(::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(readAll(fd.get(), 5s), "a:3:{i:0;s:3:\"red\";i:1;s:5:\"green\";i:2;s:3:\"red\";}");
}

TEST_F(SocketService, TrailingBytesInTheSameWriteGetNoReply) {
  // The extra bytes arrive together with a valid object and spoil it, even when they are
  // themselves a complete object.
  for (std::string trailer : {"x", ",", "{}", "\n{\"c\":\"g\"}"}) {
    Reply r = ask(getRequest("u", shared(0), "nickname") + trailer);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "") << trailer;
  }
}

TEST_F(SocketService, OversizedRequestIsCutAndTheDaemonGoesOn) {
  // The key alone is 2 << 20, or 2097152, bytes long. The request is well-formed, so its size is
  // the only reason to refuse it.
  std::string huge = R"({"t":"u","i":)" + std::to_string(shared(0)) + R"(,"c":"g","k":")" + std::string(2 << 20, 'a') + "\"}";
  Reply r = ask(huge);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  // No closing brace at all, streamed until the daemon hangs up.
  UniqueFd fd = testsupport::connectUnix(sock);
  std::string chunk(65536, '[');
  // Only the first chunk opens an object. The bracket is put back after the first send, so the
  // stream goes on as nesting that is never closed.
  chunk[0] = '{';
  size_t sent = 0;
  // 64 chunks of 65536 bytes would be 4 MiB. The check below allows 3 MiB, so a daemon that read
  // everything would fail it. What counts as sent includes bytes still waiting in socket buffers.
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    chunk[0] = '[';
  }
  EXPECT_LE(sent, size_t{3} << 20);  // cut near the bound, not read to the end
  EXPECT_EQ(ask(getRequest("u", shared(0), "nickname")).bytes, "a:1:{i:0;s:3:\"ada\";}");
}

TEST_F(SocketService, DeleteMakesTheNextGetLoadAgain) {
  long long object = id(0);
  std::string i = std::to_string(object);
  ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + i + ", 'k', 'v1')"));
  EXPECT_EQ(ask(getRequest("u", object, "k")).bytes, "a:1:{i:0;s:2:\"v1\";}");
  // The row changes without the daemon being told, so the value in the next reply shows whether it
  // came from memory or from the database.
  ASSERT_TRUE(admin->exec("UPDATE wp_usermeta SET meta_value = 'v2' WHERE user_id = " + i));
  EXPECT_EQ(ask(getRequest("u", object, "k")).bytes, "a:1:{i:0;s:2:\"v1\";}");  // served from memory
  EXPECT_EQ(ask(deleteRequest("u", object)).bytes, "200");
  EXPECT_EQ(ask(getRequest("u", object, "k")).bytes, "a:1:{i:0;s:2:\"v2\";}");
}

TEST_F(SocketService, SixtyFourClientsAtOnceMakeOneQuery) {
  std::string path = dir.file("counted.sock");
  Daemon counted = countedDaemon(path);
  long long object = id(0);
  std::string i = std::to_string(object);
  ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + i + ", 'k', 'one'), (" +
                          i + ", 'k2', 'two')"));
  std::atomic<bool> go{false};
  // Each thread writes only its own element and the replies are read after the joins, so no lock
  // is needed.
  std::vector<std::string> replies(64);
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    clients.emplace_back([&, c] {
      while (!go) std::this_thread::yield();
      replies[c] = request(path, getRequest("u", object, c % 2 ? "k" : "k2")).bytes;
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  // Half of the clients ask for one key and half for the other. A single load must serve both, as
  // it brings in all the keys of the object.
  for (int c = 0; c < 64; ++c) {
    EXPECT_EQ(replies[c], c % 2 ? "a:1:{i:0;s:3:\"one\";}" : "a:1:{i:0;s:3:\"two\";}");
  }
  EXPECT_EQ(loadsOf("wp_usermeta", object), 1);
}

TEST_F(SocketService, ManyClientsWithGetsAndDeletesSeeOnlyDatabaseValues) {
  constexpr int objects = 8;
  std::string rows;
  // The rows stay the same for the whole test. Deletes only force new loads, so each request has
  // one right reply however the threads interleave.
  for (int o = 0; o < objects; ++o) {
    std::string i = std::to_string(id(o));
    rows += std::string(rows.empty() ? "" : ",") + "(" + i + ", 'a', 'alpha" + i + "'), (" + i + ", 'b', 'b1'), (" +
            i + ", 'b', 'b2')";
  }
  ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES " + rows));

  // Clients that misbehave meanwhile: one never sends, others close before reading.
  UniqueFd silent = testsupport::connectUnix(sock);
  std::atomic<bool> stop{false};
  std::thread rude([&] {
    while (!stop) {
      UniqueFd fd = testsupport::connectUnix(sock);
      std::string req = getRequest("u", id(0), "a");
      (void)::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    }
  });

  std::atomic<int> wrong{0}, answered{0};
  std::mutex firstWrongMutex;
  std::string firstWrong;  // guarded by firstWrongMutex; what the first wrong answer was
  auto check = [&](const std::string& request, const std::string& expected) {
    Reply got = ask(request);
    if (got.bytes == expected) return;
    ++wrong;
    std::lock_guard l(firstWrongMutex);
    if (firstWrong.empty()) {
      firstWrong = request + " -> '" + got.bytes + "'" + (got.timedOut ? " (timed out)" : "") +
                   (got.connected ? "" : " (not connected)") + ", expected '" + expected + "'";
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 200; ++c) {
    clients.emplace_back([&, c] {
      // Seeding with the client's index gives each client the same sequence of requests on every
      // run. Only the interleaving differs.
      std::mt19937 rng(c);
      for (int n = 0; n < 25; ++n) {
        long long object = id(static_cast<long long>(rng() % objects));
        std::string i = std::to_string(object);
        switch (rng() % 4) {
          case 0:
            check(deleteRequest("u", object), "200");
            break;
          case 1:
            // The length is 5 for "alpha" plus the digits of the ID: object 1234 gives "alpha1234"
            // and s:9.
            check(getRequest("u", object, "a"), "a:1:{i:0;s:" + std::to_string(5 + i.size()) + ":\"alpha" + i + "\";}");
            break;
          case 2:
            check(getRequest("u", object, "b"), "a:2:{i:0;s:2:\"b1\";i:1;s:2:\"b2\";}");
            break;
          default:
            // No row has the key "c", so this checks that a missing key stays a 404 while its
            // object is being dropped and loaded again.
            check(getRequest("u", object, "c"), "404");
        }
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  // The rude clients are stopped only after the others have finished, so the disturbance lasts for
  // the whole run.
  stop = true;
  rude.join();
  EXPECT_EQ(wrong, 0) << "first: " << firstWrong << "\n" << daemon->stderrText();
  // 200 clients with 25 requests each make 5000. Wrong replies are counted here too, so this shows
  // that no client stopped early.
  EXPECT_EQ(answered, 200 * 25);
}

TEST_F(SocketService, PhpClientReadsValuesWithItsOwnFunctions) {
  TempDir work;
  std::string script = work.file("client.php");
  std::ofstream(script) << R"PHP(<?php
function ask($path, $req) {
  $s = socket_create(AF_UNIX, SOCK_STREAM, 0);
  if (!socket_connect($s, $path)) return false;
  socket_write($s, json_encode($req));
  $out = '';
  while (($chunk = socket_read($s, 65536, PHP_BINARY_READ)) !== false && $chunk !== '') $out .= $chunk;
  socket_close($s);
  return $out;
}
[$path, $id] = [$argv[1], (int)$argv[2]];
foreach (['quote', 'name', 'caps', 'colours', 'absent'] as $key) {
  $reply = ask($path, ['t' => 'u', 'i' => $id, 'k' => $key, 'c' => 'g']);
  if ($reply === '404') { echo "$key: 404\n"; continue; }
  $values = unserialize($reply);
  if (!is_array($values)) { echo "$key: not an array: $reply\n"; continue; }
  $values = array_map(fn($v) => str_replace("\\'", "'", $v), $values);
  echo "$key: " . json_encode($values, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES) . "\n";
}
echo "delete: " . ask($path, ['t' => 'u', 'i' => $id, 'c' => 'd']) . "\n";
$caps = unserialize(unserialize(ask($path, ['t' => 'u', 'i' => $id, 'k' => 'caps', 'c' => 'g']))[0]);
echo "caps after reload: " . json_encode($caps) . "\n";
)PHP";
  // Error output is merged into the pipe, so a PHP warning, or a shell that cannot find php, shows
  // up in the comparison below.
  std::string command = "php " + script + " " + sock + " " + std::to_string(shared(0)) + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // The quote comes back plain because the script removes the backslash. The stored "caps" value
  // is itself serialized, so the last line takes two unserialize() calls: one for the reply, one
  // for the value in it.
  EXPECT_EQ(out,
            "quote: [\"it's\"]\n"
            "name: [\"Zoë Łukasz 日本\"]\n"
            "caps: [\"a:1:{s:13:\\\"administrator\\\";b:1;}\"]\n"
            "colours: [\"red\",\"green\",\"red\"]\n"
            "absent: 404\n"
            "delete: 200\n"
            "caps after reload: {\"administrator\":true}\n");
}

// --- The socket path; each case starts a daemon of its own. ---

class SocketPath : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "nickname", "ada"}}));
  }
  // The full reply is compared, so true means that the daemon at this path also reads this test's
  // row from the database.
  bool answers(const std::string& path) {
    return request(path, getRequest("u", id(0), "nickname")).bytes == "a:1:{i:0;s:3:\"ada\";}";
  }
};

TEST_F(SocketPath, StaleSocketFileIsReplaced) {
  std::string path = dir.file("s");
  {
    auto first = Daemon::start(db.dsn, path);
    ASSERT_TRUE(first) << first.error();
  }  // killed: its socket file stays behind
  // Without the leftover file the rest would prove nothing. A bind to an existing name fails, so
  // the second start works only because it clears the path first.
  ASSERT_TRUE(std::filesystem::exists(path));
  auto second = Daemon::start(db.dsn, path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(answers(path));
}

TEST_F(SocketPath, SymbolicLinkIsRemovedAndItsTargetKept) {
  std::string target = dir.file("target");
  std::ofstream(target) << "keep me";
  std::string path = dir.file("s");
  // clearSocketPath() looks with lstat() and removes with unlink(), and both act on the link
  // itself, not on the file it points to.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto d = Daemon::start(db.dsn, path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(answers(path));
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(SocketPath, EmptyDirectoryIsRemoved) {
  std::string path = dir.file("s");
  // A directory takes the other branch of clearSocketPath(): rmdir(), since unlink() does not
  // remove directories.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  auto d = Daemon::start(db.dsn, path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(answers(path));
}

TEST_F(SocketPath, NonEmptyDirectoryEndsStartUpAndIsLeftAlone) {
  std::string path = dir.file("s");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  std::ofstream(path + "/entry") << "data";
  auto r = testsupport::runToExit({"-dsn", db.dsn, "-sock", path});
  EXPECT_EQ(r.status, 1);
  // The space in front and the line break behind pin the whole message: operation, path and the
  // system's description, with nothing after it.
  EXPECT_NE(r.stderrText.find(" remove " + path + ": Directory not empty\n"), std::string::npos) << r.stderrText;
  EXPECT_TRUE(std::filesystem::is_directory(path));
  std::ifstream in(path + "/entry");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "data");
}

TEST_F(SocketPath, ListenFailuresEndStartUp) {
  // The empty path and the 120-character name are refused in make(), which reports EINVAL without
  // calling bind(). The missing directory gets further: lstat() finds nothing there, which counts
  // as cleared, and the real bind then fails.
  struct Case {
    std::string sock, fragment;
  } cases[] = {
      {"", "listen unix : bind: Invalid argument"},
      {dir.file("missing/s"), "listen unix " + dir.file("missing/s") + ": bind: No such file or directory"},
      {dir.file(std::string(120, 'n')), ": bind: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::runToExit({"-dsn", db.dsn, "-sock", c.sock});
    EXPECT_EQ(r.status, 1) << c.sock;
    EXPECT_NE(r.stderrText.find(c.fragment), std::string::npos) << r.stderrText;
  }
  auto r = testsupport::runToExit({"-dsn", db.dsn});  // no -sock at all
  EXPECT_EQ(r.status, 1);
}

TEST_F(SocketPath, BitsAre0777WhateverTheUmask) {
  std::string path = dir.file("s");
  testsupport::ChildOptions options;
  // Under this mask a plain bind would leave 0700, as 0777 without the bits of 077. The expected
  // 0777 shows that the daemon clears the mask around its bind.
  options.umask = 077;
  auto d = Daemon::start(db.dsn, path, options);
  ASSERT_TRUE(d) << d.error();
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits as well, so the check also
  // fails if one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(SocketPath, SecondDaemonTakesThePathOver) {
  std::string path = dir.file("s");
  auto first = Daemon::start(db.dsn, path);
  ASSERT_TRUE(first) << first.error();
  auto second = Daemon::start(db.dsn, path);
  ASSERT_TRUE(second) << second.error();
  // The answer comes from the second daemon. The first still holds its listening descriptor and
  // runs on, but its socket file was removed, so no new client can reach it by this path.
  EXPECT_TRUE(answers(path));
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());
}

}  // namespace
}  // namespace metacached
