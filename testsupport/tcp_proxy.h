// A TCP proxy for fault tests: forwards 127.0.0.1:port() to a target and can cut,
// freeze or close the connections that pass through it.
//
// Thread-safe: the controls may be called from any thread while traffic flows. The
// proxy runs threads of its own (one accepting, one per forwarded connection); the
// destructor closes everything and joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace metacached::testsupport {

class TcpProxy {
 public:
  // Listens on a free port of 127.0.0.1. `targetHost` is a numeric IPv4 or IPv6
  // address or a host name; the target is dialled for each accepted connection.
  static Result<std::unique_ptr<TcpProxy>> start(std::string targetHost, uint16_t targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return listenPort; }

  // Each connection accepted from now on is closed (both sides) once n bytes have gone
  // from the server to the client; exactly n bytes reach the client. -1: never (default).
  void cutAfterServerBytes(int64_t n) { cutAfter.store(n); }
  // While true, no bytes are forwarded in either direction; connections stay open.
  void setHang(bool hang) { hanging.store(hang); }
  // While hanging: the bytes that have arrived from either side of the open connections
  // and wait to be forwarded, as seen within the last few milliseconds; a test waits for
  // it to become positive to know that a statement (or a server's greeting) is held.
  // 0 when not hanging.
  int64_t heldBytes();
  // Closes every open connection now.
  void closeAll();
  // Connections accepted so far.
  int accepted() const { return acceptedCount.load(); }
  // Connections open now: accepted and not yet closed by either side.
  int openConnections();

 private:
  struct Key {};

 public:
  TcpProxy(Key, UniqueFd listener, uint16_t port, std::string targetHost, uint16_t targetPort);

 private:
  struct Link;
  void acceptLoop();
  void forward(std::shared_ptr<Link> link);

  UniqueFd listener;
  UniqueFd stopEvent;  // an eventfd that becomes readable, for good, when stopping
  const uint16_t listenPort;
  const std::string targetHost;
  const uint16_t targetPort;
  std::atomic<int64_t> cutAfter{-1};
  std::atomic<bool> hanging{false};
  std::atomic<int> acceptedCount{0};
  std::thread acceptor;

  std::mutex mutex;
  // Guarded by mutex: the links still forwarding, and every thread started.
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::thread> workers;
};

}  // namespace metacached::testsupport
