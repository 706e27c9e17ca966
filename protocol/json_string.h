// Decoding of the strings of a request document (member names and string values).
#pragma once

#include <string>
#include <string_view>

namespace metacached::protocol {

// Appends to `out` the decoded bytes of `raw`, the text between the quotes of a string
// that validateJson has accepted (so every escape in it is complete).
//
// - \" \\ \/ \b \f \n \r \t give their one byte; \uXXXX gives the code point in UTF-8,
//   \u0000 a zero byte that stays in the string.
// - An escaped high surrogate right before an escaped low surrogate gives the one
//   supplementary code point; any other escaped surrogate gives U+FFFD, and an escape
//   after an unpaired high surrogate is decoded by itself.
// - Unescaped bytes: a well-formed UTF-8 sequence passes through whole; every other
//   byte becomes U+FFFD (EF BF BD) on its own, so ED A0 80 gives three of them.
//
// The result is always well-formed UTF-8. Thread-safe.
void appendJsonString(std::string_view raw, std::string& out);

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when the
// first byte does not begin one (or `bytes` is empty).
size_t utf8SequenceLength(std::string_view bytes);

}  // namespace metacached::protocol
