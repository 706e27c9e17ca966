// The second round of deletes: the server writes a transaction to its binary log
// before the commit is visible to other sessions, so a load the first round caused
// may still have read the old rows. Each invalidation is delivered once more after a
// grace period, by a thread of its own, so that the first round never waits for it.
//
// Thread-safe: schedule() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "follow/daemon_client.h"
#include "follow/transaction.h"

namespace metacached::follow {

class GraceRound {
 public:
  // Delivers through `client`, which must outlive this object.
  GraceRound(DaemonClient& client, std::chrono::milliseconds grace);
  // Stops the thread; what is not yet due is dropped.
  ~GraceRound();
  GraceRound(const GraceRound&) = delete;
  GraceRound& operator=(const GraceRound&) = delete;

  // Delivers `invalidation` again once the grace period has passed (and up to 10 ms
  // later). Invalidations that fall due together go out as one round, their objects
  // merged.
  void schedule(const Invalidation& invalidation);

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  // How far past its due time an entry may wait for others to join its round.
  static constexpr std::chrono::milliseconds coalescing{10};

  DaemonClient& client;
  const std::chrono::milliseconds grace;

  // Guarded by `lock`:
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<Clock::time_point, Invalidation>> due;  // in order of time
  bool stopping = false;

  std::thread worker;  // last: starts once everything above is made
};

}  // namespace metacached::follow
