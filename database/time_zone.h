// The `loc` parameter's time zone, checked against the system's zone database.
//
// Reads the file system (and the TZDIR environment variable); safe from any thread,
// but meant for the one parse at start-up.
#pragma once

#include <string_view>

#include "common/result.h"
#include "database/settings.h"

namespace metacached::database {

// "" and "UTC" give UTC, "Local" the system's own zone. Any other name must be a zone
// file of the database: looked up under $TZDIR (when set), then /usr/share/zoneinfo,
// as a regular file that starts with the "TZif" magic and, after resolving symbolic
// links, still lies inside that directory. A name that is absolute, has an empty
// segment, a "." or ".." segment, or a NUL byte is never looked up, so outside input
// cannot make this open an arbitrary file.
// Error: "unknown time zone " followed by the name.
Result<TimeZone> loadTimeZone(std::string_view name);

}  // namespace metacached::database
