// The three forms of `metacachedctl stats`: for a person, the raw JSON, and the text
// format of Prometheus (for node_exporter's textfile collector).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ctl/follower_state.h"
#include "ctl/json_value.h"

namespace metacached::ctl {

// For a person: the daemon's figures (`stats`, the parsed stats object; null when the
// daemon could not be reached: then only the follower's line), hit ratios in %,
// bytes in MiB, load times in ms, and the follower's state. Times in local time.
std::string humanStats(const JsonValue* stats, const FollowerState& follower, int64_t now);

// The daemon's object as it came (`raw`, one line), with the member "follower" added:
// {"running": bool, "reason": text or null, "age_seconds": n or null, "status": the
// status file's object or null}.
std::string jsonStats(std::string_view raw, const FollowerState& follower);

// Prometheus's text format: metacached_up (0 when `stats` is null, and then no other
// metric of the daemon), the daemon's counters and gauges, labelled cache="users" or
// cache="posts", the load times as a histogram in seconds, and the follower's metrics.
std::string prometheusStats(const JsonValue* stats, const FollowerState& follower);

}  // namespace metacached::ctl
