// metacachedctl against the real daemon, the real follower and MariaDB: the stats
// request's figures as the cache works, the command's forms and exit statuses, and
// the follower's state through its status file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctl/json_value.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"
#include "testsupport/tcp_proxy.h"

namespace metacached::ctl {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::Exit;
using testsupport::TcpProxy;

// Drives the command as a child process against a daemon started for each test, and compares its
// output with rows that the test itself inserted. The fixture holds the socket and status file
// paths that these processes share: ctl() runs the command, stats() parses its JSON form, and
// get() and send() speak to the socket directly. A test inserts its rows, then starts the daemon,
// then takes figures before and after a step, because the counters only grow and it is their
// differences that are known exactly. Where a test must lose the database server, a TCP proxy
// stands in between and is cut.
std::string ctlBinary() {
  const char* path = std::getenv("METACACHED_CTL_BIN");
  return path != nullptr ? path : "metacachedctl";
}

// Polls `done` until it holds or a minute has gone (a loaded machine is slow, not stuck).
bool waitUntil(const std::function<bool()>& done) {
  // The condition is tested before the clock, so it is tried at least once, and one that comes
  // true during the last sleep still counts. The limit does not interrupt `done` itself: a
  // condition that runs the command may go past the minute by the length of that run.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each test gets its own paths, and its own daemon when it starts one. The daemon is optional so
// that rows can be inserted first and so that its connection string can name a proxy's port. The
// paths come from the base class's directory, which is constructed before these members.
class Ctl : public testsupport::DbTest {
 protected:
  // metacachedctl with -sock and -follower of this test, then `args`.
  Exit ctl(std::vector<std::string> args, const std::string& socket = "") {
    testsupport::ChildOptions options;
    options.program = ctlBinary();
    // The fixed flags go first, so `args` may begin with further flags, with "--" or with the
    // command word: {"stats", "--json"} becomes -sock S -follower F stats --json. An empty
    // `socket` means the fixture's own.
    std::vector<std::string> all = {"-sock", socket.empty() ? sock : socket, "-follower", statusFile};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::runToExit(all, 30s, options);
  }
  // The stats object with the follower's member, through `stats --json`.
  JsonValue stats() {
    Exit e = ctl({"stats", "--json"});
    // Expectations rather than assertions, since a fatal assertion cannot return from a function
    // that has a value. After a failure the caller gets a default value and goes on.
    EXPECT_EQ(e.status, 0) << e.stderrText;
    Result<JsonValue> parsed = parseJson(e.stdoutText);
    EXPECT_TRUE(parsed) << parsed.error() << ": " << e.stdoutText;
    return parsed ? parsed.value() : JsonValue();
  }
  // A missing path fails the test here. The largest 64-bit number is then returned, as it is for a
  // value that is not an unsigned number, so that neither is mistaken for a counter at zero.
  static uint64_t figure(const JsonValue& s, std::initializer_list<std::string_view> path) {
    const JsonValue* v = s.at(path);
    EXPECT_NE(v, nullptr) << toJson(s);
    return v != nullptr ? v->unsignedNumber().value_or(~uint64_t{0}) : ~uint64_t{0};
  }
  // A fatal assertion leaves only this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // so that the test itself stops too, rather than go on with an empty `daemon`.
  void startDaemon(const std::string& dsn) {
    auto d = Daemon::start(dsn, sock);
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(d.value()));
  }
  std::string get(std::string_view type, int64_t object, std::string_view key) {
    return testsupport::request(sock, testsupport::getRequest(type, object, key)).bytes;
  }
  // Each call uses one connection, which the accepted count in the first test relies on.
  std::string send(const std::string& request) { return testsupport::request(sock, request).bytes; }

  std::string sock = dir.file("s");
  std::string statusFile = dir.file("follow.status");
  std::optional<Daemon> daemon;
};

// Sends a fixed series of requests whose effect on every listed counter can be worked out by hand,
// then compares the differences.
TEST_F(Ctl, FiguresMoveAsTheCacheWorks) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "a", "1"}, {id(0), "b", "2"}, {id(1), "a", "3"}}));
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(0), "k", "x"}, {id(1), "k", "y"}, {id(2), "k", "z"}}));
  ASSERT_NO_FATAL_FAILURE(startDaemon(db.dsn));
  // This request's own connection is already in the accepted figure it reports, so it drops out of
  // the difference taken later.
  JsonValue before = stats();
  EXPECT_EQ(figure(before, {"pid"}), static_cast<uint64_t>(daemon->pid()));
  ASSERT_NE(before.find("version"), nullptr);
  EXPECT_FALSE(before.find("version")->string().value_or("").empty());

  std::string p0 = std::to_string(id(0)), p1 = std::to_string(id(1)), p2 = std::to_string(id(2));
  // A load brings in all the keys of an object. The miss on "a" therefore makes "b" a hit, and the
  // miss on the absent key of the second user makes its "a" a hit: four gets, two loads.
  EXPECT_EQ(get("u", id(0), "a"), testsupport::encodedValueList({"1"}));  // miss: loads
  EXPECT_EQ(get("u", id(0), "b"), testsupport::encodedValueList({"2"}));  // hit
  EXPECT_EQ(get("u", id(1), "absent"), "404");                            // miss: loads
  EXPECT_EQ(get("u", id(1), "a"), testsupport::encodedValueList({"3"}));  // hit
  // Three distinct posts in one statement; then two of them again, from memory.
  EXPECT_NE(send(R"({"t":"p","c":"m","ids":[)" + p0 + "," + p1 + "," + p2 + "," + p0 + "]}"), "");
  EXPECT_NE(send(R"({"t":"p","c":"m","ids":[)" + p1 + "," + p2 + "]}"), "");
  EXPECT_EQ(send(testsupport::deleteRequest("u", id(0))), "200");
  EXPECT_EQ(send(R"({"t":"p","c":"f"})"), "200");
  // Refused with an empty reply, yet its connection is still one of the eleven accepted ones
  // counted below.
  EXPECT_EQ(send(R"({"c":"s","t":"u"})"), "") << "a stats request names no type";
  std::string raw = send(R"({"c":"s"})");
  EXPECT_EQ(raw.find('\n'), std::string::npos) << "one line, without a line break: " << raw;
  EXPECT_TRUE(parseJson(raw)) << raw;
  JsonValue after = stats();

  struct Moved {
    const char* cache;
    const char* field;
    uint64_t by;
  };
  // For posts, ids_asked counts ids as sent, the repeated one included: 4 + 2 = 6. Gets count
  // distinct ids within a request: 3 + 2 = 5, of which the first three miss and share one
  // statement, and the last two hit.
  const Moved moved[] = {
      {"users", "gets", 4},
      {"users", "hits", 2},
      {"users", "misses", 2},
      {"users", "loads", 2},
      {"users", "failed_loads", 0},
      {"users", "load_statements", 2},
      {"users", "deletes", 1},
      {"users", "flushes", 0},
      {"users", "object_requests", 0},
      {"posts", "gets", 5},
      {"posts", "hits", 2},
      {"posts", "misses", 3},
      {"posts", "loads", 3},
      {"posts", "load_statements", 1},
      {"posts", "deletes", 0},
      {"posts", "flushes", 1},
      {"posts", "object_requests", 2},
      {"posts", "ids_asked", 6},
  };
  for (const Moved& m : moved) {
    // The subtraction is unsigned, so a counter that went down would wrap to a huge number and
    // fail rather than pass.
    EXPECT_EQ(figure(after, {m.cache, m.field}) - figure(before, {m.cache, m.field}), m.by)
        << m.cache << "." << m.field;
  }
  // The gauges: user id(1) stays (id(0) was deleted), the posts were forgotten.
  EXPECT_EQ(figure(after, {"users", "objects"}), 1u);
  EXPECT_EQ(figure(after, {"posts", "objects"}), 0u);
  // Load times depend on the machine, so the test asks only that the median is above zero and not
  // above the 99th percentile.
  EXPECT_GT(figure(after, {"users", "load_time_p50_us"}), 0u);
  EXPECT_LE(figure(after, {"users", "load_time_p50_us"}), figure(after, {"users", "load_time_p99_us"}));
  // Eight requests, two stats requests and the last one itself.
  EXPECT_EQ(figure(after, {"connections", "accepted"}) - figure(before, {"connections", "accepted"}), 11u);
  EXPECT_GE(figure(after, {"connections", "open"}), 1u);
  EXPECT_GE(figure(after, {"database", "logins"}), 1u);
  EXPECT_GE(figure(after, {"database", "connections_open"}), 1u);
  EXPECT_EQ(figure(after, {"database", "login_failures"}), 0u);
  EXPECT_EQ(daemon->stderrText(), "");
}

