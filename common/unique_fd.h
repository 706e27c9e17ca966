// UniqueFd: the one owner of a file descriptor; closes it when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace metacached {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int owned) : fd(owned) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd, -1); }
  void reset(int next = -1) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }

 private:
  int fd = -1;
};

}  // namespace metacached
