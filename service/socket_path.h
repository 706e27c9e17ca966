// The socket path: clearing what an earlier run left there, and listening on it.
#pragma once

#include <sys/un.h>

#include <string>
#include <utility>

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

// A Unix stream socket made for a path, not yet bound to it.
class UnixSocketFor {
 public:
  // Makes the socket, checks that `path` can be bound (neither empty nor too long for
  // a socket address) and reads the backlog: everything of listening that can fail, or
  // needs a descriptor, before the path is touched. Error texts: "listen unix PATH: STEP: description", STEP being socket or
  // bind.
  static Result<UnixSocketFor> make(const std::string& path);

  // Binds the socket to its path and listens with the backlog read by make(). The socket file
  // is created with the permission bits 0777 whatever the process's file-creation mask:
  // the mask is cleared around the bind, so no path is ever changed by name afterwards
  // (whoever can write to the directory could swap a link in between). The mask is
  // process-wide: call this while no other thread creates files. Error texts as for
  // make(), STEP being bind or listen.
  Result<UniqueFd> bindAndListen() &&;

  // The socket, for dups made before it listens (they share it).
  int descriptor() const { return fd.get(); }

 private:
  UnixSocketFor(std::string p, const sockaddr_un& a, int b, UniqueFd f)
      : path(std::move(p)), address(a), backlog(b), fd(std::move(f)) {}
  std::string path;
  sockaddr_un address;
  int backlog;
  UniqueFd fd;
};

}  // namespace metacached::service
