// Statements run on an event loop against the real test server: the same rows and
// errors as the handle's blocking statements, both statement paths, limits to the
// millisecond, the retry rule, and logins only when more statements run at once than
// ever before.
#include "database/loop_query.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/counters.h"
#include "database/handle.h"
#include "testsupport/db_fixture.h"
#include "testsupport/tcp_proxy.h"

namespace metacached::database {
namespace {

using testsupport::TcpProxy;
using testsupport::unixSettings;

using Row = std::vector<std::optional<std::string>>;

constexpr const char* userMeta = "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ? ORDER BY umeta_id";

// An event loop on a thread of its own, as the daemon runs one.
class Loop {
 public:
  Loop() : thread([this] {
    useLoopHere(context);
    context.run();
  }) {}
  ~Loop() {
    work.reset();
    thread.join();
  }
  asio::io_context context{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

struct Outcome {
  std::vector<Row> rows;
  LoopEnd end;
  bool onLoop = true;  // every call came on the loop's thread
};

// Runs the statement on `loop` (started from the loop's thread, as a get starts a load)
// and waits for its end; at most `take` rows are taken.
Outcome runOn(Loop& loop, Handle& h, std::string_view statement, std::vector<int64_t> arguments,
              size_t take = SIZE_MAX) {
  auto outcome = std::make_shared<Outcome>();
  std::promise<void> ended;
  asio::post(loop.context, [&, outcome] {
    std::thread::id self = std::this_thread::get_id();
    runOnLoop(
        loop.context, h, statement, arguments,
        [outcome, take, self](const LoopRow& r) {
          outcome->onLoop = outcome->onLoop && std::this_thread::get_id() == self;
          Row row;
          for (unsigned i = 0; i < 2; ++i) {
            std::optional<std::string_view> v = r.column(i);
            row.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
          }
          outcome->rows.push_back(std::move(row));
          return outcome->rows.size() < take;
        },
        [outcome, self, &ended](LoopEnd end) {
          outcome->onLoop = outcome->onLoop && std::this_thread::get_id() == self;
          outcome->end = std::move(end);
          ended.set_value();
        });
  });
  ended.get_future().wait();
  return std::move(*outcome);
}

// The same through the handle's blocking statement.
Outcome runBlocking(Handle& h, std::string_view statement, int64_t argument) {
  Outcome out;
  Result<Rows> r = h.query(statement, argument);
  if (!r) {
    out.end.query = Error{r.error()};
    return out;
  }
  while (r->next()) out.rows.push_back({r->column(0) ? std::optional<std::string>(std::string(*r->column(0))) : std::nullopt,
                                        r->column(1) ? std::optional<std::string>(std::string(*r->column(1))) : std::nullopt});
  out.end.rows = r->error();
  return out;
}

Settings tcpSettings(const testsupport::TestDb& t, int port) {
  Settings s = unixSettings(t);
  s.network = "tcp";
  s.address = "127.0.0.1:" + std::to_string(port);
  return s;
}

class LoopQueryTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string big(5 * 1024 * 1024, 'b');
    big[1000] = '\'';
    std::string medium(257, 'm');  // just past the small column buffer
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(1), "nickname", "ada"},
                                             {id(1), "empty", std::nullopt},
                                             {id(1), std::nullopt, "keyless"},
                                             {id(2), "big", big},
                                             {id(2), std::nullopt, std::nullopt},
                                             {id(2), "medium", medium},
                                             {id(2), "after", "small"}}));
  }
  Loop loop;
};

TEST_F(LoopQueryTest, RowsAndErrorsAreTheHandlesOnBothPaths) {
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "text" : "prepared");
    Settings s = unixSettings(db);
    s.interpolateParams = interpolate;
    auto blocking = Handle::fromSettings(s);
    auto h = Handle::fromSettings(s);
    for (int round = 0; round < 2; ++round) {  // the second time on the kept statement and connection
      for (int64_t object : {id(1), id(2), id(3)}) {
        SCOPED_TRACE(object);
        Outcome got = runOn(loop, *h, userMeta, {object});
        Outcome want = runBlocking(*blocking, userMeta, object);
        EXPECT_TRUE(got.end.query.ok()) << got.end.query.error();
        EXPECT_EQ(got.end.rows, "");
        EXPECT_TRUE(got.rows == want.rows);
        EXPECT_TRUE(got.onLoop);
      }
    }
    // A statement the server refuses fails as the handle's does, and its connection
    // stays for the next one.
    const char* missing = "SELECT meta_key, meta_value FROM wp_nosuchmeta WHERE user_id = ?";
    Outcome refused = runOn(loop, *h, missing, {id(1)});
    Outcome want = runBlocking(*blocking, missing, id(1));
    ASSERT_FALSE(refused.end.query.ok());
    EXPECT_EQ(refused.end.query.error(), want.end.query.error());
    EXPECT_EQ(runOn(loop, *h, userMeta, {id(1)}).rows.size(), 3u);
    EXPECT_EQ(h->openConnections(), 1);
  }
}

TEST_F(LoopQueryTest, RowsArriveWholeOverTls) {
  // TLS records between the socket and the library: the loop's waits must follow the
  // library's, which may want to read while it writes and the other way round.
  Settings s = tcpSettings(db, db.port);
  s.tls = TlsMode::unverified;
  auto blocking = Handle::fromSettings(s);
  auto h = Handle::fromSettings(s);
  for (int round = 0; round < 2; ++round) {
    for (int64_t object : {id(1), id(2)}) {
      SCOPED_TRACE(object);
      Outcome got = runOn(loop, *h, userMeta, {object});
      EXPECT_TRUE(got.end.query.ok()) << got.end.query.error();
      EXPECT_EQ(got.end.rows, "");
      EXPECT_TRUE(got.rows == runBlocking(*blocking, userMeta, object).rows);
    }
  }
  EXPECT_EQ(h->openConnections(), 1);
}

