// floor: the least a server can do for the one-request-per-connection pattern, so that
// its rate is the ceiling for this machine: epoll workers share one listening Unix
// socket, accept with accept4, read once, write a fixed 40-byte reply and close.
//
//   floor --sock PATH [--threads N]
//
// N defaults to the number of CPUs the process may run on. It runs until a signal ends
// it; the socket file stays behind and is replaced at the next start.
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace metacached::bench {
namespace {

// 40 bytes, shaped like a value list so that a reader of the reply sees its kind.
constexpr std::string_view reply = R"(a:1:{i:0;s:22:"0123456789012345678901";})";
static_assert(reply.size() == 40);

// Reads the request once and answers. False when the request has not arrived yet.
bool answer(int fd) {
  char request[4096];
  ssize_t n = ::read(fd, request, sizeof request);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n > 0) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(fd);
  return true;
}

void work(int listener) {
  UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller) {
    std::perror("floor: epoll_create1");
    std::exit(1);
  }
  // Exclusive wake-ups: one worker per incoming connection, not all of them.
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen.data.fd = listener;
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener, &listen) != 0) {
    std::perror("floor: epoll_ctl");
    std::exit(1);
  }
  epoll_event events[256];
  for (;;) {
    int ready = ::epoll_wait(poller.get(), events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd != listener) {
        (void)answer(fd);  // a closed fd leaves the epoll set by itself
        continue;
      }
      for (;;) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) break;
        // The request usually follows the connect at once; wait for it only when it has not.
        if (answer(conn)) continue;
        epoll_event in{};
        in.events = EPOLLIN;
        in.data.fd = conn;
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, conn, &in) != 0) ::close(conn);
      }
    }
  }
}

int run(int argc, char** argv) {
  std::string path;
  unsigned threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--sock") path = argv[i + 1];
    else if (a == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "usage: floor --sock PATH [--threads N]\n");
    return 2;
  }
  if (threads == 0) {
    cpu_set_t cpus;
    threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 65535) != 0) {
    std::fprintf(stderr, "floor: listen %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  (void)::chmod(path.c_str(), 0777);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work, listener.get());
  for (auto& w : workers) w.join();
  return 0;
}

}  // namespace
}  // namespace metacached::bench

int main(int argc, char** argv) { return metacached::bench::run(argc, argv); }
