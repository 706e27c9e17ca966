// The follower's client of the daemon's socket: deletes of objects and forgets of
// whole caches, each a request on a connection of its own, many at once and across
// transactions, and a second round of them after the grace period. The deletes of one
// kind (users, or the posts of one site) that wait to be sent together go out as one
// request of up to protocol::maxObjectIds objects, which stands for every transaction
// it covers.
//
// Thread-safe. submit(), drain() and takeConfirmed() may be called from any thread;
// the client's own thread collects the answers, sends again what failed and sends the
// grace round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "follow/transaction.h"

namespace metacached::follow {

class DaemonClient {
 public:
  struct Limits {
    std::chrono::milliseconds answer{2000};  // for one request, from connect to "200"
    // A request still unanswered this long after its connect, while one sent after it
    // has been answered, is taken as lost and sent again without waiting for `answer`:
    // the daemon is alive and answers, just not this one.
    std::chrono::milliseconds overtaken{200};
    unsigned inFlight = 32;                  // requests under way at once
    size_t waiting = 65536;                  // requests not yet sent before submit() waits
    // More unsent deletes of one kind than this become one forget of that cache, so
    // that no later transaction waits behind a long run of them.
    size_t deletesOfAKind = Collector::defaultObjectLimit;
  };
  // Each object's (or cache's) delete goes out a second time at least `grace` after
  // every transaction that touched it was submitted (in the next request of its kind
  // that goes out after that, or up to 10 ms later in a round of its own; while the
  // touches go on, each later transaction's own delete serves): the server writes a
  // transaction to its binary log before the commit is visible to other sessions, so
  // a load that the first round caused may still have read the old rows.
  DaemonClient(std::string sockpath, Limits limits, std::chrono::milliseconds grace);
  // Stops the client's thread; requests not yet confirmed are dropped.
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // Sends the requests of `committed` (as many at once as the in-flight limit allows,
  // the rest as earlier ones finish) without waiting for their answers, and schedules
  // their grace round. Unsent deletes of one kind past the limit are replaced by one
  // forget of that cache, which confirms their transactions in their stead. Waits only
  // while too many requests are not yet sent. A transaction with no requests still
  // takes its place in the order of confirmation. With `more` (the caller holds further
  // transactions already, as when it reads a burst from the log), the requests wait
  // for the next submit() without it, to go out with that transaction's, but at most
  // `holding` and while fewer than protocol::maxObjectIds wait.
  void submit(const Committed& committed, bool more = false);

  // The GTIDs of the transactions confirmed since the last call, appended to `out` in
  // the order they were submitted. A transaction counts as confirmed once the daemon
  // has answered "200" to each of its requests, or its socket was found with no daemon
  // behind it (which then holds nothing to delete), and the same holds for every
  // transaction submitted before it. A request that is refused or not answered in
  // time is sent again until it is confirmed: none is ever dropped. The grace round
  // does not count towards confirmation. Answers are collected lazily, when the
  // client's thread wakes for other reasons or the in-flight limit is reached: a
  // confirmation may come up to about the grace period after the daemon's answer
  // (drain() collects them at once).
  void takeConfirmed(std::vector<Gtid>* out);

  // Waits until every transaction submitted so far is confirmed.
  void drain();

 private:
  using Clock = std::chrono::steady_clock;
  // What one request asks: the delete of an object, or the forget of a whole cache.
  struct Target {
    enum What : uint8_t { user, post, forgetUsers, forgetPosts } what;
    int64_t id = 0;    // of the object; 0 for a forget
    int64_t site = 1;  // of a post
    bool operator==(const Target&) const = default;
  };
  struct TargetHash {
    size_t operator()(const Target& t) const {
      return (std::hash<int64_t>()(t.id) * 31 + std::hash<int64_t>()(t.site)) * 4 + static_cast<size_t>(t.what);
    }
  };
  struct Request {
    Target target;
    uint64_t transaction = 0;  // 0: a request of the grace round
    Clock::time_point touched;  // when its transaction was submitted
  };
  struct Slot {  // one request under way
    std::vector<Request> covered;  // of one kind; their transactions' requests it stands for
    UniqueFd fd;
    std::string text;
    size_t sent = 0;
    char reply[16];
    size_t got = 0;
    Clock::time_point started, deadline;
    uint32_t watched = 0;  // the epoll events it is registered for
  };
  struct Pending {  // a transaction not yet confirmed
    uint64_t number;
    std::optional<Gtid> gtid;
    size_t open;  // its requests not yet confirmed
  };
  struct GraceTime {
    Clock::time_point due;
    Target target;
    bool operator>(const GraceTime& o) const { return due > o.due; }
  };
  enum class Seen { answering, absent, silent };
  enum class Read { waiting, confirmed, failed };

