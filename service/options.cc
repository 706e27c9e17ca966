// The daemon's options.
#include "service/options.h"

namespace metacached::service {

namespace {

// In alphabetical order of their names, as the usage text lists them.
constexpr FlagDefinition daemonFlags[] = {
    {"dsn", "string", "Database connection string"},
    {"prefix", "string", "Table prefix of the WordPress tables (default \"wp_\")"},
    {"sock", "string", "Unix socket path"},
};

}  // namespace

std::string usageText(const std::string& program) { return metacached::usageText(program, daemonFlags); }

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
    if (std::string message = database::prefixFlagError(prefix->second.value); !message.empty()) {
      result.outcome = ParsedCommandLine::Outcome::error;
      result.message = std::move(message);
    }
    result.options.prefix = prefix->second.value;
  }
  return result;
}

}  // namespace metacached::service
