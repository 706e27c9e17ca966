// The daemon client: non-blocking Unix-socket requests, started by whoever submits or
// by the client's thread as earlier ones finish. Their answers are read when the thread
// wakes anyway (for the grace round or a deadline) or when the in-flight limit is
// reached, not as each arrives: a wake-up per answer would cost about as much CPU as
// the request itself. Only while requests wait for room, or drain() waits, does the
// thread watch the connections (in an epoll) and wake for the answers.
#include "follow/daemon_client.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "protocol/reply.h"
#include "protocol/request.h"
#include "protocol/request_text.h"

namespace metacached::follow {

namespace {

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

void DaemonClient::submit(const Committed& committed, bool more) {
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [&] { return waiting.size() < limits.waiting; });
  auto now = Clock::now();
  uint64_t number = nextNumber++;
  const Invalidation& inv = committed.invalidation;
  size_t before = waiting.size();
  // A forget of a whole cache makes the deletes of its objects needless.
  if (inv.forgetUsers) waiting.push_back({{Target::forgetUsers, 0}, number, now});
  if (inv.forgetPosts) waiting.push_back({{Target::forgetPosts, 0}, number, now});
  if (!inv.forgetUsers) {
    for (int64_t id : inv.users) waiting.push_back({{Target::user, id}, number, now});
  }
  if (!inv.forgetPosts) {
    for (int64_t id : inv.posts) waiting.push_back({{Target::post, id}, number, now});
    for (const auto& [site, ids] : inv.sitePosts) {
      for (int64_t id : ids) waiting.push_back({{Target::post, id, site}, number, now});
    }
  }
  pending.push_back({number, committed.gtid, waiting.size() - before});
  collapseDeletes(now);
  if (!more || waiting.size() >= protocol::maxObjectIds) {
    heldUntil = Clock::time_point::min();
  } else if (heldUntil == Clock::time_point::min()) {
    heldUntil = now + holding;
  }
  // Sending here rather than on the client's thread saves a hand-over per transaction.
  startWaiting(now);
  settle();
  // The thread must work out its wait again only when it would sleep past what the
  // new requests need of it.
  bool asleep = sleepingUntil != Clock::time_point::min();
  bool wake = asleep && ((eager() && !watching) || nextLook(now) < sleepingUntil);
  hold.unlock();
  if (wake) wakeThread();
}

void DaemonClient::collapseDeletes(Clock::time_point now) {
  if (waiting.size() <= limits.deletesOfAKind) return;
  for (auto kinds : {std::pair{Target::user, Target::forgetUsers}, std::pair{Target::post, Target::forgetPosts}}) {
    Target::What one = kinds.first, all = kinds.second;
    size_t count = std::count_if(waiting.begin(), waiting.end(), [&](const Request& r) { return r.target.what == one; });
    if (count <= limits.deletesOfAKind) continue;
    // The forget stands for the deletes it replaces: it is counted as a request of the
    // oldest transaction among theirs, which then (and every later one with it) is
    // confirmed only once the forget is.
    uint64_t oldest = 0;
    std::deque<Request> kept;
    for (const Request& r : waiting) {
      if (r.target.what != one) {
        kept.push_back(r);
      } else if (r.transaction != 0) {
        finish(r);
        if (oldest == 0 || r.transaction < oldest) oldest = r.transaction;
      }
    }
    if (oldest != 0) pending[oldest - pending.front().number].open += 1;
    kept.push_back({{all, 0}, oldest, now});
    waiting.swap(kept);
  }
}

void DaemonClient::takeConfirmed(std::vector<Gtid>* out) {
  std::lock_guard<std::mutex> hold(lock);
  out->insert(out->end(), confirmed.begin(), confirmed.end());
  confirmed.clear();
}

void DaemonClient::drain() {
  std::unique_lock<std::mutex> hold(lock);
  if (pending.empty()) return;
  ++draining;
  heldUntil = Clock::time_point::min();  // nothing more comes until it returns
  bool wake = sleepingUntil != Clock::time_point::min() && !watching;
  hold.unlock();
  if (wake) wakeThread();
  hold.lock();
  changed.wait(hold, [&] { return pending.empty(); });
  --draining;
}

std::string DaemonClient::requestText(const std::vector<Request>& covered) {
  const auto& first = covered.front().target;
  if (first.what == Target::forgetUsers) return protocol::forgetRequest("u");
  if (first.what == Target::forgetPosts) return protocol::forgetRequest("p");
  std::vector<int64_t> ids;
  ids.reserve(covered.size());
  for (const auto& request : covered) ids.push_back(request.target.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return protocol::deleteRequest(first.what == Target::user ? "u" : "p", ids, first.site);
}

void DaemonClient::takeKind(std::vector<Request>& out) {
  const Target first = waiting.front().target;
  std::deque<Request> rest;
  for (Request& r : waiting) {
    bool sameKind = r.target.what == first.what && r.target.site == first.site;
    if (sameKind && out.size() < protocol::maxObjectIds) {
      out.push_back(r);
    } else {
      rest.push_back(r);
    }
  }
  waiting.swap(rest);
}

void DaemonClient::startWaiting(Clock::time_point now) {
  // The answers already in are read first when the limit is reached: most requests
  // under way are answered, and this frees their places without a wake-up.
  if (!waiting.empty() && slots.size() >= limits.inFlight) collect(nullptr, now);
  if (heldUntil != Clock::time_point::min()) {
    if (now < heldUntil) return;  // the rest of a burst comes to go with them
    heldUntil = Clock::time_point::min();
  }
  while (!waiting.empty() && slots.size() < limits.inFlight && now >= pausedUntil) {
    Slot slot;
    int error = 0;
    Connect c = connectTo(sockpath, &slot.fd, &error);
    if (c == Connect::busy) {
      if (slots.empty()) pausedUntil = now + busyPause;
      return;  // tried again once a request under way has finished
    }
    takeKind(slot.covered);
    takeDueGrace(slot.covered, now);
    for (const Request& r : slot.covered) scheduleGrace(r);
    if (c == Connect::absent) {
      if (seen != Seen::absent) {
        seen = Seen::absent;
        logLine("daemon at " + sockpath + " is not running (" + std::strerror(error) +
                "): it holds nothing to delete; going on");
      }
      for (const Request& r : slot.covered) finish(r);
      continue;
    }
    slot.started = now;
    slot.deadline = now + limits.answer;
    slot.text = requestText(slot.covered);
    // A Unix socket is connected at once and takes a short request whole: send it now
    // rather than after a wait.
    ssize_t n = ::send(slot.fd.get(), slot.text.data(), slot.text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) slot.sent = static_cast<size_t>(n);
    slots.push_back(std::move(slot));
  }
}

// Why one grace delete per target stands for many. A transaction T whose event
// arrived at time e may be invisible to other sessions until some time v < e + grace.
// A load that reads T's object before v may put the old rows in the cache, even after
// T's first-round delete; any delete of the object that the daemon handles after v
// removes them (and makes a load under way then keep nothing), and the loads that
// start after it read T's rows. So T needs one delete of its object sent at e + grace
// or later, the daemon handling it after it is sent; which transaction that delete
// came from does not matter. (Needs are counted from the submission, which comes
// after the event's arrival.) A target's entry is due at the latest need of the
// transactions that touched it, so its one grace delete meets all of theirs; it is
// sent again until confirmed, and only later each time. While the object is touched
// again and again the entry moves on, and no grace delete goes out: the need of each
// transaction is then met by the first-round delete of the first transaction that
// touched the object at or after that need (it is sent later still), or, when the
// touches stop, by the entry's grace delete, at most one grace period after it.
void DaemonClient::scheduleGrace(const Request& request) {
  if (request.transaction == 0) return;
  Clock::time_point need = request.touched + grace;
  auto [it, fresh] = graceEntries.try_emplace(request.target, need);
  if (!fresh) {
    // A request sent again after a failure carries an older need: the later one stays.
    if (need <= it->second) return;
    it->second = need;  // its old time in graceTimes is skipped when it comes up
  }
  graceTimes.push({need, request.target});
}

void DaemonClient::fireGrace(Clock::time_point now) {
  // Waiting a little past the first due time lets the entries behind it go out in the
  // same round: later than their grace period, never earlier.
  if (graceTimes.empty() || now < graceTimes.top().due + coalescing) return;
  while (!graceTimes.empty() && graceTimes.top().due <= now) {
    GraceTime time = graceTimes.top();
    graceTimes.pop();
    auto it = graceEntries.find(time.target);
    if (it == graceEntries.end() || it->second != time.due) continue;  // moved on since
    waiting.push_back({time.target, 0, now});
    graceEntries.erase(it);
  }
}

// An entry that is due holds needs that all lie at or before now: sent now, its delete
// meets them as its round would, and sooner, as the round waits for `coalescing`.
void DaemonClient::takeDueGrace(std::vector<Request>& out, Clock::time_point now) {
  const Target kind = out.front().target;
  std::vector<GraceTime> others;
  while (!graceTimes.empty() && graceTimes.top().due <= now && out.size() < protocol::maxObjectIds) {
    GraceTime time = graceTimes.top();
    graceTimes.pop();
    auto it = graceEntries.find(time.target);
    if (it == graceEntries.end() || it->second != time.due) continue;  // moved on since
    if (time.target.what != kind.what || time.target.site != kind.site) {
      others.push_back(time);
      continue;
    }
    out.push_back({time.target, 0, now});
    graceEntries.erase(it);
  }
  for (const GraceTime& time : others) graceTimes.push(time);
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
  waiting.insert(waiting.end(), slot.covered.begin(), slot.covered.end());
  // A request that failed at once is sent again after a pause, not in a tight loop.
  if (refused) pausedUntil = now + refusedPause;
}

bool DaemonClient::sendRest(Slot& s) {
  ssize_t n = ::send(s.fd.get(), s.text.data() + s.sent, s.text.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) s.sent += static_cast<size_t>(n);
  return n > 0 || errno == EAGAIN || errno == EINTR;
}

DaemonClient::Read DaemonClient::readReply(Slot& s) {
  for (;;) {
    ssize_t n = ::recv(s.fd.get(), s.reply + s.got, sizeof s.reply - s.got, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Read::waiting : Read::failed;
    if (n == 0) return Read::failed;  // closed before a whole "200"
    s.got += static_cast<size_t>(n);
    // statusDeleted is the whole answer: the daemon sends nothing after it but the end
    // of the connection, which need not be waited for.
    std::string_view reply(s.reply, s.got);
    if (reply == protocol::statusDeleted) return Read::confirmed;
    if (reply != protocol::statusDeleted.substr(0, s.got)) return Read::failed;
  }
}

void DaemonClient::collect(const std::vector<int>* ready, Clock::time_point now) {
  for (size_t i = 0; i < slots.size();) {
    Slot& s = slots[i];
    bool overdue = now >= s.deadline, overtaken = s.started < lastAnswered && now >= s.started + limits.overtaken;
    // One that is about to be sent again is looked at first: its answer may be in.
    bool look = ready == nullptr || overdue || overtaken ||
                std::find(ready->begin(), ready->end(), s.fd.get()) != ready->end();
    bool done = false;
    if (look && s.sent < s.text.size() && !sendRest(s)) {
      retry(s, std::strerror(errno), true, now);
      done = true;
    } else if (look && s.sent == s.text.size()) {
      Read r = readReply(s);
      if (r == Read::confirmed) {
        if (seen != Seen::answering) {
          seen = Seen::answering;
          logLine("daemon at " + sockpath + " answers again");
        }
        lastAnswered = std::max(lastAnswered, s.started);
        for (const Request& request : s.covered) finish(request);
        done = true;
      } else if (r == Read::failed) {
        retry(s, s.got == 0 ? "closed without a reply" : "an unexpected reply", true, now);
        done = true;
      }
    }
    if (!done && overdue) {
      retry(s, "no answer in time", false, now);
      done = true;
    } else if (!done && overtaken) {
      retry(s, "no answer while later requests were answered", false, now);
      done = true;
    }
    if (done) {
      std::swap(slots[i], slots.back());
      slots.pop_back();  // closes the connection
    } else {
      ++i;
    }
  }
}

DaemonClient::Clock::time_point DaemonClient::nextLook(Clock::time_point now) const {
  Clock::time_point until = Clock::time_point::max();
  for (const Slot& s : slots) {
    until = std::min(until, s.deadline);
    if (s.started < lastAnswered) until = std::min(until, s.started + limits.overtaken);
  }
  // A connect refused for a full backlog while requests are under way waits for one
  // of them to finish instead.
  if (!waiting.empty() && slots.size() < limits.inFlight && pausedUntil > now) until = std::min(until, pausedUntil);
  if (!waiting.empty() && heldUntil != Clock::time_point::min()) until = std::min(until, heldUntil);
  if (!graceTimes.empty()) until = std::min(until, graceTimes.top().due + coalescing);
  return until;
}

void DaemonClient::run() {
  epoll_event events[64];
  std::vector<int> ready;
  std::unique_lock<std::mutex> hold(lock);
  bool lookAll = false;
  while (!stopping) {
    auto now = Clock::now();
    collect(lookAll ? nullptr : &ready, now);
    fireGrace(now);
    startWaiting(now);
    settle();
    // Watched: every connection while answers are awaited at once, else only those
    // with a request not yet wholly sent. A connection once watched stays so until it
    // closes (which takes it out of the epoll): its answer then wakes the thread once.
    watching = eager();
    for (Slot& s : slots) {
      uint32_t wanted = s.sent < s.text.size() ? uint32_t{EPOLLOUT} : watching || s.watched != 0 ? uint32_t{EPOLLIN} : 0u;
      if (wanted == s.watched) continue;
      epoll_event e{};
      e.events = wanted;
      e.data.fd = s.fd.get();
      if (::epoll_ctl(poller.get(), s.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.fd.get(), &e) == 0) {
        s.watched = wanted;
      }
    }
    Clock::time_point until = nextLook(now);
    int wait = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up: waking before the time only makes another round.
      wait = until <= now ? 0
                          : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    // Watching failed (no memory for the epoll's entries): look again soon.
    if (watching && wait != 0 && std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.watched == 0; })) {
      wait = 1;
    }
    sleepingUntil = until;
    hold.unlock();
    int n = ::epoll_wait(poller.get(), events, std::size(events), wait);
    hold.lock();
    sleepingUntil = Clock::time_point::min();
    ready.clear();
    // A timed wake looks at every connection: the answers that came meanwhile are read
    // in one go. A wake for some of them reads those.
    lookAll = n == 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakeup.get()) {
        uint64_t count;
        (void)!::read(wakeup.get(), &count, sizeof count);
      } else {
        ready.push_back(events[i].data.fd);
      }
    }
  }
}

}  // namespace metacached::follow
