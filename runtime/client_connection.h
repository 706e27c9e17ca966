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

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/wakeup.h"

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

  // True when the client has gone: it closed the connection (or shut down both of its
  // sides) or the socket has failed. A client that only ended its sending side is
  // still there, waiting for its reply. Does not wait.
  bool peerGone() {
    pollfd p{descriptor(), 0, 0};  // hang-ups and errors are reported whatever is asked
    return ::poll(&p, 1, 0) != 0;
  }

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
      // Replies are small, or a gather of a few dozen pieces: nearly always the socket
      // takes them whole, at once. Up to this many pieces go in one call.
      constexpr std::size_t perCall = 64;
      auto next = asio::buffer_sequence_begin(buffers);
      const auto end = asio::buffer_sequence_end(buffers);
      std::size_t skip = 0;  // bytes of *next already written
      while (next != end) {
        iovec pieces[perCall];
        msghdr message{};
        std::size_t total = 0;
        for (auto it = next; it != end && message.msg_iovlen < perCall; ++it) {
          asio::const_buffer b = asio::const_buffer(*it) + (it == next ? skip : 0);
          total += b.size();
          pieces[message.msg_iovlen++] = iovec{const_cast<void*>(b.data()), b.size()};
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
        bool full = written < total;  // the socket takes no more for now
        // Past what was written: whole pieces, then part of one.
        for (; next != end; ++next) {
          std::size_t left = asio::const_buffer(*next).size() - skip;
          if (written < left) break;
          written -= left;
          skip = 0;
        }
        skip += written;
        if (full) break;
      }
      if (next == end) return true;
      for (auto it = next; it != end; ++it) {
        asio::const_buffer b = asio::const_buffer(*it) + (it == next ? skip : 0);
        if (b.size() > 0) rest.push_back(b);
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

// A source of bytes written piece by piece (protocol::ValueListEncoder): fill(out, room)
// writes up to `room` bytes at `out` and returns their number, 0 only once it has no
// more.
template <class S>
concept ByteSource = requires(S& s, char* out, std::size_t room) {
  { s.fill(out, room) } -> std::same_as<std::size_t>;
};

// co_await writeFrom(connection, source, window): fills `window` from `source` and
// writes it, again and again as the socket drains, until `source` has no more or a
// write fails; yields that error. So a reply of any size holds only the window
// (which must be large enough for the source to make progress). A client that goes
// away ends the write with an error; one that never reads keeps it waiting.
template <ByteSource Source>
auto writeFrom(ClientConnection& connection, Source& source, std::span<char> window) {
  struct Awaiter {
    ClientConnection& connection;
    Source& source;
    std::span<char> window;
    std::size_t begin = 0, end = 0;  // the filled bytes of the window not yet written
    std::error_code error;
    std::coroutine_handle<> task;

    // Writes until the source is finished or a write fails (true), or until the socket
    // takes no more for now (false).
    bool pump() {
      for (;;) {
        if (begin == end) {
          begin = 0;
          end = source.fill(window.data(), window.size());
          if (end == 0) return true;
        }
        ssize_t n;
        do {
          n = ::send(connection.descriptor(), window.data() + begin, end - begin, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
          error = std::error_code(errno, asio::error::get_system_category());
          return true;
        }
        begin += static_cast<std::size_t>(n);
      }
    }
    void waitWritable() {
      connection.waitable().async_wait(asio::socket_base::wait_write, [this](std::error_code e) {
        if (e) {
          error = e;
        } else if (!pump()) {
          waitWritable();
          return;
        }
        task.resume();
      });
    }

    bool await_ready() { return pump(); }
    void await_suspend(std::coroutine_handle<> h) {
      task = h;
      waitWritable();
    }
    std::error_code await_resume() { return error; }
  };
  return Awaiter{connection, source, window, 0, 0, {}, {}};
}

// co_await unlessHangUp(connection, inner): awaits `inner`, a CancellableWakeupAwaiter
// (a cache get), while watching the connection: if the client goes (peerGone) before
// `inner` completes, `inner` is called off and the task goes on at once. Yields
// inner's result, or nullopt when the client went first. `inner` must live until the
// co_await has finished (a temporary in the same expression does).
//
// Every step runs on the connection's loop: inner's Wakeup is a post there, and so is
// the socket's completion. The task is resumed once, only when both have come in (the
// socket's wait is cancelled when inner completes first), so neither can touch the
// awaiter after the task has moved on. A hang-up is taken only when peerGone confirms
// it: the socket's wait may complete for a readiness that was not this client's.
template <CancellableWakeupAwaiter Inner>
auto unlessHangUp(ClientConnection& connection, Inner&& inner) {
  using Value = std::remove_cvref_t<decltype(inner.await_resume())>;
  struct Awaiter {
    ClientConnection& connection;
    Inner& inner;
    std::coroutine_handle<> task;
    int pending = 0;  // of inner's completion and the socket's wait, those still to come
    bool innerDone = false;
    bool gone = false;

    bool await_ready() { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) {
      if (connection.peerGone()) {
        gone = true;  // not even joined; the load, if any, goes on without us
        return false;
      }
      task = h;
      if (!inner.await_suspend(Wakeup(h, &innerCompleted, this))) return false;
      pending = 2;
      watch();
      return true;
    }
    std::optional<Value> await_resume() {
      if (gone) return std::nullopt;
      return inner.await_resume();
    }

    // Called by inner's completion, on any thread: moves on to the connection's loop.
    static void innerCompleted(void* self, std::coroutine_handle<>) {
      auto* a = static_cast<Awaiter*>(self);
      asio::post(a->connection.owner(), [a] { a->onInner(); });
    }
    void onInner() {
      innerDone = true;
      if (pending == 2) {
        std::error_code ignored;
        connection.waitable().cancel(ignored);  // its handler still runs, aborted
      }
      settle();
    }
    // A hang-up shows as EPOLLHUP (or EPOLLERR), which completes an error wait; the
    // end of the client's sending side alone does not.
    void watch() {
      connection.waitable().async_wait(asio::socket_base::wait_error,
                                       [this](std::error_code e) { socketCompleted(e); });
    }
    void socketCompleted(std::error_code e) {
      if (e != asio::error::operation_aborted && !innerDone) {
        // A completed wait is only a reason to look. The reactor gives the record of a
        // socket closed by a handler to the next socket it registers, even while the
        // closed one's last readiness still waits in the loop's queue; that readiness
        // (a hang-up of another client) then completes this wait.
        if (connection.peerGone()) {
          if (inner.cancel()) {
            gone = true;  // inner will never complete: its share is settled here too
            --pending;
          }
        } else if (!e) {
          watch();  // the client is still there: its share is still to come
          return;
        }
        // A socket that cannot be watched leaves the client to wait for inner.
      }
      settle();
    }
    void settle() {
      if (--pending == 0) task.resume();
    }
  };
  return Awaiter{connection, inner, {}, 0, false, false};
}

}  // namespace metacached::runtime