// Checks that a failed load is counted apart from the successful ones, and that the failure is not
// remembered: the same get succeeds once the server can be reached again.
TEST_F(Ctl, FailedLoadsAndLoginsAreCounted) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "a", "1"}}));
  auto p = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(p) << p.error();
  std::unique_ptr<TcpProxy> proxy = std::move(p.value());
  // The daemon logs in through the proxy's port, so the test can take the server away from it
  // without touching the database, which other connections go on using.
  ASSERT_NO_FATAL_FAILURE(startDaemon(db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string(proxy->port()) +
                                      ")/" + db.database));
  // This get shows that the way through the proxy works and leaves user id(0) in memory, before
  // the first figures are taken.
  ASSERT_EQ(get("u", id(0), "a"), testsupport::encodedValueList({"1"}));
  JsonValue before = stats();

  // The server is gone: the load fails, and so does the login it tries.
  proxy->cutAfterServerBytes(0);
  // Closing comes second, so that the limit of zero bytes already holds when the daemon tries to
  // log in again.
  proxy->closeAll();
  // Another user than before: id(0) is in memory and would be answered without the database.
  Exit e = ctl({"get", "u", std::to_string(id(1)), "a"});
  EXPECT_EQ(e.status, 1) << "a get whose load failed has no reply";
  EXPECT_NE(e.stderrText.find("the daemon closed the connection without a reply"), std::string::npos) << e.stderrText;
  JsonValue after = stats();
  EXPECT_EQ(figure(after, {"users", "failed_loads"}) - figure(before, {"users", "failed_loads"}), 1u);
  EXPECT_EQ(figure(after, {"users", "loads"}), figure(before, {"users", "loads"}));
  // At least one, because the test does not fix how often the daemon tries to log in. The failed
  // load is counted exactly.
  EXPECT_GE(figure(after, {"database", "login_failures"}) - figure(before, {"database", "login_failures"}), 1u);

  // A negative limit lets the server's bytes through again. The user has no rows, so "404" is the
  // answer of a load that succeeded, and `loads` moves by one.
  proxy->cutAfterServerBytes(-1);
  EXPECT_EQ(get("u", id(1), "a"), "404");
  EXPECT_EQ(figure(stats(), {"users", "loads"}) - figure(after, {"users", "loads"}), 1u);
}

