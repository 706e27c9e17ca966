// What metacachedctl knows of metacached-follow: its status file (follow/status.h),
// read and judged.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/json_value.h"

namespace metacached::ctl {

// A status written longer ago than this many seconds is a follower's that has stopped:
// a running follower rewrites its file every second.
inline constexpr int64_t staleAfterSeconds = 10;

struct FollowerState {
  bool running = false;  // the file is there, readable, and fresh
  std::string absence;   // when not running: why, for a person ("no status file at ...")
  JsonValue status;      // the file's object, when it could be read (also when stale)
  int64_t age = 0;       // seconds since the file was written, when it could be read
};

// Reads the status file at `path`, judged at `now` (seconds since the epoch).
FollowerState readFollowerState(const std::string& path, int64_t now);

}  // namespace metacached::ctl
