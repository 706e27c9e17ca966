/*
 * Runs literal argument lists through parseCommandLine and compares the outcome, the message and
 * the options with the expected values in tables. A helper puts the program name in front, so the
 * tables hold only what a user would type. The usage text is compared directly, as one whole
 * string. The rows of a table share their assertions, so each failure prints the arguments or the
 * value it came from. Nothing is kept between parses, so rows can be added in any order.
 */
#include "service/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace metacached::service {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// The name goes in before pointers are taken, since inserting moves the strings. Unlike a real
// argv, this one has no closing null pointer, so the parser must stop by argc alone.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "metacached");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// An option without "=" takes the next argument whatever it looks like, so "-dsn" "-sock" sets dsn
// to "-sock". The first argument that is no option, be it "serve", "-" or "--", ends the options:
// "-dsn=X" after it is ignored, and "-x" after "extra" is no error.
TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dsn, sock;
  } cases[] = {
      {{}, "", ""},
      {{"-dsn=X"}, "X", ""},
      {{"-dsn", "X"}, "X", ""},
      {{"--dsn=X"}, "X", ""},
      {{"--dsn", "X"}, "X", ""},
      {{"-dsn="}, "", ""},
      {{"-dsn", "-sock"}, "-sock", ""},
      {{"-sock=A", "-sock=B"}, "", "B"},
      {{"serve", "-dsn=X"}, "", ""},
      {{"--", "-dsn=X"}, "", ""},
      {{"-", "-dsn=X"}, "", ""},
      {{"-dsn=a=b", "-sock", "/tmp/s"}, "a=b", "/tmp/s"},
      {{"-dsn=X", "extra", "-x"}, "X", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    // A wrong outcome ends the test here, with the parser's message, because the options mean
    // little without a run.
    ASSERT_EQ(r.outcome, Outcome::run) << shown << r.message;
    EXPECT_EQ(r.options.dsn, c.dsn) << shown;
    EXPECT_EQ(r.options.sockpath, c.sock) << shown;
  }
}

// Arguments are read from left to right and the first error or help request decides: "-x" before
// "-h" is an error, while valid options before "-h" still give help. Names must match in full and
// in case, so "-socket" and "-DSN" are unknown.
TEST(CommandLine, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-dsn"}, Outcome::error, "flag needs an argument: -dsn"},
      {{"-sock"}, Outcome::error, "flag needs an argument: -sock"},
      {{"-x"}, Outcome::error, "flag provided but not defined: -x"},
      {{"-DSN=X"}, Outcome::error, "flag provided but not defined: -DSN"},
      {{"-socket=X"}, Outcome::error, "flag provided but not defined: -socket"},
      {{"---dsn=X"}, Outcome::error, "bad flag syntax: ---dsn=X"},
      {{"-=X"}, Outcome::error, "bad flag syntax: -=X"},
      {{"--=X"}, Outcome::error, "bad flag syntax: --=X"},
      {{"-h"}, Outcome::help, ""},
      {{"--h"}, Outcome::help, ""},
      {{"-help"}, Outcome::help, ""},
      {{"--help"}, Outcome::help, ""},
      {{"-help=X"}, Outcome::help, ""},
      {{"-dsn=X", "-sock", "/s", "-h"}, Outcome::help, ""},
      {{"-x", "-h"}, Outcome::error, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The first argument labels a failure, so each row needs at least one.
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
  }
}

