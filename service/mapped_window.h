// MappedWindow: the buffer of a large reply, mapped on its own.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <span>

namespace metacached::service {

// The window of a large reply, mapped on its own: its memory leaves the process when
// the connection ends. From the allocator's heap it would often stay, held in place by
// smaller blocks of longer life made after it.
class MappedWindow {
 public:
  explicit MappedWindow(size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bytes = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~MappedWindow() {
    if (bytes != nullptr) ::munmap(bytes, size);
  }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;

  // Empty when the mapping failed.
  std::span<char> span() const { return bytes == nullptr ? std::span<char>() : std::span<char>(bytes, size); }

 private:
  size_t size;
  char* bytes;
};

}  // namespace metacached::service
