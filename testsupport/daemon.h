// The real metacached binary as a child process, and a client for its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace metacached::testsupport {

// Path of the metacached binary under test ($METACACHED_BIN, set by CTest).
std::string daemonBinary();
// Path of the metacached-follow binary under test ($METACACHED_FOLLOW_BIN, set by CTest).
std::string followBinary();

// A fresh temporary directory, removed (with its contents) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string file(std::string_view name) const { return dir + "/" + std::string(name); }

 private:
  std::string dir;
};

struct ChildOptions {
  std::string program;           // the binary to run; empty: daemonBinary()
  std::vector<std::string> env;  // extra "NAME=value" entries
  mode_t umask = 022;
  long openFileLimit = 0;  // RLIMIT_NOFILE for the child, soft and hard; 0: unchanged
  // Tasks (processes and threads) the child may run at once, as a service manager's task
  // limit does; 0: unchanged. A real limit (RLIMIT_NPROC) counted for the child alone:
  // run as root, the child becomes a user of its own (user and group ID 2000000000 plus
  // the test's PID), so what it uses must be open to others (a socket directory, TCP to
  // the database); otherwise it runs in a user namespace of its own.
  long taskLimit = 0;
  int core = -1;  // the one CPU the child runs on (lastCore()); -1: those of the test
  std::vector<std::string> args;  // Daemon::start: more arguments after -dsn and -sock
};

// The highest-numbered CPU the test may run on: one to give a child of its own.
int lastCore();

struct Exit {
  int status = -1;     // exit status, or -1 when it did not exit by itself in time
  std::string stderrText;
  std::string stdoutText;
};

// Runs the binary with `args` until it exits (killed after `limit`), capturing stderr.
Exit runToExit(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(30),
               const ChildOptions& options = {});

// A running daemon. Stopped (SIGKILL, by its PID) when the object goes.
class Daemon {
 public:
  // Starts the binary with -dsn and -sock and waits until the socket answers a connect.
  static Result<Daemon> start(const std::string& dsn, const std::string& sockpath, const ChildOptions& options = {});
  // Starts it with arbitrary arguments, without waiting.
  static Result<Daemon> spawn(const std::vector<std::string>& args, const ChildOptions& options = {});

  Daemon(Daemon&&) noexcept;
  Daemon& operator=(Daemon&&) = delete;
  ~Daemon();

  pid_t pid() const { return child; }
  // What the daemon has written to standard error so far.
  std::string stderrText() const;
  // True while the process runs.
  bool running();
  // Waits up to `limit` for it to exit; its exit status, or -1.
  int waitExit(std::chrono::milliseconds limit);
  void kill();

 private:
  Daemon(pid_t pid, std::string stderrPath, std::string dir);
  pid_t child = -1;
  std::string stderrPath;
  std::string ownDir;
  int exitStatus = -1;
};

struct Reply {
  bool connected = false;
  std::string bytes;     // everything read until the daemon closed
  bool closed = false;   // the daemon closed the connection (end of stream or reset)
  bool timedOut = false;
};

struct RequestOptions {
  bool shutdownWrite = false;  // end our sending side after the request
  std::chrono::milliseconds timeout{10000};
};

// A connected Unix stream socket to `path`, or an empty descriptor (errno says why).
UniqueFd connectUnix(const std::string& path);

// What a stand-in for the daemon reads of one request on `fd`: up to and with its
// closing brace (the requests sent here have no nested object), or all there was
// before the end of the stream or an error.
std::string readRequest(int fd);

// Connects to `sockpath`, sends `request`, reads until the daemon closes.
Reply request(const std::string& sockpath, std::string_view request, const RequestOptions& options = {});

// The JSON of a request, built as clients build them.
std::string getRequest(std::string_view type, long long id, std::string_view key);
std::string deleteRequest(std::string_view type, long long id);

}  // namespace metacached::testsupport
