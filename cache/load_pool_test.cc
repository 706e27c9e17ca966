#include "cache/load_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace metacached::cache {
namespace {

TEST(LoadPool, AddsAThreadWhenAllAreBusy) {
  LoadPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> started(3);
  for (auto& s : started) {
    pool.submit([&s, released] {
      s.set_value();
      released.wait();
    });
  }
  // All three run at once although none has finished.
  for (auto& s : started) s.get_future().wait();
  EXPECT_EQ(pool.threadCount(), 3u);
  release.set_value();
}

TEST(LoadPool, ReusesIdleThreadsAndLetsThemGo) {
  LoadPool pool(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    pool.submit([&ran] { ran.set_value(); });
    ran.get_future().wait();
    while (pool.idleCount() != pool.threadCount()) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threadCount(), 1u);  // one job at a time: the idle thread took each
  for (int i = 0; i < 100 && pool.threadCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.threadCount(), 0u);
  std::promise<void> ran;
  pool.submit([&ran] { ran.set_value(); });  // a new thread after all have gone
  ran.get_future().wait();
}

TEST(LoadPool, DestructorWaitsForSubmittedJobs) {
  std::atomic<int> done{0};
  {
    LoadPool pool;
    for (int i = 0; i < 16; ++i) {
      pool.submit([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 16);
}

}  // namespace
}  // namespace metacached::cache
