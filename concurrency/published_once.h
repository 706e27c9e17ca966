// PublishedOnce<T>: a value that the first of any number of threads to make it
// publishes, and that every later reader finds without a lock.
//
// Readers that find nothing make a value themselves and offer it; the first offer
// stands, later ones are dropped and those offering them get the one that stands. So
// the value must not depend on who makes it (a function of data that never changes).
// Once published it never changes and lives as long as the holder.
#pragma once

#include <atomic>
#include <memory>

namespace metacached::concurrency {

template <class T>
class PublishedOnce {
 public:
  PublishedOnce() = default;
  ~PublishedOnce() { std::unique_ptr<T> owned(value.load(std::memory_order_relaxed)); }
  PublishedOnce(const PublishedOnce&) = delete;
  PublishedOnce& operator=(const PublishedOnce&) = delete;

  // The published value, or null while there is none.
  const T* get() const { return value.load(std::memory_order_acquire); }

  // Publishes `made` unless a value stands already; the value that stands.
  const T* offer(std::unique_ptr<T> made) const {
    T* standing = nullptr;
    if (value.compare_exchange_strong(standing, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return made.release();
    }
    return standing;  // `made` is dropped
  }

 private:
  mutable std::atomic<T*> value{nullptr};
};

}  // namespace metacached::concurrency
