// slow_readers: what clients that read a large reply slowly, or never, cost a server,
// and how fast that reply goes to clients that do read.
//
//   slow_readers --sock PATH --pid PID --request JSON [--clients 200] [--readers 4]
//                [--seconds 3]
//
// 0. Gets the reply once, waiting for the server to listen (and to load the object):
//    every later reply must have its length.
// 1. Opens --clients connections that each send the request and then never read, and
//    waits until the server's resident memory stops growing: "held".
// 2. Closes them all, waits a second: "after" (what the server kept of it).
// 3. --readers threads get the reply in a loop for --seconds, each reading it whole
//    and checking its length: replies/s and MiB/s.
//
// Output: a human summary and one line
//   RESULT clients baseKiB heldKiB afterKiB replies_per_s mib_per_s errors
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/process_stats.h"

namespace metacached::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::residentKiB;

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  for (int tries = 0; ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++tries) {
    if (errno != EAGAIN || tries > 10000) return UniqueFd();
    std::this_thread::sleep_for(1ms);
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Gets one reply whole: its length, or -1.
long long getOnce(const std::string& sock, const std::string& request) {
  UniqueFd fd = connectTo(sock);
  if (!fd || !sendAll(fd.get(), request)) return -1;
  static thread_local std::vector<char> buffer(1 << 20);
  long long total = 0;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      total += n;
    } else if (n == 0) {
      return total;
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

// Waits until the resident size has not grown by more than 1 % for a second (at most
// 30 s); returns it.
long settledKiB(long pid) {
  long last = residentKiB(pid);
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    long now = residentKiB(pid);
    if (now <= last + last / 100) return now;
    last = now;
  }
  return last;
}

int run(int argc, char** argv) {
  std::string sock, request;
  long pid = 0, clients = 200, readers = 4, seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--sock") sock = value;
    else if (name == "--pid") pid = std::atol(value.c_str());
    else if (name == "--request") request = value;
    else if (name == "--clients") clients = std::atol(value.c_str());
    else if (name == "--readers") readers = std::atol(value.c_str());
    else if (name == "--seconds") seconds = std::atol(value.c_str());
    else {
      std::fprintf(stderr, "slow_readers: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (sock.empty() || request.empty() || pid <= 0) {
    std::fprintf(stderr, "usage: slow_readers --sock PATH --pid PID --request JSON [--clients N] [--readers N]"
                         " [--seconds N]\n");
    return 2;
  }
  long long replyBytes = getOnce(sock, request);
  for (int tries = 0; replyBytes <= 0 && tries < 200; ++tries) {  // until the server listens
    std::this_thread::sleep_for(50ms);
    replyBytes = getOnce(sock, request);
  }
  if (replyBytes <= 0) {
    std::fprintf(stderr, "slow_readers: no reply\n");
    return 1;
  }

  long base = settledKiB(pid);
  std::vector<UniqueFd> idle;
  for (long i = 0; i < clients; ++i) {
    UniqueFd fd = connectTo(sock);
    if (!fd || !sendAll(fd.get(), request)) {
      std::fprintf(stderr, "slow_readers: client %ld could not send\n", i);
      return 1;
    }
    idle.push_back(std::move(fd));
  }
  long held = settledKiB(pid);
  idle.clear();
  std::this_thread::sleep_for(1s);
  long after = settledKiB(pid);

  std::atomic<long long> replies{0}, errors{0};
  std::vector<std::thread> threads;
  auto until = Clock::now() + std::chrono::seconds(seconds);
  auto start = Clock::now();
  for (long t = 0; t < readers; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        if (getOnce(sock, request) == replyBytes) {
          ++replies;
        } else {
          ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double perSecond = static_cast<double>(replies) / elapsed;
  double mib = perSecond * static_cast<double>(replyBytes) / (1 << 20);

  std::printf("%ld clients that never read a %lld-byte reply: resident %ld KiB -> %ld KiB held -> %ld KiB after\n",
              clients, replyBytes, base, held, after);
  std::printf("%ld readers: %.1f replies/s, %.0f MiB/s, %lld errors\n", readers, perSecond, mib,
              static_cast<long long>(errors));
  std::printf("RESULT %ld %ld %ld %ld %.2f %.1f %lld\n", clients, base, held, after, perSecond, mib,
              static_cast<long long>(errors));
  return errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace metacached::bench

int main(int argc, char** argv) { return metacached::bench::run(argc, argv); }
