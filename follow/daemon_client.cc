// The daemon client: non-blocking Unix-socket requests, started by whoever submits or
// by the client's thread as earlier ones finish, their answers collected by one epoll.
#include "follow/daemon_client.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace metacached::follow {

namespace {

std::string objectRequest(char type, int64_t id) {
  return std::string("{\"t\":\"") + type + "\",\"i\":" + std::to_string(id) + ",\"c\":\"d\"}";
}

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

// A reply longer than this is not "200".
constexpr size_t longestReply = 16;
constexpr std::chrono::milliseconds refusedPause{50}, busyPause{1};

// An epoll that watches `wakeup` from the start.
UniqueFd makePoller(int wakeup) {
  UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = wakeup;
  if (!poller || wakeup < 0 || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wakeup, &e) != 0) {
    fatalLine(std::string("daemon client: epoll and eventfd: ") + std::strerror(errno));
  }
  return poller;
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

DaemonClient::DaemonClient(std::string path, Limits l, std::chrono::milliseconds g)
    : sockpath(std::move(path)),
      limits(l),
      grace(g),
      wakeup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      poller(makePoller(wakeup.get())),
      worker([this] { run(); }) {}

DaemonClient::~DaemonClient() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wakeThread();
  worker.join();
}

void DaemonClient::wakeThread() {
  uint64_t one = 1;
  (void)!::write(wakeup.get(), &one, sizeof one);
}

void DaemonClient::submit(const Committed& committed) {
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [&] { return waiting.size() < limits.waiting; });
  auto now = Clock::now();
  uint64_t number = nextNumber++;
  std::vector<std::string> requests = daemonRequests(committed.invalidation);
  for (std::string& text : requests) waiting.push_back({std::move(text), number});
  pending.push_back({number, committed.gtid, requests.size()});
  bool firstGrace = false;
  if (!committed.invalidation.empty()) {
    firstGrace = graceDue.empty();
    graceDue.emplace_back(now + grace, committed.invalidation);
  }
  // Sending here rather than on the client's thread saves a hand-over per transaction.
  startWaiting(now);
  settle();
  // The thread sleeps until an answer, a deadline or a grace entry falls due: it must
  // work out its wait again when none of these will wake it in time.
  bool wake = firstGrace || (!waiting.empty() && slots.empty());
  hold.unlock();
  if (wake) wakeThread();
}

void DaemonClient::takeConfirmed(std::vector<Gtid>* out) {
  std::lock_guard<std::mutex> hold(lock);
  out->insert(out->end(), confirmed.begin(), confirmed.end());
  confirmed.clear();
}

void DaemonClient::drain() {
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [&] { return pending.empty(); });
}

void DaemonClient::startWaiting(Clock::time_point now) {
  while (!waiting.empty() && slots.size() < limits.inFlight && now >= pausedUntil) {
    Slot slot;
    int error = 0;
    Connect c = connectTo(sockpath, &slot.fd, &error);
    if (c == Connect::busy) {
      if (slots.empty()) pausedUntil = now + busyPause;
      return;  // tried again once a request under way has finished
    }
    slot.request = std::move(waiting.front());
    waiting.pop_front();
    if (c == Connect::absent) {
      if (seen != Seen::absent) {
        seen = Seen::absent;
        logLine("daemon at " + sockpath + " is not running (" + std::strerror(error) +
                "): it holds nothing to delete; going on");
      }
      finish(slot.request);
      continue;
    }
    slot.deadline = now + limits.answer;
    // A Unix socket is connected at once and takes a short request whole: send it now
    // rather than after a wait.
    const std::string& text = slot.request.text;
    ssize_t n = ::send(slot.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) slot.sent = static_cast<size_t>(n);
    epoll_event e{};
    e.events = slot.sent < text.size() ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
    e.data.fd = slot.fd.get();
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, slot.fd.get(), &e) != 0) {
      waiting.push_front(std::move(slot.request));
      if (slots.empty()) pausedUntil = now + busyPause;
      return;
    }
    int fd = slot.fd.get();
    slots.emplace(fd, std::move(slot));
  }
}

