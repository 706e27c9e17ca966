// The fault-injecting TCP proxy of the tests.
#include "testsupport/tcp_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace metacached::testsupport {

namespace {

// Relays bytes between clients of a loopback port and a target server, while tests cut, freeze or
// close the flow. One thread accepts clients and dials the target for each, then gives the pair to
// a worker thread, which moves both directions in one poll loop. The controls set atomics or shut
// sockets down, and the loops notice on a later pass. stopEvent is written once and never read, so
// it stays readable and ends the accept loop and every worker.
constexpr int kHangPollMs = 10;

UniqueFd dial(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return UniqueFd();
  UniqueFd fd;
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s && ::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      fd = std::move(s);
      break;
    }
  }
  freeaddrinfo(found);
  if (fd) {
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would kill the test.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The bytes that have arrived on `fd` and wait to be read.
int64_t queuedBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

// One forwarded connection: the client's socket and the server's.
struct TcpProxy::Link {
  UniqueFd client;
  UniqueFd server;
  int64_t cutAfter;  // fixed when the connection is accepted
  std::atomic<bool> closing{false};
  std::atomic<int64_t> held{0};  // while hanging: bytes queued on both sockets, unread

  // Shuts the sockets down without closing them: another thread may call this while the worker
  // still polls these descriptors, and a closed number could be reused under it.
  void shutdownBoth() {
    closing.store(true);
    ::shutdown(client.get(), SHUT_RDWR);
    ::shutdown(server.get(), SHUT_RDWR);
  }
};

Result<std::unique_ptr<TcpProxy>> TcpProxy::start(std::string targetHost, uint16_t targetPort) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Error{std::string("proxy socket: ") + std::strerror(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return Error{std::string("proxy listen: ") + std::strerror(errno)};
  }
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  auto proxy =
      std::make_unique<TcpProxy>(Key{}, std::move(listener), ntohs(addr.sin_port), std::move(targetHost), targetPort);
  if (!proxy->stopEvent) return Error{std::string("proxy eventfd: ") + std::strerror(errno)};
  // The thread starts only after construction, because it uses the mutex and the vectors, which
  // are declared after acceptor.
  proxy->acceptor = std::thread([p = proxy.get()] { p->acceptLoop(); });
  return proxy;
}

TcpProxy::TcpProxy(Key, UniqueFd l, uint16_t port, std::string host, uint16_t tport)
    : listener(std::move(l)),
      stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      listenPort(port),
      targetHost(std::move(host)),
      targetPort(tport) {}

TcpProxy::~TcpProxy() {
  uint64_t one = 1;
  if (stopEvent) (void)!::write(stopEvent.get(), &one, sizeof one);
  // Joining the acceptor first means no link or worker can be added after closeAll() and the swap
  // below.
  if (acceptor.joinable()) acceptor.join();
  closeAll();
  std::vector<std::thread> started;
  {
    std::lock_guard lock(mutex);
    started.swap(workers);
  }
  // Joined without the mutex, since each worker takes it to remove its link before it ends.
  for (std::thread& t : started) t.join();
}

int64_t TcpProxy::heldBytes() {
  // A link keeps its last count until its worker runs again, so after a hang the flag decides, not
  // the counts.
  if (!hanging.load()) return 0;
  std::lock_guard lock(mutex);
  int64_t sum = 0;
  for (const std::shared_ptr<Link>& link : links) sum += link->held.load();
  return sum;
}

int TcpProxy::openConnections() {
  std::lock_guard lock(mutex);
  return static_cast<int>(links.size());
}

void TcpProxy::closeAll() {
  std::lock_guard lock(mutex);
  for (const std::shared_ptr<Link>& link : links) link->shutdownBoth();
}

void TcpProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    acceptedCount.fetch_add(1);
    auto link = std::make_shared<Link>();
    link->client = std::move(client);
    link->server = dial(targetHost, targetPort);
    link->cutAfter = cutAfter.load();
    if (!link->server) continue;  // the client sees its connection closed
    int one = 1;
    setsockopt(link->client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The link is listed before its worker exists, so the worker's erase at the end finds it.
    std::lock_guard lock(mutex);
    links.push_back(link);
    workers.emplace_back([this, link] { forward(link); });
  }
}

void TcpProxy::forward(std::shared_ptr<Link> link) {
  char buffer[16384];
  int64_t serverBytes = 0;
  for (;;) {
    if (link->closing.load()) break;
    bool hang = hanging.load();
    short want = hang ? 0 : POLLIN;
    pollfd fds[3] = {{link->client.get(), want, 0}, {link->server.get(), want, 0}, {stopEvent.get(), POLLIN, 0}};
    // setHang() wakes nobody, so the timeout makes an idle worker reread the flag. While hanging
    // no input is asked for, and the short timeout keeps the held count fresh.
    int ready = ::poll(fds, 3, hang ? kHangPollMs : 100);
    if (ready < 0 && errno != EINTR) break;
    if (fds[2].revents) break;
    if (hang || ready <= 0) {
      // poll reports these two even when no events were requested, so a fully closed connection
      // ends during a hang too.
      if ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) break;
      link->held.store(hang ? queuedBytes(link->client.get()) + queuedBytes(link->server.get()) : 0);
      continue;
    }
    link->held.store(0);
    if (fds[0].revents) {
      ssize_t n = ::recv(link->client.get(), buffer, sizeof buffer, 0);
      if (n <= 0 || !sendAll(link->server.get(), buffer, static_cast<size_t>(n))) break;
    }
    if (fds[1].revents) {
      size_t room = sizeof buffer;
      // Never reads past the cut: with cutAfter 10 and 6 bytes already passed, room is 4. With
      // cutAfter 0, room is 0 and the link ends at the server's first bytes.
      if (link->cutAfter >= 0) room = std::min<int64_t>(room, link->cutAfter - serverBytes);
      if (room == 0) break;
      ssize_t n = ::recv(link->server.get(), buffer, room, 0);
      if (n <= 0 || !sendAll(link->client.get(), buffer, static_cast<size_t>(n))) break;
      serverBytes += n;
      if (link->cutAfter >= 0 && serverBytes >= link->cutAfter) break;
    }
  }
  // Ending either direction ends both, so each peer sees the close.
  link->shutdownBoth();
  std::lock_guard lock(mutex);
  links.erase(std::remove(links.begin(), links.end(), link), links.end());
  // The descriptors close when the last holder of the link lets go.
}

}  // namespace metacached::testsupport
