#include "runtime/task.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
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
