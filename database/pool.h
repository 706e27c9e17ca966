// The pool under the handle: idle connections kept for reuse (two at most, or the
// limit it was made with), new ones made on demand, any number open at once.
//
// Thread-safe. The pool owns idle connections; a Lease owns a connection while one
// operation uses it and gives it back (or closes it, if it broke) when it goes.
// Every Lease must be gone before the pool is destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "database/connection.h"
#include "database/settings.h"

namespace metacached::database {

class Pool;
struct HeldConnection;

// One operation's hold on a connection. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Connection> connection, bool reused);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Connection* operator->() const { return connection.get(); }
  Connection& operator*() const { return *connection; }
  explicit operator bool() const { return connection != nullptr; }
  // True when the connection came from the idle list rather than being made for this use.
  bool reused() const { return wasIdle; }
  // Closes the connection now instead of giving it back.
  void discard();
  // Gives the connection back now (closed instead if it is broken).
  void release();

 private:
  Pool* pool = nullptr;
  std::unique_ptr<Connection> connection;
  bool wasIdle = false;
};

class Pool {
 public:
  static constexpr size_t maxIdle = 2;

  explicit Pool(Settings settings, size_t idleLimit = maxIdle);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const Settings& settings() const { return config; }

  // If `mayReuse`: the connection this thread holds for this pool (see holdOnThisThread),
  // else the most recently idled one; either unchecked (the caller decides about
  // liveness) and marked reused. Otherwise, or with none there, a new one. Connecting
  // happens outside the lock.
  Result<Lease> take(bool mayReuse);
  // The most recently idled connection, unchecked and marked reused; an empty lease when
  // none is idle. Never connects.
  Lease takeIdle();

  // From now on, a healthy connection that an operation of the calling thread gives back
  // stays with the thread instead of going back to its pool, and the thread's next take
  // from that pool gets it first. One connection is held at a time: holding another gives
  // the first one back. The held connection counts as open, not idle.
  static void holdOnThisThread();
  // Gives the calling thread's held connection back to its pool, if it holds one. A
  // thread must do this before the pool is destroyed; a thread that ends does it itself.
  static void releaseHeld();

  int openConnections() const { return open.load(std::memory_order_relaxed); }
  int idleConnections() const;

 private:
  friend class Lease;
  friend struct HeldConnection;
  void giveBack(std::unique_ptr<Connection> connection);
  void close(std::unique_ptr<Connection> connection);

  const Settings config;  // read by every connection, never changed
  const size_t idleLimit;
  std::atomic<int> open{0};

  mutable std::mutex mutex;
  // Guarded by mutex: at most idleLimit, most recently idled last.
  std::vector<std::unique_ptr<Connection>> idle;
};

}  // namespace metacached::database
