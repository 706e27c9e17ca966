// The daemon's command line: its options, their values and the usage text, by the
// project's command-line syntax (common/flags.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"
#include "database/schema.h"

namespace metacached::service {

using metacached::ValuePosition;

struct Options {
  std::string dsn;       // -dsn: database connection string
  std::string sockpath;  // -sock: Unix socket path
  std::string prefix{database::defaultPrefix};  // -prefix: the WordPress tables' prefix
  size_t maxMemory = 0;  // -max-memory: bytes the caches may hold together; 0: no bound
  // Where each -dsn value stands, in the order given (the last one counts): every one
  // of them may hold a password that start-up overwrites.
  std::vector<ValuePosition> dsnValues;
};

struct ParsedCommandLine {
  using Outcome = ParsedFlags::Outcome;
  Outcome outcome = Outcome::run;
  Options options;      // for run
  std::string message;  // for error: the message line, without the line break
};

// A size: a whole number of bytes with an optional K, M or G (binary units: 1024,
// 1024^2, 1024^3), such as 256M or 1048576; nothing else (no sign, no blanks, no
// fraction, nothing that overflows). Empty when `text` is not one.
std::optional<size_t> parseSize(std::string_view text);

// Parses argv[1..argc-1]. Pure: writes nothing. A -prefix that is not a valid table
// prefix (database/schema.h) is an error, as is a -max-memory that is not a size.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// The usage text for program name `program`, exactly as written to standard error.
std::string usageText(const std::string& program);

}  // namespace metacached::service
