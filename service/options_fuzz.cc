// Fuzz target for the command-line parser: the input, split at NUL bytes, is the
// argument list after the program name. Whatever the arguments, an error message is one
// of the three fixed texts about an argument that is really there, and the values of a
// run are whole arguments or the text after an equals sign in one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/options.h"

namespace {

using metacached::service::parseCommandLine;
using metacached::service::ParsedCommandLine;
using Outcome = ParsedCommandLine::Outcome;

// Aborts so that the fuzzer records the input as a failure; unlike assert, it also works in builds
// with NDEBUG.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// substr cuts its count to what is there, so an `s` shorter than `prefix` just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The option name an argument spells, with one or two leading dashes and without "=value";
// empty for an argument that is not an option.
std::string_view nameIn(std::string_view arg) {
  // The size test comes first, so that arg[1] exists below; a lone "-" and "--" are no options.
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return {};
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  // Cut at the first equals sign: "--dsn=a=b" gives "dsn". Without one, find returns npos and the
  // whole name stays.
  return name.substr(0, name.find('='));
}

// Looks at what follows the one or two dashes: "---x" leaves "-x" and "-=X" leaves "=X", both bad.
bool isBadSyntax(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return false;
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  return name.empty() || name[0] == '-' || name[0] == '=';
}

// Covers both ways to give a value: a whole argument is its own suffix, and "-dsn=a=b" ends in
// "a=b". An empty value would match any argument, so callers test for that first.
bool isSuffixOfAnArgument(std::string_view value, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() >= value.size() && std::string_view(a).substr(a.size() - value.size()) == value) return true;
  }
  return false;
}

// Finds the form of the message by its opening words, then looks in `args` for an argument that
// explains what follows them.
void checkError(const ParsedCommandLine& parsed, const std::vector<std::string>& args) {
  const std::string& m = parsed.message;
  constexpr std::string_view badSyntax = "bad flag syntax: ";
  constexpr std::string_view notDefined = "flag provided but not defined: -";
  constexpr std::string_view needsArgument = "flag needs an argument: -";
  constexpr std::string_view invalidPrefix = "invalid value \"";
  // Each bool adds 0 or 1, so the sum counts the matching forms; 0 would mean an unknown message.
  int forms = startsWith(m, badSyntax) + startsWith(m, notDefined) + startsWith(m, needsArgument) +
              startsWith(m, invalidPrefix);
  check(forms == 1, "the message has exactly one of the fixed forms");

  bool found = false;
  if (startsWith(m, invalidPrefix)) {
    check(m.find("\" for flag -prefix: ") != std::string::npos, "only -prefix has a value to check");
  } else if (startsWith(m, badSyntax)) {
    std::string_view arg = std::string_view(m).substr(badSyntax.size());
    // Both conditions must hold for the same argument: its text is quoted whole in the message,
    // and its dashes are wrong.
    for (const auto& a : args) found = found || (a == arg && isBadSyntax(a));
    check(found, "bad flag syntax names a whole argument of bad syntax");
  } else if (startsWith(m, notDefined)) {
    std::string_view name = std::string_view(m).substr(notDefined.size());
    check(!name.empty() && name.find('=') == std::string_view::npos, "the undefined name is non-empty, without '='");
    check(name != "dsn" && name != "prefix" && name != "sock" && name != "h" && name != "help",
          "the undefined name is not a known one");
    // nameIn gives "-x" for "---x", so arguments of bad syntax are left out here; they belong to
    // the other message.
    for (const auto& a : args) found = found || (nameIn(a) == name && !isBadSyntax(a));
    check(found, "the undefined name is spelt by an argument");
  } else {
    std::string_view name = std::string_view(m).substr(needsArgument.size());
    check(name == "dsn" || name == "prefix" || name == "sock", "only a defined option needs an argument");
    // A value is missing only when nothing follows the option, so just the last argument can be
    // the cause. With no arguments the view is empty and the check below fails.
    std::string_view last = args.empty() ? std::string_view() : std::string_view(args.back());
    bool bare = (startsWith(last, "--") && last.substr(2) == name) || (startsWith(last, "-") && last.substr(1) == name);
    check(bare, "the option that needs an argument is the last argument, without '='");
  }
}

