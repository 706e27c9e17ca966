// The follower's status file and its writer thread.
#include "follow/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/unique_fd.h"
#include "protocol/json_writer.h"

namespace metacached::follow {

namespace {

// These two pace the writer in run(): after a write it holds still for 250 ms, then waits up to
// 750 ms more for a change. A burst of events thus costs at most four writes a second, and an idle
// follower still refreshes its file about once a second.
constexpr std::chrono::milliseconds leastBetweenWrites{250};
constexpr std::chrono::seconds mostBetweenWrites{1};

int64_t secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool sameGtid(const Gtid& a, const Gtid& b) {
  return a.domain == b.domain && a.server == b.server && a.sequence == b.sequence;
}

// Writes `text` to `path` through a temporary file renamed over it; the error, if any.
std::string replaceFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return "open " + temporary + ": " + std::strerror(errno);
  // write() may take only part of the text, so the loop goes on from `done`; an interrupted call
  // wrote nothing and is repeated.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "write " + temporary + ": " + std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  // Reached only with the whole text written: every error above returns first and leaves the old
  // file at `path` in place.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return "rename " + temporary + ": " + std::strerror(errno);
  return "";
}

}  // namespace

FollowStatus::FollowStatus(std::string p, uint32_t id) : path(std::move(p)), serverId(id) {
  if (!path.empty()) writer = std::thread([this] { run(); });
}

FollowStatus::~FollowStatus() {
  {
    // Set under the lock so that the writer cannot test `stopping`, miss the change and then sleep
    // through the notification.
    std::lock_guard hold(lock);
    stopping = true;
  }
  changedSignal.notify_one();
  // Not joinable when the path was empty, as no thread was started.
  if (writer.joinable()) writer.join();
}

void FollowStatus::touched() {
  // The flag outlasts the notification: a change made while the writer is busy with the file or in
  // its first wait is still seen by its second wait.
  changed = true;
  changedSignal.notify_one();
}

void FollowStatus::event(uint32_t serverTime, bool heartbeat) {
  std::lock_guard hold(lock);
  auto now = Clock::now();
  lastContact = now;
  if (heartbeat) {
    heartbeatSinceLast = true;
  } else {
    lastEvent = now;
    lastServerTime = serverTime;
    // An earlier heartbeat says nothing about this event, so the lag counts from the event again
    // until the next heartbeat.
    heartbeatSinceLast = false;
  }
  if (state != State::following) {
    state = State::following;
    touched();
  }
  // Otherwise nothing a reader needs at once: the next regular write shows it.
}

void FollowStatus::submitted(const std::optional<Gtid>& gtid) {
  if (!gtid) return;  // not confirmed by GTID, so never matched
  std::lock_guard hold(lock);
  outstanding.emplace_back(*gtid, lastServerTime);
}

void FollowStatus::confirmed(std::span<const Gtid> done, std::string now) {
  std::lock_guard hold(lock);
  // Confirmation runs in order, so whatever is queued ahead of a confirmed GTID goes with it: with
  // 5, 6 and 7 queued, confirming 6 leaves 7. A GTID that is not in the queue would empty it.
  for (const Gtid& g : done) {
    while (!outstanding.empty()) {
      bool match = sameGtid(outstanding.front().first, g);
      outstanding.pop_front();
      if (match) break;
    }
  }
  if (now != position) {
    position = std::move(now);
    touched();
  }
}

void FollowStatus::streamEnded(std::string_view why) {
  std::lock_guard hold(lock);
  state = State::reconnecting;
  lastError = why;
  lastErrorTime = Clock::now();
  touched();
}

void FollowStatus::fault(std::string_view why) {
  std::lock_guard hold(lock);
  lastError = why;
  lastErrorTime = Clock::now();
  touched();
}

std::string FollowStatus::render(Clock::time_point now) const {
  std::string out;
  {
    protocol::JsonObjectWriter status(out);
    status.number("pid", static_cast<int64_t>(::getpid()));
    status.number("updated", secondsOf(now));
    status.string("state", state == State::following  ? "following"
                           : state == State::starting ? "starting"
                                                      : "reconnecting");
    status.number("server_id", static_cast<uint64_t>(serverId));
    status.string("position", position);
    if (state != State::following) {
      status.null("lag_seconds");
    } else {
      int64_t nowSeconds = secondsOf(now), lag = 0;
      if (!outstanding.empty()) {
        // With the oldest unconfirmed transaction stamped 990 and the clock at 1000, the lag is
        // 10.
        lag = nowSeconds - outstanding.front().second;
      } else if (!heartbeatSinceLast && lastServerTime != 0) {
        lag = nowSeconds - lastServerTime;
      }
      // The server's clock may run ahead of this one; a negative age is shown as 0.
      status.number("lag_seconds", lag > 0 ? lag : int64_t{0});
    }
    auto time = [&](std::string_view name, const std::optional<Clock::time_point>& t) {
      if (t) {
        status.number(name, secondsOf(*t));
      } else {
        status.null(name);
      }
    };
    time("last_event", lastEvent);
    time("last_contact", lastContact);
    // Goes by the time, not the text, so a fault with an empty reason still shows as a string.
    if (lastErrorTime) {
      status.string("last_error", lastError);
    } else {
      status.null("last_error");
    }
    time("last_error_time", lastErrorTime);
  }
  out += '\n';
  return out;
}

void FollowStatus::run() {
  std::unique_lock hold(lock);
  bool failing = false;
  for (;;) {
    auto now = Clock::now();
    std::string text = render(now);
    // Cleared under the same hold of the lock as render(), so a change made after the unlock sets
    // it again and is not lost.
    changed = false;
    // The file is written without the lock, so a slow disk does not hold up the methods that
    // report changes.
    hold.unlock();
    std::string error = replaceFile(path, text);
    if (!error.empty() && !failing) logLine("status file: " + error);
    if (error.empty() && failing) logLine("status file: written again to " + path);
    failing = !error.empty();
    hold.lock();
    if (stopping) return;
    // No sooner than leastBetweenWrites, whatever changes; no later than mostBetweenWrites.
    changedSignal.wait_for(hold, leastBetweenWrites, [this] { return stopping; });
    if (stopping) return;
    changedSignal.wait_for(hold, mostBetweenWrites - leastBetweenWrites, [this] { return changed || stopping; });
    if (stopping) return;
  }
}

}  // namespace metacached::follow
