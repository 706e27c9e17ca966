// The command-line option parser.
#include "common/flags.h"

namespace metacached {

namespace {

// Reads options from left to right as -name value or -name=value, with one or two dashes, and
// checks names against the definitions. Values stay text; their types are not checked here. The
// first error ends parsing and returns a fresh result, without the values gathered so far.
ParsedFlags failure(std::string message) {
  ParsedFlags r;
  r.outcome = ParsedFlags::Outcome::error;
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string usageText(const std::string& program, std::span<const FlagDefinition> definitions) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& d : definitions) {
    text += "  -";
    text += d.name;
    text += " ";
    text += d.type;
    text += "\n    \t";
    text += d.help;
    text += "\n";
  }
  return text;
}

ParsedFlags parseFlags(int argc, const char* const* argv, std::span<const FlagDefinition> definitions) {
  ParsedFlags result;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A plain word, a lone "-" or an empty argument ends the options; nothing after it is read.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    bool hasValue = false;
    std::string_view value;
    size_t valueOffset = 0;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      // Offset of the value within the whole argument: for "--port=80" it is 2 + 4 + 1 = 7.
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Tested before the definitions, so help needs no entry there.
    if (name == "h" || name == "help") {
      result.outcome = ParsedFlags::Outcome::help;
      return result;
    }
    bool defined = false;
    for (const auto& d : definitions) defined = defined || d.name == name;
    if (!defined) return failure("flag provided but not defined: -" + std::string(name));
    int valueArg = i;
    if (!hasValue) {
      if (i + 1 >= argc) return failure("flag needs an argument: -" + std::string(name));
      // Takes the next argument whatever it looks like, even one starting with a dash, and skips
      // it as an option.
      value = argv[++i];
      valueArg = i;
      valueOffset = 0;
    }
    // When an option repeats, the last value wins, while positions keeps every occurrence in
    // order.
    FlagValue& given = result.values[std::string(name)];
    given.value = std::string(value);
    given.positions.push_back({valueArg, valueOffset});
  }
  return result;
}

}  // namespace metacached
