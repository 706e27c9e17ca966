// The daemon client's grace round and re-sending, against a listener on a real Unix
// socket that notes when each request arrived: the real daemon cannot say when it
// handled a delete, and these properties are about times.
#include "follow/daemon_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/request.h"
#include "testsupport/daemon.h"

namespace metacached::follow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers "200" to every request and closes, except that it leaves the first
// `ignored` connections open without an answer.
class Listener {
 public:
  struct Arrival {
    std::string request;
    Clock::time_point at;
  };
  Listener(const std::string& path, int ignoredFirst) : ignored(ignoredFirst) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 1024), 0);
    worker = std::thread([this] { serve(); });
  }
  ~Listener() {
    stopping = true;
    worker.join();
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }

 private:
  void serve() {
    while (!stopping) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd client(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request = testsupport::readRequest(client.get());
      if (ignored > 0) {
        --ignored;
        held.push_back(std::move(client));
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back({request, Clock::now()});
      }
      ::send(client.get(), "200", 3, MSG_NOSIGNAL);
    }
  }

  UniqueFd fd;
  int ignored;
  std::vector<UniqueFd> held;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<Arrival> seen;
  std::thread worker;
};

// The posts that `request` deletes; none for any other request.
std::vector<int64_t> postsDeleted(const std::string& request) {
  protocol::cachecommand command;
  (void)protocol::decodeRequest(request, command);
  if (command.ObjectType != "p" || command.Command != "d") return {};
  return command.ObjectIds.empty() ? std::vector<int64_t>{command.ObjectId} : command.ObjectIds;
}
bool deletes(const Listener::Arrival& a, int64_t id) {
  std::vector<int64_t> ids = postsDeleted(a.request);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Committed postsChanged(std::vector<int64_t> ids, uint64_t sequence) {
  Committed c;
  c.gtid = Gtid{0, 1, sequence};
  c.invalidation.posts = std::move(ids);
  return c;
}

// Submits `transactions` transactions of 600 posts each (transaction t: posts t * 1000
// and on) and waits until all are confirmed, which they must be in order.
void submitPilesInOrder(DaemonClient& client, uint64_t transactions) {
  for (uint64_t t = 0; t < transactions; ++t) {
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < 600; ++i) ids.push_back(static_cast<int64_t>(t) * 1000 + i);
    client.submit(postsChanged(ids, t + 1));
  }
  client.drain();
  std::vector<Gtid> confirmed;
  client.takeConfirmed(&confirmed);
  ASSERT_EQ(confirmed.size(), transactions);
  for (uint64_t t = 0; t < transactions; ++t) EXPECT_EQ(confirmed[t].sequence, t + 1);
}

// Every transaction gets a delete of each of its objects at least the grace period
// after it was submitted (and not put off much longer), whichever transaction that
// delete came from; an object touched over and over gets its grace delete once the
// touches stop; an object touched once gets its two.
TEST(DaemonClient, EveryTouchIsCoveredAfterItsGrace) {
  testsupport::TempDir dir;
  Listener listener(dir.file("d.sock"), 0);
  const auto grace = 50ms;
  struct Touch {
    int64_t id;
    Clock::time_point submitted;
  };
  std::vector<Touch> touches;
  {
    DaemonClient client(dir.file("d.sock"), DaemonClient::Limits{}, grace);
    // Object 1 every 2 ms for 1 s; object 2 every 70 ms (past its grace, before its
    // grace round's coalescing ends); objects 100.. once each.
    auto start = Clock::now();
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_until(start + i * 2ms);
      std::vector<int64_t> ids{1};
      if (i % 35 == 0) ids.push_back(2);
      if (i % 10 == 0) ids.push_back(100 + i);
      std::sort(ids.begin(), ids.end());
      auto now = Clock::now();
      for (int64_t id : ids) touches.push_back({id, now});
      client.submit(postsChanged(ids, static_cast<uint64_t>(i + 1)));
    }
    client.drain();
    std::this_thread::sleep_for(grace * 3);
  }
  std::vector<Listener::Arrival> arrivals = listener.arrivals();
  for (const Touch& t : touches) {
    bool covered = std::any_of(arrivals.begin(), arrivals.end(), [&](const Listener::Arrival& a) {
      // The bound leaves a loaded machine room, and is well short of the run.
      return deletes(a, t.id) && a.at >= t.submitted + grace && a.at <= t.submitted + grace + 400ms;
    });
    EXPECT_TRUE(covered) << "object " << t.id << " touched at "
                         << std::chrono::duration<double, std::milli>(t.submitted - touches.front().submitted).count()
                         << " ms has no delete soon after its grace period";
  }
  auto count = [&](int64_t id) {
    return std::count_if(arrivals.begin(), arrivals.end(), [&](const auto& a) { return deletes(a, id); });
  };
  // 500 first-round deletes and one grace delete at the end.
  EXPECT_LE(count(1), 500 + 2);
  EXPECT_GE(count(2), 15 + 1);  // touched 15 times, with room for its grace rounds
  EXPECT_EQ(count(100), 2);
  EXPECT_EQ(count(590), 2);
}

