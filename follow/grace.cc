// The grace round's timer queue and thread.
#include "follow/grace.h"

namespace metacached::follow {

GraceRound::GraceRound(DaemonClient& c, std::chrono::milliseconds g) : client(c), grace(g), worker([this] { run(); }) {}

GraceRound::~GraceRound() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  changed.notify_all();
  worker.join();
}

void GraceRound::schedule(const Invalidation& invalidation) {
  if (invalidation.empty()) return;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> hold(lock);
    wasEmpty = due.empty();
    due.emplace_back(Clock::now() + grace, invalidation);
  }
  // A thread waiting for an earlier entry wakes in time for this one anyway.
  if (wasEmpty) changed.notify_all();
}

void GraceRound::run() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    changed.wait(hold, [&] { return stopping || !due.empty(); });
    if (stopping) return;
    // Waiting a little past the first entry lets the entries behind it go out in the
    // same round: later than their grace period, never earlier.
    if (changed.wait_until(hold, due.front().first + coalescing, [&] { return stopping; })) return;
    Invalidation round;
    auto now = Clock::now();
    while (!due.empty() && due.front().first <= now) {
      round.merge(due.front().second);
      due.pop_front();
    }
    hold.unlock();
    (void)client.deliver(daemonRequests(round));  // absent: nothing held to delete
    hold.lock();
  }
}

}  // namespace metacached::follow
