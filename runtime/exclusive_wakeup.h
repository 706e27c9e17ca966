// ExclusiveWakeup: a descriptor that an event loop's reactor has registered in its epoll
// set, registered there again with EPOLLEXCLUSIVE, so that a readiness it shares with
// other loops' sets (the one listening socket, through a dup of it per loop) wakes one
// sleeping loop instead of all of them.
//
// Asio registers its descriptors itself, with flags of its own and no way to add one.
// The set and the registration's data (Asio's record of the descriptor) are read from
// /proc/self/fdinfo (proc(5)); the descriptor is then taken out of the set and added
// again with the same data and EPOLLEXCLUSIVE, so Asio handles its events as before.
#pragma once

#include <cstdint>
#include <optional>

namespace metacached::runtime {

class ExclusiveWakeup {
 public:
  // Finds the one epoll set of this process that holds `fd` and registers `fd` there
  // again for exclusive wake-ups (edge-triggered reads, as Asio's own registration).
  // Empty when that cannot be done (no /proc, no such set, or more than one): the
  // registration is then Asio's, which wakes every loop but is otherwise the same.
  static std::optional<ExclusiveWakeup> make(int fd);

  // Takes `fd` out of the set (its loop stops being woken for it), and puts it back
  // (as Asio registered it, should the exclusive registration fail: the loop must see
  // it again). While it is out, the other loops' sets take its wake-ups.
  void remove();
  void restore();

 private:
  ExclusiveWakeup(int epollFd, int descriptor, uint64_t registrationData)
      : epoll(epollFd), fd(descriptor), data(registrationData) {}
  // Registers `fd` exclusively; failing that, as Asio did (`registered` stays false).
  void add();

  int epoll;  // the reactor's: owned by Asio, which outlives this
  int fd;
  uint64_t data;
  bool registered = true;
};

}  // namespace metacached::runtime