// While transactions of one kind follow each other, the grace deletes that have come
// due go out with the next transaction's request rather than in rounds of their own:
// about one request per transaction in all, each object named twice, the second time
// no sooner than its grace period after its transaction.
TEST(DaemonClient, DueGraceDeletesTravelWithTheNextRequest) {
  testsupport::TempDir dir;
  Listener listener(dir.file("d.sock"), 0);
  const auto grace = 20ms;
  constexpr int transactions = 200;
  std::vector<Clock::time_point> submitted;
  {
    DaemonClient client(dir.file("d.sock"), DaemonClient::Limits{}, grace);
    auto start = Clock::now();
    for (int t = 0; t < transactions; ++t) {
      std::this_thread::sleep_until(start + t * 2ms);
      submitted.push_back(Clock::now());
      client.submit(postsChanged({1000 + t}, static_cast<uint64_t>(t + 1)));
    }
    client.drain();
    auto named = [&](int64_t id) {
      std::vector<Listener::Arrival> all = listener.arrivals();
      return std::count_if(all.begin(), all.end(), [&](const auto& a) { return deletes(a, id); });
    };
    for (int tries = 0; named(1000 + transactions - 1) < 2; ++tries) {
      ASSERT_LT(tries, 2000) << "no grace delete of the last object";
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<Listener::Arrival> arrivals = listener.arrivals();
  for (int t = 0; t < transactions; ++t) {
    std::vector<Clock::time_point> at;
    for (const auto& a : arrivals) {
      if (deletes(a, 1000 + t)) at.push_back(a.at);
    }
    ASSERT_EQ(at.size(), 2u) << t;
    EXPECT_GE(at[1], submitted[t] + grace) << t;
  }
  // Rounds of their own are left for the last grace period's objects, and for gaps
  // that a loaded machine puts between transactions; a round every 10 ms or so would
  // add about 40.
  EXPECT_LE(arrivals.size(), static_cast<size_t>(transactions) + 15);
}

// A request that the daemon leaves unanswered while it answers later ones is sent
// again long before the answer limit.
TEST(DaemonClient, UnansweredRequestOvertakenIsSentAgain) {
  testsupport::TempDir dir;
  Listener listener(dir.file("d.sock"), 1);
  DaemonClient::Limits limits;
  limits.answer = 20s;
  limits.overtaken = 100ms;
  DaemonClient client(dir.file("d.sock"), limits, 10ms);
  auto start = Clock::now();
  client.submit(postsChanged({7}, 1));
  // Later transactions, answered, let the client tell a lost request from a slow daemon.
  for (uint64_t i = 2; i < 40; ++i) {
    std::this_thread::sleep_for(5ms);
    client.submit(postsChanged({static_cast<int64_t>(i) + 10}, i));
  }
  client.drain();
  EXPECT_LT(Clock::now() - start, 5s);
  std::vector<Listener::Arrival> arrivals = listener.arrivals();
  EXPECT_TRUE(std::any_of(arrivals.begin(), arrivals.end(), [](const auto& a) { return deletes(a, 7); }));
}

// Deletes that pile up unsent (here behind a request the daemon holds) become one
// forget of their cache once there are more than the limit, and their transactions
// are still confirmed, in order, once it is answered. The first transaction's deletes
// are the held request, which goes out again.
TEST(DaemonClient, LongRunOfDeletesBecomesOneForget) {
  testsupport::TempDir dir;
  Listener listener(dir.file("d.sock"), 1);
  DaemonClient::Limits limits;
  limits.inFlight = 1;
  limits.answer = 2s;  // the held request is then sent again
  DaemonClient client(dir.file("d.sock"), limits, 10ms);
  ASSERT_NO_FATAL_FAILURE(submitPilesInOrder(client, 4));
  std::vector<Listener::Arrival> arrivals = listener.arrivals();
  auto forgets = std::count_if(arrivals.begin(), arrivals.end(),
                               [](const auto& a) { return a.request == R"({"t":"p","c":"f"})"; });
  EXPECT_GE(forgets, 1);
  auto count = [&](int64_t id) {
    return std::count_if(arrivals.begin(), arrivals.end(), [&](const auto& a) { return deletes(a, id); });
  };
  // The second and third transactions' deletes were replaced; the fourth came after
  // the forget.
  EXPECT_GE(count(500), 1);
  EXPECT_EQ(count(1500), 0);
  EXPECT_EQ(count(2500), 0);
  EXPECT_GE(count(3500), 1);
}

// A burst of transactions submitted together goes out as one request per kind (users,
// the posts of each site) in each round, not one per transaction; each object is named
// in its first round and in one grace round, and the transactions are confirmed in
// order.
TEST(DaemonClient, BurstBecomesOneRequestPerKind) {
  testsupport::TempDir dir;
  Listener listener(dir.file("d.sock"), 0);
  constexpr int transactions = 40;
  {
    DaemonClient client(dir.file("d.sock"), DaemonClient::Limits{}, 20ms);
    for (int t = 0; t < transactions; ++t) {
      Committed c = postsChanged({100 + t}, static_cast<uint64_t>(t + 1));
      c.invalidation.users = {200 + t};
      c.invalidation.sitePosts[3] = {300 + t};
      client.submit(c, t + 1 < transactions);
    }
    client.drain();
    std::vector<Gtid> confirmed;
    client.takeConfirmed(&confirmed);
    ASSERT_EQ(confirmed.size(), static_cast<size_t>(transactions));
    for (int t = 0; t < transactions; ++t) EXPECT_EQ(confirmed[t].sequence, static_cast<uint64_t>(t + 1));
    // The grace round of every object, which comes once they are all due.
    auto named = [&](const protocol::cachecommand& c, int64_t id) {
      return c.ObjectIds.empty() ? c.ObjectId == id : std::count(c.ObjectIds.begin(), c.ObjectIds.end(), id) > 0;
    };
    auto times = [&](std::string_view type, std::optional<int64_t> site, int64_t id) {
      int n = 0;
      for (const Listener::Arrival& a : listener.arrivals()) {
        protocol::cachecommand c;
        (void)protocol::decodeRequest(a.request, c);
        if (c.ObjectType == type && c.Site == site && c.Command == "d" && named(c, id)) ++n;
      }
      return n;
    };
    for (int tries = 0; times("p", 3, 300 + transactions - 1) < 2; ++tries) {
      ASSERT_LT(tries, 2000) << "no grace round";
      std::this_thread::sleep_for(5ms);
    }
    for (int t = 0; t < transactions; ++t) {
      EXPECT_EQ(times("p", std::nullopt, 100 + t), 2) << t;
      EXPECT_EQ(times("u", std::nullopt, 200 + t), 2) << t;
      EXPECT_EQ(times("p", 3, 300 + t), 2) << t;
    }
  }
  // Three kinds, two rounds: six requests when the burst is submitted at once; a
  // machine that stalls the submitting thread past the hold adds a few.
  EXPECT_LT(listener.arrivals().size(), static_cast<size_t>(transactions) / 2);
}

// A request names at most protocol::maxObjectIds objects: the deletes that wait (here
// behind a request the daemon holds, with no forget in their stead) go out in requests
// of that many and the rest.
TEST(DaemonClient, RequestsCarryAThousandObjectsAtMost) {
  testsupport::TempDir dir;
  Listener listener(dir.file("d.sock"), 1);
  DaemonClient::Limits limits;
  limits.inFlight = 1;
  limits.answer = 300ms;  // the held request is then sent again
  limits.deletesOfAKind = 10000;
  DaemonClient client(dir.file("d.sock"), limits, 10ms);
  ASSERT_NO_FATAL_FAILURE(submitPilesInOrder(client, 3));
  size_t largest = 0;
  std::set<int64_t> deleted;
  for (const Listener::Arrival& a : listener.arrivals()) {
    std::vector<int64_t> ids = postsDeleted(a.request);
    largest = std::max(largest, ids.size());
    deleted.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(largest, protocol::maxObjectIds);
  EXPECT_EQ(deleted.size(), 1800u);
}

}  // namespace
}  // namespace metacached::follow
