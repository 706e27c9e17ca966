// Event loops that accept for themselves, on a real listening Unix socket.
#include "runtime/event_loops.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace metacached::runtime {
namespace {

using namespace std::chrono_literals;

// A listening socket in a directory of its own.
class Listener {
 public:
  Listener() {
    char dir[] = "/tmp/event-loops-test.XXXXXX";
    if (::mkdtemp(dir) != nullptr) directory = dir;
    path = directory + "/s";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4096) != 0) fd.reset();
  }
  ~Listener() {
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
  }

  // Connects, sends a byte and reads until the server closes; the bytes read.
  std::string exchange() const {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    (void)::send(c.get(), "?", 1, MSG_NOSIGNAL);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = ::recv(c.get(), buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
    return got;
  }

  std::string directory, path;
  UniqueFd fd;
};

// Answers "!" and closes.
void answer(asio::io_context&, UniqueFd connection) { (void)::send(connection.get(), "!", 1, MSG_NOSIGNAL); }

bool noFailure(int error) {
  ADD_FAILURE() << "accept failed: " << std::strerror(error);
  return false;
}

uint64_t sum(const std::vector<uint64_t>& counts) { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

// Many clients at once, each connection quickly served: every one is accepted and
// answered, by one loop or several (a lost wake-up would leave a client hanging).
TEST(EventLoops, EveryConnectionOfManyClientsIsAcceptedAndStarted) {
  constexpr unsigned clients = 8, each = 2000;
  for (unsigned loopCount : {1u, 3u}) {
    Listener listener;
    ASSERT_TRUE(listener.fd) << std::strerror(errno);
    EventLoops loops(loopCount);
    loops.share(listener.fd.get());
    loops.accept({.accepted = answer, .failed = noFailure});
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (unsigned i = 0; i < each; ++i) {
          if (listener.exchange() != "!") ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0u) << loopCount << " loops";
    EXPECT_EQ(sum(loops.acceptedPerLoop()), uint64_t{clients} * each) << loopCount << " loops";
  }
}

// Each accepted connection holds its loop until as many connections as there are loops
// have been accepted: that happens only if a busy loop leaves the next connection to
// a sleeping one, so each loop takes exactly one.
TEST(EventLoops, ABusyLoopLeavesTheNextConnectionToASleepingOne) {
  constexpr unsigned loopCount = 4;
  Listener listener;
  ASSERT_TRUE(listener.fd) << std::strerror(errno);
  EventLoops loops(loopCount);
  std::mutex mutex;
  std::condition_variable allIn;
  unsigned holding = 0;  // guarded by mutex
  bool gaveUp = false;   // guarded by mutex
  loops.share(listener.fd.get());
  loops.accept({.accepted =
                    [&](asio::io_context& loop, UniqueFd connection) {
                      std::unique_lock hold(mutex);
                      ++holding;
                      allIn.notify_all();
                      if (!allIn.wait_for(hold, 60s, [&] { return holding >= loopCount; })) {
                        gaveUp = true;
                      }
                      hold.unlock();
                      answer(loop, std::move(connection));
                    },
                .failed = noFailure});
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < loopCount; ++c) {
    clients.emplace_back([&] { EXPECT_EQ(listener.exchange(), "!"); });
  }
  for (auto& t : clients) t.join();
  EXPECT_FALSE(gaveUp) << "a connection waited while loops slept";
  EXPECT_EQ(loops.acceptedPerLoop(), std::vector<uint64_t>(loopCount, 1));
}

// Times the threads of this process other than the calling one have blocked so far
// (voluntary context switches): each is a sleep, to be woken again.
uint64_t otherThreadsSleeps() {
  uint64_t total = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// One connection at a time, from this thread: each wakes one sleeping loop, which goes
// back to sleep once it has served it. A wake-up of every loop per connection (each
// woken loop then finds the connection taken, in the kernel, and sleeps again) would
// make about one sleep per loop and connection.
TEST(EventLoops, AConnectionWakesOneSleepingLoop) {
  constexpr unsigned loopCount = 8, connections = 1000;
  Listener listener;
  ASSERT_TRUE(listener.fd) << std::strerror(errno);
  EventLoops loops(loopCount);
  loops.share(listener.fd.get());
  loops.accept({.accepted = answer, .failed = noFailure});
  ASSERT_EQ(listener.exchange(), "!");  // every loop has started and waits
  uint64_t before = otherThreadsSleeps();
  for (unsigned i = 0; i < connections; ++i) ASSERT_EQ(listener.exchange(), "!");
  uint64_t sleeps = otherThreadsSleeps() - before;
  std::printf("%u connections one at a time on %u loops: %.2f sleeps of the loops per connection\n", connections,
              loopCount, static_cast<double>(sleeps) / connections);
  EXPECT_LT(sleeps, uint64_t{3} * connections);
}

}  // namespace
}  // namespace metacached::runtime
