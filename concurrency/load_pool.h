// LoadPool: the threads that run object loads, away from the event loops.
//
// At most `maxThreads` jobs run at once, each on a thread of its own: when every thread
// is busy, submit() starts one more while the pool has fewer than `maxThreads`, and
// otherwise the job queues until a thread has finished its job. So a slow load holds up
// no other load while the pool is below its bound, and at the bound the threads (and the
// database connections they hold) stay bounded however many loads are asked for. A
// thread that finishes a job while another is queued runs that one next. A thread that
// has been idle for `idleTimeout` ends. Thread-safe.
//
// A thread that cannot be started (the process's task limit) ends nothing: the job
// queues for a thread that runs, or, with none running, is refused (submit gives false).
// One line is logged when starting fails, not one per job, until a start succeeds again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace metacached::concurrency {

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

  // `maxThreads` is at least 1 (0 counts as 1).
  explicit LoadPool(size_t maxThreads, std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                    ThreadHooks hooks = {});
  // Waits for every job already submitted to finish, then for every thread to end.
  // (In the daemon the pool lives as long as the process and this never runs.)
  ~LoadPool();
  LoadPool(const LoadPool&) = delete;
  LoadPool& operator=(const LoadPool&) = delete;

  // Runs `job` on a pool thread: on an idle thread, else on a new one, else (at the
  // bound) after a running job. Never runs it on the caller's thread. `job` must not
  // throw. False when the job will never run, and has been dropped before the return:
  // no thread of the pool runs and none could be started. The caller then fails what
  // the job was for.
  [[nodiscard]] bool submit(std::function<void()> job);

  // Threads alive now (busy or idle), those of them waiting for a job, and jobs waiting
  // for a thread; for tests.
  size_t threadCount() const;
  size_t idleCount() const;
  size_t queuedCount() const;

 private:
  struct Worker {
    std::thread thread;
  };
  void work(std::list<Worker>::iterator self);

  const size_t maxThreads;
  const std::chrono::milliseconds idleTimeout;
  const ThreadHooks hooks;

  // Guarded by `mutex`.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::list<Worker> workers;  // those whose loop has not ended
  std::list<Worker> ended;    // those whose loop has ended; only the join is left
  size_t idle = 0;            // workers waiting for a job
  bool startFailing = false;  // the last start of a thread failed (and was logged)
  bool stopping = false;
};

// The bound of each of the daemon's two caches: half the cores the process may use,
// within [8, 32]. More loads at once only wait longer inside the database server and
// make more connections: with the server on the same 15 cores and 32 clients, 8 load
// threads loaded 1.5 to 1.8 times as many objects per second as one thread per load did,
// 15 threads 1.3 to 1.5 times, 30 about as many. At least 8, so that a few slow loads do
// not hold up the rest on a small machine. Both caches together then hold at most 64
// database connections besides the two kept idle, well below a server's default limit of
// 151 connections.
size_t loadThreadBound();

}  // namespace metacached::concurrency
