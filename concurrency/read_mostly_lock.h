// ReadMostlyLock: a reader-writer lock whose shared side scales across threads.
//
// Each thread counts itself in one of several reader slots (each on its own cache
// line), so readers on different threads write no common memory. A writer raises a
// flag and waits for every slot to drain; it is meant for short, rare sections (one
// map insertion or removal). Readers that meet a raised flag wait for the writer.
// Meets the SharedMutex requirements used by std::shared_lock and std::unique_lock.
// Not recursive; a thread must not take it shared while holding it exclusively.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace metacached::concurrency {

class ReadMostlyLock {
 public:
  void lock_shared() {
    Slot& slot = mySlot();
    for (;;) {
      // A store then a load of another variable, mirrored by lock(): sequentially
      // consistent on both sides (see lock()).
      slot.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writing.load(std::memory_order_seq_cst)) return;
      slot.readers.fetch_sub(1, std::memory_order_release);
      std::lock_guard wait(writers);  // until the writer is done
    }
  }
  void unlock_shared() { mySlot().readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    writers.lock();
    // The reader writes its count and then reads the flag; the writer writes the flag
    // and then reads the counts. With weaker orders each side may read the other's old
    // value (the store-buffering pattern, which ARM64 and POWER really show), and a
    // reader and the writer would both go in. Only when all four accesses are
    // sequentially consistent do they fall in one total order, in which the later of
    // the two stores comes before the other side's load: either the writer sees the
    // count, or the reader sees the flag. The loads also acquire what readers did before
    // their release in unlock_shared().
    writing.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots) {
      while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() {
    writing.store(false, std::memory_order_release);
    writers.unlock();
  }

 private:
  static constexpr size_t slotCount = 32;
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };
  Slot& mySlot() {
    static std::atomic<size_t> nextThread{0};
    thread_local size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % slotCount;
    return slots[index];
  }

  Slot slots[slotCount];
  alignas(64) std::atomic<bool> writing{false};
  std::mutex writers;  // one writer at a time; readers that found `writing` wait here
};

}  // namespace metacached::concurrency
