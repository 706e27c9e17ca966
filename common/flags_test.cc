// The command-line syntax against a table of options other than the daemon's (the
// daemon's own table is tested in service/options_test.cc).
#include "common/flags.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace metacached {
namespace {

// The entries stand in alphabetical order, and the usage test below expects that same order and
// these exact words.
constexpr FlagDefinition definitions[] = {
    {"dsn", "string", "Database connection string"},
    {"id", "uint", "Replication server ID"},
    {"sock", "string", "Unix socket path of the daemon"},
};

// Puts a program name in front of the arguments, because parseFlags starts reading at argv[1];
// without it the first option of a case would be skipped.
ParsedFlags parse(std::vector<std::string> args) {
  args.insert(args.begin(), "metacached-follow");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, so they are taken only after the insert, which may
  // move those strings.
  for (auto& a : args) argv.push_back(a.c_str());
  return parseFlags(static_cast<int>(argv.size()), argv.data(), definitions);
}

TEST(Flags, ValuesOfEveryDefinedName) {
  // The last three cases pin edge rules: a repeated option keeps its last value, "-id=" gives an
  // empty value and leaves "x" to end parsing, and "-sock" takes the next argument even when it
  // starts with a dash.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
  } cases[] = {
      {{}, {}},
      {{"-id", "7", "--sock=/s", "-dsn=/db"}, {{"id", "7"}, {"sock", "/s"}, {"dsn", "/db"}}},
      {{"-id=1", "-id=2"}, {{"id", "2"}}},
      {{"-id=", "x"}, {{"id", ""}}},
      {{"-sock", "-id"}, {{"sock", "-id"}}},
  };
  for (const Case& c : cases) {
    ParsedFlags r = parse(c.args);
    ASSERT_EQ(r.outcome, ParsedFlags::Outcome::run) << ::testing::PrintToString(c.args) << r.message;
    std::map<std::string, std::string> got;
    // Only the final values are compared; the positions in argv are not checked here.
    for (const auto& [name, given] : r.values) got[name] = given.value;
    EXPECT_EQ(got, c.values) << ::testing::PrintToString(c.args);
  }
}

// A help request after a valid option still yields help, with an empty message.
TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParsedFlags::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-id"}, ParsedFlags::Outcome::error, "flag needs an argument: -id"},
      {{"-ID=1"}, ParsedFlags::Outcome::error, "flag provided but not defined: -ID"},
      {{"-prefix=x"}, ParsedFlags::Outcome::error, "flag provided but not defined: -prefix"},
      {{"-id=1", "--help"}, ParsedFlags::Outcome::help, ""},
  };
  for (const Case& c : cases) {
    ParsedFlags r = parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.message, c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, UsageTextListsTheTableInOrder) {
  EXPECT_EQ(usageText("f", definitions),
            "Usage of f:\n"
            "  -dsn string\n"
            "    \tDatabase connection string\n"
            "  -id uint\n"
            "    \tReplication server ID\n"
            "  -sock string\n"
            "    \tUnix socket path of the daemon\n");
}

}  // namespace
}  // namespace metacached
