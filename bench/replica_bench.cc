// A web host on a replica, in one run against a primary and replica of its own:
//   1. the window from the replica applying a write (MASTER_GTID_WAIT returning on the
//      replica) to the daemon on the replica answering fresh, with its follower on the
//      replica; beside it the replication lag (the primary's commit returning to the
//      replica applying it), and as the baseline the same window on the primary (its
//      commit returning to the daemon on the primary answering fresh, its follower on
//      the primary);
//   2. what one follower costs the server it follows: its dump thread's CPU at 1,000
//      commits/s, beside the replica's own dump thread on the primary (the same events
//      streamed once more) and the replica's whole CPU at that load.
//
//   cd build && METACACHED_SOURCE_DIR=.. ./replica_bench [SAMPLES]
// (default 1000 samples; starts its servers with scripts/test-db from the source tree,
// and the daemon and follower of the current directory unless METACACHED_BIN and
// METACACHED_FOLLOW_BIN name others).
#include <mysql.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/test_db.h"

namespace {

using namespace std::chrono_literals;
using metacached::testsupport::AdminSql;
using metacached::testsupport::Daemon;
using metacached::testsupport::TestDb;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "replica_bench: %s\n", why.c_str());
  std::exit(1);
}

template <typename T>
T must(metacached::Result<T> r) {
  if (!r) die(r.error());
  return std::move(r.value());
}

std::string one(AdminSql& sql, const std::string& query) {
  auto rows = must(sql.query(query));
  if (rows.size() != 1 || rows[0].empty()) die("no answer to " + query);
  return rows[0][0].value_or("");
}

void exec(AdminSql& sql, const std::string& statements) {
  if (auto done = sql.exec(statements); !done) die(done.error() + ": " + statements);
}

// The p-th quantile of `v`, in microseconds.
double quantile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A daemon reading `db` and a follower of `followed`, both running.
struct Host {
  std::optional<Daemon> daemon, follower;
  std::string sock;

