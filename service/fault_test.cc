// Database faults while the daemon runs: the server gone, idle connections dropped by
// the server, a result stream cut, a load that hangs. The daemon reaches MariaDB through
// a TCP proxy that injects the fault; it is never restarted within a test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/tcp_proxy.h"
#include "testsupport/wait.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::deleteRequest;
using testsupport::getRequest;
using testsupport::Reply;
using testsupport::request;
using testsupport::TcpProxy;

std::string one(std::string_view value) {
  return "a:1:{i:0;s:" + std::to_string(value.size()) + ":\"" + std::string(value) + "\";}";
}

class Fault : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<testsupport::MetaRow> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({id(i), "nickname", "user" + std::to_string(id(i))});
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
    auto p = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
    ASSERT_TRUE(p) << p.error();
    proxy = std::move(p.value());
  }

  // A connection string for the daemon's user through the proxy.
  std::string proxiedDsn(const std::string& params = "") const {
    return db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string(proxy->port()) + ")/" + db.database +
           (params.empty() ? "" : "?" + params);
  }
  void startDaemon(const std::string& params = "") {
    auto d = Daemon::start(proxiedDsn(params), sock);
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(d.value()));
  }
  // A minute for the reply: a load on a server that the other tests keep busy may take
  // seconds; the limit only ends a broken run.
  Reply get(long long object, std::string_view key = "nickname") {
    return request(sock, getRequest("u", object, key), {false, std::chrono::seconds(60)});
  }
  static std::string nickname(long long object) { return one("user" + std::to_string(object)); }

  std::unique_ptr<TcpProxy> proxy;
  std::string sock = dir.file("s");
  std::optional<Daemon> daemon;
};

TEST_F(Fault, ServerGoneAndBackWithoutARestart) {
  startDaemon();
  ASSERT_EQ(get(id(0)).bytes, nickname(id(0)));

  // The server goes away: open connections drop, new ones are closed at once.
  proxy->cutAfterServerBytes(0);
  proxy->closeAll();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get(id(0)).bytes, nickname(id(0))) << "a cached object is answered from memory";
    Reply r = get(id(1));
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.bytes, "") << "a failed load is not served, not even as 404";
    EXPECT_EQ(request(sock, deleteRequest("u", id(2))).bytes, "200");
  }
  // The failed loads are logged (the same failure again within a second is counted,
  // not written), and no line shows the password.
  std::string log = daemon->stderrText();
  EXPECT_NE(log.find(" query: "), std::string::npos) << log;
  EXPECT_EQ(log.find(db.password), std::string::npos) << log;

  // The server is back: the failed objects were not kept, so they load now.
  proxy->cutAfterServerBytes(-1);
  EXPECT_EQ(get(id(1)).bytes, nickname(id(1)));
  EXPECT_EQ(get(id(1), "absent").bytes, "404");
  EXPECT_EQ(get(id(2)).bytes, nickname(id(2)));
  EXPECT_EQ(get(id(0)).bytes, nickname(id(0)));
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(Fault, IdleConnectionsClosedByTheServerAreReplacedUnseen) {
  startDaemon("wait_timeout=1");
  // Several loads at once leave more than one connection idle in the pool.
  std::vector<std::future<Reply>> first;
  for (int i = 0; i < 4; ++i) first.push_back(std::async(std::launch::async, [this, i] { return get(id(i)); }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(first[i].get().bytes, nickname(id(i)));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return proxy->openConnections() == 0; }))
        << "the server did not close the idle connections";
    std::vector<std::future<Reply>> next;
    for (int i = 0; i < 4; ++i) {
      int n = 4 + round * 4 + i;
      if (n >= 10) break;
      next.push_back(std::async(std::launch::async, [this, n] { return get(id(n)); }));
    }
    for (size_t i = 0; i < next.size(); ++i) {
      Reply r = next[i].get();
      EXPECT_EQ(r.bytes, nickname(id(4 + round * 4 + i))) << (r.timedOut ? "no reply in time; " : "") << "log: "
                                                          << daemon->stderrText();
    }
  }
  // The database layer may note the connections it replaced; no load failed.
  std::istringstream log(daemon->stderrText());
  for (std::string line; std::getline(log, line);) EXPECT_EQ(line.find(" closing bad ", 19), 19u) << line;
}

