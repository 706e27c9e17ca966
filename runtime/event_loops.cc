// The event-loop threads.
#include "runtime/event_loops.h"

#include <asio/local/stream_protocol.hpp>
#include <string>
#include <system_error>

#include "common/log.h"

namespace metacached::runtime {

namespace {
// A loop with fewer than this many connections waiting takes the next one. One would
// wake a sleeping loop for nearly every connection under load; more would queue
// connections behind a busy loop while others sleep.
constexpr unsigned spillAt = 2;
}  // namespace

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // Makes the loop's reactor (an epoll, an eventfd and a timerfd) now. Made lazily, by
    // the first connection given to the loop, it throws from the accept loop and ends
    // the process when descriptors have run out.
    try {
      asio::local::stream_protocol::socket warm(loop->context);
    } catch (const std::system_error& e) {
      fatalLine(std::string("event loop: ") + e.what());
    }
    try {
      loop->thread = std::thread([context = &loop->context] { context->run(); });
    } catch (const std::system_error& e) {
      fatalLine("event loop: starting thread " + std::to_string(i + 1) + " of " + std::to_string(count) + ": " +
                e.what());
    }
    loops.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->context.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
}

EventLoops::Loop& EventLoops::choose() {
  for (;;) {
    Loop* chosen = loops.front().get();
    unsigned fewest = ~0u;
    for (auto& loop : loops) {
      unsigned n = loop->waiting.load(std::memory_order_relaxed);
      if (n < spillAt) {
        chosen = loop.get();
        fewest = n;
        break;
      }
      if (n < fewest) {
        fewest = n;
        chosen = loop.get();
      }
    }
    if (fewest < waitingBound) {
      chosen->waiting.fetch_add(1, std::memory_order_relaxed);
      return *chosen;
    }
    std::unique_lock hold(caughtUpMutex);
    dispatchWaiting.store(true, std::memory_order_seq_cst);
    auto allBehind = [this] {
      for (auto& loop : loops) {
        if (loop->waiting.load(std::memory_order_seq_cst) < waitingBound) return false;
      }
      return true;
    };
    while (allBehind()) caughtUp.wait(hold);
    dispatchWaiting.store(false, std::memory_order_relaxed);
  }
}

}  // namespace metacached::runtime
