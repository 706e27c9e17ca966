// Durations as connection strings write them: "5s", "1m30s", "1.5h", "-1s", "250ms".
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace metacached::database {

// Parses an optional sign and one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h); "0" alone needs no unit. The result
// is in nanoseconds and must fit a signed 64-bit integer. Errors, with `text` quoted:
//   time: invalid duration "<text>"            empty, malformed or too large
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<int64_t> parseDuration(std::string_view text);

// `nanoseconds` written so that parseDuration() gives it back exactly, e.g. "1500ms" or
// "-1ns"; the largest whole unit that divides it is used.
std::string formatDuration(int64_t nanoseconds);

}  // namespace metacached::database
