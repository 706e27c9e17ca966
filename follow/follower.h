// The follower: reads the server's binary log from the current position and makes the
// daemon delete every object that a committed transaction changed in the two meta
// tables, reconnecting whenever the server goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "database/schema.h"
#include "database/settings.h"

namespace metacached::follow {

struct FollowSettings {
  database::Settings database;  // from -dsn; its database holds the meta tables
  std::string sockpath;         // the daemon's socket
  std::string prefix{database::defaultPrefix};  // the meta tables' prefix (valid)
  uint32_t serverId = 0;        // unique among everything that follows the server
  bool serverIdDerived = false;  // from the host name and socket path, not -id
  std::string statusPath;  // -status: where to keep the follower's status (status.h); empty: nowhere
  // How long after its event a commit may still be invisible to other sessions: the
  // measured window (bench/follow_bench) reached 8 ms on a loaded machine.
  std::chrono::milliseconds grace{100};
  std::chrono::seconds heartbeat{1};  // asked of the server while the log is idle
  std::chrono::seconds readLimit{3};  // a server silent this long counts as gone
};

// Checks the server (binary log on, ROW format, an image that keeps the object IDs,
// a user that may follow the log and read the tables' columns), makes the daemon
// forget both caches and follows the log from the position it read first, for ever.
// A failed start-up check is a fatal line naming the setting to change; later faults
// are log lines, followed by a reconnect with a growing pause.
[[noreturn]] void follow(const FollowSettings& settings);

// A server ID for this host and daemon socket: a hash of both, in the upper half of
// the 32-bit range, away from the small IDs that servers are usually given.
uint32_t deriveServerId(const std::string& hostName, const std::string& sockpath);

}  // namespace metacached::follow
