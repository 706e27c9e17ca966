// What a running process (the daemon under test) holds, read from /proc, and the
// reply bytes a get of a value list must give.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace metacached::testsupport {

// Resident memory of process `pid` in KiB (VmRSS), or -1.
long residentKiB(pid_t pid);

// Descriptors process `pid` has open now.
size_t openDescriptors(pid_t pid);

// The reply the daemon gives for a value list, built here from the values as clients
// read it: a PHP-serialized array of strings, a backslash before every apostrophe.
std::string encodedValueList(const std::vector<std::string>& values);

}  // namespace metacached::testsupport
