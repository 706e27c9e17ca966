// Wakeup: the seam through which work finished on another thread resumes a suspended
// coroutine on the thread it belongs to.
//
// A Wakeup pairs a suspended coroutine with its owner's way of resuming it (for a
// connection task, a post to its event loop). Whoever suspends a coroutine in the hope
// of a later completion receives one, keeps it, and calls wake() once when the
// completion is there; it needs to know nothing of the owner's threads or loops.
#pragma once

#include <concepts>
#include <coroutine>
#include <utility>

namespace metacached {

class Wakeup {
 public:
  // Schedules `handle` to be resumed on the thread that `owner` stands for. Must not
  // resume it inline: the caller of wake() may still hold locks.
  using Schedule = void (*)(void* owner, std::coroutine_handle<> handle);

  Wakeup() = default;
  Wakeup(std::coroutine_handle<> handle, Schedule schedule, void* owner)
      : coroutine(handle), scheduleFn(schedule), ownerOf(owner) {}

  // Resumes the coroutine later, on its owner's thread. Call at most once; the
  // coroutine may be gone as soon as this returns. Thread-safe.
  void wake() const { scheduleFn(ownerOf, coroutine); }

  explicit operator bool() const { return scheduleFn != nullptr; }

 private:
  std::coroutine_handle<> coroutine;
  Schedule scheduleFn = nullptr;
  void* ownerOf = nullptr;
};

// An awaiter that suspends with a Wakeup instead of a coroutine handle: its
// await_suspend(Wakeup) returns false to go on at once, or true when it has kept the
// Wakeup and will call it once. A coroutine whose promise supplies Wakeups
// (metacached::Task) can co_await such an awaiter directly.
template <class A>
concept WakeupAwaiter = requires(A& a, Wakeup w) {
  { a.await_ready() } -> std::convertible_to<bool>;
  { a.await_suspend(w) } -> std::same_as<bool>;
  a.await_resume();
};

// A WakeupAwaiter that can also be called off while it is suspended: cancel() returns
// true when it has given the Wakeup up (it will never call it, and the coroutine is
// its owner's to resume), false when wake() has been or is about to be called.
template <class A>
concept CancellableWakeupAwaiter = WakeupAwaiter<A> && requires(A& a) {
  { a.cancel() } -> std::same_as<bool>;
};

}  // namespace metacached