TEST_F(Fault, CutResultStreamIsNotServedAndReloadsWhole) {
  // One user whose rows are far larger than the bytes let through.
  long long big = id(500);
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{big, "first", "small"},
                               {big, "big", std::string(200000, 'b')},
                               {big, "big", std::string(200000, 'c')},
                               {big, "last", "end"}}));
  startDaemon();
  ASSERT_EQ(get(id(0)).bytes, nickname(id(0)));

  // New connections are cut after 64 KiB from the server: well inside the rows.
  proxy->cutAfterServerBytes(64 * 1024);
  proxy->closeAll();
  for (std::string key : {"first", "big", "last", "absent"}) {
    Reply r = get(big, key);
    EXPECT_TRUE(r.closed) << key;
    EXPECT_EQ(r.bytes, "") << key << ": part of a result must not be served";
  }
  EXPECT_EQ(get(id(0)).bytes, nickname(id(0)));
  EXPECT_EQ(daemon->stderrText().find(db.password), std::string::npos) << daemon->stderrText();

  proxy->cutAfterServerBytes(-1);
  EXPECT_EQ(get(big, "first").bytes, one("small"));
  EXPECT_EQ(get(big, "big").bytes, "a:2:{i:0;s:200000:\"" + std::string(200000, 'b') + "\";i:1;s:200000:\"" +
                                      std::string(200000, 'c') + "\";}");
  EXPECT_EQ(get(big, "last").bytes, one("end"));
  EXPECT_EQ(get(big, "absent").bytes, "404");
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(Fault, AHangingLoadHoldsUpNeitherCachedGetsNorDeletes) {
  startDaemon();
  ASSERT_EQ(get(id(0)).bytes, nickname(id(0)));

  proxy->setHang(true);
  auto hung = std::async(std::launch::async,
                         [this] { return request(sock, getRequest("u", id(1), "nickname"), {.timeout = 60s}); });
  // The deletes below must come while id(1)'s load is under way, as they would not if it
  // started after them: the load is under way once the proxy holds its statement (the
  // limit only ends a broken run).
  ASSERT_TRUE(testsupport::waitUntil([&] { return proxy->heldBytes() > 0; })) << "the load's statement did not arrive";
  auto other = std::async(std::launch::async,
                          [this] { return request(sock, getRequest("u", id(3), "nickname"), {.timeout = 60s}); });
  ASSERT_EQ(hung.wait_for(0s), std::future_status::timeout) << "the load did not hang";

  // Answered while the load still hangs (it hangs until setHang(false) below).
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(get(id(0)).bytes, nickname(id(0)));
    EXPECT_EQ(request(sock, deleteRequest("u", id(1))).bytes, "200");
    EXPECT_EQ(request(sock, deleteRequest("u", id(2))).bytes, "200");
  }
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);

  proxy->setHang(false);
  // The hung gets finish with what their loads read; the deleted object is not put back.
  Reply r = hung.get();
  EXPECT_EQ(r.bytes, nickname(id(1)));
  EXPECT_EQ(other.get().bytes, nickname(id(3)));
  ASSERT_TRUE(admin->exec("UPDATE wp_usermeta SET meta_value = 'changed' WHERE user_id = " + std::to_string(id(1))));
  EXPECT_EQ(get(id(1)).bytes, one("changed")) << "the object deleted during its load was put back";
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(Fault, StartUpThroughAClosingPathExitsOneAndLeavesTheSocketPathAlone) {
  // The server's port answers, but every connection is dropped before the handshake.
  proxy->cutAfterServerBytes(0);
  auto r = testsupport::runToExit({"-dsn", proxiedDsn(), "-sock", sock});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.stderrText.find("check database: "), std::string::npos) << r.stderrText;
  EXPECT_EQ(r.stderrText.find(db.password), std::string::npos) << r.stderrText;
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_GE(proxy->accepted(), 1);
}

}  // namespace
}  // namespace metacached
