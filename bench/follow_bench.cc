// metacached-follow's figures, in one run against a MariaDB of its own:
//   1. the commit-visibility window that the grace round must cover: how long after
//      its event reaches a binary-log reader a commit becomes visible to another session;
//   2. lag from the writer's commit returning to the daemon's "200" for the delete, at
//      1,000 single-row transactions per second, with one and with two followers;
//   3. imports of 1,000 to 1,000,000 rows: how soon the next write is fresh, and the CPU per MiB;
//   4. the follower's CPU per 1,000 row events, for distinct objects and for 50 hot ones.
// Baseline in the same run: one delete sent straight to the daemon by the cheapest
// client (connect to "200"), the floor of a request's cost. The "200"s are timed by a
// relay between each follower and its daemon, which adds its own hop to the lag.
//
//   build/follow_bench        (starts its own server with scripts/test-db; needs the
//                              source tree: METACACHED_SOURCE_DIR, default ".")
// With METACACHED_FOLLOW_BASELINE_BIN set, the second follower is that program (another
// build of the follower), so that the two-follower figures compare the two in one run.
#include <mysql.h>
// mariadb_rpl.h relies on the declarations of mysql.h.
#include <mariadb/mariadb_rpl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/request.h"
#include "testsupport/daemon.h"
#include "testsupport/test_db.h"

namespace {

using namespace std::chrono_literals;
using metacached::UniqueFd;
using metacached::testsupport::AdminSql;
using metacached::testsupport::connectUnix;
using metacached::testsupport::Daemon;
using metacached::testsupport::readRequest;
using metacached::testsupport::TestDb;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
  double p50, p99, p999, max;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), at(0.999), v.back()};
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "follow_bench: %s\n", why.c_str());
  std::exit(1);
}

AdminSql connect(const TestDb& db) {
  auto a = AdminSql::connect(db);
  if (!a) die(a.error());
  return std::move(a.value());
}

void exec(AdminSql& a, const std::string& sql) {
  if (auto s = a.exec(sql); !s) die(s.error() + ": " + sql);
}

