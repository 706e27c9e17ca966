// The socket service.
#include "service/socket_service.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cache/metadata_cache.h"
#include "common/cores.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "runtime/runtime.h"
#include "service/connection.h"
#include "service/socket_path.h"
#include "service/startup.h"

namespace metacached::service {

namespace {

// Accepting fails for want of descriptors or buffers: retrying at once would only spin.
bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Lets the daemon hold as many connections as the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void runSocketService() {
  static NoDestructor<cache::MetadataCache> UC("u", 100);
  static NoDestructor<cache::MetadataCache> PC("p", 100);

  if (Status cleared = clearSocketPath(sockpath); !cleared) fatalLine(cleared.error());
  auto listening = listenUnix(sockpath);
  if (!listening) fatalLine(listening.error());
  (void)::chmod(sockpath.c_str(), 0777);  // whatever the umask; a failure leaves the bits as created
  UniqueFd listener = std::move(listening.value());

  raiseOpenFileLimit();
  static NoDestructor<runtime::EventLoops> loops(usableCores());  // one event loop per core

  using namespace std::chrono_literals;
  constexpr auto firstPause = 5ms;
  constexpr auto longestPause = 1000ms;
  auto pause = firstPause;
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      logRepeated(std::string("accept unix ") + sockpath + ": " + std::strerror(error));
      // Every failure that is not a plain retry waits, so the loop never spins;
      // shortages of descriptors wait longer each time until an accept succeeds.
      std::this_thread::sleep_for(pause);
      if (isResourceShortage(error)) pause = pause * 2 > longestPause ? longestPause : pause * 2;
      continue;
    }
    pause = firstPause;
    // The task is made on its loop's thread: its frame is then allocated and freed by
    // the same thread, which keeps the allocator from locking across threads.
    loops->dispatch([fd, users = UC.get(), posts = PC.get()](asio::io_context& loop) {
      startHere(loop, handleConnection(runtime::ClientConnection(loop, UniqueFd(fd)), *users, *posts));
    });
  }
}

}  // namespace metacached::service
