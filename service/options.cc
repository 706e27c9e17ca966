// The daemon's options.
#include "service/options.h"

#include <charconv>
#include <cstdint>

namespace metacached::service {

namespace {

// In alphabetical order of their names, as the usage text lists them.
constexpr FlagDefinition daemonFlags[] = {
    {"dsn", "string", "Database connection string"},
    {"max-memory", "size",
     "Bound on the bytes the caches hold together (objects, rows, kept replies, tables), as 256M or 2G; "
     "0 or none: no bound"},
    {"prefix", "string", "Table prefix of the WordPress tables (default \"wp_\")"},
    {"sock", "string", "Unix socket path"},
};

}  // namespace

std::string usageText(const std::string& program) { return metacached::usageText(program, daemonFlags); }

// The unit is taken off the end first, then the rest must be digits to its last character: "256M"
// sets unit to 1048576, leaves "256" and returns 268435456.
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
  // A lone "K" is empty by now, so emptiness is tested before text[0] is read.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end test refuses "1KB", where from_chars stops at the K. The division tests the product
  // before it can wrap: with G and a 64-bit size_t, the largest n accepted is 17179869183.
  if (error != std::errc() || end != text.data() + text.size() || n > SIZE_MAX / unit) return std::nullopt;
  return n * unit;
}

// Option values are copied whatever the outcome, even a refused prefix, so a caller must look at
// the outcome before it uses them.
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
  if (auto prefix = flags.values.find("prefix"); prefix != flags.values.end()) {
    std::string message = database::prefixFlagError(prefix->second.value);
    // An error or a help request from parseFlags stands; a bad prefix only turns a run into an
    // error.
    if (!message.empty() && result.outcome == ParsedCommandLine::Outcome::run) {
      result.outcome = ParsedCommandLine::Outcome::error;
      result.message = std::move(message);
    }
    result.options.prefix = prefix->second.value;
  }
  auto bound = flags.values.find("max-memory");
  // The outcome is read again here because the prefix may just have failed: its message then wins,
  // and maxMemory keeps its default of 0.
  if (bound != flags.values.end() && result.outcome == ParsedCommandLine::Outcome::run) {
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
