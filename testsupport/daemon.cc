// The daemon as a child process, and a socket client.
#include "testsupport/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"

namespace metacached::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Runs programs under test as child processes and talks to the daemon over its Unix socket. Both
// runToExit and Daemon start their child through spawnChild, with its error output going to a file
// in a fresh temporary directory that is read back later. Daemon owns the process and that
// directory until it is destroyed, and sets `child` to -1 once the process is reaped, because the
// system may give the number to another process. Daemon::start returns when connectUnix succeeds,
// after which request() can send bytes and collect the reply.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawnChild(const std::vector<std::string>& args, const ChildOptions& options, const std::string& stderrPath,
                 const std::string& stdoutPath = "/dev/null") {
  // Everything the child needs is prepared before fork(): other threads of the test may
  // hold allocator locks, so the child must not allocate.
  std::vector<std::string> argvStore;
  // The parent gets fork's result, which is -1 on failure. The child does not return from this
  // function: it becomes the program, or exits with 126 if pinning or the task limit fails and
  // with 127 if exec does.
  argvStore.push_back(options.program.empty() ? daemonBinary() : options.program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken when argvStore is complete, since another insertion could move the
  // strings and leave them dangling.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // These entries go before the inherited ones, because getenv in the usual C libraries returns
  // the first match; a variable set in the options thus overrides the test's own.
  std::vector<std::string> envStore(options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // Taken from the test's process ID before the fork: 1234 gives user 2000001234. Test processes
  // running side by side get different users and so separate task counts, while children of one
  // test process share theirs.
  const uid_t ownUser = 2000000000u + static_cast<uid_t>(::getpid());
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe work from here on, then exec.
  int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) ::dup2(null, STDIN_FILENO);
  int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) ::dup2(out, STDOUT_FILENO);
  ::umask(options.umask);
  // A negative core means no pinning.
  if (options.core >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(options.core, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(126);
  }
  // Comes after the redirections, whose open() calls a very small limit could refuse. Descriptors
  // that are already open stay usable under the new limit.
  if (options.openFileLimit > 0) {
    rlimit limit{static_cast<rlim_t>(options.openFileLimit), static_cast<rlim_t>(options.openFileLimit)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // As root, the groups and the group ID are given up before the user ID, because the right to
  // change them goes with it. Otherwise a new user namespace takes the place of a new user.
  if (options.taskLimit > 0) {
    // Root is exempt from RLIMIT_NPROC, and another user's count holds all its processes.
    bool own = ::geteuid() == 0 ? ::setgroups(0, nullptr) == 0 && ::setresgid(ownUser, ownUser, ownUser) == 0 &&
                                      ::setresuid(ownUser, ownUser, ownUser) == 0
                                : ::unshare(CLONE_NEWUSER) == 0;
    rlimit limit{static_cast<rlim_t>(options.taskLimit), static_cast<rlim_t>(options.taskLimit)};
    // A test that counts on this limit would mean nothing without it, so the child gives up.
    if (!own || ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string daemonBinary() {
  const char* bin = std::getenv("METACACHED_BIN");
  return bin ? bin : "./metacached";
}

std::string followBinary() {
  const char* bin = std::getenv("METACACHED_FOLLOW_BIN");
  return bin ? bin : "./metacached-follow";
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "metacached-test.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without write bits behind; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory on the increment that follows, so the new mode is in place
    // before its contents are listed. Links are skipped because chmod would follow them and change
    // a directory elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(dir, ec);
}

Exit runToExit(const std::vector<std::string>& args, std::chrono::milliseconds limit, const ChildOptions& options) {
  TempDir dir;
  std::string errPath = dir.file("stderr");
  std::string outPath = dir.file("stdout");
  pid_t pid = spawnChild(args, options, errPath, outPath);
  Exit result;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns at once while the child runs, which lets this loop also watch the time.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A child ended by a signal gets the shells' number: SIGKILL, 9, gives 137.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The child is killed and reaped, and result.status keeps its initial value. What it had
    // written by then is still read below.
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.stderrText = readFile(errPath);
  result.stdoutText = readFile(outPath);
  return result;
}

Daemon::Daemon(pid_t pid, std::string path, std::string dir)
    : child(pid), stderrPath(std::move(path)), ownDir(std::move(dir)) {}

// The source is left with no child and an empty directory name, so its destructor does nothing.
// exchange is used for ownDir because a plain move leaves a string's contents unspecified.
Daemon::Daemon(Daemon&& other) noexcept
    : child(std::exchange(other.child, -1)),
      stderrPath(std::move(other.stderrPath)),
      ownDir(std::exchange(other.ownDir, {})),
      exitStatus(other.exitStatus) {}

Daemon::~Daemon() {
  // The child goes first, as its error output is a file in the directory removed next.
  kill();
  if (!ownDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ownDir, ec);
  }
}

// Returns once the child is forked, without waiting for it to come up; a program that cannot be
// executed shows later as exit status 127.
Result<Daemon> Daemon::spawn(const std::vector<std::string>& args, const ChildOptions& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "metacached-daemon.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error{"mkdtemp failed"};
  std::string errPath = pattern + "/stderr";
  pid_t pid = spawnChild(args, options, errPath);
  if (pid < 0) return Error{"fork failed"};
  return Daemon(pid, errPath, pattern);
}

Result<Daemon> Daemon::start(const std::string& dsn, const std::string& sockpath, const ChildOptions& options) {
  std::vector<std::string> args{"-dsn", dsn, "-sock", sockpath};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto d = spawn(args, options);
  if (!d) return d;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // The probe's connection closes again at once, so the daemon sees at least one connection
  // without a request before the test's own. On an error return `d` is destroyed, which kills the
  // child, but the message has been built from its output by then.
  while (Clock::now() < deadline) {
    if (connectUnix(sockpath)) return d;
    if (!d->running()) return Error{"daemon exited: " + d->stderrText()};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Error{"daemon did not listen in time: " + d->stderrText()};
}

std::string Daemon::stderrText() const { return readFile(stderrPath); }

bool Daemon::running() {
  if (child < 0) return false;
  int status = 0;
  pid_t done = ::waitpid(child, &status, WNOHANG);
  if (done == child) {
    // Kept because a process can be reaped once; later calls of waitExit() return this stored
    // status.
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child = -1;
    return false;
  }
  return true;
}

// A result of -1 means the child is still running and may be waited for again. The state is
// checked before the time, so even a limit of 0 notices a child that has ended.
int Daemon::waitExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitStatus;
}

void Daemon::kill() {
  // The test also protects other processes, since kill() with -1 would signal all those the user
  // may signal.
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    child = -1;
  }
}

// The highest-numbered core this process may run on: 3 when cores 0 to 3 are allowed. It falls
// back to 0 if the set cannot be read.
int lastCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  int core = CPU_SETSIZE - 1;
  while (core > 0 && !CPU_ISSET(core, &allowed)) --core;
  return core;
}

Reply request(const std::string& sockpath, std::string_view bytes, const RequestOptions& options) {
  Reply reply;
  UniqueFd fd = connectUnix(sockpath);
  if (!fd) return reply;
  reply.connected = true;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error, where SIGPIPE would end the test.
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the daemon may close before reading everything
    sent += static_cast<size_t>(n);
  }
  // Closes the sending half alone: the daemon sees the end of the input, and its reply can still
  // be read.
  if (options.shutdownWrite) ::shutdown(fd.get(), SHUT_WR);
  // One deadline for the whole reply, so data trickling in does not extend it.
  auto deadline = Clock::now() + options.timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      reply.timedOut = true;
      break;
    }
    pollfd p{fd.get(), POLLIN, 0};
    // A poll that times out or is interrupted goes back to the top, where the remaining time is
    // worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      reply.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached at the end of the stream and on an error such as a reset; both count as closed.
    reply.closed = true;
    break;
  }
  return reply;
}

// For "u", 1 and "k" the result is {"t":"u","i":1,"k":"k","c":"g"}.
std::string getRequest(std::string_view type, long long id, std::string_view key) {
  return "{\"t\":" + jsonString(type) + ",\"i\":" + std::to_string(id) + ",\"k\":" + jsonString(key) +
         ",\"c\":\"g\"}";
}

std::string deleteRequest(std::string_view type, long long id) {
  return "{\"t\":" + jsonString(type) + ",\"i\":" + std::to_string(id) + ",\"c\":\"d\"}";
}

UniqueFd connectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which the zeroed structure supplies: with
  // Linux's 108 bytes, 107 is the longest path. Longer ones are refused, as the copy below would
  // overrun the field.
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Plays the server's side and reads until a '}' has arrived, so a brace inside a string would end
// it early. If the peer closes or the read fails first, the part received so far is returned.
std::string readRequest(int fd) {
  std::string request;
  char buffer[256];
  while (request.find('}') == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

}  // namespace metacached::testsupport
