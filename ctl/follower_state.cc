// Reading the follower's status file.
#include "ctl/follower_state.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace metacached::ctl {

// Reads the whole file, parses it and judges it by its "updated" time, leaving at the first step
// that fails with the reason in `absence`.
FollowerState readFollowerState(const std::string& path, int64_t now) {
  FollowerState state;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Saved at once, as building the strings below may change errno.
    int error = errno;
    state.absence = error == ENOENT
                        ? "no status file at " + path + " (metacached-follow is not running, or runs without -status)"
                        : "cannot read " + path + ": " + std::strerror(error);
    return state;
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  Result<JsonValue> parsed = parseJson(bytes.str());
  const JsonValue* updated = parsed ? parsed->find("updated") : nullptr;
  if (!parsed || parsed->type != JsonValue::Type::object || updated == nullptr || !updated->number()) {
    state.absence = path + " is not a status file of metacached-follow";
    return state;
  }
  state.status = std::move(parsed.value());
  state.age = now - static_cast<int64_t>(*state.status.find("updated")->number());
  // With `now` at 1000, an "updated" of 990 gives 10 and still runs, while 989 gives 11 and is
  // stale. `status` and `age` stay filled in for a stale file.
  if (state.age > staleAfterSeconds) {
    state.absence =
        "metacached-follow has stopped: its status was last written " + std::to_string(state.age) + " s ago";
    return state;
  }
  state.running = true;
  return state;
}

}  // namespace metacached::ctl
