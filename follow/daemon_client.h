// The follower's client of the daemon's socket: deletes of objects and forgets of
// whole caches, each a request on a connection of its own, many at once and across
// transactions, each sent a second time after the grace period.
//
// Thread-safe. submit(), drain() and takeConfirmed() may be called from any thread;
// the client's own thread collects the answers, sends again what failed and sends the
// grace round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "follow/transaction.h"

namespace metacached::follow {

// The daemon's requests for `invalidation`: a forget ("f") per forgotten cache, then a
// delete ("d") per object of the others.
std::vector<std::string> daemonRequests(const Invalidation& invalidation);

class DaemonClient {
 public:
  struct Limits {
    std::chrono::milliseconds answer{2000};  // for one request, from connect to "200"
    unsigned inFlight = 32;                  // requests under way at once
    size_t waiting = 65536;                  // requests not yet sent before submit() waits
  };
  // The second round of a transaction's requests goes out `grace` after its first
  // (and up to 10 ms later): the server writes a transaction to its binary log before
  // the commit is visible to other sessions, so a load that the first round caused may
  // still have read the old rows.
  DaemonClient(std::string sockpath, Limits limits, std::chrono::milliseconds grace);
  // Stops the client's thread; requests not yet confirmed are dropped.
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // Sends the requests of `committed` (as many at once as the in-flight limit allows,
  // the rest as earlier ones finish) without waiting for their answers, and schedules
  // their grace round. Waits only while too many requests are not yet sent. A
  // transaction with no requests still takes its place in the order of confirmation.
  void submit(const Committed& committed);

  // The GTIDs of the transactions confirmed since the last call, appended to `out` in
  // the order they were submitted. A transaction counts as confirmed once the daemon
  // has answered "200" to each of its requests, or its socket was found with no daemon
  // behind it (which then holds nothing to delete), and the same holds for every
  // transaction submitted before it. A request that is refused or not answered in
  // time is sent again until it is confirmed: none is ever dropped. The grace round
  // does not count towards confirmation.
  void takeConfirmed(std::vector<Gtid>* out);

  // Waits until every transaction submitted so far is confirmed.
  void drain();

 private:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string text;
    uint64_t transaction = 0;  // 0: a request of the grace round
  };
  struct Slot {  // one request under way
    Request request;
    UniqueFd fd;
    size_t sent = 0;
    std::string reply;
    Clock::time_point deadline;
  };
  struct Pending {  // a transaction not yet confirmed
    uint64_t number;
    std::optional<Gtid> gtid;
    size_t open;  // its requests not yet confirmed
  };
  enum class Seen { answering, absent, silent };

  // How far past its due time a grace entry may wait for others to join its round.
  static constexpr std::chrono::milliseconds coalescing{10};

  void run();
  // The following need `lock` held.
  void startWaiting(Clock::time_point now);
  void handle(int fd, uint32_t events, Clock::time_point now);
  void finish(const Request& request);
  void retry(Slot& slot, const std::string& why, bool refused, Clock::time_point now);
  void settle();
  int waitMillis(Clock::time_point now) const;
  void wakeThread();

  const std::string sockpath;
  const Limits limits;
  const std::chrono::milliseconds grace;
  UniqueFd wakeup;  // an eventfd: the thread's wait has to be worked out again
  UniqueFd poller;  // an epoll of the connections under way and of `wakeup`

  // Guarded by `lock`:
  std::mutex lock;
  std::condition_variable changed;  // a transaction confirmed, or room to wait in
  std::deque<Request> waiting;      // not yet sent, in order
  std::unordered_map<int, Slot> slots;  // under way, by their connection
  std::deque<Pending> pending;      // in order of submission
  uint64_t nextNumber = 1;
  std::vector<Gtid> confirmed;
  std::deque<std::pair<Clock::time_point, Invalidation>> graceDue;  // in order of time
  Clock::time_point pausedUntil;  // no connects before: the daemon refused a request
  Seen seen = Seen::answering;
  bool stopping = false;

  std::thread worker;  // last: starts once everything above is made
};

}  // namespace metacached::follow