// A relay's reads give up after a while, so that a peer that never finishes cannot
// hold a worker (and the end of the run) for ever.
void limitWaits(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Sits between a follower and its daemon: passes each request on, and notes when the
// daemon's "200" for each object's first delete came back.
class Relay {
 public:
  Relay(std::string path, std::string daemon) : listenPath(std::move(path)), daemonPath(std::move(daemon)) {
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, listenPath.data(), listenPath.size());
    ::unlink(listenPath.c_str());
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 4096) != 0)
      die("relay: bind");
    for (int i = 0; i < 8; ++i) workers.emplace_back([this] { serve(); });
  }
  ~Relay() {
    stopping = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    for (auto& w : workers) w.join();
  }
  // Requests passed on so far, and those that name any of objects first..last.
  uint64_t requests() const { return passed; }
  uint64_t requests(int64_t first, int64_t last) {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<uint64_t>(std::count_if(asked.begin(), asked.end(), [&](const std::vector<int64_t>& ids) {
      return std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return id >= first && id <= last; });
    }));
  }
  // Waits until nothing has been passed on for `quiet`.
  void waitQuiet(Clock::duration quiet) {
    for (uint64_t before = passed;; before = passed) {
      std::this_thread::sleep_for(quiet);
      if (passed == before) return;
    }
  }
  // Forgets the "200"s seen so far.
  void reset() {
    std::lock_guard<std::mutex> hold(lock);
    seen.clear();
  }
  // When the daemon first confirmed a delete of `id` at or after `since`.
  std::optional<Clock::time_point> confirmed(int64_t id, Clock::time_point since) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = seen.find(id);
    if (it == seen.end()) return std::nullopt;
    for (Clock::time_point t : it->second) {
      if (t >= since) return t;
    }
    return std::nullopt;
  }

 private:
  void serve() {
    while (!stopping) {
      // Blocked in accept, a connect wakes one worker, as it wakes the daemon's one
      // accepting thread. Workers waiting in poll would all be woken by each connect,
      // at the connecting follower's cost. The shutdown of the listener ends the wait.
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      limitWaits(client.get());
      std::string request = readRequest(client.get());
      // A request cut short is not passed on: the daemon would wait for its end, and
      // this worker for the daemon's reply.
      if (request.find('}') == std::string::npos) continue;
      metacached::protocol::cachecommand command;
      (void)metacached::protocol::decodeRequest(request, command);
      std::vector<int64_t> ids = command.ObjectIds;  // a delete of many, or of the one in "i"
      if (ids.empty() && command.Command == "d") ids.push_back(command.ObjectId);
      {
        std::lock_guard<std::mutex> hold(lock);
        asked.push_back(ids);
      }
      ++passed;
      UniqueFd daemon = connectUnix(daemonPath);
      if (!daemon) continue;  // closed without a reply: the follower tries again
      limitWaits(daemon.get());
      ::send(daemon.get(), request.data(), request.size(), MSG_NOSIGNAL);
      std::string reply;
      char buffer[256];
      for (ssize_t n; (n = ::recv(daemon.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
      if (reply == "200") {
        auto now = Clock::now();
        std::lock_guard<std::mutex> hold(lock);
        for (int64_t id : ids) seen[id].push_back(now);
      }
      ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::string listenPath, daemonPath;
  UniqueFd listener;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> passed{0};
  std::mutex lock;
  std::unordered_map<int64_t, std::vector<Clock::time_point>> seen;
  std::vector<std::vector<int64_t>> asked;  // the objects of each request passed on
  std::vector<std::thread> workers;
};

// CPU time of a process so far: the time its threads have run, in nanoseconds
// (schedstat), where the user and system times of /proc/PID/stat count in ticks of
// 10 ms, a few per cent of a follower's second.
double cpuSeconds(pid_t pid) {
  double total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total / 1e9;
}

// 1. The visibility window: a reader of the binary log notes each commit's XID event;
// another session then polls until it sees the committed value.
void measureVisibility(const TestDb& db, int64_t object, int rounds) {
  AdminSql admin = connect(db);
  exec(admin, "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + std::to_string(object) +
                  ", 'v', '0')");
  auto pos = admin.query("SELECT @@global.gtid_current_pos");
  if (!pos) die(pos.error());
  std::string gtid = pos->at(0).at(0).value_or("");

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Clock::time_point> events;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    MYSQL* m = mysql_init(nullptr);
    unsigned int readTimeout = 2;
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    if (!mysql_real_connect(m, "localhost", db.adminUser.c_str(), db.adminPassword.c_str(), nullptr, 0,
                            db.socket.c_str(), 0))
      die(mysql_error(m));
    for (std::string sql : {std::string("SET @mariadb_slave_capability=4"),
                            std::string("SET @master_binlog_checksum=@@global.binlog_checksum"),
                            "SET @slave_connect_state='" + gtid + "'",
                            std::string("SET @master_heartbeat_period=500000000")}) {
      mysql_real_query(m, sql.data(), sql.size());
    }
    MARIADB_RPL* rpl = mariadb_rpl_init(m);
    unsigned int id = 4000000002u;
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_SERVER_ID, id);
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_START, 4UL);
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_FILENAME, "", 0);
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_FLAGS, 0);
    if (mariadb_rpl_open(rpl) != 0) die(mysql_error(m));
    MARIADB_RPL_EVENT* e = nullptr;
    while (!stop && (e = mariadb_rpl_fetch(rpl, e)) != nullptr) {
      if (e->event_type != XID_EVENT) continue;
      auto now = Clock::now();
      std::lock_guard<std::mutex> hold(lock);
      events.push_back(now);
      changed.notify_all();
    }
    if (e) mariadb_free_rpl_event(e);
    mariadb_rpl_close(rpl);
    mysql_close(m);
  });

  AdminSql writer = connect(db), poller = connect(db);
  std::vector<double> visible, returned;
  std::string select = "SELECT meta_value FROM wp_usermeta WHERE user_id = " + std::to_string(object);
  for (int i = 1; i <= rounds; ++i) {
    Clock::time_point returnedAt;
    size_t seen;
    {
      std::lock_guard<std::mutex> hold(lock);
      seen = events.size();
    }
    std::thread write([&] {
      exec(writer, "UPDATE wp_usermeta SET meta_value = '" + std::to_string(i) + "' WHERE user_id = " +
                       std::to_string(object));
      returnedAt = Clock::now();
    });
    Clock::time_point eventAt;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (!changed.wait_for(hold, 10s, [&] { return events.size() > seen; })) die("no event");
      eventAt = events[seen];
    }
    for (;;) {
      auto rows = poller.query(select);
      if (rows && !rows->empty() && rows->at(0).at(0) == std::to_string(i)) break;
    }
    visible.push_back(micros(Clock::now() - eventAt));
    write.join();
    returned.push_back(micros(returnedAt - eventAt));
  }
  stop = true;
  exec(admin, "UPDATE wp_usermeta SET meta_value = 'end' WHERE user_id = " + std::to_string(object));
  reader.join();
  Spread v = spread(visible), r = spread(returned);
  std::printf("visibility after the event (us), %d commits: p50 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n", rounds, v.p50,
              v.p99, v.p999, v.max);
  std::printf("writer's commit returned after the event (us): p50 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n", r.p50,
              r.p99, r.p999, r.max);
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The baseline, the floor of a delete's cost: the cheapest client there is, five
// system calls per delete (socket, connect, write, one read, close), one delete at a
// time over distinct objects; its time and CPU each.
struct Direct {
  double p50Micros, cpuMicros;
};
Direct directDeletes(const std::string& sock) {
  std::vector<double> t;
  const int count = 5000;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, sock.data(), std::min(sock.size(), sizeof a.sun_path - 1));
  double cpu = threadCpuSeconds();
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    char request[64], reply[16];
    int length = std::snprintf(request, sizeof request, "{\"t\":\"u\",\"i\":%d,\"c\":\"d\"}", 9'000'000 + i);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("direct delete: connect");
    (void)!::write(fd, request, static_cast<size_t>(length));
    ssize_t n = ::read(fd, reply, sizeof reply);
    ::close(fd);
    if (n != 3 || std::memcmp(reply, "200", 3) != 0) die("direct delete: no 200");
    t.push_back(micros(Clock::now() - start));
  }
  return {spread(t).p50, (threadCpuSeconds() - cpu) * 1e6 / count};
}
Direct direct;  // measured once, before the followers start

