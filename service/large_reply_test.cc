// Large replies against the real daemon: they arrive whole however slowly the client
// reads, and a client that never reads costs a bounded amount of memory, whatever the
// value's size, until it leaves.
//
// Memory figures are printed; the bound asserted is generous (a fraction of the value).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Daemon;
using testsupport::encodedValueList;
using testsupport::getRequest;
using testsupport::openDescriptors;
using testsupport::request;
using testsupport::residentKiB;

constexpr size_t bigBytes = 10 << 20;

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd = testsupport::connectUnix(path);
  EXPECT_TRUE(fd) << std::strerror(errno);
  return fd;
}

// Reads a reply `chunk` bytes at a time, pausing between reads, until the daemon closes.
std::string readSlowly(const std::string& sock, const std::string& req, size_t chunk, std::chrono::microseconds pause) {
  UniqueFd fd = connectTo(sock);
  EXPECT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string out;
  std::vector<char> buffer(chunk);
  for (ssize_t n; (n = ::recv(fd.get(), buffer.data(), chunk, 0)) > 0;) {
    out.append(buffer.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return out;
}

class LargeReply : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The big value has an apostrophe every 1000 bytes or so, so escapes fall on every
    // side of a window's edge.
    big.assign(bigBytes, 'v');
    for (size_t i = 999; i < big.size(); i += 997) big[i] = '\'';
    for (size_t i = 0; i < 3; ++i) several.push_back(std::string(30000 + i, static_cast<char>('a' + i)) + "'");
    std::vector<testsupport::MetaRow> rows{{id(0), "big", big}, {id(0), "small", "tiny"}};
    for (const std::string& v : several) rows.push_back({id(0), "several", v});
    ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
    daemon.emplace(Daemon::start(db.dsn, sock));
    ASSERT_TRUE(*daemon) << daemon->error();
  }

  std::string sock = dir.file("s");
  std::string big;
  std::vector<std::string> several;
  std::optional<Result<Daemon>> daemon;
};

TEST_F(LargeReply, ArrivesWholeHoweverTheClientReads) {
  struct Case {
    const char* key;
    std::vector<std::string> values;
  } cases[] = {
      {"big", {big}},
      {"several", several},  // larger than the frame, smaller than a window
      {"small", {"tiny"}},
  };
  for (const Case& c : cases) {
    std::string req = getRequest("u", id(0), c.key), expected = encodedValueList(c.values);
    EXPECT_TRUE(request(sock, req).bytes == expected) << c.key << ": at full speed";
    EXPECT_TRUE(request(sock, req, {.shutdownWrite = true, .timeout = 10s}).bytes == expected) << c.key;
    EXPECT_TRUE(readSlowly(sock, req, 100000, 200us) == expected) << c.key << ": read slowly";
  }
}

TEST_F(LargeReply, ClientsThatNeverReadHoldBoundedMemoryUntilTheyLeave) {
#ifdef METACACHED_SANITIZED
  constexpr int clients = 30;
#else
  constexpr int clients = 100;
#endif
  const std::string req = getRequest("u", id(0), "big");
  ASSERT_EQ(request(sock, req).bytes.size(), encodedValueList({big}).size());  // loaded and cached
  pid_t pid = (*daemon)->pid();
  size_t fdsBefore = openDescriptors(pid);
  long before = residentKiB(pid);

  std::vector<UniqueFd> stalled;
  for (int i = 0; i < clients; ++i) {
    stalled.push_back(connectTo(sock));
    ASSERT_EQ(::send(stalled.back().get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  std::this_thread::sleep_for(1s);  // every reply has filled its socket and waits
  long held = residentKiB(pid);
  EXPECT_EQ(request(sock, getRequest("u", id(0), "small")).bytes, encodedValueList({"tiny"}));  // others are served
  stalled.clear();
  auto deadline = Clock::now() + 30s;
  while (openDescriptors(pid) > fdsBefore && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_LE(openDescriptors(pid), fdsBefore) << "the writes to clients that left did not end";
  std::this_thread::sleep_for(200ms);
  long after = residentKiB(pid);

  std::printf("%d clients that never read a %zu-byte value: resident %ld KiB -> %ld KiB held -> %ld KiB after\n",
              clients, bigBytes, before, held, after);
  // A whole reply per client would be 10 MiB each; a window is a small part of that.
  EXPECT_LT(held - before, clients * 1024L) << "KiB held by " << clients << " clients";
}

}  // namespace
}  // namespace metacached