// The table prefix: read as written, capitals included; anything but 1 to 32 ASCII
// letters, digits and underscores is a command-line error.
TEST(CommandLine, TablePrefix) {
  // Begins with the quote that closes the refused value, so a row's message is the opening words,
  // the value and this tail.
  const std::string invalid = "\" for flag -prefix: a table prefix is 1 to 32 ASCII letters, digits and underscores";
  // 32 characters pass and 33 fail, which pins the upper limit. The bytes C3 A9 are one accented
  // letter in UTF-8, refused because neither is ASCII. The last row has no value at all, so it
  // fails earlier, with the message for a missing argument.
  const struct {
    std::vector<std::string> args;
    std::string prefix, message;
  } cases[] = {
      {{}, "wp_", ""},
      {{"-prefix", "x7q_"}, "x7q_", ""},
      {{"-prefix=Shop_2"}, "Shop_2", ""},
      {{"--prefix", std::string(32, 'A')}, std::string(32, 'A'), ""},
      {{"-prefix=wp_", "-prefix=a"}, "a", ""},
      {{"-prefix="}, "", "invalid value \"" + invalid},
      {{"-prefix", std::string(33, 'a')}, "", "invalid value \"" + std::string(33, 'a') + invalid},
      {{"-prefix=wp-"}, "", "invalid value \"wp-" + invalid},
      {{"-prefix=wp`"}, "", "invalid value \"wp`" + invalid},
      {{"-prefix=w\xC3\xA9_"}, "", "invalid value \"w\xC3\xA9_" + invalid},
      {{"-prefix", "wp_ "}, "", "invalid value \"wp_ " + invalid},
      {{"-prefix"}, "", "flag needs an argument: -prefix"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    // An empty message marks a row that must be accepted; the prefix column of the other rows is
    // not compared.
    if (c.message.empty()) {
      ASSERT_EQ(r.outcome, Outcome::run) << shown << r.message;
      EXPECT_EQ(r.options.prefix, c.prefix) << shown;
    } else {
      EXPECT_EQ(r.outcome, Outcome::error) << shown;
      EXPECT_EQ(r.message, c.message) << shown;
    }
  }
}

// The program name appears as given, directories included. A change to the names, kinds or
// descriptions in daemonFlags must be repeated here.
TEST(CommandLine, UsageText) {
  EXPECT_EQ(usageText("/usr/sbin/metacached"),
            "Usage of /usr/sbin/metacached:\n"
            "  -dsn string\n"
            "    \tDatabase connection string\n"
            "  -max-memory size\n"
            "    \tBound on the bytes the caches hold together (objects, rows, kept replies, tables), as 256M or 2G; "
            "0 or none: no bound\n"
            "  -prefix string\n"
            "    \tTable prefix of the WordPress tables (default \"wp_\")\n"
            "  -sock string\n"
            "    \tUnix socket path\n");
}

// Units are powers of 1024, so "8192K" is 8388608 bytes. Leading zeros do not mean octal: "007" is
// 7.
TEST(CommandLine, MaxMemoryIsAWholeNumberOfBytesWithABinaryUnit) {
  struct Case {
    std::string value;
    size_t bytes;
  } accepted[] = {
      {"0", 0},           {"1048576", 1048576},   {"8192K", 8192u << 10}, {"256M", 256u << 20},
      {"2G", size_t{2} << 30}, {"007", 7},        {"0G", 0},
  };
  for (const auto& c : accepted) {
    auto r = parse({"-max-memory", c.value});
    ASSERT_EQ(r.outcome, Outcome::run) << c.value << " " << r.message;
    EXPECT_EQ(r.options.maxMemory, c.bytes) << c.value;
  }
  EXPECT_EQ(parse({}).options.maxMemory, 0u);  // no bound unless asked
  // The last two values overflow at different steps: 18446744073709551616 is 2^64, too large
  // already as a number, while 17179869184 fits and only its product with 2^30 reaches 2^64.
  for (std::string refused : {"", "K", "-1", "+1", "1.5G", "1k", "1KB", "1 M", " 1", "1T", "0x10",
                              "18446744073709551616", "17179869184G"}) {
    auto r = parse({"-max-memory=" + refused});
    EXPECT_EQ(r.outcome, Outcome::error) << refused;
    EXPECT_EQ(r.message, "invalid value \"" + refused +
                             "\" for flag -max-memory: a whole number of bytes with an optional K, M or G")
        << refused;
  }
}

// The index counts the program name as 0, so the third argument is 3. The offset is 0 for a value
// in an argument of its own, 5 after "-dsn=" and 6 after "--dsn=". In the last row "-dsn" is the
// value of -sock, so no position is recorded.
TEST(CommandLine, RemembersWhereEveryDsnValueStands) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<int, size_t>> positions;  // argv index, offset of the value
  } cases[] = {
      {{"-sock", "/s", "--dsn=u:p@/db"}, {{3, 6}}},
      {{"-dsn", "u:p@/db"}, {{2, 0}}},
      {{"-dsn", "a:1@/d", "-dsn=b:2@/d", "--dsn", "c:3@/d", "--dsn=d:4@/d"}, {{2, 0}, {3, 5}, {5, 0}, {6, 6}}},
      {{"-dsn", "-dsn", "-dsn=x"}, {{2, 0}, {3, 5}}},  // the second -dsn is the first's value
      {{"-sock", "-dsn"}, {}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    std::vector<std::pair<int, size_t>> got;
    // Copied into pairs, which compare with the table directly and which the test library can
    // print.
    for (const ValuePosition& at : r.options.dsnValues) got.emplace_back(at.arg, at.offset);
    EXPECT_EQ(got, c.positions) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace metacached::service
