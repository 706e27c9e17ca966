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
  {
    std::lock_guard<std::mutex> hold(lock);
    due.emplace_back(Clock::now() + grace, invalidation);
  }
  changed.notify_all();
}

void GraceRound::run() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    changed.wait(hold, [&] { return stopping || !due.empty(); });
    if (stopping) return;
    if (changed.wait_until(hold, due.front().first, [&] { return stopping; })) return;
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