void DaemonClient::finish(const Request& request) {
  if (request.transaction == 0) return;
  // Numbers of pending transactions are consecutive: the front's tells the index.
  pending[request.transaction - pending.front().number].open -= 1;
}

void DaemonClient::settle() {
  bool any = false;
  while (!pending.empty() && pending.front().open == 0) {
    if (pending.front().gtid) confirmed.push_back(*pending.front().gtid);
    pending.pop_front();
    any = true;
  }
  if (any || waiting.size() < limits.waiting) changed.notify_all();
}

void DaemonClient::retry(Slot& slot, const std::string& why, bool refused, Clock::time_point now) {
  if (seen != Seen::silent) {
    seen = Seen::silent;
    logLine("daemon at " + sockpath + " did not confirm a request (" + why + "): sending it again");
  }
  waiting.push_back(std::move(slot.request));
  // A request that failed at once is sent again after a pause, not in a tight loop.
  if (refused) pausedUntil = now + refusedPause;
}

void DaemonClient::handle(int fd, uint32_t events, Clock::time_point now) {
  auto it = slots.find(fd);
  if (it == slots.end()) return;
  Slot& s = it->second;
  const std::string& text = s.request.text;
  if (s.sent < text.size()) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    ssize_t n = ::send(fd, text.data() + s.sent, text.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
      if (s.sent == text.size()) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        ::epoll_ctl(poller.get(), EPOLL_CTL_MOD, fd, &e);
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    retry(s, std::strerror(errno), true, now);
    slots.erase(it);
    return;
  }
  // The reply and the end of the connection usually arrive together: then the one
  // read takes all of it, and a second read to see the end is not needed.
  char buffer[64];
  ssize_t n;
  bool ended = events & (EPOLLRDHUP | EPOLLHUP);
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    s.reply.append(buffer, static_cast<size_t>(n));
    if (ended || s.reply.size() >= longestReply) break;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && !ended && s.reply.size() < longestReply) return;
  // The daemon closes the connection after its reply.
  if (s.reply == "200") {
    if (seen != Seen::answering) {
      seen = Seen::answering;
      logLine("daemon at " + sockpath + " answers again");
    }
    finish(s.request);
  } else {
    retry(s, s.reply.empty() ? "closed without a reply" : "an unexpected reply", true, now);
  }
  slots.erase(it);  // closes the connection, which takes it out of the epoll
}

int DaemonClient::waitMillis(Clock::time_point now) const {
  std::optional<Clock::time_point> until;
  auto consider = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
  for (const auto& [fd, s] : slots) consider(s.deadline);
  // A connect refused for a full backlog while requests are under way waits for one
  // of them to finish instead.
  if (!waiting.empty() && slots.size() < limits.inFlight && pausedUntil > now) consider(pausedUntil);
  if (!graceDue.empty()) consider(graceDue.front().first + coalescing);
  if (!until) return -1;
  if (*until <= now) return 0;
  // Rounded up: waking before the time only makes another round.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
}

void DaemonClient::run() {
  epoll_event events[64];
  std::unique_lock<std::mutex> hold(lock);
  while (!stopping) {
    auto now = Clock::now();
    // Waiting a little past the first grace entry lets the entries behind it go out in
    // the same round: later than their grace period, never earlier.
    if (!graceDue.empty() && now >= graceDue.front().first + coalescing) {
      Invalidation round;
      while (!graceDue.empty() && graceDue.front().first <= now) {
        round.merge(graceDue.front().second);
        graceDue.pop_front();
      }
      for (std::string& text : daemonRequests(round)) waiting.push_back({std::move(text), 0});
    }
    startWaiting(now);
    int wait = waitMillis(now);
    hold.unlock();
    int ready = ::epoll_wait(poller.get(), events, std::size(events), wait);
    hold.lock();
    now = Clock::now();
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == wakeup.get()) {
        uint64_t count;
        (void)!::read(wakeup.get(), &count, sizeof count);
        continue;
      }
      handle(events[i].data.fd, events[i].events, now);
    }
    for (auto it = slots.begin(); it != slots.end();) {
      if (now >= it->second.deadline) {
        retry(it->second, "no answer in time", false, now);
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    settle();
  }
}

}  // namespace metacached::follow
