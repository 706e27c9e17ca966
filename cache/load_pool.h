// LoadPool: the threads that run object loads, away from the event loops.
//
// A job never waits for another: when every thread is busy, submit() starts one more,
// so a slow load never holds up the load of another object. A thread that has been
// idle for `idleTimeout` ends. A thread that finishes a job while another is queued
// runs that one next. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace metacached::cache {

class LoadPool {
 public:
  // What the pool's threads do besides jobs, for state a thread carries from one job to
  // the next (the database connection of the last load): `start` runs first on each new
  // thread; `drained` runs on a thread that has finished a job and found none queued,
  // before it waits (a job queued meanwhile runs after it). Either may be empty; neither
  // may throw.
  struct ThreadHooks {
    std::function<void()> start;
    std::function<void()> drained;
  };

  explicit LoadPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30), ThreadHooks hooks = {});
  // Waits for every job already submitted to finish, then for every thread to end.
  // (In the daemon the pool lives as long as the process and this never runs.)
  ~LoadPool();
  LoadPool(const LoadPool&) = delete;
  LoadPool& operator=(const LoadPool&) = delete;

  // Runs `job` on a pool thread, soon: on an idle thread, else on a new one. Never
  // runs it on the caller's thread. `job` must not throw.
  void submit(std::function<void()> job);

  // Threads alive now (busy or idle), and those of them waiting for a job; for tests.
  size_t threadCount() const;
  size_t idleCount() const;

 private:
  struct Worker {
    std::thread thread;
  };
  void work(std::list<Worker>::iterator self);

  const std::chrono::milliseconds idleTimeout;
  const ThreadHooks hooks;

  // Guarded by `mutex`.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::list<Worker> workers;  // those whose loop has not ended
  std::list<Worker> ended;    // those whose loop has ended; only the join is left
  size_t idle = 0;            // workers waiting for a job
  bool stopping = false;
};

}  // namespace metacached::cache
