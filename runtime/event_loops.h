// EventLoops: N threads, each running its own io_context, fed by the accept thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace metacached::runtime {

class EventLoops {
 public:
  // Starts `count` threads (at least one), each running its own loop until the process
  // ends. A loop or a thread that cannot be made is a fatal line ("event loop: ...").
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Runs `start(loop)` on the thread of the loop that should take the next connection.
  // Called by the accept thread only.
  //
  // Connections go to the first loop, in a fixed order, that has fewer than two of them
  // waiting to start, else to the loop with the fewest. Waking a sleeping loop costs
  // the waker more than the connection's own work (a cross-CPU wake-up under the
  // loop's epoll lock), and a loop that is still busy needs no wake-up: so the work
  // stays on as few loops as keep up with it, and spreads only when they fall behind.
  //
  // When every loop has `waitingBound` connections waiting to start, dispatch waits
  // until one of them has started one, so that the accept thread takes no more
  // connections than the loops can start soon. The others wait in the kernel's accept
  // queue, where they hold no descriptor of the process: taken in as fast as clients
  // make them, they would use up the descriptors, and with them the database
  // connections that loads need. Connections that have started count no more, however
  // long they then wait: the number of connections under way has no bound.
  template <class Start>
  void dispatch(Start start) {
    Loop& loop = choose();
    asio::post(loop.context, [this, &loop, start = std::move(start)]() mutable {
      start(loop.context);
      started(loop);
    });
  }

  // The most connections a loop has waiting to start before dispatch waits.
  static constexpr unsigned waitingBound = 64;

  unsigned size() const { return static_cast<unsigned>(loops.size()); }

 private:
  struct Loop {
    // Concurrency hint 1: only this loop's thread runs it (other threads only post to it).
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    // Connections handed to this loop whose first run (up to their first wait, or to
    // their end) is still to come or under way. Written by the accept thread and this
    // loop; on a cache line of its own, as each loop writes its own.
    alignas(64) std::atomic<unsigned> waiting{0};
  };
  // Waits while every loop has waitingBound connections waiting.
  Loop& choose();
  // Counts a connection of `loop` as started; lets a waiting dispatch go on.
  void started(Loop& loop) {
    // Sequentially consistent, as the flag's store and the counts' loads in choose():
    // either the dispatch sees this count, or this sees the flag raised.
    if (loop.waiting.fetch_sub(1, std::memory_order_seq_cst) >= waitingBound &&
        dispatchWaiting.load(std::memory_order_seq_cst)) {
      std::lock_guard hold(caughtUpMutex);
      caughtUp.notify_one();
    }
  }

  std::vector<std::unique_ptr<Loop>> loops;

  // The accept thread's wait for a loop to catch up. `dispatchWaiting` is raised (under
  // the mutex) before the accept thread looks at the counts for the last time and waits.
  std::mutex caughtUpMutex;
  std::condition_variable caughtUp;
  alignas(64) std::atomic<bool> dispatchWaiting{false};
};

}  // namespace metacached::runtime