// The floor of a follower at `perSecond` transactions on distinct objects, the CPU per
// transaction of the least it can do for each: wake up for the log's bytes (a feeding
// thread writes a transaction's worth to a socket pair at that rate), read them with
// one read, and send a delete of its own, whose "200" is read and connection closed
// in batches every 10 ms, as the follower reads its answers. One thread, so no
// hand-over between threads either; no decoding of events.
double floorFollower(const std::string& sock, int perSecond, int seconds) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  UniqueFd log(pair[0]), feed(pair[1]);
  const int total = perSecond * seconds;
  const size_t eventBytes = 254;  // a one-row transaction's events, as the server sends them
  std::thread feeder([&] {
    std::string bytes(eventBytes, 'x');
    auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / perSecond));
      if (::send(feed.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        die("floor: feed");
    }
  });
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, sock.data(), std::min(sock.size(), sizeof a.sun_path - 1));
  std::vector<int> unanswered;
  auto collect = [&](bool all) {
    for (size_t i = 0; i < unanswered.size();) {
      char reply[16];
      ssize_t n = ::recv(unanswered[i], reply, sizeof reply, all ? 0 : MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) {
        ++i;
        continue;
      }
      if (n != 3 || std::memcmp(reply, "200", 3) != 0) die("floor: no 200");
      ::close(unanswered[i]);
      unanswered[i] = unanswered.back();
      unanswered.pop_back();
    }
  };
  double cpu = threadCpuSeconds();
  auto nextCollect = Clock::now() + 10ms;
  std::vector<char> buffer(16384);
  for (size_t got = 0; got < total * eventBytes;) {
    pollfd p{log.get(), POLLIN, 0};
    int timeout = static_cast<int>(std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(nextCollect - Clock::now()).count()));
    if (::poll(&p, 1, timeout) > 0) {
      ssize_t n = ::recv(log.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) die("floor: read");
      got += static_cast<size_t>(n);
      char request[64];
      int length = std::snprintf(request, sizeof request, "{\"t\":\"u\",\"c\":\"d\",\"i\":%zu}", 8'000'000 + got);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("floor: connect");
      if (::send(fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) != length) die("floor: send");
      unanswered.push_back(fd);
    }
    if (Clock::now() >= nextCollect) {
      collect(false);
      nextCollect = Clock::now() + 10ms;
    }
  }
  collect(true);
  cpu = threadCpuSeconds() - cpu;
  feeder.join();
  return cpu * 1e6 / total;
}
double floorMicros;  // measured once, before the followers start

struct Host {
  std::string daemonSock, relaySock;
  std::optional<Daemon> daemon;
  std::optional<Relay> relay;
  std::optional<Daemon> follower;
};

void startFollower(const TestDb& db, Host& h, int id, const char* program = nullptr) {
  metacached::testsupport::ChildOptions o;
  o.program = program != nullptr ? program : metacached::testsupport::followBinary();
  auto f = Daemon::spawn({"-dsn", db.followDsn, "-sock", h.relaySock, "-id", std::to_string(id)}, o);
  if (!f) die(f.error());
  h.follower.emplace(std::move(f.value()));
  auto deadline = Clock::now() + 20s;
  while (h.follower->stderrText().find("following the binary log") == std::string::npos) {
    if (Clock::now() > deadline || !h.follower->running()) die("follower: " + h.follower->stderrText());
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);  // past the start-up forget and its grace round
}

