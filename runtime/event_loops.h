// EventLoops: N threads, each running its own io_context and accepting its own
// connections from the one listening socket.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "runtime/exclusive_wakeup.h"

namespace metacached::runtime {

class EventLoops {
 public:
  // Starts `count` threads (at least one), each running its own loop until the process
  // ends; they do nothing until accept(). A loop or a thread that cannot be made is a
  // fatal line ("event loop: ...").
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  struct Handlers {
    // Runs on the loop that accepted `connection` (non-blocking, close-on-exec), at once:
    // starts its task there.
    std::function<void(asio::io_context& loop, UniqueFd connection)> accepted;
    // Runs on a loop whose accept failed with `error` (neither a retry nor an empty
    // queue), before that loop pauses its accepting: true when it freed descriptors
    // just now, which keeps the pause from growing.
    std::function<bool(int error)> failed;
    // Runs once on each loop's thread, before it accepts anything (may be empty).
    std::function<void(asio::io_context& loop)> started = {};
  };

  // Gives each loop a dup of `socket`, the listening socket to be (dups share it, so
  // they listen once it does), registered in the loop's epoll set, exclusively where
  // it can be: the last step of accepting that needs descriptors, to be taken before
  // the socket path is touched. A dup that cannot be made or registered is a fatal
  // line. Called once, before accept().
  void share(int socket);

  // From now on every loop accepts connections on the socket given to share(), which
  // listens by now (and is made non-blocking). Called once.
  //
  // A connection wakes one sleeping loop: each loop's epoll set holds the listener with
  // EPOLLEXCLUSIVE (ExclusiveWakeup), so the kernel wakes the first loop, in a fixed
  // order, that is asleep in its epoll_wait, and none that is busy. So the work stays on
  // as few loops as keep up with it, and spreads as soon as they fall behind: a busy
  // loop is not woken, the next sleeping one is. (Asio's own registration wakes every
  // sleeping loop per connection, only for the kernel to find it taken and put all
  // but one back to sleep: 8 loops slept 7.96 times per connection against 1.00.)
  // The loop that is woken accepts and starts each connection at once, up to
  // `acceptBatch` of them, and then lets its other work (tasks resumed after loads and
  // reads) run before it accepts more; so a loop never holds a connection it has not
  // started (the bound of 64 connections waiting to start per loop, which an accept
  // thread needed, is one), and one that is behind with its own work takes no more.
  // Connections that no loop can start yet wait in the kernel's accept queue, where
  // they hold no descriptor of the process: taken in as fast as clients make them,
  // they would use up the descriptors, and with them the database connections that
  // loads need.
  //
  // An accept that fails for want of descriptors or buffers (and every failure that is
  // not a retry) calls `failed`, then pauses that loop's accepting, with its listener
  // out of its epoll set so that the wake-ups go to the other loops: 5 ms at first,
  // twice as long after each shortage (at most 1 s) unless `failed` freed descriptors,
  // and 5 ms again once an accept succeeds.
  void accept(Handlers handlers);

  // The most connections a loop accepts in a row before its other work runs.
  static constexpr unsigned acceptBatch = 8;

  unsigned size() const { return static_cast<unsigned>(loops.size()); }

  // For tests: the connections each loop has accepted.
  std::vector<uint64_t> acceptedPerLoop() const;

 private:
  struct Loop {
    // Concurrency hint 1: only this loop's thread runs it (other threads only post to it).
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    // Made by share(), then used on this loop's thread only.
    std::optional<asio::posix::stream_descriptor> listening;  // on this loop's dup of the listener
    std::optional<ExclusiveWakeup> exclusive;
    std::optional<asio::steady_timer> pauseTimer;
    std::chrono::milliseconds pause{0};
    std::thread thread;
    // Written by this loop only; on a cache line of its own, as each loop writes its own.
    alignas(64) std::atomic<uint64_t> accepted{0};
  };

  // On the loop's thread: the loop's start, its wait for the listener, one turn of
  // accepts and the next one after the loop's other work, a pause after a failed
  // accept, and the timer that ends it (`resume`: accept then; else only run).
  void begin(Loop& loop);
  void watch(Loop& loop);
  void acceptTurn(Loop& loop);
  void acceptLater(Loop& loop);
  void pauseAfter(Loop& loop, int error, bool freed);
  void resumeAfter(Loop& loop, std::chrono::milliseconds pause, bool resume);

  Handlers handlers;  // set by accept() before any loop reads it (the post orders them)
  std::vector<std::unique_ptr<Loop>> loops;
};

}  // namespace metacached::runtime
