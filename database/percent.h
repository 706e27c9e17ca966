// Percent-decoding of connection-string values, and the encoding that undoes it.
//
// Pure functions on byte strings; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace metacached::database {

// Decodes `value` as a URL query component: %XX (two hex digits, either case) gives that
// byte and '+' gives a blank. A '%' not followed by two hex digits is the error
// `invalid URL escape "%.."`, quoting the percent sign and at most two bytes after it.
Result<std::string> percentDecode(std::string_view value);

// Encodes every byte outside A-Z a-z 0-9 - _ . ~ as %XX, so that percentDecode() gives
// `value` back and the result holds no byte the connection-string grammar splits at.
std::string percentEncode(std::string_view value);

// `text` in double quotes for an error message: '"' and '\' get a backslash, and bytes
// below 0x20 or from 0x80 up are written as \xNN, so an error text stays one plain line.
std::string quoteForError(std::string_view text);

}  // namespace metacached::database
