// The request on a Unix socket, with one time limit for the whole exchange.
#include "ctl/exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace metacached::ctl {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`: false when the time is up.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each round, so a poll cut short by a signal does not start
  // the limit again. Less than a whole millisecond left counts as none. An error or hang-up on the
  // socket also gives true, and the caller's next send or recv tells which.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

}  // namespace

// One deadline covers sending and reading together, so a daemon that trickles its reply cannot
// stretch the exchange. UniqueFd closes the socket on every return.
Result<std::string> exchange(const std::string& sockpath, std::string_view request, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string where = "unix " + sockpath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed `address` supplies.
  if (sockpath.size() >= sizeof address.sun_path) return Error{"connect " + where + ": the path is too long"};
  std::memcpy(address.sun_path, sockpath.data(), sockpath.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{std::string("socket: ") + std::strerror(errno)};
  // A connect waits while the daemon's accept queue is full: for the time limit at most.
  auto millis = limit.count();
  // For example, 2500 ms becomes 2 s and 500000 µs.
  timeval bound{static_cast<time_t>(millis / 1000), static_cast<suseconds_t>(millis % 1000 * 1000)};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // For a Unix socket this is how an expired send timeout shows in connect.
    if (errno == EAGAIN) return Error{"connect " + where + ": the daemon did not take the connection in time"};
    return Error{"connect " + where + ": " + std::strerror(errno)};
  }
  // Only after the connect: on a non-blocking socket, a full accept queue would fail at once
  // instead of being waited for.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error{std::string("fcntl: ") + std::strerror(errno)};
  }
  for (size_t sent = 0; sent < request.size();) {
    // May take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return Error{"write " + where + ": no room within the time limit"};
    } else if (errno != EINTR) {
      return Error{"write " + where + ": " + std::strerror(errno)};
    }
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      // A reset ends the reply like an orderly close, and what arrived before it is kept.
      return reply;
    } else if (errno == EAGAIN) {
      if (!waitFor(fd.get(), POLLIN, deadline)) {
        // Whole seconds, rounded down: a limit of 2500 ms is shown as 2 s.
        auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
        return Error{"read " + where + ": no reply within " + std::to_string(static_cast<int>(seconds)) + " s"};
      }
    } else if (errno != EINTR) {
      return Error{"read " + where + ": " + std::strerror(errno)};
    }
  }
}

}  // namespace metacached::ctl
