/*
 * Runs Tasks on a real event loop in a second thread and talks to them over a connected pair of
 * local sockets. The test thread keeps the client end and uses plain blocking calls, while the
 * server end moves into the coroutine. Spawning comes before the loop's thread starts, and joining
 * that thread comes before the results are read.
 */
#include "common/task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace metacached {
namespace {

using asio::local::stream_protocol;

// The socket lives in the coroutine frame and closes when the task ends; seen is only a reference,
// so the caller must keep it alive until then.
Task echoOnce(stream_protocol::socket socket, std::string& seen) {
  char buf[64];
  auto [error, n] = co_await readSome(socket, asio::buffer(buf));
  if (error) co_return;
  seen.assign(buf, n);
  // Both pieces stay valid while the write is suspended: buf sits in the frame and "!" is a
  // literal.
  std::array<asio::const_buffer, 2> reply{asio::buffer(buf, n), asio::buffer("!", 1)};
  co_await writeAll(socket, reply);
}

TEST(Task, RunsOnItsLoopAndResumesAfterIo) {
  asio::io_context loop;
  stream_protocol::socket server(loop), client(loop);
  asio::local::connect_pair(server, client);
  // readSome calls recv() directly on the loop's thread; on a blocking descriptor that would stall
  // the loop instead of suspending the task.
  server.non_blocking(true);
  std::string seen;
  spawn(loop, echoOnce(std::move(server), seen));
  // run() returns once no work is left, so the start posted by spawn() must already be queued; it
  // ends by itself when the task is done.
  std::thread runner([&] { loop.run(); });
  // The task must wait for the bytes: they arrive only after it has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::write(client, asio::buffer("ping", 4));
  char out[8] = {};
  std::error_code ec;
  // Waits for exactly 5 bytes, the 4 of "ping" and the added "!".
  size_t n = asio::read(client, asio::buffer(out, 5), ec);
  runner.join();
  EXPECT_EQ(seen, "ping");
  EXPECT_EQ(std::string(out, n), "ping!");
}

TEST(Task, LargeWriteCompletesWhenPeerReadsSlowly) {
  asio::io_context loop;
  stream_protocol::socket server(loop), client(loop);
  asio::local::connect_pair(server, client);
  server.non_blocking(true);
  // 4 MiB, far more than a local socket normally buffers, so the first sendmsg() takes only a part
  // and the rest goes through async_write.
  std::string big(4 << 20, 'x');
  bool done = false;
  // Captures nothing on purpose: a coroutine lambda's captures live in the closure, not in the
  // frame. The data and the flag come in as references and must outlast the join.
  auto writer = [](stream_protocol::socket s, const std::string& data, bool& flag) -> Task {
    std::array<asio::const_buffer, 1> b{asio::buffer(data)};
    auto error = co_await writeAll(s, b);
    flag = !error;
  };
  spawn(loop, writer(std::move(server), big, done));
  std::thread runner([&] { loop.run(); });
  std::string got(big.size(), '\0');
  std::error_code ec;
  size_t n = asio::read(client, asio::buffer(got), ec);
  // Joining first makes it certain that the writer has set done before it is read.
  runner.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(n, big.size());
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace metacached
