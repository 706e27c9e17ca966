// Start-up, end to end: the real binary's options, messages, exit statuses, and its
// database check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/daemon.h"
#include "testsupport/test_db.h"

namespace metacached {
namespace {

using testsupport::daemonBinary;
using testsupport::runToExit;

// Runs the real program as a child process with chosen arguments and checks its exit status and
// what it wrote. Starts that must fail go through runToExit, and their error output is compared
// with usage() or, by way of logMessage, with a single time-stamped log line. Starts that must
// succeed go through Daemon, which keeps the child alive while a test reads its command line or
// its error output. Listener supplies a local port on which the kernel completes connections, so
// several failures can be provoked without a database; the tests that name db need a real one.
std::string usage() {
  return "Usage of " + daemonBinary() +
         ":\n  -dsn string\n    \tDatabase connection string\n"
         "  -max-memory size\n    \tBound on the bytes the caches hold together (objects, rows, kept replies, tables), "
         "as 256M or 2G; 0 or none: no bound\n"
         "  -prefix string\n    \tTable prefix of the WordPress tables (default \"wp_\")\n"
         "  -sock string\n    \tUnix socket path\n";
}

// The message of `text` if it is one log line (the local date and time, as in
// "2026/12/21 10:46:17 ", the message, one line break); nullopt otherwise.
std::optional<std::string> logMessage(const std::string& text) {
  // A 'd' here matches a decimal digit and any other character matches itself, so the stamp is 20
  // characters long.
  const std::string stamp = "dddd/dd/dd dd:dd:dd ";
  // The first line break must also be the last character, which refuses a text without one as well
  // as a text of two lines.
  if (text.size() <= stamp.size() || text.find('\n') != text.size() - 1) return std::nullopt;
  for (size_t i = 0; i < stamp.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    bool fits = stamp[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == stamp[i];
    if (!fits) return std::nullopt;
  }
  // Leaves out the stamp and the final line break: a text of 25 characters gives a message of 25 -
  // 20 - 1 = 4.
  return text.substr(stamp.size(), text.size() - stamp.size() - 1);
}

::testing::AssertionResult isLogLine(const std::string& text, const std::string& message) {
  // A nullopt compares unequal to any string, so text of the wrong form fails here too.
  if (logMessage(text) == message) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the log line '" << message << "': [" << text << "]";
}

// One log line whose message starts with `start` and holds `inside` after it.
::testing::AssertionResult isLogLineStarting(const std::string& text, const std::string& start,
                                             const std::string& inside = "") {
  auto message = logMessage(text);
  // At least one character must follow `start`. The search for `inside` begins after it, so a
  // match within `start` does not count; an empty `inside` is found at once, which leaves just the
  // check of the start.
  if (message && message->size() > start.size() && message->compare(0, start.size(), start) == 0 &&
      message->find(inside, start.size()) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not a log line '" << start << "...' holding '" << inside << "': [" << text
                                       << "]";
}

// A TCP listener on 127.0.0.1 that only counts whether anyone connected.
struct Listener {
  // SOCK_CLOEXEC keeps the listening socket out of the programs started by exec, so closing it
  // here really frees the port.
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  Listener() {
    // The port stays 0, which makes the kernel pick a free one at bind; getsockname then reads
    // back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  // A connection waiting to be accepted makes a listening socket readable. The zero timeout makes
  // this a look at the present state, and nothing is accepted, so the connection stays queued.
  bool connectedTo() {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Covers one and two dashes, a value given to the help option, and help asked for after otherwise
// usable options. The text must arrive on standard error with status 0, and standard output must
// stay empty.
TEST(StartUp, HelpFormsPrintOnlyTheUsage) {
  std::vector<std::vector<std::string>> forms = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=X"}, {"-dsn=x", "-sock", "/s", "-h"}};
  for (const auto& args : forms) {
    auto r = runToExit(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.stderrText, usage()) << args.back();
    EXPECT_EQ(r.stdoutText, "");
  }
}

// Names must match in full and in case, as -DSN and -socket show. The -prefix case also passes
// -dsn and -sock, so that the bad prefix is the one thing left to complain about.
TEST(StartUp, CommandLineErrorsExitTwoWithMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-dsn"}, "flag needs an argument: -dsn"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-DSN=X"}, "flag provided but not defined: -DSN"},
      {{"-socket=X"}, "flag provided but not defined: -socket"},
      {{"-prefix=wp-", "-dsn=X", "-sock=/s"}, "invalid value \"wp-\" for flag -prefix: a table prefix is 1 to 32 ASCII letters, digits and underscores"},
      {{"---dsn=X"}, "bad flag syntax: ---dsn=X"},
      {{"-=X"}, "bad flag syntax: -=X"},
      {{"-max-memory", "1.5G"},
       "invalid value \"1.5G\" for flag -max-memory: a whole number of bytes with an optional K, M or G"},
  };
  for (const auto& c : cases) {
    auto r = runToExit(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.stderrText, c.message + "\n" + usage());
    EXPECT_EQ(r.stdoutText, "");
  }
}

TEST(StartUp, RejectedConnectionStringExitsOneWithoutConnecting) {
  Listener server;
  // The address is that of a live listener, so an attempt to connect would be noticed. The value
  // "yes" for parseTime is what must stop the start, while the string is still being parsed.
  std::string dsn = "user:Sup3rSecret@tcp(127.0.0.1:" + std::to_string(server.port) + ")/db?parseTime=yes";
  auto r = runToExit({"-dsn", dsn, "-sock", "/nonexistent/s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(isLogLine(r.stderrText, "open database: invalid bool value: yes"));
  EXPECT_EQ(r.stderrText.find("Sup3rSecret"), std::string::npos);
  // Asked after the child has exited, when no further attempt can come.
  EXPECT_FALSE(server.connectedTo());
  EXPECT_EQ(r.stdoutText, "");

  r = runToExit({"-dsn=no-slash-here"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(isLogLine(r.stderrText, "open database: invalid DSN: missing the slash separating the database name"));
}

TEST(StartUp, UnreachableServerFailsTheCheckAndLeavesTheSocketPathAlone) {
  int port;
  {
    Listener closed;  // a port that nothing listens on once this closes
    port = closed.port;
  }
  testsupport::TempDir dir;
  // An ordinary file stands at the socket path. A start that cleared the path before its database
  // check would remove it, and the text read back below would differ.
  std::string sock = dir.file("metacached.sock");
  { std::ofstream(sock) << "left alone"; }
  auto r = runToExit({"-dsn", "u:Sup3rSecret@tcp(127.0.0.1:" + std::to_string(port) + ")/db", "-sock", sock});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      isLogLine(r.stderrText, "check database: connect: Can't connect to server on '127.0.0.1' (Connection refused)"));
  EXPECT_EQ(r.stderrText.find("Sup3rSecret"), std::string::npos);
  std::ifstream in(sock);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "left alone");

  // The same failure through a Unix socket that does not exist. Just the start of the message is
  // compared, leaving the reason's wording open.
  r = runToExit({"-dsn", "u:p@unix(" + dir.file("no-server.sock") + ")/db", "-sock", sock});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(isLogLineStarting(r.stderrText, "check database: ")) << r.stderrText;
}

// Each way a server can fail the check ends start-up with its own reason, in bounded
// time, and no text that could be the password.
TEST(StartUp, CheckFailuresEndInTimeWithTheirReason) {
  Listener silent;  // accepts (the kernel does) and never greets
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port);
  // The first two cases set readTimeout, so the wait for the greeting ends as a failed read, even
  // with a timeout of an hour. The third sets timeout alone, and the same silence is then reported
  // as a failed dial.
  struct Case {
    std::string dsn;
    std::string message;
  } cases[] = {
      {"u:Sup3rSecret@tcp(" + silentAddress + ")/db?readTimeout=1s",
       "check database: connect: reading from the server: i/o timeout"},
      {"u:Sup3rSecret@tcp(" + silentAddress + ")/db?readTimeout=300ms&timeout=1h",
       "check database: connect: reading from the server: i/o timeout"},
      {"u:Sup3rSecret@tcp(" + silentAddress + ")/db?timeout=300ms",
       "check database: dial tcp " + silentAddress + ": i/o timeout"},
      // The '@' forgotten: the network name swallows the password.
      {"user:Sup3rSecrettcp(" + silentAddress + ")/db", "check database: dial user:...: unknown network user:..."},
  };
  for (const Case& c : cases) {
    // The 20 seconds are a limit for a start that hangs: runToExit kills the child then, so the
    // test itself still ends.
    auto r = runToExit({"-dsn", c.dsn, "-sock", "/nonexistent/dir/s"}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << c.dsn;
    EXPECT_TRUE(isLogLine(r.stderrText, c.message)) << c.dsn;
    // Looks for a piece of the password, so that a message holding part of it fails as well.
    EXPECT_EQ(r.stderrText.find("Secret"), std::string::npos) << r.stderrText;
  }
}

TEST(StartUp, CollationsTheServerLacksDoNotStopIt) {
  METACACHED_REQUIRE_TEST_DB(db);
  // MySQL 8's default and its lower-casing collation, and a charset the server lacks.
  for (const char* collation : {"utf8mb4_0900_ai_ci", "utf8_tolower_ci", "gb18030_bin", "gb18030_chinese_ci"}) {
    testsupport::TempDir dir;
    // Appending "?collation=" relies on db.dsn having no parameters of its own.
    auto daemon = testsupport::Daemon::start(db.dsn + "?collation=" + collation, dir.file("s"));
    ASSERT_TRUE(daemon) << collation << ": " << daemon.error();
    // Starting is not enough: an unknown collation must not cause a warning either.
    EXPECT_EQ(daemon->stderrText(), "") << collation;
  }
}

TEST(StartUp, WrongPasswordFailsTheCheck) {
  METACACHED_REQUIRE_TEST_DB(db);
  // User, socket and database are the working ones and the password alone is wrong, so the refusal
  // has to come from the server after a successful connection.
  std::string dsn = db.user + ":Wr0ngPassw0rd@unix(" + db.socket + ")/" + db.database;
  auto r = runToExit({"-dsn", dsn, "-sock", "/nonexistent/dir/s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(isLogLineStarting(r.stderrText, "check database: ", "Access denied")) << r.stderrText;
  EXPECT_EQ(r.stderrText.find("Wr0ngPassw0rd"), std::string::npos);
}

TEST(StartUp, PasswordIsNotReadableFromTheCommandLine) {
  METACACHED_REQUIRE_TEST_DB(db);
  testsupport::TempDir dir;
  auto daemon = testsupport::Daemon::start(db.dsn, dir.file("s"));
  ASSERT_TRUE(daemon) << daemon.error();
  // The arguments in this file are separated by zero bytes. Reading the whole stream into a
  // std::string keeps them, so the searches below cover all arguments and not just the first.
  std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string cmdline = s.str();
  // An empty password would be found at position 0, so this check needs a database user that has
  // one.
  EXPECT_EQ(cmdline.find(db.password), std::string::npos) << cmdline;
  // The password is replaced byte for byte, keeping its length: 6 characters become "xxxxxx", with
  // the user name and the '@' still around them.
  EXPECT_NE(cmdline.find(db.user + ":" + std::string(db.password.size(), 'x') + "@"), std::string::npos) << cmdline;
  EXPECT_EQ(daemon->stderrText(), "");
}

// A -dsn given more than once: the earlier values keep no password either, in each of
// the option's forms.
TEST(StartUp, EveryDsnValueLosesItsPassword) {
  METACACHED_REQUIRE_TEST_DB(db);
  testsupport::TempDir dir;
  const std::string sock = dir.file("s");
  const std::vector<std::string> secrets = {"Fir5tSecret", "Sec0ndSecret", "Th1rdSecret"};
  // Mixes one and two dashes with separate and attached values. The last value is the one that
  // must take effect, and it alone names the test database, so a successful start also confirms
  // that order.
  auto daemon = testsupport::Daemon::spawn({"-dsn", "a:" + secrets[0] + "@tcp(h)/d", "-dsn=b:" + secrets[1] + "@/d",
                                            "--dsn", "c:" + secrets[2] + "@unix(/x)/d", "--dsn=" + db.dsn, "-sock",
                                            sock});
  ASSERT_TRUE(daemon) << daemon.error();
  // spawn() returns right after the fork, when the arguments may still be untouched. The socket
  // file appears after start-up is over, so its presence means the overwriting is done. The wait
  // is at most 200 times 50 ms, or 10 seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(sock)) << daemon->stderrText();
  std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string cmdline = s.str();
  for (const std::string& secret : secrets) EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(db.password), std::string::npos) << cmdline;
  // The option's name and the rest of the value survive; the 12 characters of the password become
  // 12 times 'x'.
  EXPECT_NE(cmdline.find("-dsn=b:" + std::string(secrets[1].size(), 'x') + "@/d"), std::string::npos) << cmdline;
  EXPECT_EQ(daemon->stderrText(), "");
}

}  // namespace
}  // namespace metacached