  // How far past its due time a grace entry may wait for others to join its round.
  static constexpr std::chrono::milliseconds coalescing{10};
  // The longest that requests wait for the rest of a burst (see submit()).
  static constexpr std::chrono::milliseconds holding{1};

  void run();
  // The following need `lock` held.
  void startWaiting(Clock::time_point now);
  // Moves the first waiting request and those of its kind behind it, up to
  // protocol::maxObjectIds in all, into `out`.
  void takeKind(std::vector<Request>& out);
  // The one request that stands for `covered`, all of one kind: the forget of a cache,
  // or the delete of their objects (each named once).
  static std::string requestText(const std::vector<Request>& covered);
  void collapseDeletes(Clock::time_point now);
  void scheduleGrace(const Request& request);
  void fireGrace(Clock::time_point now);
  // Adds the grace deletes already due of the kind of `out` (a request about to be
  // sent) to it, up to protocol::maxObjectIds objects in all: sent now, still past
  // their grace period, they need no round (nor request) of their own.
  void takeDueGrace(std::vector<Request>& out, Clock::time_point now);
  Read readReply(Slot& slot);
  bool sendRest(Slot& slot);
  // Reads the answers of the slots in `ready` (all of them when null) and ends those
  // answered, failed or overdue.
  void collect(const std::vector<int>* ready, Clock::time_point now);
  void finish(const Request& request);
  void retry(Slot& slot, const std::string& why, bool refused, Clock::time_point now);
  void settle();
  // When the thread must next look, with nothing else to wake it.
  Clock::time_point nextLook(Clock::time_point now) const;
  // Whether the thread must wake as soon as any answer comes.
  bool eager() const { return (!waiting.empty() && heldUntil == Clock::time_point::min()) || draining > 0; }
  void wakeThread();

  const std::string sockpath;
  const Limits limits;
  const std::chrono::milliseconds grace;
  UniqueFd wakeup;  // an eventfd: the thread's wait has to be worked out again
  UniqueFd poller;  // an epoll of `wakeup` and of the connections watched

  // Guarded by `lock`:
  std::mutex lock;
  std::condition_variable changed;  // a transaction confirmed, or room to wait in
  std::deque<Request> waiting;      // not yet sent, in order
  std::vector<Slot> slots;          // under way
  std::deque<Pending> pending;      // in order of submission
  uint64_t nextNumber = 1;
  std::vector<Gtid> confirmed;
  // When each target's grace delete is due: the latest need of the transactions that
  // touched it (daemon_client.cc says why one delete then serves them all).
  std::unordered_map<Target, Clock::time_point, TargetHash> graceEntries;
  // The entries' due times, earliest first; a time that is no longer its entry's is
  // skipped when it comes up.
  std::priority_queue<GraceTime, std::vector<GraceTime>, std::greater<GraceTime>> graceTimes;
  Clock::time_point pausedUntil;  // no connects before: the daemon refused a request
  // No sending before, while a burst is being submitted; min when not held.
  Clock::time_point heldUntil = Clock::time_point::min();
  Clock::time_point lastAnswered;  // the latest start of a request answered "200"
  // Until when the thread sleeps unless woken (min while it is awake), and whether it
  // watches the connections while it does.
  Clock::time_point sleepingUntil = Clock::time_point::min();
  bool watching = false;
  unsigned draining = 0;  // callers of drain() waiting
  Seen seen = Seen::answering;
  bool stopping = false;

  std::thread worker;  // last: starts once everything above is made
};

}  // namespace metacached::follow
