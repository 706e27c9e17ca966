// metacached-follow: follows the binary log of the database that metacached reads and
// makes the daemon delete every object whose meta rows a committed transaction changed.
#include <mysql.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/flags.h"
#include "common/log.h"
#include "database/dsn.h"
#include "follow/follower.h"

#include "metacached_version.h"

// Kept in the binary, stripped or not, so that the version of an installed follower can be read.
[[gnu::used]] static constexpr const char* versionIdent = metacachedIdent;

namespace {

using metacached::FlagDefinition;
using metacached::ParsedFlags;

// In alphabetical order of their names, as the usage text lists them.
constexpr FlagDefinition flags[] = {
    {"dsn", "string", "Database connection string"},
    {"id", "uint", "Replication server ID, unique among the server's followers (default: from host name and socket)"},
    {"sock", "string", "Unix socket path of the daemon"},
};

[[noreturn]] void commandLineError(const std::string& message, const std::string& program) {
  metacached::writeStandardError(message + "\n" + metacached::usageText(program, flags));
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "metacached-follow";
  auto parsed = metacached::parseFlags(argc, argv, flags);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::help:
      metacached::writeStandardError(metacached::usageText(program, flags));
      return 0;
    case ParsedFlags::Outcome::error:
      commandLineError(parsed.message, program);
    case ParsedFlags::Outcome::run:
      break;
  }
  auto value = [&](const char* name) {
    auto found = parsed.values.find(name);
    return found == parsed.values.end() ? std::string() : found->second.value;
  };

  metacached::follow::FollowSettings settings;
  settings.sockpath = value("sock");
  if (settings.sockpath.empty()) commandLineError("flag -sock: the daemon's socket path is needed", program);
  if (auto id = parsed.values.find("id"); id != parsed.values.end()) {
    const std::string& text = id->second.value;
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > UINT_MAX) {
      commandLineError("invalid value \"" + text + "\" for flag -id: a server ID is 1 to 4294967295", program);
    }
    settings.serverId = static_cast<uint32_t>(n);
  } else {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    settings.serverId = metacached::follow::deriveServerId(host, settings.sockpath);
    settings.serverIdDerived = true;
  }

  std::string dsn = value("dsn");
  if (auto d = parsed.values.find("dsn"); d != parsed.values.end()) {
    // Every -dsn given may hold a password, not only the last.
    for (const auto& at : d->second.positions) {
      char* arg = argv[at.arg] + at.offset;
      metacached::database::scrubPassword(arg, std::strlen(arg));
    }
  }
  auto database = metacached::database::parseDsn(dsn);
  if (!database) metacached::fatalLine("open database: " + database.error());
  settings.database = std::move(database.value());
  mysql_library_init(0, nullptr, nullptr);
  metacached::follow::follow(settings);
}
