// ClientConnection: one accepted client connection, owned by its task.
//
// Most requests are already waiting in the socket when the task first looks, and most
// replies fit the socket's buffer at once, so most connections never wait. Such a
// connection is read, answered and closed with plain system calls and never touches
// the event loop's epoll set: registering it there and taking it out again would cost
// two epoll_ctl calls, which contend with the loop's own epoll_wait. Only a connection
// that must wait gets an Asio socket, made on first need on its task's loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <optional>
#include <system_error>

#include "common/unique_fd.h"

namespace metacached::service {

using Socket = asio::local::stream_protocol::socket;

class ClientConnection {
 public:
  // `accepted`: a connected, non-blocking Unix stream socket. `owner`: the loop of the task that
  // will own the connection; the Asio socket is made only from that loop's thread.
  ClientConnection(asio::io_context& owner, UniqueFd accepted) : loop(&owner), fd(std::move(accepted)) {}
  ClientConnection(ClientConnection&&) noexcept = default;
  ClientConnection& operator=(ClientConnection&&) noexcept = default;
  ~ClientConnection() = default;  // closes the descriptor (through the socket, if made)

  friend int nativeHandle(ClientConnection& c) { return c.socket ? c.socket->native_handle() : c.fd.get(); }

  // The Asio socket for waiting on this connection; made (and registered with the loop)
  // on the first call. If that fails the socket stays closed, and waiting on it fails.
  friend Socket& waitable(ClientConnection& c) {
    if (!c.socket) {
      c.socket.emplace(*c.loop);
      std::error_code ec;
      c.socket->assign(asio::local::stream_protocol(), c.fd.get(), ec);
      if (!ec) c.fd.release();
    }
    return *c.socket;
  }

 private:
  asio::io_context* loop;
  UniqueFd fd;
  std::optional<Socket> socket;
};

}  // namespace metacached::service
