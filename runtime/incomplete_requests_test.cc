#include "runtime/incomplete_requests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/unique_fd.h"

namespace metacached::runtime {
namespace {

using namespace std::chrono_literals;

constexpr size_t page = 4096;

const IncompleteRequests::Texts texts{"time limit", "budget", "descriptors"};

// One listed connection: the daemon's end (shut down by a cut), the client's end, and
// the pages of a mapping of its own that stand for its request's bytes.
struct Connection {
  UniqueFd daemonEnd, clientEnd;
  char* mapping = nullptr;
  size_t mapped = 0;
  std::unique_ptr<IncompleteRequests::Entry> entry;

  Connection(IncompleteRequests& list, size_t pages) : mapped(std::max<size_t>(pages, 1) * page) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    daemonEnd = UniqueFd(fds[0]);
    clientEnd = UniqueFd(fds[1]);
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    mapping = static_cast<char*>(p);
    std::memset(mapping, 'x', mapped);
    entry = std::make_unique<IncompleteRequests::Entry>(list);
  }
  ~Connection() {
    entry.reset();  // leaves the list before the descriptor closes
    ::munmap(mapping, mapped);
  }
  std::span<char> pages(size_t n) { return std::span<char>(mapping, n * page); }
  void wait(IncompleteRequests& list, size_t n) { list.waiting(*entry, daemonEnd.get(), pages(n)); }
  // The client sees the end of the stream: its connection was let go. Waits for it.
  bool clientSeesEnd() {
    pollfd p{clientEnd.get(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, -1) == 1 && ::recv(clientEnd.get(), &byte, 1, 0) == 0;
  }
  bool pagesGiven() const { return mapping[0] == 0 && mapping[mapped - 1] == 0; }
};

TEST(IncompleteRequestsTest, TheBudgetCutsTheOldestOthersAndGivesTheirPagesBack) {
  IncompleteRequests list(3 * page, 1h, texts);
  Connection empty(list, 0), a(list, 1), b(list, 1), c(list, 4);
  empty.wait(list, 0);  // the oldest, but cutting it would free nothing
  a.wait(list, 1);
  b.wait(list, 1);
  EXPECT_EQ(list.bytesHeld(), 2 * page);
  c.wait(list, 2);  // over the budget: the oldest goes
  EXPECT_TRUE(a.entry->cut());
  EXPECT_TRUE(a.clientSeesEnd());
  EXPECT_TRUE(a.pagesGiven());
  EXPECT_FALSE(b.entry->cut());
  EXPECT_FALSE(b.pagesGiven());
  EXPECT_FALSE(empty.entry->cut());
  EXPECT_EQ(list.listed(), 3u);
  EXPECT_EQ(list.bytesHeld(), 3 * page);

  // The one that grows is never its own victim, even alone over the budget.
  c.wait(list, 3);
  EXPECT_TRUE(b.entry->cut());
  c.wait(list, 4);
  EXPECT_FALSE(c.entry->cut());
  EXPECT_EQ(list.bytesHeld(), 4 * page);

  // A cut entry stays cut and uncounted, whatever it reports later.
  a.wait(list, 1);
  EXPECT_EQ(list.listed(), 2u);
  c.entry.reset();
  empty.entry.reset();
  EXPECT_EQ(list.listed(), 0u);
  EXPECT_EQ(list.bytesHeld(), 0u);
}

TEST(IncompleteRequestsTest, ShortDescriptorsCutTheOldestFirst) {
  IncompleteRequests list(1 << 30, 1h, texts);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 4; ++i) {
    connections.push_back(std::make_unique<Connection>(list, 0));
    connections.back()->wait(list, 0);
  }
  connections[1]->entry.reset();  // left: its request was complete
  EXPECT_EQ(list.cutOldest(2), 2u);
  EXPECT_TRUE(connections[0]->entry->cut());
  EXPECT_TRUE(connections[2]->entry->cut());
  EXPECT_FALSE(connections[3]->entry->cut());
  EXPECT_TRUE(connections[0]->clientSeesEnd());
  // Listed just now: spared, however many are asked for.
  EXPECT_EQ(list.cutOldest(5, 1h), 0u);
  EXPECT_FALSE(connections[3]->entry->cut());
  EXPECT_EQ(list.cutOldest(5), 1u);
  EXPECT_TRUE(connections[3]->entry->cut());
  EXPECT_EQ(list.cutOldest(1), 0u);
  EXPECT_EQ(list.listed(), 0u);
}

TEST(IncompleteRequestsTest, TheTimeLimitCutsAConnectionStillWaiting) {
  IncompleteRequests list(1 << 30, 20ms, texts);
  Connection waiting(list, 1), done(list, 1);
  done.wait(list, 1);
  done.entry.reset();  // its request completed
  waiting.wait(list, 1);
  EXPECT_TRUE(waiting.clientSeesEnd());
  EXPECT_TRUE(waiting.entry->cut());
  EXPECT_TRUE(waiting.pagesGiven());
  EXPECT_FALSE(done.pagesGiven());
  EXPECT_EQ(list.listed(), 0u);
  // A later one is timed from its own first wait, and cut in its turn.
  Connection later(list, 0);
  later.wait(list, 0);
  EXPECT_TRUE(later.clientSeesEnd());
}

}  // namespace
}  // namespace metacached::runtime
