// EventLoops: N threads, each running its own io_context, fed by the accept thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <memory>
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
  template <class Start>
  void dispatch(Start start) {
    Loop& loop = choose();
    asio::post(loop.context, [&loop, start = std::move(start)]() mutable {
      start(loop.context);
      loop.waiting.fetch_sub(1, std::memory_order_relaxed);
    });
  }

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
  Loop& choose();

  std::vector<std::unique_ptr<Loop>> loops;
};

}  // namespace metacached::runtime
