// SpinLock: a one-byte mutual-exclusion lock for sections of a few instructions.
//
// Each cached object holds one, so its size counts: a std::mutex takes 40 bytes. The
// sections it guards (storing a loaded object, linking a waiting get) hold no other
// lock and never block, so a waiter spins briefly and then yields its core.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <atomic>
#include <thread>

namespace metacached::concurrency {

class SpinLock {
 public:
  void lock() {
    for (int spins = 0; locked.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked.load(std::memory_order_relaxed)) {
        if (spins++ > 64) std::this_thread::yield();
      }
    }
  }
  bool try_lock() { return !locked.exchange(true, std::memory_order_acquire); }
  void unlock() { locked.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked{false};
};

}  // namespace metacached::concurrency
