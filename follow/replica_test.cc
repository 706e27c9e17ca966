// A web host that reads from a replica: writes go to the primary, the daemon loads from
// the replica and the follower follows that replica's binary log (log_slave_updates,
// GTIDs), so that a delete comes after the replica applied the change, not before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/process_stats.h"
#include "testsupport/test_db.h"

namespace metacached::follow {
namespace {

using namespace std::chrono_literals;
using testsupport::AdminSql;
using testsupport::ChildOptions;
using testsupport::Daemon;
using testsupport::OwnTestDb;
using testsupport::TempDir;
using testsupport::TestDb;
using Clock = std::chrono::steady_clock;

std::string replyOf(const std::string& value) { return testsupport::encodedValueList({value}); }

class Replica : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = OwnTestDb::start({.replica = true});
    ASSERT_TRUE(started) << started.error();
    servers = std::make_unique<OwnTestDb>(std::move(started.value()));
    ASSERT_TRUE(connect(primary, servers->db()));
    ASSERT_TRUE(connect(replica, *servers->replica()));
    dir = std::make_unique<TempDir>();
    sock = dir->file("host.sock");
    auto d = Daemon::start(servers->replica()->dsn, sock);
    ASSERT_TRUE(d) << d.error();
    daemon = std::make_unique<Daemon>(std::move(d.value()));
    ChildOptions options;
    options.program = testsupport::followBinary();
    auto f = Daemon::spawn({"-dsn", servers->replica()->followDsn, "-sock", sock, "-id", "100"}, options);
    ASSERT_TRUE(f) << f.error();
    follower = std::make_unique<Daemon>(std::move(f.value()));
    ASSERT_NO_FATAL_FAILURE(waitForLog("following the binary log", 0));
  }
  static void TearDownTestSuite() {
    follower.reset();
    daemon.reset();
    dir.reset();
    primary.reset();
    replica.reset();
    servers.reset();
  }

  // (Re)connects `admin` to `server`; false while the server does not answer.
  static bool connect(std::optional<AdminSql>& admin, const TestDb& server) {
    auto a = AdminSql::connect(server);
    if (!a) return false;
    admin.emplace(std::move(a.value()));
    return true;
  }

  static void waitForLog(const std::string& line, size_t from) {
    auto deadline = Clock::now() + 30s;
    while (follower->stderrText().find(line, from) == std::string::npos) {
      ASSERT_TRUE(follower->running()) << follower->stderrText();
      ASSERT_LT(Clock::now(), deadline) << follower->stderrText();
      std::this_thread::sleep_for(5ms);
    }
  }

  static void onPrimary(const std::string& sql) { ASSERT_TRUE(primary->exec(sql)) << sql; }

  // Waits until the replica has applied everything the primary has logged: its
  // gtid_slave_pos reaches the primary's GTID.
  static void waitApplied() {
    auto logged = primary->query("SELECT @@global.gtid_binlog_pos");
    ASSERT_TRUE(logged && logged->size() == 1) << (logged ? "no row" : logged.error());
    std::string gtid = logged->at(0).at(0).value_or("");
    auto waited = replica->query("SELECT MASTER_GTID_WAIT(" + replica->quote(gtid) + ", 60)");
    ASSERT_TRUE(waited && waited->size() == 1) << (waited ? "no row" : waited.error());
    ASSERT_EQ(waited->at(0).at(0).value_or(""), "0") << "the replica did not reach " << gtid;
  }

  static std::string get(int64_t id, std::string_view key = "k") {
    return testsupport::request(sock, testsupport::getRequest("u", id, key)).bytes;
  }

  // Waits until the daemon serves `expected` for the user's key "k"; what it served.
  static std::string eventually(int64_t id, const std::string& expected) {
    auto deadline = Clock::now() + 30s;
    std::string got;
    while ((got = get(id)) != expected && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return got;
  }

  // Returns once the follower has handled everything the replica applied so far: a
  // marker written on the primary is waited for through the daemon.
  static void sync() {
    int64_t marker = freshIds();
    get(marker);  // cached as 404
    onPrimary("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(marker) +
              ", 'k', 'marker')");
    ASSERT_EQ(eventually(marker, replyOf("marker")), replyOf("marker"));
  }

  static int64_t freshIds() { return nextId += 100; }

  static void insertObjects(int64_t base, int count, const std::string& value) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
      rows += std::string(i ? ", " : "") + "(" + std::to_string(base + i) + ", 'k', '" + value + "')";
    }
    onPrimary("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES " + rows);
  }

  static inline std::unique_ptr<OwnTestDb> servers;
  static inline std::optional<AdminSql> primary, replica;
  static inline std::unique_ptr<TempDir> dir;
  static inline std::string sock;
  static inline std::unique_ptr<Daemon> daemon, follower;
  static inline int64_t nextId = 1000;
};

