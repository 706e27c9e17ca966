// The event-loop threads and their accepting.
#include "runtime/event_loops.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/log.h"

namespace metacached::runtime {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds firstPause = 5ms;
constexpr std::chrono::milliseconds longestPause = 1000ms;

// Accepting fails for want of descriptors or buffers: retrying at once would only spin.
bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // Makes the loop's reactor (an epoll, an eventfd and a timerfd) now. Made lazily, by
    // the first connection the loop accepts, it would throw on the loop's thread and end
    // the process when descriptors have run out.
    try {
      asio::local::stream_protocol::socket warm(loop->context);
    } catch (const std::system_error& e) {
      fatalLine(std::string("event loop: ") + e.what());
    }
    try {
      loop->thread = std::thread([context = &loop->context] { context->run(); });
    } catch (const std::system_error& e) {
      fatalLine("event loop: starting thread " + std::to_string(i + 1) + " of " + std::to_string(count) + ": " +
                e.what());
    }
    loops.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->context.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void EventLoops::share(int socket) {
  for (auto& loop : loops) {
    UniqueFd dup(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!dup) fatalLine(std::string("event loop: duplicating the listener: ") + std::strerror(errno));
    try {
      // Registers the dup in the loop's epoll set (the reactor takes registrations from
      // any thread; the loop does nothing with it until accept()).
      loop->listening.emplace(loop->context, dup.get());
      dup.release();
      loop->pauseTimer.emplace(loop->context);
    } catch (const std::system_error& e) {
      fatalLine(std::string("event loop: watching the listener: ") + e.what());
    }
    // One loop after the other, here: the search holds descriptors while it reads.
    loop->exclusive = ExclusiveWakeup::make(loop->listening->native_handle());
  }
}

void EventLoops::accept(Handlers given) {
  handlers = std::move(given);
  // Every dup shares the listener's file description, and with it its flags.
  const int listener = loops.front()->listening->native_handle();
  int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    fatalLine(std::string("event loop: making the listener non-blocking: ") + std::strerror(errno));
  }
  for (auto& loop : loops) asio::post(loop->context, [this, &loop = *loop] { begin(loop); });
}

void EventLoops::begin(Loop& loop) {
  if (handlers.started) handlers.started(loop.context);
  loop.pause = firstPause;
  // Each kind of handler first runs now, while descriptors are free: the sanitizers
  // check a type the first time they meet it, with a pipe, and fail when none is left.
  resumeAfter(loop, std::chrono::milliseconds(0), false);
  // Connections that came before the registration have made their edge already.
  acceptLater(loop);
}

void EventLoops::watch(Loop& loop) {
  loop.listening->async_wait(asio::posix::descriptor_base::wait_read, [this, &loop](std::error_code e) {
    if (!e) acceptTurn(loop);
  });
}

void EventLoops::acceptTurn(Loop& loop) {
  const int listener = loop.listening->native_handle();
  for (unsigned taken = 0; taken < acceptBatch;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        watch(loop);  // the registration is edge-triggered: only an empty queue may wait
        return;
      }
      pauseAfter(loop, error, handlers.failed(error));
      return;
    }
    ++taken;
    loop.pause = firstPause;
    loop.accepted.fetch_add(1, std::memory_order_relaxed);
    handlers.accepted(loop.context, UniqueFd(fd));
  }
  // More may be waiting: accept them after what the loop has queued meanwhile.
  acceptLater(loop);
}

void EventLoops::acceptLater(Loop& loop) {
  asio::post(loop.context, [this, &loop] { acceptTurn(loop); });
}

void EventLoops::pauseAfter(Loop& loop, int error, bool freed) {
  if (loop.exclusive) loop.exclusive->remove();
  resumeAfter(loop, loop.pause, true);
  if (isResourceShortage(error) && !freed) loop.pause = std::min(loop.pause * 2, longestPause);
}

void EventLoops::resumeAfter(Loop& loop, std::chrono::milliseconds pause, bool resume) {
  loop.pauseTimer->expires_after(pause);
  loop.pauseTimer->async_wait([this, &loop, resume](std::error_code e) {
    if (e || !resume) return;
    if (loop.exclusive) loop.exclusive->restore();
    acceptTurn(loop);
  });
}

std::vector<uint64_t> EventLoops::acceptedPerLoop() const {
  std::vector<uint64_t> counts;
  for (const auto& loop : loops) counts.push_back(loop->accepted.load(std::memory_order_relaxed));
  return counts;
}

}  // namespace metacached::runtime
