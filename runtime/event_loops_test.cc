#include "runtime/event_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace metacached::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (up to a minute) until `count` has reached `target`.
bool reaches(const std::atomic<unsigned>& count, unsigned target) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(EventLoops, DispatchWaitsWhileTheLoopsAreBehindAndGoesOnOnceOneCatchesUp) {
  EventLoops loops(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> ran{0};
  // The first start holds the loop, so every later one waits to start.
  loops.dispatch([released, &ran](asio::io_context&) {
    released.wait();
    ++ran;
  });
  for (unsigned i = 1; i < EventLoops::waitingBound; ++i) {
    loops.dispatch([&ran](asio::io_context&) { ++ran; });
  }
  std::atomic<bool> dispatched{false};
  std::thread accepting([&] {
    loops.dispatch([&ran](asio::io_context&) { ++ran; });
    dispatched = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(dispatched) << "a dispatch went on while the loop had a full queue";
  release.set_value();
  accepting.join();
  EXPECT_TRUE(dispatched);
  EXPECT_TRUE(reaches(ran, EventLoops::waitingBound + 1));
}

// Short starts, each a little slower than its dispatch: the dispatching thread waits
// again and again and must be let go every time (a lost wake-up would hang it).
TEST(EventLoops, ManyShortStartsAllRunAndDispatchNeverHangs) {
  constexpr unsigned count = 100000;
  for (unsigned loopCount : {1u, 3u}) {
    EventLoops loops(loopCount);
    std::atomic<unsigned> ran{0};
    for (unsigned i = 0; i < count; ++i) {
      loops.dispatch([&ran](asio::io_context&) {
        auto until = std::chrono::steady_clock::now() + 1us;
        while (std::chrono::steady_clock::now() < until) {
        }
        ran.fetch_add(1, std::memory_order_relaxed);
      });
    }
    EXPECT_TRUE(reaches(ran, count)) << loopCount << " loops: " << ran << " of " << count << " ran";
  }
}

}  // namespace
}  // namespace metacached::runtime