// 2 and 4. `perSecond` single-row transactions for `seconds` from four writer threads,
// each on an object of its own, or (`hot` > 0) over `hot` objects in turn; the lag
// per host (distinct objects only: with hot ones an earlier transaction's grace round
// confirms a later one's object) and the followers' CPU.
void measureLag(const TestDb& db, std::vector<Host*> hosts, int64_t firstObject, int perSecond, int seconds,
                int hot = 0) {
  const int total = perSecond * seconds, writers = 4, objects = hot > 0 ? hot : total;
  AdminSql admin = connect(db);
  exec(admin, "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) SELECT " + std::to_string(firstObject) +
                  " + seq, 'k', 'v' FROM seq_0_to_" + std::to_string(objects - 1));
  // Past the inserts' deletes and their grace round: a follower still busy with them
  // would count them in the figures and hold the first transactions up behind them.
  for (Host* h : hosts) {
    auto deadline = Clock::now() + 20s;
    while (h->relay->requests(firstObject, firstObject + objects - 1) < 2 * static_cast<uint64_t>(objects) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    h->relay->waitQuiet(200ms);
  }
  for (Host* h : hosts) h->relay->reset();
  std::vector<Clock::time_point> began(total), committed(total);
  std::vector<double> cpuBefore;
  std::vector<uint64_t> requestsBefore;
  for (Host* h : hosts) {
    cpuBefore.push_back(cpuSeconds(h->follower->pid()));
    requestsBefore.push_back(h->relay->requests(firstObject, firstObject + objects - 1));
  }
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      AdminSql a = connect(db);
      for (int i = w; i < total; i += writers) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / perSecond));
        began[i] = Clock::now();
        exec(a, "UPDATE wp_usermeta SET meta_value = '" + std::to_string(i) + "' WHERE user_id = " +
                    std::to_string(firstObject + i % objects));
        committed[i] = Clock::now();
      }
    });
  }
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  for (size_t k = 0; k < hosts.size(); ++k) {
    double cpu = cpuSeconds(hosts[k]->follower->pid()) - cpuBefore[k];
    double requests =
        static_cast<double>(hosts[k]->relay->requests(firstObject, firstObject + objects - 1) - requestsBefore[k]);
    double perEvent = cpu * 1e6 / total;
    std::printf("  follower %zu of %zu: %d transactions in %.2f s; ", k + 1, hosts.size(), total, wall);
    if (hot == 0) {
      std::vector<double> lag;
      int missing = 0;
      for (int i = 0; i < total; ++i) {
        auto at = hosts[k]->relay->confirmed(firstObject + i, began[i]);
        if (!at) {
          ++missing;
          continue;
        }
        lag.push_back(micros(*at - committed[i]));
      }
      Spread s = spread(lag);
      std::printf("lag (us) p50 %.0f  p99 %.0f  max %.0f (p99 %.1fx the direct delete); %d without a 200; ", s.p50,
                  s.p99, s.max, s.p99 / direct.p50Micros, missing);
    }
    std::printf("CPU %.2f%% of one core, %.0f ms per 1,000 row events, %.2fx the baseline client's CPU per delete; "
                "%.2f requests per transaction, %.2fx the baseline client's CPU per request, %.2fx the floor\n",
                100 * cpu / wall, perEvent, perEvent / direct.cpuMicros, requests / total,
                requests > 0 ? cpu * 1e6 / requests / direct.cpuMicros : 0.0, perEvent / floorMicros);
  }
}

