// IncompleteRequests: the connections that wait for the rest of their request, oldest
// first, with the bytes their buffers hold, and the bounds on them: a time limit, a
// budget of bytes for all of them together, and a way to let the oldest go when
// descriptors run short.
//
// A connection whose request is in its socket when its task first reads (nearly all)
// never appears here: only one that must wait for its request's bytes is listed, at its
// first wait, by the same step that registers its socket with the event loop.
//
// Letting a connection go is a shutdown of its socket in both directions, from whichever
// thread decides it: the task's pending read then ends (at the end of the stream) on
// its own loop, and the task, seeing the entry cut, ends without a reply and closes the
// descriptor. The shutdown happens under the list's lock while the entry is listed, and
// a task leaves the list (under the same lock) before it closes its descriptor, so the
// descriptor shut down is always the connection's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "runtime/client_connection.h"

namespace metacached::runtime {

class IncompleteRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // The log line of each kind of cut (logRepeated: once, then counted).
  struct Texts {
    std::string timeLimit;    // a connection past the time limit
    std::string budget;       // a connection cut to keep within the budget
    std::string descriptors;  // a connection cut for want of descriptors
  };

  // Connections are let go once they have waited `timeLimit` for their request (from
  // their first wait), and the oldest are let go whenever the bytes of all listed ones
  // pass `budgetBytes`. Starts the thread that keeps the time limit; failing to start
  // it is a fatal line.
  IncompleteRequests(size_t budgetBytes, Clock::duration timeLimit, Texts texts);
  // Stops that thread. Every entry must have left before.
  ~IncompleteRequests();
  IncompleteRequests(const IncompleteRequests&) = delete;
  IncompleteRequests& operator=(const IncompleteRequests&) = delete;

  // One connection's place in the list; made by its task when it first waits for its
  // request, and leaves the list when it goes (the request is complete, or the task
  // ends): destroy it before the descriptor is closed.
  class Entry {
   public:
    explicit Entry(IncompleteRequests& list) : owner(list) {}
    ~Entry() { owner.leave(*this); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // True once the connection has been let go: its socket is shut down, and its task
    // should end without a reply.
    bool cut() const { return wasCut.load(std::memory_order_acquire); }

   private:
    friend class IncompleteRequests;
    IncompleteRequests& owner;
    // Guarded by the owner's lock.
    Entry* older = nullptr;
    Entry* newer = nullptr;
    int fd = -1;
    std::span<char> pages;
    Clock::time_point since;
    bool listed = false;
    std::atomic<bool> wasCut{false};
  };

  // The connection of `entry`, on descriptor `fd`, is about to wait for more of its
  // request, whose bytes so far fill `pages`: whole pages at the start of a private
  // anonymous mapping (empty while the request holds none). Lists it as the newest on
  // its first wait, and counts the pages against the budget; when that takes the
  // listed pages over it, the oldest other entries that hold pages are cut until they
  // fit again. A cut
  // gives the entry's pages back to the system at once (their contents read as zeros
  // afterwards): what a connection let go holds leaves the process without waiting
  // for its task, whose loop may be busy with the very connections that pushed it
  // out. Does nothing for an entry already cut.
  void waiting(Entry& entry, int fd, std::span<char> pages);

  // Cuts the `count` oldest entries (descriptors have run short), of those listed at
  // least `spared` ago; how many it cut.
  size_t cutOldest(size_t count, Clock::duration spared = {});

  // Entries listed, and the bytes of their pages, now.
  size_t listed();
  size_t bytesHeld();

 private:
  void leave(Entry& entry);
  // Under the lock: takes `entry` off the list, if it is there.
  void unlink(Entry& entry);
  // Under the lock: takes `entry` off the list, marks it cut, shuts its socket down.
  void cut(Entry& entry);
  void keepTimeLimit();

  const size_t budget;
  const Clock::duration limit;
  const Texts texts;

  std::mutex mutex;
  std::condition_variable changed;  // the list was empty and is not, or stopping
  // Guarded by mutex.
  Entry* oldest = nullptr;
  Entry* newest = nullptr;
  size_t count = 0;
  size_t total = 0;
  bool stopping = false;

  std::thread timer;  // last: started once everything above is made
};

// co_await readListed(connection, buffer, entry, list, pages): as readSome, except that
// a read that must wait first lists the connection in list() (making `entry` at its
// first wait) with the pages() of its request so far (IncompleteRequests::waiting).
// Both are called only then, so a read that need not wait costs what readSome does.
// After it, entry->cut() tells whether the connection has been let go.
template <typename Buffer, typename List, typename Pages>
auto readListed(ClientConnection& connection, Buffer buffer, std::unique_ptr<IncompleteRequests::Entry>& entry,
                List list, Pages pages) {
  using Read = decltype(readSome(connection, buffer));
  struct Awaiter {
    Read read;
    ClientConnection& connection;
    std::unique_ptr<IncompleteRequests::Entry>& entry;
    List list;
    Pages pages;

    bool await_ready() { return read.await_ready(); }
    void await_suspend(std::coroutine_handle<> h) {
      IncompleteRequests& to = list();
      if (!entry) entry = std::make_unique<IncompleteRequests::Entry>(to);
      to.waiting(*entry, connection.descriptor(), pages());
      read.await_suspend(h);
    }
    auto await_resume() { return read.await_resume(); }
  };
  return Awaiter{readSome(connection, buffer), connection, entry, list, pages};
}

}  // namespace metacached::runtime
