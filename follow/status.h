// The follower's state for operators: a small JSON file that metacachedctl and the
// WordPress plugin read, rewritten by a thread of its own.
//
// The file holds one object: "pid", "updated" (when it was written), "state"
// ("starting", "following" while the stream of the log is up, "reconnecting" after it
// broke), "server_id", "position" (the GTID position up to which the daemon has
// confirmed every delete), "lag_seconds" (below; null unless following),
// "last_event" (when the last event of the log other than a heartbeat arrived),
// "last_contact" (when anything last came from the server, heartbeats included),
// "last_error" and "last_error_time" (the last fault, null before the first). Times
// are seconds since the epoch.
//
// The lag is how long ago the server wrote the oldest transaction whose deletes the
// daemon has not yet confirmed; with none outstanding, 0 once a heartbeat has shown
// that the server has nothing newer, else the age of the last transaction received
// (the server's timestamps have a resolution of one second).
//
// Written to a temporary file beside it and renamed over it, so a reader sees a whole
// file or the one before; at most four times a second, and once a second while
// nothing changes, so that a reader can tell a follower that has stopped by the age of
// "updated". A file that cannot be written is one log line until it can again. All
// methods are thread-safe and cheap: they only note the change for the writer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "follow/transaction.h"

namespace metacached::follow {

class FollowStatus {
 public:
  // Keeps the status in `path`; with an empty path, keeps nothing and starts no thread.
  FollowStatus(std::string path, uint32_t serverId);
  // Stops the writer thread (the file stays as last written).
  ~FollowStatus();
  FollowStatus(const FollowStatus&) = delete;
  FollowStatus& operator=(const FollowStatus&) = delete;

  // An event of the log arrived: its server timestamp, and whether it is a heartbeat.
  // The stream counts as up from then on.
  void event(uint32_t serverTime, bool heartbeat);
  // A transaction was handed to the daemon's client, to be confirmed in order; its
  // server time is that of the last event before this call.
  void submitted(const std::optional<Gtid>& gtid);
  // The daemon confirmed `done` (in the order submitted; see DaemonClient), and the
  // confirmed position is now `position`.
  void confirmed(std::span<const Gtid> done, std::string position);
  // The stream broke off (or could not start) because of `why`.
  void streamEnded(std::string_view why);
  // A fault that does not end the stream.
  void fault(std::string_view why);

 private:
  using Clock = std::chrono::system_clock;
  std::string render(Clock::time_point now) const;  // needs `lock`
  void run();
  void touched();  // needs `lock`: wakes the writer

  const std::string path;
  const uint32_t serverId;

  // Guarded by `lock`:
  mutable std::mutex lock;
  std::condition_variable changedSignal;
  bool changed = true;
  bool stopping = false;
  enum class State { starting, following, reconnecting } state = State::starting;
  std::string position;
  // The server times of the transactions submitted and not yet confirmed, in order.
  std::deque<std::pair<Gtid, uint32_t>> outstanding;
  uint32_t lastServerTime = 0;      // of the last event other than a heartbeat
  bool heartbeatSinceLast = false;  // a heartbeat came after that event
  std::optional<Clock::time_point> lastEvent, lastContact, lastErrorTime;
  std::string lastError;

  std::thread writer;  // last: starts once everything above is made
};

}  // namespace metacached::follow
