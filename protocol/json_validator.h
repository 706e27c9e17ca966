// Validation of a request document against the JSON grammar (RFC 8259), before any
// field of the request is looked at.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace metacached::protocol {

// Deepest nesting of objects and arrays accepted; the top-level value is level 1.
inline constexpr size_t maxJsonDepth = 10000;

// Succeeds when `bytes` is exactly one JSON value with optional whitespace (space, tab,
// line feed, carriage return) around it. Fails with the first problem met, for instance
// "request: invalid JSON at byte 12: trailing comma". Besides the grammar it refuses a
// byte-order mark and nesting deeper than maxJsonDepth. Bytes 0x7F and above inside
// strings are not checked for UTF-8; lone surrogate escapes are grammatical.
//
// Iterative with a fixed 1.3 KB nesting record, so it is safe on small thread stacks;
// time is linear in the input; reads nothing outside `bytes`. Thread-safe.
Status validateJson(std::string_view bytes);

}  // namespace metacached::protocol
