// NoDestructor<T>: holds a T that is constructed once and never destroyed.
//
// For process-lifetime objects (the database handle, the caches, the event loops):
// connection tasks and load threads may still be using them while the process exits,
// so their destructors must never run.
#pragma once

#include <new>
#include <utility>

namespace metacached {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the T alone

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage)); }

 private:
  alignas(T) unsigned char storage[sizeof(T)];
};

}  // namespace metacached
