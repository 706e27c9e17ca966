#include "concurrency/load_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace metacached::concurrency {
namespace {

// Threads are added while all are busy, up to the bound; further jobs queue and run
// as threads finish, never more at once than the bound.
TEST(LoadPool, AddsAThreadWhenAllAreBusyUpToItsBound) {
  for (size_t bound : {1, 3}) {
    LoadPool pool(bound);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<size_t> running{0}, most{0}, done{0};
    std::vector<std::promise<void>> started(bound + 2);
    for (auto& s : started) {
      ASSERT_TRUE(pool.submit([&, released] {
        size_t now = ++running;
        for (size_t m = most; m < now && !most.compare_exchange_weak(m, now);) {}
        s.set_value();
        released.wait();
        --running;
        ++done;
      }));
    }
    // The first `bound` run at once although none has finished; the rest wait.
    for (size_t i = 0; i < bound; ++i) started[i].get_future().wait();
    EXPECT_EQ(pool.threadCount(), bound);
    EXPECT_EQ(pool.queuedCount(), 2u);
    release.set_value();
    for (size_t i = bound; i < started.size(); ++i) started[i].get_future().wait();
    while (done != started.size()) std::this_thread::yield();
    EXPECT_EQ(most.load(), bound) << bound;
    EXPECT_EQ(pool.threadCount(), bound);
    EXPECT_EQ(pool.queuedCount(), 0u);
  }
}

// `start` runs first on a new thread, `drained` after its jobs when none is queued.
TEST(LoadPool, RunsItsHooksAroundTheJobsOfAThread) {
  std::mutex m;
  std::vector<std::string> events;
  auto note = [&](std::string what) {
    std::lock_guard l(m);
    events.push_back(std::move(what));
  };
  std::promise<void> drained;
  std::atomic<std::thread::id> startedOn{}, drainedOn{};
  LoadPool::ThreadHooks hooks{[&] { startedOn = std::this_thread::get_id(); note("start"); },
                              [&] {
                                drainedOn = std::this_thread::get_id();
                                note("drained");
                                drained.set_value();
                              }};
  {
    LoadPool pool(4, std::chrono::seconds(30), hooks);
    std::atomic<std::thread::id> ranOn{};
    ASSERT_TRUE(pool.submit([&] {
      ranOn = std::this_thread::get_id();
      note("job");
    }));
    drained.get_future().wait();
    EXPECT_EQ(ranOn.load(), startedOn.load());
    EXPECT_EQ(drainedOn.load(), startedOn.load());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "job", "drained"})) << "drained once, not again at the end";
}

TEST(LoadPool, ReusesIdleThreadsAndLetsThemGo) {
  LoadPool pool(4, std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
    ran.get_future().wait();
    while (pool.idleCount() != pool.threadCount()) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threadCount(), 1u);  // one job at a time: the idle thread took each
  // The idle thread goes 200 ms after its job, or later on a loaded machine (the limit
  // only ends a broken run).
  for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       pool.threadCount() != 0 && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.threadCount(), 0u);
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));  // a new thread after all have gone
  ran.get_future().wait();
}

TEST(LoadPool, DestructorWaitsForSubmittedJobs) {
  std::atomic<int> done{0};
  {
    LoadPool pool(4);  // fewer threads than jobs: queued ones are waited for too
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(pool.submit([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      }));
    }
  }
  EXPECT_EQ(done.load(), 16);
}

}  // namespace
}  // namespace metacached::concurrency
