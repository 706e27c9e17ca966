// The daemon client: non-blocking Unix-socket requests, several in flight, polled.
#include "follow/daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "common/log.h"
#include "common/unique_fd.h"

namespace metacached::follow {

namespace {

using Clock = std::chrono::steady_clock;

std::string objectRequest(char type, int64_t id) {
  return std::string("{\"t\":\"") + type + "\",\"i\":" + std::to_string(id) + ",\"c\":\"d\"}";
}

// One request under way.
struct Slot {
  size_t request = 0;
  UniqueFd fd;
  size_t sent = 0;
  std::string reply;
  Clock::time_point deadline;
};

enum class Connect { started, absent, busy };

Connect connectTo(const std::string& path, UniqueFd* out, int* error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = errno;
    return Connect::busy;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    // No socket file, or a file that nobody listens on: the daemon is not running.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTSOCK) return Connect::absent;
    if (errno != EINPROGRESS) return Connect::busy;  // EAGAIN: its backlog is full
  }
  *out = std::move(fd);
  return Connect::started;
}

}  // namespace

std::vector<std::string> daemonRequests(const Invalidation& invalidation) {
  std::vector<std::string> requests;
  if (invalidation.forgetUsers) requests.push_back(R"({"t":"u","c":"f"})");
  if (invalidation.forgetPosts) requests.push_back(R"({"t":"p","c":"f"})");
  requests.reserve(requests.size() + invalidation.users.size() + invalidation.posts.size());
  if (!invalidation.forgetUsers) {
    for (int64_t id : invalidation.users) requests.push_back(objectRequest('u', id));
  }
  if (!invalidation.forgetPosts) {
    for (int64_t id : invalidation.posts) requests.push_back(objectRequest('p', id));
  }
  return requests;
}

DaemonClient::DaemonClient(std::string path, Limits l) : sockpath(std::move(path)), limits(l) {}

void DaemonClient::noteAnswering() {
  if (seen.exchange(Seen::answering) != Seen::answering) logLine("daemon at " + sockpath + " answers again");
}

DaemonClient::Outcome DaemonClient::deliver(const std::vector<std::string>& requests) {
  std::deque<size_t> waiting;
  for (size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
  std::vector<Slot> slots;
  std::vector<pollfd> polled;
  bool anyFailed = false;
  bool refused = false;  // a request failed at once: pause before sending it again

  auto retry = [&](Slot& slot, const std::string& why) {
    waiting.push_back(slot.request);
    slot.fd.reset();
    if (!anyFailed && seen.exchange(Seen::silent) != Seen::silent) {
      logLine("daemon at " + sockpath + " did not confirm a request (" + why + "): sending it again");
    }
    anyFailed = true;
  };

  while (!waiting.empty() || !slots.empty()) {
    while (!waiting.empty() && slots.size() < limits.inFlight) {
      Slot slot;
      slot.request = waiting.front();
      int error = 0;
      Connect c = connectTo(sockpath, &slot.fd, &error);
      if (c == Connect::absent) {
        if (seen.exchange(Seen::absent) != Seen::absent) {
          logLine("daemon at " + sockpath + " is not running (" + std::strerror(error) +
                  "): it holds nothing to delete; going on");
        }
        return Outcome::absent;
      }
      if (c == Connect::busy) {
        if (slots.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;  // try again once a request under way has finished
      }
      waiting.pop_front();
      slot.deadline = Clock::now() + limits.answer;
      // A Unix socket is connected at once and takes a short request whole: send it
      // now rather than after a poll.
      const std::string& request = requests[slot.request];
      ssize_t n = ::send(slot.fd.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) slot.sent = static_cast<size_t>(n);
      slots.push_back(std::move(slot));
    }
    if (slots.empty()) continue;

    polled.clear();
    for (const Slot& s : slots) {
      bool sending = s.sent < requests[s.request].size();
      polled.push_back({s.fd.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
    }
    auto now = Clock::now();
    auto first = slots.front().deadline;
    for (const Slot& s : slots) first = std::min(first, s.deadline);
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count()) + 1;
    int ready = ::poll(polled.data(), polled.size(), std::max(wait, 0));
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = Clock::now();

    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      const std::string& request = requests[s.request];
      short events = polled[i].revents;
      bool done = false;
      if (events & POLLOUT) {
        ssize_t n = ::send(s.fd.get(), request.data() + s.sent, request.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          s.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          retry(s, std::strerror(errno));
          refused = done = true;
        }
      } else if (events & (POLLIN | POLLHUP | POLLERR)) {
        // The reply and the end of the connection usually arrive together.
        char buffer[64];
        ssize_t n;
        while ((n = ::recv(s.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0 && s.reply.size() < 16) {
          s.reply.append(buffer, static_cast<size_t>(n));
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || s.reply.size() >= 16) {
          // The daemon closes the connection after its reply.
          if (s.reply == "200") {
            s.fd.reset();
          } else {
            retry(s, s.reply.empty() ? "closed without a reply" : "an unexpected reply");
            refused = true;
          }
          done = true;
        }
      }
      if (!done && now >= s.deadline) {
        retry(s, "no answer in time");
        done = true;
      }
      if (done) {
        s.request = SIZE_MAX;  // finished: dropped below
      }
    }
    std::erase_if(slots, [](const Slot& s) { return s.request == SIZE_MAX; });
    if (std::exchange(refused, false)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  noteAnswering();
  return Outcome::confirmed;
}

}  // namespace metacached::follow
