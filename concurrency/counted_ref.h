// CountedRef: shared ownership of an object that carries its own reference count.
//
// A std::shared_ptr made by make_shared puts a 16-byte control block in front of the
// object; a cached object instead keeps a 4-byte count in its own padding, so that a
// reference is one pointer and the object one small allocation.
//
// T must have a member `mutable std::atomic<uint32_t> references` that starts at 0.
// Copies of one reference may be used and dropped on any threads at once; one
// CountedRef itself is not to be written by two threads at once (like shared_ptr).
// The object is destroyed by `Destroy` (as for std::unique_ptr), on the thread that
// drops the last reference, when the count returns to 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace metacached::concurrency {

template <class T, class Destroy = std::default_delete<T>>
class CountedRef {
 public:
  CountedRef() = default;
  CountedRef(std::nullptr_t) {}  // implicit, so that `nullptr` reads as the null reference

  // A new value-initialised T, held by this one reference.
  static CountedRef make() { return CountedRef(std::make_unique<std::remove_const_t<T>>().release()); }

  CountedRef(const CountedRef& other) : object(other.object) { acquire(); }
  CountedRef(CountedRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  // A read-only reference from a writable one.
  template <class U>
    requires std::is_same_v<T, const U>
  CountedRef(CountedRef<U, Destroy>&& other) noexcept : object(std::exchange(other.object, nullptr)) {}

  CountedRef& operator=(CountedRef other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~CountedRef() { drop(); }

  // Gives up this reference without dropping it: the object, whose count still holds
  // it, for adopt() to take back (as a reference of another type to the same object).
  [[nodiscard]] T* release() { return std::exchange(object, nullptr); }
  // Takes back a reference given up by release().
  static CountedRef adopt(T* released) {
    CountedRef r;
    r.object = released;
    return r;
  }

  T* get() const { return object; }
  T& operator*() const { return *object; }
  T* operator->() const { return object; }
  explicit operator bool() const { return object != nullptr; }
  friend bool operator==(const CountedRef& a, const CountedRef& b) { return a.object == b.object; }
  friend bool operator==(const CountedRef& a, std::nullptr_t) { return a.object == nullptr; }

 private:
  template <class U, class D>
  friend class CountedRef;
  explicit CountedRef(T* fresh) : object(fresh) { acquire(); }

  void acquire() {
    // Relaxed, as for shared_ptr: a new reference is made from one the thread holds.
    if (object != nullptr) object->references.fetch_add(1, std::memory_order_relaxed);
  }
  void drop() {
    if (object == nullptr) return;
    // Release orders this holder's uses before the destruction; the acquire on the
    // last drop makes every holder's uses visible to it.
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::unique_ptr<T, Destroy> last(object);
    }
    object = nullptr;
  }

  T* object = nullptr;
};

}  // namespace metacached::concurrency
