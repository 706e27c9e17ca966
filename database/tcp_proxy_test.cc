// The test proxy against a small local server: forwarding, cutting, freezing, closing.
#include "testsupport/tcp_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testsupport/wait.h"

namespace metacached::testsupport {
namespace {

// A server on 127.0.0.1 that answers each connection's first read with a reply of
// `size` bytes, then echoes whatever else arrives.
class ReplyServer {
 public:
  explicit ReplyServer(size_t size) : reply(size, 'r') {
    fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 16);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the system chose a free port; it is read back here for
    // the tests to connect to.
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, once the socket listens and `port` is set. Connections are served one after
    // another, so a client that stays open keeps the next one waiting for its reply.
    thread = std::thread([this] {
      for (;;) {
        UniqueFd c(::accept(fd.get(), nullptr, nullptr));
        if (!c) return;
        char buf[4096];
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        // A client that left without sending anything gets no reply; the loop goes on to the next
        // one.
        if (n <= 0) continue;
        (void)!::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        while ((n = ::recv(c.get(), buf, sizeof buf, 0)) > 0) (void)!::send(c.get(), buf, n, MSG_NOSIGNAL);
      }
    });
  }
  // The shutdown makes a blocked accept() fail, which ends the thread's loop. It does not end a
  // connection being served, so join() waits until that client is gone. The tests declare the
  // server before the proxy and the clients, which are therefore destroyed first.
  ~ReplyServer() {
    ::shutdown(fd.get(), SHUT_RDWR);
    thread.join();
  }
  uint16_t port = 0;

 private:
  std::string reply;
  UniqueFd fd;
  std::thread thread;
};

// Gives an empty descriptor when the connection fails, which callers can test for.
UniqueFd connectTo(uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  timeval tv{5, 0};  // the test never waits forever
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Reads until EOF (or the receive timeout); the number of bytes.
size_t readToEnd(int fd) {
  size_t total = 0;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<size_t>(n);
  return total;
}

// The end of the stream makes the socket readable as well, so true does not by itself mean that
// bytes arrived.
bool readableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(TcpProxy, ForwardsBothWaysAndCutsAfterServerBytes) {
  ReplyServer server(100'000);
  auto proxy = TcpProxy::start("127.0.0.1", server.port);
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  UniqueFd whole = connectTo(proxy.value()->port());
  ASSERT_TRUE(whole);
  ASSERT_EQ(::send(whole.get(), "hi", 2, 0), 2);
  size_t got = 0;
  char buf[8192];
  // Counts bytes instead of reading to the end: the server keeps the connection open to echo, so
  // no end of stream would come and the read would run into the five-second timeout.
  while (got < 100'000) {
    ssize_t n = ::recv(whole.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, 100'000u);
  whole.reset();  // the server serves one connection at a time

  // Each limit is below the 100,000-byte reply, so the client must receive exactly that many bytes
  // and then the end of the stream. 0 cuts before the first byte of the reply.
  for (int64_t cut : {int64_t{0}, int64_t{1}, int64_t{54'321}}) {
    proxy.value()->cutAfterServerBytes(cut);
    UniqueFd c = connectTo(proxy.value()->port());
    ASSERT_EQ(::send(c.get(), "hi", 2, 0), 2);
    EXPECT_EQ(readToEnd(c.get()), static_cast<size_t>(cut)) << cut;
    c.reset();
  }
  // One uncut connection and three cut ones.
  EXPECT_EQ(proxy.value()->accepted(), 4);
}

TEST(TcpProxy, HangFreezesAndCloseAllCloses) {
  ReplyServer server(10);
  auto proxy = TcpProxy::start("127.0.0.1", server.port);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  UniqueFd c = connectTo(proxy.value()->port());
  ASSERT_EQ(::send(c.get(), "hi", 2, 0), 2);
  char buf[64];
  // Takes the whole ten-byte reply, so that the only bytes still to come are the echo of the next
  // send.
  ASSERT_EQ(::recv(c.get(), buf, 10, MSG_WAITALL), 10);

  EXPECT_EQ(proxy.value()->heldBytes(), 0);
  proxy.value()->setHang(true);
  ASSERT_EQ(::send(c.get(), "echo", 4, 0), 4);
  // The proxy picks the bytes up on its own time, so the count is polled. Only once it holds all
  // four does the silence checked next show that they are being kept back.
  EXPECT_TRUE(waitUntil([&] { return proxy.value()->heldBytes() == 4; })) << "the proxy sees what it holds";
  EXPECT_FALSE(readableWithin(c.get(), 200)) << "nothing passes while hanging";
  proxy.value()->setHang(false);
  EXPECT_EQ(proxy.value()->heldBytes(), 0);
  ASSERT_TRUE(readableWithin(c.get(), 2000));
  // The server's first read was "hi", so "echo" comes back unchanged: four bytes, delivered after
  // the freeze instead of lost.
  EXPECT_EQ(::recv(c.get(), buf, sizeof buf, 0), 4);

  EXPECT_EQ(proxy.value()->openConnections(), 1);
  proxy.value()->closeAll();
  EXPECT_EQ(readToEnd(c.get()), 0u) << "closed: EOF";
  // Polled, so the test does not rely on the count having dropped by the moment the client sees
  // the end of the stream.
  EXPECT_TRUE(waitUntil([&] { return proxy.value()->openConnections() == 0; }));
}

}  // namespace
}  // namespace metacached::testsupport
