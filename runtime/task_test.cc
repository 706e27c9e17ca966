#include "runtime/task.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/client_connection.h"

namespace metacached::runtime {
namespace {

// A connected pair: the task's non-blocking end, made into a ClientConnection of
// `loop`, and the test's blocking end.
struct Pair {
  ClientConnection server;
  UniqueFd client;
};
Pair connectedPair(asio::io_context& loop) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int flags = ::fcntl(fds[0], F_GETFL);
  EXPECT_EQ(::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
  return Pair{ClientConnection(loop, UniqueFd(fds[0])), UniqueFd(fds[1])};
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

Task echoOnce(ClientConnection connection, std::string& seen) {
  char buf[64];
  auto [error, n] = co_await readSome(connection, asio::buffer(buf));
  if (error) co_return;
  seen.assign(buf, n);
  std::array<asio::const_buffer, 2> reply{asio::buffer(buf, n), asio::buffer("!", 1)};
  co_await writeAll(connection, reply);
}

TEST(Task, RunsOnItsLoopAndResumesAfterIo) {
  asio::io_context loop;
  auto [server, client] = connectedPair(loop);
  std::string seen;
  spawn(loop, echoOnce(std::move(server), seen));
  std::thread runner([&] { loop.run(); });
  // The task must wait for the bytes: they arrive only after it has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::write(client.get(), "ping", 4), 4);
  std::string out = readAll(client.get());  // until the task has closed its end
  runner.join();
  EXPECT_EQ(seen, "ping");
  EXPECT_EQ(out, "ping!");
}

TEST(Task, LargeWriteCompletesWhenPeerReadsSlowly) {
  asio::io_context loop;
  auto [server, client] = connectedPair(loop);
  std::string big(4 << 20, 'x');
  bool done = false;
  auto writer = [](ClientConnection c, const std::string& data, bool& flag) -> Task {
    auto error = co_await writeAll(c, asio::buffer(data));
    flag = !error;
  };
  spawn(loop, writer(std::move(server), big, done));
  std::thread runner([&] { loop.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the socket's buffer fills first
  std::string got = readAll(client.get());
  runner.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, big);
}

// A CancellableWakeupAwaiter that completes (with 7) only when the test says so.
struct HeldWait {
  Wakeup wakeup;
  bool cancelled = false;
  bool await_ready() { return false; }
  bool await_suspend(Wakeup w) {
    wakeup = w;
    return true;
  }
  bool cancel() {
    cancelled = true;
    return true;
  }
  int await_resume() { return 7; }
  void complete() {
    if (!cancelled) wakeup.wake();
  }
};

Task watchHeldWait(ClientConnection connection, HeldWait& held, std::optional<int>& result, bool& finished) {
  result = co_await unlessHangUp(connection, held);
  finished = true;
}

// The loop's reactor reports readiness in batches, and runs the handlers that were
// already queued before the batch: a connection closed by one of them leaves its
// readiness in the batch, and the reactor hands the same record to the next socket it
// registers, which then receives that readiness. So a hang-up reported for a socket is
// taken only as a reason to look.
TEST(UnlessHangUp, AHangUpOfAClosedConnectionIsNotTakenForTheNextOnes) {
  asio::io_context loop;
  auto [closed, closedClient] = connectedPair(loop);
  std::optional<ClientConnection> gone(std::move(closed));
  gone->waitable();  // registered with the reactor
  closedClient.reset();  // its hang-up is ready for the reactor's next batch
  auto [watched, watchedClient] = connectedPair(loop);
  HeldWait held;
  std::optional<int> result;
  bool finished = false;
  // Queued before the batch: the closed connection goes, then a task starts watching
  // the other one (whose socket takes the record the closed one gave back).
  asio::post(loop, [&] { gone.reset(); });
  asio::post(loop, [&, watched = std::move(watched)]() mutable {
    startHere(loop, watchHeldWait(std::move(watched), held, result, finished));
  });
  loop.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished) << "the watch ended while its client was still there";
  EXPECT_FALSE(held.cancelled);
  // The client is there: its wait completes, and the watch yields its result.
  asio::post(loop, [&] { held.complete(); });
  loop.restart();
  loop.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(finished);
  EXPECT_EQ(result, std::optional<int>(7));
  // A real hang-up of a watched client still ends its watch at once.
  auto [another, anotherClient] = connectedPair(loop);
  HeldWait second;
  std::optional<int> secondResult;
  bool secondFinished = false;
  spawn(loop, watchHeldWait(std::move(another), second, secondResult, secondFinished));
  loop.restart();
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondFinished);
  anotherClient.reset();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(secondFinished);
  EXPECT_TRUE(second.cancelled);
  EXPECT_EQ(secondResult, std::nullopt);
  (void)watchedClient;
}

Task throwing(const char* what) {
  co_await std::suspend_never{};
  if (what != nullptr) throw std::runtime_error(what);
  throw 42;
}

TEST(TaskDeathTest, AnExceptionEscapingATaskEndsTheProcessWithAFatalLine) {
  struct Case {
    const char* thrown;
    const char* line;
  } cases[] = {
      {"socket table broke", "^[0-9/]{10} [0-9:]{8} connection task: socket table broke\n$"},
      {nullptr, "^[0-9/]{10} [0-9:]{8} connection task: unknown exception\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          asio::io_context loop;
          spawn(loop, throwing(c.thrown));
          loop.run();
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace metacached::runtime
