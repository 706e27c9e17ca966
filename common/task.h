// Task: a detached coroutine bound to one event-loop executor, and awaiters for the
// socket operations it needs.
//
// A connection's work is one Task. It starts when spawn() or startHere() runs it on its loop,
// owns its frame until it returns, and then frees itself. Operations that complete
// later (socket reads and writes, a cache load) resume it on that same executor, so
// a Task only ever runs on the thread of its io_context. Completions are awaited as
// (error, value) pairs; nothing here throws.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/basic_stream_socket.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <iterator>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace metacached {

class [[nodiscard]] Task {
 public:
  struct promise_type {
    // The event loop the task runs on; set by spawn() before the first resumption.
    asio::io_context* loop = nullptr;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle) handle.destroy();  // never spawned
  }

  // Starts the task on `loop`: it runs there from its first statement on, after the
  // caller has moved on (the start is posted, never run inline). Thread-safe.
  friend void spawn(asio::io_context& loop, Task task) {
    auto h = std::exchange(task.handle, {});
    h.promise().loop = &loop;
    asio::post(loop, [h] { h.resume(); });
  }

  // Runs the task at once, in the calling thread, until it first waits; it goes on on
  // `loop`. Call only from the thread that runs `loop`.
  friend void startHere(asio::io_context& loop, Task task) {
    auto h = std::exchange(task.handle, {});
    h.promise().loop = &loop;
    h.resume();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  std::coroutine_handle<promise_type> handle;
};

// The awaiters below work on any stream for which nativeHandle(stream) gives its
// descriptor and waitable(stream) an Asio stream socket to wait with (found by
// argument-dependent lookup). For an Asio socket both are the socket itself.
template <typename Protocol, typename SocketExecutor>
int nativeHandle(asio::basic_stream_socket<Protocol, SocketExecutor>& socket) {
  return socket.native_handle();
}
template <typename Protocol, typename SocketExecutor>
asio::basic_stream_socket<Protocol, SocketExecutor>& waitable(asio::basic_stream_socket<Protocol, SocketExecutor>& socket) {
  return socket;
}

// co_await readSome(socket, buffer): reads what is there, or waits until something is.
// Yields {error, bytes}; the end of the stream is asio::error::eof. The socket's
// descriptor must be non-blocking (O_NONBLOCK).
template <typename Socket, typename Buffer>
auto readSome(Socket& socket, Buffer buffer) {
  struct Awaiter {
    Socket& socket;
    Buffer buffer;
    std::error_code error;
    std::size_t bytes = 0;

    bool await_ready() {
      // Most requests are already in the socket when the task looks: read at once.
      ssize_t n;
      do {
        n = ::recv(nativeHandle(socket), buffer.data(), buffer.size(), 0);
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
      waitable(socket).async_read_some(buffer, [this, h](std::error_code e, std::size_t n) {
        error = e;
        bytes = n;
        h.resume();
      });
    }
    std::pair<std::error_code, std::size_t> await_resume() { return {error, bytes}; }
  };
  return Awaiter{socket, buffer, {}, 0};
}

// co_await writeAll(socket, buffers): writes every byte of `buffers` (one
// asio::const_buffer, or a sequence of them, kept by value) or stops at the first
// error, and yields that error. A peer that has gone never signals the process
// (MSG_NOSIGNAL). The socket's descriptor must be non-blocking (O_NONBLOCK); the bytes
// must stay valid until the write is done.
template <typename Socket, typename Buffers>
auto writeAll(Socket& socket, const Buffers& buffers) {
  struct Awaiter {
    Socket& socket;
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
        n = ::sendmsg(nativeHandle(socket), &message, MSG_NOSIGNAL);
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
      asio::async_write(waitable(socket), rest, [this, h](std::error_code e, std::size_t) {
        error = e;
        h.resume();
      });
    }
    std::error_code await_resume() { return error; }
  };
  return Awaiter{socket, buffers, {}, {}};
}

}  // namespace metacached
