// The pool under the handle.
#include "database/pool.h"

#include <utility>

#include "common/counters.h"

namespace metacached::database {

// A thread's held connection. Only its own thread touches it.
struct HeldConnection {
  // Set by holdOnThisThread() and not cleared in this file: after releaseHeld() the slot is empty,
  // but the thread's next healthy release fills it again.
  bool holding = false;
  Pool* pool = nullptr;
  std::unique_ptr<Connection> connection;

  // The moved-from pointer is null afterwards, so a second call does nothing. Lease::release()
  // calls this before it stores another connection, because overwriting the slot would destroy the
  // old one without lowering the pool's `open` count.
  void giveBack() {
    if (connection) pool->giveBack(std::move(connection));
    pool = nullptr;
  }
  ~HeldConnection() { giveBack(); }
};

namespace {
thread_local HeldConnection held;
}  // namespace

Lease::Lease(Pool* p, std::unique_ptr<Connection> c, bool reused)
    : pool(p), connection(std::move(c)), wasIdle(reused) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The current connection must go through release() first: the move assignment below would
    // destroy it without going through the pool, and `open` would stay one too high.
    release();
    pool = std::exchange(other.pool, nullptr);
    connection = std::move(other.connection);
    wasIdle = other.wasIdle;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::discard() {
  // The move leaves `connection` null, so the destructor's release() finds nothing to do.
  if (connection) pool->close(std::move(connection));
}

void Lease::release() {
  if (!connection) return;
  // Tested before both ways of keeping a connection, so one known to be broken reaches neither the
  // thread's slot nor the idle list.
  if (connection->broken()) {
    pool->close(std::move(connection));
  } else if (held.holding) {
    held.giveBack();
    held.pool = pool;
    held.connection = std::move(connection);
  } else {
    pool->giveBack(std::move(connection));
  }
}

Pool::Pool(Settings s, size_t limit) : config(std::move(s)), idleLimit(limit) {}

Pool::~Pool() {
  std::lock_guard lock(mutex);
  idle.clear();
}

Result<Lease> Pool::take(bool mayReuse) {
  // The held connection goes only to the pool it came from. It still counts in `open`, so handing
  // it out changes no number.
  if (mayReuse && held.connection && held.pool == this) {
    held.pool = nullptr;
    return Lease(this, std::move(held.connection), true);
  }
  if (mayReuse) {
    if (Lease lease = takeIdle()) return lease;
  }
  Result<std::unique_ptr<Connection>> made = Connection::open(config);
  counters::add(made ? counters::Event::databaseLogins : counters::Event::databaseLoginFailures);
  if (!made) return Error{made.error()};
  // Counted only once the connection exists; close() is the matching decrement. Moves between
  // lease, thread slot and idle list leave the count alone.
  open.fetch_add(1, std::memory_order_relaxed);
  return Lease(this, std::move(made.value()), false);
}

Lease Pool::takeIdle() {
  std::unique_lock lock(mutex);
  if (idle.empty()) return Lease();
  std::unique_ptr<Connection> c = std::move(idle.back());
  idle.pop_back();
  lock.unlock();
  return Lease(this, std::move(c), true);
}

void Pool::holdOnThisThread() { held.holding = true; }

void Pool::releaseHeld() { held.giveBack(); }

int Pool::idleConnections() const {
  std::lock_guard lock(mutex);
  return static_cast<int>(idle.size());
}

void Pool::giveBack(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex);
    // With a limit of 2 and two connections idle, a third one given back falls through to close()
    // and the older two stay.
    if (idle.size() < idleLimit) {
      idle.push_back(std::move(c));
      return;
    }
  }
  close(std::move(c));  // closing talks to the server: outside the lock
}

void Pool::close(std::unique_ptr<Connection> c) {
  c.reset();
  open.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace metacached::database
