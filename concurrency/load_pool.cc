// The bounded pool of load threads.
#include "concurrency/load_pool.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "common/cores.h"
#include "common/log.h"

namespace metacached::concurrency {

LoadPool::LoadPool(size_t most, std::chrono::milliseconds timeout, ThreadHooks threadHooks)
    : maxThreads(std::max<size_t>(most, 1)), idleTimeout(timeout), hooks(std::move(threadHooks)) {}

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

bool LoadPool::submit(std::function<void()> job) {
  std::list<Worker> finished;
  std::function<void()> refused;  // dropped after the lock: it may hold an object's last reference
  std::string failure;
  std::unique_lock l(mutex);
  jobs.push_back(std::move(job));
  // Workers that have ended are joined (at once) outside the lock below.
  finished.swap(ended);
  if (jobs.size() <= idle) {
    wake.notify_one();
  } else if (workers.size() < maxThreads) {
    auto self = workers.emplace(workers.end());
    try {
      self->thread = std::thread([this, self] { work(self); });
      startFailing = false;
    } catch (const std::system_error& e) {
      workers.erase(self);
      if (!startFailing) failure = std::string("load pool: starting a thread: ") + e.what();
      startFailing = true;
      // A running worker drains the queue before it ends. With none, nothing would run
      // the job; it is the only one queued, since workers end only on an empty queue.
      if (workers.empty()) {
        refused = std::move(jobs.back());
        jobs.pop_back();
      }
    }
  }
  l.unlock();
  for (Worker& w : finished) w.thread.join();
  if (!failure.empty()) logLine(failure);
  return refused == nullptr;
}

size_t LoadPool::threadCount() const {
  std::lock_guard l(mutex);
  return workers.size();
}

size_t LoadPool::idleCount() const {
  std::lock_guard l(mutex);
  return idle;
}

size_t LoadPool::queuedCount() const {
  std::lock_guard l(mutex);
  return jobs.size();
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

size_t loadThreadBound() { return std::clamp<size_t>((size_t{usableCores()} + 1) / 2, 8, 32); }

}  // namespace metacached::concurrency
