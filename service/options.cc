// The command-line option parser.
#include "service/options.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace metacached::service {

namespace {

// In alphabetical order of their names, as the usage text lists them.
constexpr FlagDefinition daemonFlags[] = {
    {"dsn", "string", "Database connection string"},
    {"max-memory", "size",
     "Bound on the bytes the caches hold together (objects, rows, kept replies, tables), as 256M or 2G; "
     "0 or none: no bound"},
    {"sock", "string", "Unix socket path"},
};

ParsedFlags failure(std::string message) {
  ParsedFlags r;
  r.outcome = ParsedCommandLine::Outcome::error;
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

std::string usageText(const std::string& program) { return usageText(program, daemonFlags); }

void scrubPassword(char* text, size_t size) {
  std::string_view s(text, size);
  // The credentials end at the last '@' before the last '/', the user name at the first ':'.
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return;
  size_t at = s.substr(0, slash).rfind('@');
  if (at == std::string_view::npos) return;
  size_t colon = s.substr(0, at).find(':');
  if (colon == std::string_view::npos) return;
  std::memset(text + colon + 1, 'x', at - colon - 1);
}

ParsedFlags parseFlags(int argc, const char* const* argv, std::span<const FlagDefinition> definitions) {
  ParsedFlags result;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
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
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = ParsedCommandLine::Outcome::help;
      return result;
    }
    bool defined = false;
    for (const auto& d : definitions) defined = defined || d.name == name;
    if (!defined) return failure("flag provided but not defined: -" + std::string(name));
    int valueArg = i;
    if (!hasValue) {
      if (i + 1 >= argc) return failure("flag needs an argument: -" + std::string(name));
      value = argv[++i];
      valueArg = i;
      valueOffset = 0;
    }
    FlagValue& given = result.values[std::string(name)];
    given.value = std::string(value);
    given.positions.push_back({valueArg, valueOffset});
  }
  return result;
}

std::optional<size_t> parseSize(std::string_view text) {
  size_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = size_t{1} << 10; break;
      case 'M': unit = size_t{1} << 20; break;
      case 'G': unit = size_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  size_t n = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n > SIZE_MAX / unit) return std::nullopt;
  return n * unit;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedFlags flags = parseFlags(argc, argv, daemonFlags);
  ParsedCommandLine result;
  result.outcome = flags.outcome;
  result.message = std::move(flags.message);
  if (auto dsn = flags.values.find("dsn"); dsn != flags.values.end()) {
    result.options.dsn = dsn->second.value;
    result.options.dsnValues = dsn->second.positions;
  }
  if (auto sock = flags.values.find("sock"); sock != flags.values.end()) result.options.sockpath = sock->second.value;
  if (auto bound = flags.values.find("max-memory"); bound != flags.values.end() && result.outcome == ParsedCommandLine::Outcome::run) {
    std::optional<size_t> bytes = parseSize(bound->second.value);
    if (!bytes) {
      result.outcome = ParsedCommandLine::Outcome::error;
      result.message = "invalid value \"" + bound->second.value +
                       "\" for flag -max-memory: a whole number of bytes with an optional K, M or G";
      return result;
    }
    result.options.maxMemory = *bytes;
  }
  return result;
}

}  // namespace metacached::service