// 3. An import: one transaction of `rows` rows over as many posts (or over `objects`), then one ordinary
// write of another post; how long after that write's commit returned its delete was
// confirmed (it must not wait behind the import's), and the follower's CPU per MiB
// of the import's log.
void measureLarge(const TestDb& db, Host& h, int64_t base, int64_t rows, int64_t objects = 0) {
  if (objects == 0) objects = rows;
  AdminSql admin = connect(db);
  auto logBytes = [&] {
    auto status = admin.query("SHOW MASTER STATUS");
    if (!status || status->empty()) die("SHOW MASTER STATUS");
    return std::stod(status->at(0).at(1).value_or("0"));
  };
  double bytesBefore = logBytes(), cpuBefore = cpuSeconds(h.follower->pid());
  auto start = Clock::now();
  exec(admin, "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) SELECT " + std::to_string(base) +
                  " + seq % " + std::to_string(objects) +
                  ", 'bulk', seq FROM seq_0_to_" + std::to_string(rows - 1));
  auto imported = Clock::now();
  int64_t next = base + rows + 1;
  exec(admin, "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES (" + std::to_string(next) + ", 'k', 'v')");
  auto committed = Clock::now();
  std::optional<Clock::time_point> at;
  auto deadline = Clock::now() + 120s;
  while (!(at = h.relay->confirmed(next, committed))) {
    if (Clock::now() > deadline) die("the next write's delete did not arrive");
    std::this_thread::sleep_for(100us);
  }
  double mib = (logBytes() - bytesBefore) / (1 << 20);
  h.relay->waitQuiet(300ms);
  double cpu = cpuSeconds(h.follower->pid()) - cpuBefore;
  std::printf("import of %lld rows over %lld posts (%.1f MiB of log, commit %.0f ms): the next write's delete "
              "confirmed %.1f ms after its commit returned; follower CPU %.0f ms, %.2f ms per MiB\n",
              static_cast<long long>(rows), static_cast<long long>(objects), mib, micros(imported - start) / 1000, micros(*at - committed) / 1000,
              cpu * 1000, mib > 0 ? cpu * 1000 / mib : 0.0);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  mysql_library_init(0, nullptr, nullptr);
  auto server = metacached::testsupport::OwnTestDb::start();
  if (!server) die(server.error());
  const TestDb& db = server->db();
  metacached::testsupport::TempDir dir;

  // METACACHED_FOLLOW_BENCH_LARGE=1: the imports only; METACACHED_FOLLOW_BENCH_STEADY=1:
  // the 1,000 transactions per second only, for METACACHED_FOLLOW_BENCH_SECONDS each
  // (default 5), which gives a profiler time to look at the followers.
  bool largeOnly = std::getenv("METACACHED_FOLLOW_BENCH_LARGE") != nullptr;
  bool steadyOnly = std::getenv("METACACHED_FOLLOW_BENCH_STEADY") != nullptr;
  const char* secondsText = std::getenv("METACACHED_FOLLOW_BENCH_SECONDS");
  int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 5;
  if (!largeOnly && !steadyOnly) measureVisibility(db, 1, 3000);

  Host hosts[2];
  for (int i = 0; i < 2; ++i) {
    hosts[i].daemonSock = dir.file(i == 0 ? "d0.sock" : "d1.sock");
    hosts[i].relaySock = dir.file(i == 0 ? "r0.sock" : "r1.sock");
    auto d = Daemon::start(db.dsn, hosts[i].daemonSock);
    if (!d) die(d.error());
    hosts[i].daemon.emplace(std::move(d.value()));
    hosts[i].relay.emplace(hosts[i].relaySock, hosts[i].daemonSock);
  }
  direct = directDeletes(hosts[0].daemonSock);
  std::printf("baseline: one delete straight to the daemon by the cheapest client: p50 %.0f us, CPU %.1f us\n",
              direct.p50Micros, direct.cpuMicros);
  floorMicros = floorFollower(hosts[0].relaySock, 1000, steadyOnly ? seconds : 5);
  std::printf("floor of a follower at 1,000 transactions per second (a wake-up, a read, a delete each): "
              "CPU %.1f us per transaction, %.2f%% of one core\n",
              floorMicros, floorMicros / 10);

  startFollower(db, hosts[0], 201);
  const char* baseline = std::getenv("METACACHED_FOLLOW_BASELINE_BIN");
  if (!largeOnly) {
    std::printf("1,000 transactions per second, one follower:\n");
    measureLag(db, {&hosts[0]}, 1'000'000, 1000, seconds);
    startFollower(db, hosts[1], 202, baseline);
    if (baseline != nullptr) std::printf("follower 2 is %s\n", baseline);
    std::printf("1,000 transactions per second, two followers:\n");
    measureLag(db, {&hosts[0], &hosts[1]}, 2'000'000, 1000, seconds);
    std::printf("1,000 transactions per second over 50 objects in turn, two followers:\n");
    measureLag(db, {&hosts[0], &hosts[1]}, 4'000'000, 1000, seconds, 50);
  }
  if (steadyOnly) return 0;
  int64_t base = 10'000'000;
  for (int64_t rows : {1'000, 3'000, 10'000, 100'000, 1'000'000}) {
    measureLarge(db, hosts[0], base, rows);
    base += 2 * rows;
  }
  measureLarge(db, hosts[0], base, 1'000'000, 50);
  for (int i = 0; i < 2; ++i) {
    if (hosts[i].follower) std::printf("follower %d's log:\n%s", i + 1, hosts[i].follower->stderrText().c_str());
  }
}