// The replica applies each round's writes well after the primary committed them (its
// SQL thread is held back meanwhile), while readers keep the objects cached. Until it
// applies them the daemon serves what the replica has; once it has, the daemon turns
// fresh, and once the follower has passed the writes, every reply is fresh. No reader
// ever sees an object go back to an older value. A follower of the primary would have
// sent its deletes while the replica still had the old rows, and they would stay.
TEST_F(Replica, FreshOnceTheReplicaApplied) {
  constexpr int objects = 20, rounds = 5;
  int64_t base = freshIds();
  insertObjects(base, objects, "0");
  ASSERT_NO_FATAL_FAILURE(waitApplied());
  ASSERT_NO_FATAL_FAILURE(sync());

  // The newest round each reader has seen per object; a smaller one later is stale.
  std::atomic<int> wentBack{0};
  struct Readers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~Readers() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } readers;
  for (int r = 0; r < 4; ++r) {
    readers.threads.emplace_back([&, r] {
      std::vector<int> seen(objects, 0);
      for (int i = 0; !readers.stop; ++i) {
        int object = (i + r) % objects;
        std::string got = get(base + object);
        for (int round = rounds; round > seen[object]; --round) {
          if (got == replyOf(std::to_string(round))) {
            seen[object] = round;
            break;
          }
        }
        if (got != replyOf(std::to_string(seen[object]))) ++wentBack;
      }
    });
  }
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string before = replyOf(std::to_string(round - 1)), after = replyOf(std::to_string(round));
    ASSERT_TRUE(replica->exec("STOP SLAVE SQL_THREAD"));
    for (int i = 0; i < objects; ++i) {
      onPrimary("UPDATE wp_usermeta SET meta_value = '" + std::to_string(round) +
                "' WHERE user_id = " + std::to_string(base + i));
    }
    for (int i = 0; i < objects; ++i) EXPECT_EQ(get(base + i), before) << "object " << base + i;
    // The replica lags on by well over the follower's grace period (100 ms), which
    // would cover a short lag even for a follower of the primary. Nothing here waits
    // for the pause to be long enough: the replies must be right for any lag.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(replica->exec("START SLAVE SQL_THREAD"));
    ASSERT_NO_FATAL_FAILURE(waitApplied());
    for (int i = 0; i < objects; ++i) ASSERT_EQ(eventually(base + i, after), after) << "object " << base + i;
    ASSERT_NO_FATAL_FAILURE(sync());
    for (int i = 0; i < objects; ++i) EXPECT_EQ(get(base + i), after) << "object " << base + i;
  }
  readers.stop = true;
  for (auto& t : readers.threads) t.join();
  readers.threads.clear();
  EXPECT_EQ(wentBack, 0);
}

// The replica goes down; writes made on the primary meanwhile reach it when it comes
// back, and the follower resumes from its GTID on the replica's log and forgets those
// objects (and does not fall back to forgetting whole caches).
TEST_F(Replica, ResumeAcrossReplicaRestart) {
  int64_t base = freshIds();
  int64_t changed = base, added = base + 1;
  insertObjects(changed, 1, "before");
  ASSERT_NO_FATAL_FAILURE(waitApplied());
  ASSERT_NO_FATAL_FAILURE(sync());
  ASSERT_EQ(get(changed), replyOf("before"));
  ASSERT_EQ(get(added), "404");

  size_t logBefore = follower->stderrText().size();
  ASSERT_TRUE(servers->stopServer(*servers->replica()));
  onPrimary("UPDATE wp_usermeta SET meta_value = 'while down' WHERE user_id = " + std::to_string(changed));
  insertObjects(added, 1, "added while down");
  ASSERT_TRUE(servers->startServer(*servers->replica()));
  ASSERT_TRUE(connect(replica, *servers->replica()));
  ASSERT_NO_FATAL_FAILURE(waitApplied());

  EXPECT_EQ(eventually(changed, replyOf("while down")), replyOf("while down"));
  EXPECT_EQ(eventually(added, replyOf("added while down")), replyOf("added while down"));
  ASSERT_NO_FATAL_FAILURE(waitForLog("binary log: following again from GTID", logBefore));
  std::string log = follower->stderrText();
  EXPECT_EQ(log.find("forgetting", logBefore), std::string::npos) << log;
  EXPECT_EQ(log.find("caches forgotten", logBefore), std::string::npos) << log;
  // And it follows on from there.
  onPrimary("UPDATE wp_usermeta SET meta_value = 'after' WHERE user_id = " + std::to_string(changed));
  ASSERT_NO_FATAL_FAILURE(waitApplied());
  EXPECT_EQ(eventually(changed, replyOf("after")), replyOf("after"));
}

// A replica that does not log the changes it applies (log_slave_updates off) has none
// of the primary's changes in its log: the follower refuses it and names the setting.
TEST(ReplicaStartUp, RefusesAReplicaThatDoesNotLogWhatItApplies) {
  auto started = OwnTestDb::start({.replica = true, .replicaLogsUpdates = false});
  ASSERT_TRUE(started) << started.error();
  TempDir dir;
  ChildOptions options;
  options.program = testsupport::followBinary();
  testsupport::Exit e = testsupport::runToExit(
      {"-dsn", started->replica()->followDsn, "-sock", dir.file("host.sock"), "-id", "100"}, 30s, options);
  EXPECT_EQ(e.status, 1) << e.stderrText;
  EXPECT_NE(e.stderrText.find("binary log: the server is a replica that does not log the changes it applies: set "
                              "log_slave_updates=ON"),
            std::string::npos)
      << e.stderrText;
}

}  // namespace
}  // namespace metacached::follow
