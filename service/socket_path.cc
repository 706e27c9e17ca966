// Clearing the socket path and listening on it.
#include "service/socket_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace metacached::service {

namespace {

Error systemError(const std::string& what, int error) { return Error{what + ": " + std::strerror(error)}; }

}  // namespace

Status clearSocketPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return systemError("lstat " + path, errno);
  }
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) return systemError("remove " + path, errno);
  return {};
}

int maxListenBacklog() {
  constexpr int fallback = 128;
  UniqueFd fd(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
  if (!fd) return fallback;
  char text[32];
  ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return fallback;
  text[n] = '\0';
  long value = std::strtol(text, nullptr, 10);
  if (value <= 0) return fallback;
  return value > 65535 ? 65535 : static_cast<int>(value);
}

namespace {

// The address of `path`, or false when the path cannot be one: an empty path would
// bind to an automatic abstract address, and a path that does not fit would be cut
// short; both are refused as the kernel refuses a bad address.
bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<UnixSocketFor> UnixSocketFor::make(const std::string& path) {
  const std::string what = "listen unix " + path;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError(what + ": socket", errno);
  sockaddr_un address;
  if (!socketAddress(path, address)) return systemError(what + ": bind", EINVAL);
  return UnixSocketFor(path, address, maxListenBacklog(), std::move(fd));
}

Result<UniqueFd> UnixSocketFor::bindAndListen() && {
  const std::string what = "listen unix " + path;
  // The bind creates the file with 0777 masked by the file-creation mask: cleared, the
  // bits are 0777 from the start.
  mode_t mask = ::umask(0);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindError = errno;
  ::umask(mask);
  if (bound != 0) return systemError(what + ": bind", bindError);
  if (::listen(fd.get(), backlog) != 0) return systemError(what + ": listen", errno);
  return std::move(fd);
}

}  // namespace metacached::service
