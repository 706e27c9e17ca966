// The client's own diagnostic lines on standard error, for broken connections and
// malformed packets: "[mysql] YYYY/MM/DD HH:MM:SS file.cc:123: message".
//
// Separate from the service's log lines, which have no prefix or location. Each line
// goes out with one write, so lines from different threads never mix. Callers pass
// texts from the client library or of their own; none carries the password.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace metacached::database {

// Writes one diagnostic line. Thread-safe.
void clientDiagnostic(const char* file, int line, std::string_view message);

// The line clientDiagnostic would write at `when` (exposed for tests).
std::string formatClientDiagnostic(std::time_t when, const char* file, int line, std::string_view message);

// True for the client errors that mean an established connection can no longer be used:
// the server went away (2006), the connection was lost (2013, 2055), a malformed packet
// (2027), or the server ending the session (1053 shutdown, 1927 killed).
bool breaksConnection(unsigned error);

}  // namespace metacached::database

// Writes a diagnostic line with this source file's name and line.
#define METACACHED_CLIENT_DIAGNOSTIC(message) ::metacached::database::clientDiagnostic(__FILE__, __LINE__, (message))
