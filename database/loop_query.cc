// A statement on an event loop: the connection taken or logged in, the library's
// non-blocking steps driven by the loop's waits, the retry rule, and the rows handed on.
#include "database/loop_query.h"

#include <mysql.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/no_destructor.h"
#include "concurrency/load_pool.h"
#include "database/connection.h"
#include "database/diagnostics.h"
#include "database/handle.h"
#include "database/pool.h"
#include "database/retry_rule.h"

namespace metacached::database {

namespace {

thread_local asio::io_context* currentLoop = nullptr;

// The threads that log in for the loops: as many as the loads they wait for.
concurrency::LoadPool& loginThreads() {
  static NoDestructor<concurrency::LoadPool> threads(concurrency::loadThreadBound());
  return *threads;
}

class LoopStatement : public std::enable_shared_from_this<LoopStatement> {
 public:
  LoopStatement(asio::io_context& l, Handle& h, std::string_view s, std::span<const int64_t> a, RowSink rs,
                LoopDone d)
      : loop(l),
        pool(h.loopConnections()),
        settings(h.settings()),
        statement(s),
        arguments(a.begin(), a.end()),
        sink(std::move(rs)),
        done(std::move(d)),
        socket(l),
        timer(l) {}

  // Sends the statement (or asks for a login) at once; only an end within this call is
  // put off, so that `done` never runs inside runOnLoop.
  void begin() {
    beginning = true;
    nextTry();
    beginning = false;
  }

 private:
  // The next try: an idle connection while the rule allows one, else a login.
  void nextTry() {
    if (tried == tries) return finish(Error{lastError});
    bool mayReuse = tried < tries - 1;
    ++tried;
    if (mayReuse) {
      if (Lease idle = pool.takeIdle()) return use(std::move(idle));
    }
    logIn();
  }

  void logIn() {
    auto self = shared_from_this();
    bool queued = loginThreads().submit([self] {
      auto made = std::make_shared<Result<Lease>>(self->pool.take(false));
      asio::post(self->loop, [self, made] {
        if (!*made) return self->finish(Error{made->error()});  // a failed login is not tried again
        self->use(std::move(made->value()));
      });
    });
    if (!queued) finish(Error{"connect: no thread to log in on"});
  }

  void use(Lease taken) {
    // The look at the socket costs no round trip (see the handle's retry rule).
    std::string reason;
    closedBeforeSend = taken.reused() && !taken->alive(&reason);
    if (closedBeforeSend && settings.checkConnLiveness) {
      logReplacedConnection(true, reason);
      taken.discard();
      return nextTry();
    }
    lease = std::move(taken);
    std::error_code ec;
    socket.assign(lease->socket(), ec);
    if (ec) {
      lease.discard();
      return finish(Error{"connect: watching the connection's socket: " + ec.message()});
    }
    starting(lease->beginStart(statement, arguments));
  }

  void starting(int events) {
    if (events != 0) return wait(events, [](LoopStatement& s, int happened) {
      s.starting(s.lease->continueStart(happened));
    });
    const Status& started = lease->startOutcome();
    if (started) return reading(lease->beginFetch());
    lastError = started.error();
    if (!neverUnderWay(settings, *lease, closedBeforeSend)) return finish(Error{lastError});
    letGo(true);
    // The last failure goes to the caller, who logs it; one tried again is logged here.
    if (tried < tries) logReplacedConnection(false, lastError);
    nextTry();
  }

  // Rows that are already read come one after another without a wait, in this loop.
  void reading(int events) {
    while (events == 0) {
      std::string error;
      switch (lease->fetchOutcome(&error)) {
        case Connection::Fetch::row:
          if (taking && !sink(LoopRow(*lease))) taking = false;
          events = lease->beginFetch();
          continue;
        case Connection::Fetch::end:
          return finish({});
        case Connection::Fetch::failed:
          return finish({}, "reading rows: " + error);
      }
    }
    wait(events, [](LoopStatement& s, int happened) { s.reading(s.lease->continueFetch(happened)); });
  }

  // Waits for what the library asked for, within the limit of a read or a write, and
  // then goes on with `then` and the events that happened.
  void wait(int events, void (*then)(LoopStatement&, int)) {
    bool reads = (events & MYSQL_WAIT_READ) != 0;
    int64_t limitNs = reads ? settings.readTimeoutNs : settings.writeTimeoutNs;
    std::chrono::nanoseconds limit(limitNs);
    if (limitNs <= 0 && (events & MYSQL_WAIT_TIMEOUT)) {
      limit = std::chrono::milliseconds(mysql_get_timeout_value_ms(lease->raw()));
    }
    timedOut = false;
    uint64_t number = ++waits;
    auto self = shared_from_this();
    if (limit.count() > 0) {
      timer.expires_after(limit);
      timer.async_wait([self, number](const std::error_code& ec) {
        // Cancelled, or run out only as the socket was ready (the next wait may be on).
        if (ec || number != self->waits) return;
        self->timedOut = true;
        std::error_code ignored;
        self->socket.cancel(ignored);
      });
    }
    auto kind = reads ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
    socket.async_wait(kind, [self, then, reads](const std::error_code&) {
      self->timer.cancel();
      ++self->waits;
      // An error of the wait (the socket was cancelled by the timer, or failed) is left to
      // the library to find out, as a time-out or as what its next call meets.
      int happened = self->timedOut ? MYSQL_WAIT_TIMEOUT : (reads ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE);
      then(*self, happened);
    });
  }

  // Gives the connection up: back to the pool (closed if broken), or closed at once.
  void letGo(bool close) {
    if (!lease) return;
    socket.release();  // the connection owns the descriptor, not the loop
    if (close) lease.discard();
    else lease.release();
  }

  void finish(Status query, std::string rows = {}) {
    letGo(false);
    LoopEnd end{std::move(query), std::move(rows)};
    if (beginning) {
      asio::post(loop, [self = shared_from_this(), end = std::move(end)]() mutable { self->done(std::move(end)); });
      return;
    }
    LoopDone call = std::move(done);
    call(std::move(end));
  }

  asio::io_context& loop;
  Pool& pool;
  const Settings& settings;
  std::string_view statement;
  std::vector<int64_t> arguments;
  RowSink sink;
  LoopDone done;

  Lease lease;
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
  int tried = 0;
  bool closedBeforeSend = false;
  bool timedOut = false;
  uint64_t waits = 0;  // the number of the wait under way, so that a late timer is told apart
  bool taking = true;
  bool beginning = false;  // within begin()
  std::string lastError = "driver: bad connection";
};

}  // namespace

std::optional<std::string_view> LoopRow::column(unsigned i) const { return connection.column(i); }

void runOnLoop(asio::io_context& loop, Handle& handle, std::string_view statement, std::span<const int64_t> arguments,
               RowSink sink, LoopDone done) {
  auto run = std::make_shared<LoopStatement>(loop, handle, statement, arguments, std::move(sink), std::move(done));
  run->begin();
}

asio::io_context* loopHere() { return currentLoop; }
void useLoopHere(asio::io_context& loop) { currentLoop = &loop; }

}  // namespace metacached::database