  Host(const TestDb& db, const TestDb& followed, const std::string& path, const std::string& id) : sock(path) {
    daemon.emplace(must(Daemon::start(db.dsn, sock)));
    metacached::testsupport::ChildOptions options;
    options.program = metacached::testsupport::followBinary();
    follower.emplace(must(Daemon::spawn({"-dsn", followed.followDsn, "-sock", sock, "-id", id}, options)));
    auto deadline = Clock::now() + 30s;
    while (follower->stderrText().find("following the binary log") == std::string::npos) {
      if (!follower->running() || Clock::now() > deadline) die("follower: " + follower->stderrText());
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string get(int64_t id) const {
    return metacached::testsupport::request(sock, metacached::testsupport::getRequest("u", id, "k")).bytes;
  }
};

// One sample per object: cached as absent, inserted on the primary, then the time the
// replica applied it (when `replica` is given) and the time the host served it.
struct Window {
  std::vector<double> lag, window;
};
Window measureWindow(const Host& host, AdminSql& primary, AdminSql* replica, int64_t base, int samples) {
  Window w;
  for (int i = 0; i < samples; ++i) {
    int64_t id = base + i;
    if (host.get(id) != "404") die("object " + std::to_string(id) + " is not absent");
    std::atomic<bool> go{false};
    Clock::time_point fresh;
    std::thread poller([&] {
      while (!go) std::this_thread::yield();
      while (host.get(id) == "404") {
      }
      fresh = Clock::now();
    });
    go = true;
    exec(primary, "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(id) + ", 'k', 'v')");
    Clock::time_point committed = Clock::now(), applied = committed;
    if (replica) {
      std::string gtid = one(primary, "SELECT @@last_gtid");
      if (one(*replica, "SELECT MASTER_GTID_WAIT('" + gtid + "', 10)") != "0") die("the replica did not apply " + gtid);
      applied = Clock::now();
      w.lag.push_back(micros(applied - committed));
    }
    poller.join();
    w.window.push_back(micros(fresh - applied));
  }
  return w;
}

// CPU seconds (user + system) of /proc/PID/stat or /proc/PID/task/TID/stat.
double cpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state, then fields 4..; utime and stime are fields 14 and 15.
  unsigned long long utime = 0, stime = 0;
  std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::set<int> tasks(int pid) {
  std::set<int> ids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return ids;
}

std::string taskStat(int pid, int tid) { return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"; }

// Commits single-row updates on the primary at `rate` per second for `length`; the
// CPU seconds `measure` reports, per second of that time.
template <typename Measure>
std::vector<double> underLoad(const TestDb& db, int64_t id, int rate, std::chrono::seconds length, Measure measure) {
  AdminSql writer = must(AdminSql::connect(db));
  exec(writer, "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(id) + ", 'k', '0')");
  std::vector<double> before = measure();
  auto start = Clock::now();
  auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  int n = 0;
  for (auto next = start; next < start + length; next += step) {
    std::this_thread::sleep_until(next);
    exec(writer, "UPDATE wp_usermeta SET meta_value = '" + std::to_string(++n) + "' WHERE user_id = " + std::to_string(id));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> after = measure();
  std::printf("  %d commits in %.1f s (%.0f/s)\n", n, seconds, n / seconds);
  for (size_t i = 0; i < after.size(); ++i) after[i] = (after[i] - before[i]) / seconds;
  return after;
}

// The connection IDs of the binary-log dumps `server` runs.
std::set<std::string> dumps(AdminSql& server) {
  std::set<std::string> ids;
  for (const auto& row : must(server.query("SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'"))) {
    ids.insert(row.at(0).value_or(""));
  }
  return ids;
}

// Waits until `server` runs a dump that is not one of `before`.
void waitForNewDump(AdminSql& server, const std::set<std::string>& before) {
  for (auto deadline = Clock::now() + 30s;; std::this_thread::sleep_for(10ms)) {
    for (const std::string& id : dumps(server)) {
      if (!before.count(id)) return;
    }
    if (Clock::now() > deadline) die("no new binary-log dump");
  }
}

// The thread of `pid` that a new connection got: thread_cache_size is 0 there, so a
// new connection runs on a new thread (FLUSH THREADS empties the cache first). Which new thread streams is told by its CPU.
std::vector<int> newTasks(int pid, const std::set<int>& before) {
  std::vector<int> fresh;
  for (int tid : tasks(pid)) {
    if (!before.count(tid)) fresh.push_back(tid);
  }
  return fresh;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int samples = argc > 1 ? std::atoi(argv[1]) : 1000;
  mysql_library_init(0, nullptr, nullptr);
  auto servers = must(metacached::testsupport::OwnTestDb::start({.replica = true}));
  const TestDb& primaryDb = servers.db();
  const TestDb& replicaDb = *servers.replica();
  AdminSql primary = must(AdminSql::connect(primaryDb));
  AdminSql replica = must(AdminSql::connect(replicaDb));
  metacached::testsupport::TempDir dir;

  {
    Host onReplica(replicaDb, replicaDb, dir.file("replica.sock"), "100");
    Host onPrimary(primaryDb, primaryDb, dir.file("primary.sock"), "101");
    measureWindow(onReplica, primary, &replica, 1'000'000, 50);  // warm-up
    Window r = measureWindow(onReplica, primary, &replica, 2'000'000, samples);
    Window p = measureWindow(onPrimary, primary, nullptr, 3'000'000, samples);
    std::printf("%d samples\n", samples);
    std::printf("replication lag (primary's commit returned -> replica applied): p50 %.0f us, p99 %.0f us\n",
                quantile(r.lag, 0.5), quantile(r.lag, 0.99));
    std::printf("window on the replica (replica applied -> daemon fresh): p50 %.0f us, p99 %.0f us\n",
                quantile(r.window, 0.5), quantile(r.window, 0.99));
    std::printf("baseline on the primary (commit returned -> daemon fresh): p50 %.0f us, p99 %.0f us\n",
                quantile(p.window, 0.5), quantile(p.window, 0.99));
    std::printf("ratio replica/primary window: p50 %.2f, p99 %.2f\n", quantile(r.window, 0.5) / quantile(p.window, 0.5),
                quantile(r.window, 0.99) / quantile(p.window, 0.99));
  }

  // The replica's dump thread on the primary: its I/O thread connects again.
  exec(primary, "SET GLOBAL thread_cache_size = 0; FLUSH THREADS");
  exec(replica, "SET GLOBAL thread_cache_size = 0; FLUSH THREADS; STOP SLAVE IO_THREAD");
  std::set<int> primaryBefore = tasks(servers.serverPid());
  std::set<std::string> primaryDumps = dumps(primary);
  exec(replica, "START SLAVE IO_THREAD");
  waitForNewDump(primary, primaryDumps);
  std::vector<int> replicaDump = newTasks(servers.serverPid(), primaryBefore);
  int replicaPid = replicaDb.serverPid;
  std::printf("1,000 commits/s for 10 s, before the follower connects:\n");
  std::vector<double> quiet = underLoad(primaryDb, 4'000'000, 1000, 10s, [&] {
    return std::vector<double>{cpuSeconds("/proc/" + std::to_string(replicaPid) + "/stat")};
  });
  std::printf("  the replica: %.2f%% of one core\n", 100 * quiet[0]);

  std::set<int> replicaBefore = tasks(replicaPid);
  std::set<std::string> replicaDumps = dumps(replica);
  Host onReplica(replicaDb, replicaDb, dir.file("cost.sock"), "102");
  waitForNewDump(replica, replicaDumps);  // it logs its start before it asks for the stream
  std::vector<int> followerTasks = newTasks(replicaPid, replicaBefore);
  std::printf("1,000 commits/s for 10 s, one follower on the replica:\n");
  std::vector<double> loaded = underLoad(primaryDb, 5'000'000, 1000, 10s, [&] {
    std::vector<double> v{cpuSeconds("/proc/" + std::to_string(replicaPid) + "/stat")};
    for (int tid : replicaDump) v.push_back(cpuSeconds(taskStat(servers.serverPid(), tid)));
    for (int tid : followerTasks) v.push_back(cpuSeconds(taskStat(replicaPid, tid)));
    return v;
  });
  double primarysDump = 0, followersDump = 0;
  for (size_t i = 0; i < replicaDump.size(); ++i) primarysDump = std::max(primarysDump, loaded[1 + i]);
  for (size_t i = 0; i < followerTasks.size(); ++i) {
    followersDump = std::max(followersDump, loaded[1 + replicaDump.size() + i]);
  }
  std::printf("  the follower's dump thread on the replica: %.2f%% of one core (of %zu new threads, the busiest)\n",
              100 * followersDump, followerTasks.size());
  std::printf("  the replica's dump thread on the primary: %.2f%% of one core (of %zu new threads, the busiest)\n",
              100 * primarysDump, replicaDump.size());
  std::printf("  the replica: %.2f%% of one core (%.2f%% before the follower)\n", 100 * loaded[0], 100 * quiet[0]);
  std::printf("  ratio follower's dump thread / replica's dump thread on the primary: %.2f\n",
              primarysDump > 0 ? followersDump / primarysDump : 0.0);
  std::printf("  ratio follower's dump thread / the replica's whole CPU before it: %.3f\n",
              quiet[0] > 0 ? followersDump / quiet[0] : 0.0);
  return 0;
}
