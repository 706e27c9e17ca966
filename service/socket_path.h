// The socket path: clearing what an earlier run left there, and listening on it.
#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace metacached::service {

// Makes room for the socket at `path`. Nothing there: nothing to do. A non-directory
// entry (an old socket file, any other file, a symbolic link) is removed itself, never
// followed. An empty directory is removed. Anything else fails, and a directory that
// holds entries is left exactly as it was. Error texts name the operation and the
// path and end with the system's description: "remove /run/x.sock: directory not empty".
Status clearSocketPath(const std::string& path);

// The largest listen backlog the system allows: /proc/sys/net/core/somaxconn, or 128.
int maxListenBacklog();

// Creates a Unix stream socket bound to `path` and listening with maxListenBacklog().
// Error texts: "listen unix PATH: STEP: description", STEP being socket, bind or listen.
Result<UniqueFd> listenUnix(const std::string& path);

}  // namespace metacached::service