// Runs one table of command lines in order against a single daemon, checking the exit status and
// both output streams of each.
TEST_F(Ctl, CommandsPrintRepliesAndExitAsTheDaemonDoes) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "nickname", "ada"}}));
  ASSERT_NO_FATAL_FAILURE(startDaemon(db.dsn));
  std::string u0 = std::to_string(id(0));
  std::string missing = dir.file("missing.sock");
  // `out` and `err` are looked for as parts, so a case can name the telling words of a long
  // output. `socket` is set in the cases that must find no daemon.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
    std::string socket = "";
  };
  // Status 0 means that the daemon replied, even with 404, or that help was asked for; 2 means a
  // refused command line; 1 means that the daemon could not be reached. In the objects case the
  // reply is in PHP's serialized form, where 8 and 3 are the lengths of "nickname" and "ada". The
  // deletes and flushes touch the cache and not the rows.
  const Case cases[] = {
      {{"get", "u", u0, "nickname"}, 0, testsupport::encodedValueList({"ada"}) + "\n", ""},
      {{"get", "u", u0, "absent"}, 0, "404\n", ""},
      {{"objects", "u", u0}, 0, "a:1:{i:" + u0 + ";a:1:{s:8:\"nickname\";a:1:{i:0;s:3:\"ada\";}}}\n", ""},
      {{"delete", "u", u0}, 0, "200\n", ""},
      {{"flush", "p"}, 0, "200\n", ""},
      {{"--", "flush", "u"}, 0, "200\n", ""},
      {{"stats"}, 0, "hit ratio", ""},
      {{"stats"}, 0, "follower: not running: no status file at", ""},
      {{"stats", "--prometheus"}, 0, "metacached_up 1\n", ""},
      {{"stats", "--prometheus"}, 0, "metacached_follower_up 0\n", ""},
      {{"stats", "--json"}, 0, "\"follower\":{\"running\":false", ""},
      // Command-line errors: the message, then the usage text.
      {{}, 2, "", "a command is needed\nUsage of "},
      {{"frob"}, 2, "", "unknown command \"frob\"\nUsage of "},
      {{"get", "x", "1", "k"}, 2, "", "invalid TYPE \"x\""},
      {{"get", "u", "12a", "k"}, 2, "", "invalid ID \"12a\""},
      {{"get", "u", "1"}, 2, "", "usage: get TYPE ID KEY"},
      {{"delete", "p"}, 2, "", "usage: delete TYPE ID"},
      {{"objects", "p"}, 2, "", "usage: objects TYPE ID..."},
      {{"stats", "--xml"}, 2, "", "unknown form of stats \"--xml\""},
      {{"-frob", "stats"}, 2, "", "flag provided but not defined: -frob"},
      {{"-h"}, 0, "", "  -sock string\n"},
      // No daemon: a log line, status 1; Prometheus's form still says the daemon is down.
      {{"stats"}, 1, "follower: not running", "connect unix " + missing + ": No such file or directory", missing},
      {{"stats", "--json"}, 1, "", "connect unix " + missing + ": No such file or directory", missing},
      {{"stats", "--prometheus"}, 1, "metacached_up 0\n", "connect unix " + missing, missing},
      {{"get", "u", "1", "k"}, 1, "", "connect unix " + missing, missing},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Exit e = ctl(c.args, c.socket);
    EXPECT_EQ(e.status, c.status) << shown << e.stderrText;
    EXPECT_NE(e.stdoutText.find(c.out), std::string::npos) << shown << "\n" << e.stdoutText;
    EXPECT_NE(e.stderrText.find(c.err), std::string::npos) << shown << "\n" << e.stderrText;
    // The slashes of the date stand at offsets 4 and 7. The date, the time and the space after
    // them take 20 characters, so the length test asks for a message as well, and keeps substr()
    // from throwing on a short text.
    if (c.status == 1) {
      // A log line: "YYYY/MM/DD HH:MM:SS message".
      EXPECT_EQ(e.stderrText.size() > 20 ? e.stderrText.substr(4, 1) + e.stderrText.substr(7, 1) : "", "//") << shown;
    }
    // Compared in both directions: the usage text must come with a refused command line or -h, and
    // must stay away when the daemon is merely down.
    bool usage = c.status == 2 || c.args == std::vector<std::string>{"-h"};
    EXPECT_EQ(e.stderrText.find("Usage of") != std::string::npos, usage) << shown;
  }
  EXPECT_EQ(daemon->stderrText(), "");
}

