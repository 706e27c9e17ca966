// Start-up: options, the database handle, its check, and the process-wide settings.
#pragma once

#include <cstddef>
#include <string>

namespace metacached::service {

// Process-wide settings, written only by startUp() and only read afterwards.
extern std::string dsn;       // -dsn: the database connection string
extern std::string sockpath;  // -sock: the Unix socket path
extern std::string prefix;    // -prefix: the WordPress tables' prefix, valid
extern size_t maxMemory;      // -max-memory: the caches' bound in bytes; 0: none

// Parses the command line, opens the database handle from `dsn` (parsing only), checks
// it with one ping and makes it the process-wide handle database::db. Returns only on
// success. Help: usage text, exit 0. Command-line error: message and usage text,
// exit 2. Open or check failure: a fatal line, exit 1. Writes nothing on success.
//
// Once parsed, the password inside every -dsn value is overwritten in `argv` (an
// earlier one given again keeps its password too), so that other local users cannot
// read it from the process's command line.
void startUp(int argc, char** argv);

}  // namespace metacached::service
