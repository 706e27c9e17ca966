/*
 * Checks when the pool starts, reuses and ends threads, when its hooks run and what its destructor
 * waits for. Jobs and hooks signal the test thread through promises, so most steps wait for an
 * event instead of guessing at a delay. Thread counts are polled where no such signal exists.
 */
#include "cache/load_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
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
    // `released` is captured by value because `pool`, declared first, is destroyed last: a job may
    // still be returning from wait() when the test's own copy is gone.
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
                                // Set last, so both records are in place when the test thread
                                // wakes.
                                drained.set_value();
                              }};
  {
    LoadPool pool(std::chrono::seconds(30), hooks);
    std::atomic<std::thread::id> ranOn{};
    pool.submit([&] {
      ranOn = std::this_thread::get_id();
      note("job");
    });
    drained.get_future().wait();
    EXPECT_EQ(ranOn.load(), startedOn.load());
    EXPECT_EQ(drainedOn.load(), startedOn.load());
  }
  // Read without the mutex: the pool's destructor has joined the thread by now.
  EXPECT_EQ(events, (std::vector<std::string>{"start", "job", "drained"})) << "drained once, not again at the end";
}

TEST(LoadPool, ReusesIdleThreadsAndLetsThemGo) {
  LoadPool pool(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    pool.submit([&ran] { ran.set_value(); });
    // The job signals before its worker is idle again; submitting in that gap would find 1 job
    // queued, 0 idle, and start a second thread.
    ran.get_future().wait();
    while (pool.idleCount() != pool.threadCount()) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threadCount(), 1u);  // one job at a time: the idle thread took each
  // Polls for up to 100 * 20 ms = 2 s, ten times the idle timeout.
  for (int i = 0; i < 100 && pool.threadCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.threadCount(), 0u);
  std::promise<void> ran;
  pool.submit([&ran] { ran.set_value(); });  // a new thread after all have gone
  ran.get_future().wait();
}

TEST(LoadPool, DestructorWaitsForSubmittedJobs) {
  std::atomic<int> done{0};
  {
    // The inner scope ends the pool before `done` is read.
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
