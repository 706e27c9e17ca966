// The start of the socket: its mode is set without ever changing a path by name, and
// a start that fails leaves an earlier run's socket in place.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::Daemon;
using testsupport::deleteRequest;
using testsupport::request;
using testsupport::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whoever can write to the socket's directory swaps a link to another file in at the
// socket's name, again and again, while the daemon starts: that file's mode must never
// change, and the socket still gets its 0777 bits.
class SocketStart : public testsupport::DbTest {};

TEST_F(SocketStart, LinksSwappedInAtTheSocketPathNeverChangeAnotherFilesMode) {
  TempDir socketDir, elsewhere;
  std::string victim = elsewhere.file("victim");
  std::ofstream(victim) << "private";
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  std::string sock = socketDir.file("s"), link = socketDir.file("l");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (unsigned n = 0; !stop; ++n) {
      (void)::symlink(victim.c_str(), link.c_str());
      (void)::rename(link.c_str(), sock.c_str());  // replaces whatever stands at the socket's name
      // Short pauses now and then, so that some starts get past the bind on a busy machine.
      if (n % 16 == 15) std::this_thread::sleep_for(100us);
    }
  });
  ChildOptions masked;
  masked.umask = 077;
  int bound = 0;
  // At least 60 starts, and more (up to 400) until one has got past the bind.
  for (int start = 0; start < 400 && modeOf(victim) == 0600 && (start < 60 || bound == 0); ++start) {
    auto daemon = Daemon::spawn({"-dsn", db.dsn, "-sock", sock}, masked);
    ASSERT_TRUE(daemon) << daemon.error();
    // A start either fails at the bind (a link stood there) or binds and serves on.
    if (daemon->waitExit(300ms) == -1) ++bound;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(modeOf(victim), 0600u);
  EXPECT_GT(bound, 0) << "no start got past the bind: the window was never open";

  // Undisturbed, the socket's bits are 0777 under the same mask.
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  auto daemon = Daemon::start(db.dsn, sock, masked);
  ASSERT_TRUE(daemon) << daemon.error();
  EXPECT_EQ(modeOf(sock), 0777u);
}

// A second start on the same path with too few descriptors fails, and the first
// daemon's socket is still the one at the path and still answers. From the smallest
// limit up to the first that lets the start through, no start may fail after touching
// the path.
TEST_F(SocketStart, TooFewDescriptorsFailTheStartBeforeTheSocketPathIsTouched) {
  std::string sock = dir.file("s");
  auto first = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(first) << first.error();
  ino_t firstSocket = inodeOf(sock);

  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int most = 3 * CPU_COUNT(&cpus) + 40;  // the loops take three descriptors each
  int loopFailures = 0;
  bool started = false;
  for (int limit = 4; limit <= most && !started; ++limit) {
    ChildOptions limited;
    limited.openFileLimit = limit;
    auto second = Daemon::spawn({"-dsn", db.dsn, "-sock", sock}, limited);
    ASSERT_TRUE(second) << second.error();
    int status = second->waitExit(1s);
    for (int wait = 0; status == -1 && inodeOf(sock) == firstSocket && wait < 100; ++wait) {
      status = second->waitExit(100ms);  // a slow start: until it fails or has listened
    }
    if (inodeOf(sock) != firstSocket) {
      // The start went past the socket path: it must not fail at start-up after that.
      // (It may still be short of descriptors for connections.)
      int later = second->waitExit(500ms);
      std::string said = second->stderrText();
      EXPECT_TRUE(later == -1 || (said.find("event loop") == std::string::npos && said.find("listen unix") == std::string::npos))
          << "limit " << limit << ": the start replaced the socket, then failed: " << said;
      started = true;
      break;
    }
    // Below some limit the program cannot even be loaded; above it, start-up fails
    // with a fatal line. (In a UBSan build the sanitizer's own check of the caught
    // std::system_error needs a descriptor, and with none left it ends the process
    // there, naming the exception, before the fatal line.)
    ASSERT_GT(status, 0) << "limit " << limit << ": " << second->stderrText();
    std::string said = second->stderrText();
    if (said.find("event loop") != std::string::npos || said.find("system_error") != std::string::npos) {
      ++loopFailures;
    }
    ASSERT_EQ(request(sock, deleteRequest("u", 1)).bytes, "200") << "limit " << limit;
  }
  EXPECT_TRUE(started) << "no limit up to " << most << " let the start through";
  EXPECT_GT(loopFailures, 0) << "no start failed at its event loops";
}

}  // namespace
}  // namespace metacached
