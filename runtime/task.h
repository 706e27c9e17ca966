// Task: a detached coroutine bound to one event loop (runtime.h says which thread runs
// what).
//
// A connection's work is one Task. It starts when spawn() or startHere() runs it on its
// loop, owns its frame until it returns, and then frees itself. Whatever it awaits
// resumes it on that same loop, so a Task only ever runs on the thread of its
// io_context. An awaiter that completes on another thread (a cache load) takes a
// Wakeup (common/wakeup.h) from the task and calls it; it never sees the loop. An
// exception that escapes a task ends the process with a fatal line naming it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <coroutine>
#include <exception>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/wakeup.h"

namespace metacached::runtime {

class [[nodiscard]] Task {
 public:
  struct promise_type {
    // The event loop the task runs on; set by spawn() or startHere() before the first
    // resumption.
    asio::io_context* loop = nullptr;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      try {
        throw;
      } catch (const std::exception& e) {
        fatalLine(std::string("connection task: ") + e.what());
      } catch (...) {
        fatalLine("connection task: unknown exception");
      }
    }

    // Awaiters that suspend with a Wakeup get one that resumes this task on its loop;
    // every other awaiter is awaited as it is.
    template <WakeupAwaiter A>
    auto await_transform(A&& inner) noexcept {
      struct Adapter {
        A& inner;
        bool await_ready() { return inner.await_ready(); }
        bool await_suspend(std::coroutine_handle<promise_type> h) { return inner.await_suspend(wakeupFor(h)); }
        decltype(auto) await_resume() { return inner.await_resume(); }
      };
      return Adapter{inner};
    }
    template <class A>
    A&& await_transform(A&& awaiter) noexcept {
      return std::forward<A>(awaiter);
    }

    // A Wakeup that resumes `h` (this promise's task) by a post to its loop.
    static Wakeup wakeupFor(std::coroutine_handle<promise_type> h) {
      return Wakeup(h, &resumeOnLoop, h.promise().loop);
    }
    static void resumeOnLoop(void* loop, std::coroutine_handle<> h) {
      asio::post(*static_cast<asio::io_context*>(loop), [h] { h.resume(); });
    }
  };

  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle) handle.destroy();  // never spawned
  }

  // Starts the task on `loop`: it runs there from its first statement on, after the
  // caller has moved on (the start is posted, never run inline). Thread-safe.
  friend void spawn(asio::io_context& loop, Task task) {
    auto h = std::exchange(task.handle, {});
    h.promise().loop = &loop;
    asio::post(loop, [h] { h.resume(); });
  }

  // Runs the task at once, in the calling thread, until it first waits; it goes on on
  // `loop`. Call only from the thread that runs `loop`.
  friend void startHere(asio::io_context& loop, Task task) {
    auto h = std::exchange(task.handle, {});
    h.promise().loop = &loop;
    h.resume();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  std::coroutine_handle<promise_type> handle;
};

}  // namespace metacached::runtime