TEST_F(LoopQueryTest, RowsRefusedByTheSinkAreDroppedAndTheConnectionKept) {
  auto h = Handle::fromSettings(unixSettings(db));
  Outcome first = runOn(loop, *h, userMeta, {id(2)}, 1);
  EXPECT_EQ(first.rows.size(), 1u);
  EXPECT_TRUE(first.end.query.ok());
  EXPECT_EQ(first.end.rows, "");
  EXPECT_EQ(runOn(loop, *h, userMeta, {id(1)}).rows.size(), 3u) << "the same connection, read to its end";
  EXPECT_EQ(h->openConnections(), 1);
}

TEST_F(LoopQueryTest, ResultCutMidStreamEndsWithARowsError) {
  Result<std::unique_ptr<TcpProxy>> proxy = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  proxy.value()->cutAfterServerBytes(100'000);
  auto h = Handle::fromSettings(tcpSettings(db, proxy.value()->port()));
  Outcome cut = runOn(loop, *h, userMeta, {id(2)});
  EXPECT_TRUE(cut.end.query.ok()) << cut.end.query.error();
  EXPECT_EQ(cut.end.rows.rfind("reading rows: ", 0), 0u) << cut.end.rows;
  EXPECT_EQ(h->openConnections(), 0) << "the broken connection is closed, not kept";
}

TEST_F(LoopQueryTest, ReadTimeoutEndsTheWaitAndTheStatementIsNotSentAgain) {
  Result<std::unique_ptr<TcpProxy>> proxy = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Settings s = tcpSettings(db, proxy.value()->port());
  // Long enough for a login on a server that other tests keep busy: the limit bounds
  // each of the login's reads too.
  s.readTimeoutNs = 1'000'000'000;
  auto h = Handle::fromSettings(s);
  ASSERT_EQ(runOn(loop, *h, userMeta, {id(1)}).rows.size(), 3u);
  proxy.value()->setHang(true);
  Outcome frozen = runOn(loop, *h, userMeta, {id(1)});
  proxy.value()->setHang(false);
  ASSERT_FALSE(frozen.end.query.ok());
  EXPECT_NE(frozen.end.query.error().find("Lost connection"), std::string::npos) << frozen.end.query.error();
  EXPECT_EQ(proxy.value()->accepted(), 1) << "a statement under way is never tried again";
  EXPECT_EQ(h->openConnections(), 0);
  // (That the handle goes on with a new connection is IdleConnectionsClosedUnderThePool...'s
  // to show: here the limit would hold a login on a busy server to a second too.)
}

TEST_F(LoopQueryTest, IdleConnectionsClosedUnderThePoolAreReplaced) {
  Result<std::unique_ptr<TcpProxy>> proxy = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  for (bool liveness : {true, false}) {
    SCOPED_TRACE(liveness ? "liveness check" : "no liveness check");
    Settings s = tcpSettings(db, proxy.value()->port());
    s.checkConnLiveness = liveness;
    auto h = Handle::fromSettings(s);
    // Two idle connections: two statements at once on two loops.
    Loop other;
    auto a = std::async(std::launch::async, [&] { return runOn(loop, *h, "SELECT SLEEP(0.2), ?", {1}); });
    auto b = std::async(std::launch::async, [&] { return runOn(other, *h, "SELECT SLEEP(0.2), ?", {1}); });
    ASSERT_TRUE(a.get().end.query.ok());
    ASSERT_TRUE(b.get().end.query.ok());
    ASSERT_EQ(h->openConnections(), 2);
    int before = proxy.value()->accepted();
    proxy.value()->closeAll();
    ::testing::internal::CaptureStderr();
    // The proxy has shut both connections down by now: each of the two tries on an idle
    // connection finds it broken (before sending, or its statement unsent), then a new
    // one serves.
    Outcome after = runOn(loop, *h, userMeta, {id(1)});
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.rows.size(), 3u) << after.end.query.error();
    EXPECT_NE(diagnostics.find(" closing bad "), std::string::npos) << diagnostics;
    EXPECT_EQ(proxy.value()->accepted(), before + 1);
    EXPECT_EQ(h->openConnections(), 1);
  }
}

TEST_F(LoopQueryTest, ConnectionsAreMadeOnlyForMoreStatementsAtOnceThanBefore) {
  auto h = Handle::fromSettings(unixSettings(db));
  constexpr int atOnce = 6, rounds = 200;
  uint64_t loginsBefore = counters::sum().events[static_cast<size_t>(counters::Event::databaseLogins)];
  std::atomic<int> failures{0};
  for (int round = 0; round < rounds; ++round) {
    std::mutex m;
    std::condition_variable cv;
    int left = atOnce;
    asio::post(loop.context, [&] {
      for (int i = 0; i < atOnce; ++i) {
        runOnLoop(
            loop.context, *h, userMeta, std::vector<int64_t>{id(1)}, [](const LoopRow&) { return true; },
            [&](LoopEnd end) {
              if (!end.query || !end.rows.empty()) ++failures;
              std::lock_guard l(m);
              if (--left == 0) cv.notify_one();
            });
      }
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return left == 0; });
  }
  uint64_t logins = counters::sum().events[static_cast<size_t>(counters::Event::databaseLogins)] - loginsBefore;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(logins, static_cast<uint64_t>(atOnce)) << atOnce * rounds << " statements";
  EXPECT_EQ(h->openConnections(), static_cast<int>(logins));
}

}  // namespace
}  // namespace metacached::database