// Takes one follower process through following, catching up, losing its server and recovering, and
// reads each state back through the command.
TEST_F(Ctl, FollowerStateIsShown) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "a", "1"}}));
  ASSERT_NO_FATAL_FAILURE(startDaemon(db.dsn));
  auto p = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(p) << p.error();
  std::unique_ptr<TcpProxy> proxy = std::move(p.value());
  testsupport::ChildOptions options;
  options.program = testsupport::followBinary();
  // Only the follower goes through the proxy. The daemon uses the database directly, so cutting
  // the proxy leaves the daemon working.
  std::string followDsn =
      db.followUser + ":" + db.followPassword + "@tcp(127.0.0.1:" + std::to_string(proxy->port()) + ")/" + db.database;
  auto f = Daemon::spawn({"-dsn", followDsn, "-sock", sock, "-status", statusFile}, options);
  ASSERT_TRUE(f) << f.error();
  // Every call runs the command anew, so two calls may see two different states. Strings come back
  // bare and other values as JSON, which keeps a member that is null ("null") apart from one that
  // is missing ("(absent)"), as before the first status is written.
  auto follower = [&](std::string_view name) -> std::string {
    JsonValue s = stats();
    const JsonValue* v = s.at({"follower", "status", name});
    if (v == nullptr) return "(absent)";
    return v->type == JsonValue::Type::string ? v->text : toJson(*v);
  };
  ASSERT_TRUE(waitUntil([&] { return follower("state") == "following"; })) << f->stderrText();
  EXPECT_EQ(follower("last_error"), "null");
  EXPECT_EQ(toJson(*stats().at({"follower", "running"})), "true");
  EXPECT_EQ(follower("pid"), std::to_string(f->pid()));

  // A change moves the confirmed position on, and the follower catches up.
  std::string start = follower("position");
  ASSERT_TRUE(admin->exec("UPDATE wp_usermeta SET meta_value = '2' WHERE user_id = " + std::to_string(id(0))));
  // The lag is asked for only once the position has moved, so a zero lag from before the update
  // cannot end the wait.
  ASSERT_TRUE(waitUntil([&] { return follower("position") != start && follower("lag_seconds") == "0"; }))
      << follower("position") << " " << follower("lag_seconds");
  Exit shown = ctl({"stats"});
  EXPECT_EQ(shown.status, 0) << shown.stderrText;
  // Other tests' transactions move the position and the lag on meanwhile.
  EXPECT_NE(shown.stdoutText.find("follower: following, confirmed up to GTID "), std::string::npos) << shown.stdoutText;
  EXPECT_NE(shown.stdoutText.find(" s behind\n  last event 20"), std::string::npos) << shown.stdoutText;
  Exit metrics = ctl({"stats", "--prometheus"});
  EXPECT_NE(metrics.stdoutText.find("metacached_follower_up 1\n"), std::string::npos) << metrics.stdoutText;
  EXPECT_NE(metrics.stdoutText.find("\nmetacached_follower_lag_seconds "), std::string::npos) << metrics.stdoutText;

  // The server goes away: the follower reconnects, and says why.
  proxy->cutAfterServerBytes(0);
  proxy->closeAll();
  ASSERT_TRUE(waitUntil([&] { return follower("state") == "reconnecting"; })) << f->stderrText();
  EXPECT_NE(follower("last_error"), "null");
  EXPECT_NE(follower("last_error_time"), "null");
  // While disconnected the follower must report no lag, rather than go on showing its last figure.
  EXPECT_EQ(follower("lag_seconds"), "null");
  shown = ctl({"stats"});
  EXPECT_NE(shown.stdoutText.find("follower: reconnecting"), std::string::npos) << shown.stdoutText;
  EXPECT_NE(shown.stdoutText.find("last error 20"), std::string::npos) << shown.stdoutText;

  // The same process must find its way back; it is not started again.
  proxy->cutAfterServerBytes(-1);
  ASSERT_TRUE(waitUntil([&] { return follower("state") == "following"; })) << f->stderrText();
  f->kill();
}

}  // namespace
}  // namespace metacached::ctl
