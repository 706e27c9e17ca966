// The allocating thread for packed blocks.
#include "cache/block_heap.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/no_destructor.h"

namespace metacached::cache {

namespace {

// Blocks from this size on are mapped by the allocator apart from its heaps.
constexpr size_t largeBlock = 128 * 1024;

struct Request {
  size_t size = 0;
  std::unique_ptr<char[]> block;  // null after the wait: out of memory
  std::atomic<bool> done{false};
  Request* next = nullptr;
};

class Allocator {
 public:
  // False when the thread cannot be started.
  bool running() const { return started; }

  void allocate(Request& request) {
    {
      std::lock_guard l(mutex);
      request.next = std::exchange(pending, &request);
    }
    wake.notify_one();
    request.done.wait(false, std::memory_order_acquire);
  }

 private:
  void serve() {
    for (;;) {
      Request* batch;
      {
        std::unique_lock l(mutex);
        wake.wait(l, [this] { return pending != nullptr; });
        batch = std::exchange(pending, nullptr);
      }
      while (batch != nullptr) {
        Request* following = batch->next;  // read first: once done, the request may go
        try {
          batch->block = std::make_unique_for_overwrite<char[]>(batch->size);
        } catch (const std::bad_alloc&) {
          // Left null: the waiting load fails as it would have on its own thread.
        }
        batch->done.store(true, std::memory_order_release);
        batch->done.notify_one();
        batch = following;
      }
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  Request* pending = nullptr;  // guarded by `mutex`; newest first
  bool started = [this] {
    try {
      std::thread(&Allocator::serve, this).detach();  // lives as long as the process
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }();
};

}  // namespace

std::unique_ptr<char[]> allocateBlock(size_t size) {
  static NoDestructor<Allocator> allocator;
  if (size >= largeBlock || !allocator->running()) return std::make_unique_for_overwrite<char[]>(size);
  Request request;
  request.size = size;
  allocator->allocate(request);
  if (!request.block) throw std::bad_alloc();
  return std::move(request.block);
}

}  // namespace metacached::cache
