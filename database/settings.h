// Connection settings: what a connection string says about reaching the server.
//
// Made once by parseDsn() (dsn.h) and only read afterwards, by every connection the
// handle opens, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace metacached::database {

enum class TlsMode {
  off,         // plain connection
  verified,    // TLS required, server certificate verified against the address's host
  unverified,  // TLS required, certificate not verified
  preferred,   // TLS where the server offers it, plain where it does not
};

// Time zone for date and time values. The service's two columns are text, so this only
// has to be parsed and validated; nothing converts with it.
struct TimeZone {
  std::string name;  // "UTC", "Local", or a zone database name

  bool operator==(const TimeZone&) const = default;
};

struct Settings {
  std::string user;
  std::string password;
  std::string network = "tcp";            // "tcp" or "unix" after normalising
  std::string address = "127.0.0.1:3306";  // host:port, [v6]:port, or a socket path
  std::string database;                   // empty: none selected at login

  std::string collation = "utf8mb4_general_ci";
  TimeZone loc{"UTC"};
  int64_t maxAllowedPacket = 4194304;  // 0 or less: ask the server at each connect
  std::string serverPubKey;
  TlsMode tls = TlsMode::off;
  int64_t timeoutNs = 0;       // opening the stream; 0 none; negative: fail at once
  int64_t readTimeoutNs = 0;   // each read; 0 or negative: none
  int64_t writeTimeoutNs = 0;  // each packet written; 0 or negative: none

  bool allowAllFiles = false;
  bool allowCleartextPasswords = false;
  bool allowNativePasswords = true;
  bool allowOldPasswords = false;
  bool checkConnLiveness = true;
  bool clientFoundRows = false;
  bool columnsWithAlias = false;
  bool interpolateParams = false;
  bool multiStatements = false;
  bool parseTime = false;
  bool rejectReadOnly = false;

  // "charset" parameter, split at commas and percent-decoded; tried in turn at connect.
  std::vector<std::string> charsets;
  // Every other unrecognised parameter: a server system variable set at each connect.
  // Name as written, value percent-decoded.
  std::map<std::string, std::string> systemVars;

  bool operator==(const Settings&) const = default;
};

}  // namespace metacached::database
