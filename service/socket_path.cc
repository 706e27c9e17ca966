// Clearing the socket path and listening on it.
#include "service/socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (in >> value && value > 0) return value > 65535 ? 65535 : static_cast<int>(value);
  return 128;
}

Result<UniqueFd> listenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError(what + ": socket", errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty path would bind to an automatic abstract address, and a path that does not
  // fit would be cut short: both are refused as the kernel refuses a bad address.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return systemError(what + ": bind", EINVAL);
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return systemError(what + ": bind", errno);
  }
  if (::listen(fd.get(), maxListenBacklog()) != 0) return systemError(what + ": listen", errno);
  return fd;
}

}  // namespace metacached::service
