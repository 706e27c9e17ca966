// A TCP proxy that delays every byte by a fixed time in each direction, so that a local
// database behaves like one on another host (bench/wordpress). Bytes keep their order and
// the link its throughput: each chunk read is sent on once its own time has come, by a
// writer thread per direction, so delays do not add up along a long reply.
//
//   delay_proxy TARGET_HOST TARGET_PORT DELAY_MICROSECONDS
//
// Listens on a free port of 127.0.0.1, prints it on a line of its own, and forwards each
// connection to the target until standard input is closed or a signal ends it.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using metacached::UniqueFd;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the source has closed
};

// One direction of a connection: a reader fills the queue, a writer drains it on time.
class Direction {
 public:
  Direction(int source, int sink, std::chrono::microseconds wait) : from(source), to(sink), delay(wait) {}

  void read() {
    std::vector<char> buffer(65536);
    for (;;) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      push(Chunk{Clock::now() + delay, n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string()});
      if (n <= 0) return;
    }
  }

  void write() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return !queue.empty(); });
        chunk = std::move(queue.front());
        queue.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.bytes.empty() || !sendAll(chunk.bytes)) {
        ::shutdown(to, SHUT_WR);
        ::shutdown(from, SHUT_RD);
        return;
      }
    }
  }

 private:
  void push(Chunk chunk) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(chunk));
    ready.notify_one();
  }

  bool sendAll(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  const int from;
  const int to;
  const std::chrono::microseconds delay;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> queue;  // guarded by mutex
};

struct Connection {
  UniqueFd client;
  UniqueFd server;
  std::unique_ptr<Direction> up;
  std::unique_ptr<Direction> down;
};

UniqueFd dial(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return UniqueFd();
  UniqueFd fd;
  for (addrinfo* a = found; a && !fd; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s && ::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) fd = std::move(s);
  }
  freeaddrinfo(found);
  return fd;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy TARGET_HOST TARGET_PORT DELAY_MICROSECONDS\n");
    return 2;
  }
  const std::chrono::microseconds delay(std::atol(argv[3]));
  // The kernel's default timer slack (50 us) would be a fifth of a 250 us delay.
  prctl(PR_SET_TIMERSLACK, 1UL);

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "delay_proxy: listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) return 0;  // the caller has gone
    }
    if (!fds[0].revents) continue;
    auto conn = std::make_shared<Connection>();
    conn->client = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn->client) continue;
    conn->server = dial(argv[1], argv[2]);
    if (!conn->server) continue;  // the client sees its connection closed
    noDelay(conn->client.get());
    noDelay(conn->server.get());
    conn->up = std::make_unique<Direction>(conn->client.get(), conn->server.get(), delay);
    conn->down = std::make_unique<Direction>(conn->server.get(), conn->client.get(), delay);
    // Each thread holds the connection; its descriptors close when the last one ends.
    std::thread([conn] { conn->up->read(); }).detach();
    std::thread([conn] { conn->up->write(); }).detach();
    std::thread([conn] { conn->down->read(); }).detach();
    std::thread([conn] { conn->down->write(); }).detach();
  }
}
