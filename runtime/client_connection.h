// ClientConnection: one accepted client connection, owned by its task, and the
// awaiters a task uses on it.
//
// Most requests are already waiting in the socket when the task first looks, and most
// replies fit the socket's buffer at once, so most connections never wait. Such a
// connection is read, answered and closed with plain system calls and never touches
// the event loop's epoll set: registering it there and taking it out again would cost
// two epoll_ctl calls, which contend with the loop's own epoll_wait. Only a connection
// that must wait gets an Asio socket, made on first need on its task's loop.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace metacached::runtime {

class ClientConnection {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // `accepted`: a connected, non-blocking Unix stream socket. `owner`: the loop of the
  // task that will own the connection; the Asio socket is made only from that loop's
  // thread.
  ClientConnection(asio::io_context& owner, UniqueFd accepted) : loop(&owner), fd(std::move(accepted)) {}
  ClientConnection(ClientConnection&&) noexcept = default;
  ClientConnection& operator=(ClientConnection&&) noexcept = default;
  ~ClientConnection() = default;  // closes the descriptor (through the socket, if made)

  int descriptor() { return socket ? socket->native_handle() : fd.get(); }

  // The loop of the task that owns the connection (for handing it to another task there).
  asio::io_context& owner() const { return *loop; }

  // The Asio socket for waiting on this connection; made (and registered with the loop)
  // on the first call. If that fails the socket stays closed, and waiting on it fails.
  Socket& waitable() {
    if (!socket) {
      socket.emplace(*loop);
      std::error_code ec;
      socket->assign(asio::local::stream_protocol(), fd.get(), ec);
      if (!ec) fd.release();
    }
    return *socket;
  }

 private:
  asio::io_context* loop;
  UniqueFd fd;
  std::optional<Socket> socket;
};

// co_await readSome(connection, buffer): reads what is there, or waits until something
// is. Yields {error, bytes}; the end of the stream is asio::error::eof.
template <typename Buffer>
auto readSome(ClientConnection& connection, Buffer buffer) {
  struct Awaiter {
    ClientConnection& connection;
    Buffer buffer;
    std::error_code error;
    std::size_t bytes = 0;

    bool await_ready() {
      // Most requests are already in the socket when the task looks: read at once.
      ssize_t n;
      do {
        n = ::recv(connection.descriptor(), buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        bytes = static_cast<std::size_t>(n);
      } else if (n == 0) {
        error = asio::error::eof;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
      } else {
        error = std::error_code(errno, asio::error::get_system_category());
      }
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) {
      connection.waitable().async_read_some(buffer, [this, h](std::error_code e, std::size_t n) {
        error = e;
        bytes = n;
        h.resume();
      });
    }
    std::pair<std::error_code, std::size_t> await_resume() { return {error, bytes}; }
  };
  return Awaiter{connection, buffer, {}, 0};
}

// co_await writeAll(connection, buffers): writes every byte of `buffers` (one
// asio::const_buffer, or a sequence of them, kept by value) or stops at the first
// error, and yields that error. A peer that has gone never signals the process
// (MSG_NOSIGNAL). The bytes must stay valid until the write is done.
template <typename Buffers>
auto writeAll(ClientConnection& connection, const Buffers& buffers) {
  struct Awaiter {
    ClientConnection& connection;
    Buffers buffers;
    std::error_code error;
    std::vector<asio::const_buffer> rest;

    bool await_ready() {
      // Replies are small: nearly always the socket takes them whole, at once.
      iovec pieces[8];
      msghdr message{};
      std::size_t total = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        total += b.size();
        if (message.msg_iovlen < std::size(pieces)) {
          pieces[message.msg_iovlen++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
      }
      message.msg_iov = pieces;
      ssize_t n;
      do {
        n = ::sendmsg(connection.descriptor(), &message, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error = std::error_code(errno, asio::error::get_system_category());
        return true;
      }
      std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
      if (written == total) return true;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        std::size_t skip = written < b.size() ? written : b.size();
        written -= skip;
        if (b.size() > skip) rest.push_back(b + skip);
      }
      return false;
    }
    void await_suspend(std::coroutine_handle<> h) {
      asio::async_write(connection.waitable(), rest, [this, h](std::error_code e, std::size_t) {
        error = e;
        h.resume();
      });
    }
    std::error_code await_resume() { return error; }
  };
  return Awaiter{connection, buffers, {}, {}};
}

}  // namespace metacached::runtime