// `argv` must come without its closing null pointer, since its size is the upper bound for the
// positions checked here.
void checkRun(const ParsedCommandLine& parsed, const std::vector<std::string>& args,
              const std::vector<const char*>& argv) {
  const auto& o = parsed.options;
  check(parsed.message.empty(), "a run has no message");
  check(o.dsn.empty() || isSuffixOfAnArgument(o.dsn, args), "the connection string comes from an argument");
  check(o.sockpath.empty() || isSuffixOfAnArgument(o.sockpath, args), "the socket path comes from an argument");
  // This holds in one direction only: "-dsn=" also leaves the string empty, yet has a position.
  if (o.dsnValues.empty()) {
    check(o.dsn.empty(), "no -dsn leaves the connection string empty");
  }
  // Index 0 is the program name, hence the lower bound of 1, tested before the cast so that a
  // negative index cannot wrap. An offset equal to the argument's length is valid: in "-dsn=" the
  // empty value stands at 5.
  for (const auto& at : o.dsnValues) {
    // Start-up overwrites the password in place, through these positions.
    check(at.arg >= 1 && static_cast<size_t>(at.arg) < argv.size(), "the -dsn value's argument exists");
    std::string_view holder = argv[static_cast<size_t>(at.arg)];
    check(at.offset <= holder.size(), "the -dsn value's position lies inside its argument");
  }
  if (!o.dsnValues.empty()) {
    // The last value is the one that counts, so the text from its position to the end of the
    // argument must equal the parsed string.
    const auto& last = o.dsnValues.back();
    check(std::string_view(argv[static_cast<size_t>(last.arg)]).substr(last.offset) == o.dsn,
          "the last -dsn value's position points at the value");
  }
}

}  // namespace

// Builds an argument list from the input, parses it twice, and checks the result by its outcome.
// Returns 0 for every input that passes; a failed property aborts instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // n NUL bytes give n + 1 arguments, empty ones included: "-dsn", NUL, "X" gives two, and a
    // single NUL gives two empty ones. Input of size 0 skips the loop and gives none.
    for (;;) {
      size_t nul = input.find('\0', start);
      args.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  std::vector<const char*> argv{"metacached"};
  // The pointers go into the strings of `args`, which must not grow or change from here on; the
  // loop takes references, as a copy would be gone after its turn.
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);  // as the kernel hands it over

  int argc = static_cast<int>(argv.size() - 1);
  ParsedCommandLine parsed = parseCommandLine(argc, argv.data());
  // The second call gets the same pointers, so a difference would show state kept from the first
  // call.
  ParsedCommandLine again = parseCommandLine(argc, argv.data());
  check(parsed.outcome == again.outcome && parsed.message == again.message && parsed.options.dsn == again.options.dsn &&
            parsed.options.sockpath == again.options.sockpath,
        "parsing is a pure function of the arguments");

  // Takes the null pointer off again, so that argv.size() equals argc and checkRun cannot accept a
  // position that names it.
  argv.pop_back();
  switch (parsed.outcome) {
    case Outcome::error:
      checkError(parsed, args);
      break;
    case Outcome::run:
      checkRun(parsed, args, argv);
      break;
    case Outcome::help: {
      bool asked = false;
      // nameIn drops the value, so "-help=X" counts as asking. This shows only that such an
      // argument exists, not that it was the one the parser stopped at.
      for (const auto& a : args) asked = asked || ((nameIn(a) == "h" || nameIn(a) == "help") && !isBadSyntax(a));
      check(asked, "help comes only from an argument naming h or help");
      check(parsed.message.empty(), "help has no message");
      break;
    }
  }
  return 0;
}
