// The growing pool of load threads.
#include "cache/load_pool.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"

namespace metacached::cache {

LoadPool::LoadPool(std::chrono::milliseconds timeout, ThreadHooks threadHooks)
    : idleTimeout(timeout), hooks(std::move(threadHooks)) {}

LoadPool::~LoadPool() {
  std::list<Worker> all;
  {
    std::unique_lock l(mutex);
    stopping = true;
    wake.notify_all();
    // Workers drain the queue before they end; wait until every loop is over so that
    // no worker touches the pool once the list is taken.
    wake.wait(l, [this] { return workers.empty(); });
    all.swap(ended);
  }
  for (Worker& w : all) w.thread.join();
}

void LoadPool::submit(std::function<void()> job) {
  std::list<Worker> finished;
  std::unique_lock l(mutex);
  jobs.push_back(std::move(job));
  // Workers that have ended are joined (at once) outside the lock below.
  finished.swap(ended);
  if (jobs.size() <= idle) {
    wake.notify_one();
  } else {
    auto self = workers.emplace(workers.end());
    try {
      self->thread = std::thread([this, self] { work(self); });
    } catch (const std::system_error& e) {
      workers.erase(self);
      // The job stays queued for a thread that is running; with none, it would never run.
      if (workers.empty()) fatalLine(std::string("load pool: starting a thread: ") + e.what());
      logLine(std::string("load pool: starting a thread: ") + e.what());
    }
  }
  l.unlock();
  for (Worker& w : finished) w.thread.join();
}

size_t LoadPool::threadCount() const {
  std::lock_guard l(mutex);
  return workers.size();
}

size_t LoadPool::idleCount() const {
  std::lock_guard l(mutex);
  return idle;
}

void LoadPool::work(std::list<Worker>::iterator self) {
  if (hooks.start) hooks.start();
  std::unique_lock l(mutex);
  bool ran = false;  // a job has run since `drained` last did
  for (;;) {
    if (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;  // release what the job holds before waiting
      ran = true;
      l.lock();
      continue;
    }
    if (ran && hooks.drained) {
      ran = false;
      l.unlock();
      hooks.drained();
      l.lock();
      continue;
    }
    if (stopping) break;
    ++idle;
    bool woken = wake.wait_for(l, idleTimeout, [this] { return stopping || !jobs.empty(); });
    --idle;
    if (!woken) break;  // idle too long
  }
  ended.splice(ended.end(), workers, self);
  if (stopping) wake.notify_all();
}

}  // namespace metacached::cache
