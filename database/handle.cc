// The database handle: the retry rule around the pool, and rows handed out one at a time.
#include "database/handle.h"

#include <errmsg.h>
#include <mysql.h>

#include <mutex>

#include "database/diagnostics.h"
#include "database/dsn.h"
#include "database/loop_query.h"
#include "database/pool.h"
#include "database/retry_rule.h"

namespace metacached::database {

Handle* db = nullptr;

namespace {

// Runs `step` on a connection under the retry rule: up to two tries on an idle or new
// connection, then one on a new one, for as long as each failure came before the
// statement was under way. Gives back the lease on which `step` succeeded, or the
// last error.
template <typename Step>
Result<Lease> withRetry(Pool& pool, Step step) {
  std::string lastError = "driver: bad connection";
  for (int attempt = 0; attempt < tries; ++attempt) {
    Result<Lease> taken = pool.take(attempt < tries - 1);
    if (!taken) return Error{taken.error()};
    Lease lease = std::move(taken.value());
    // The look at the socket costs no round trip. Without checkConnLiveness a closed
    // connection is still used, and the look only tells afterwards that its statement
    // never reached the server.
    std::string reason;
    bool closed = lease.reused() && !lease->alive(&reason);
    if (closed && pool.settings().checkConnLiveness) {
      logReplacedConnection(true, reason);
      lease.discard();
      continue;
    }
    Status st = step(*lease);
    if (st) return lease;
    lastError = st.error();
    if (!neverUnderWay(pool.settings(), *lease, closed)) return Error{lastError};
    lease.discard();
    // The last failure goes to the caller, who logs it; one tried again is logged here.
    if (attempt < tries - 1) logReplacedConnection(false, lastError);
  }
  return Error{lastError};
}

}  // namespace

void initClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void holdConnectionsOnThisThread() { Pool::holdOnThisThread(); }
void releaseHeldConnection() { Pool::releaseHeld(); }

// ---- Rows ----

struct Rows::State {
  Lease lease;
  std::string error;
  bool finished = false;
};

Rows::Rows(std::unique_ptr<State> s) : state(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;

Rows::~Rows() {
  if (state && state->lease) {
    if (!state->finished) state->lease->abandonRows();
    state->lease.release();
  }
}

bool Rows::next() {
  if (state->finished) return false;
  std::string failure;
  switch (state->lease->fetch(&failure)) {
    case Connection::Fetch::row:
      return true;
    case Connection::Fetch::end:
      break;
    case Connection::Fetch::failed:
      state->error = "reading rows: " + failure;
      break;
  }
  state->finished = true;
  state->lease.release();
  return false;
}

std::optional<std::string_view> Rows::column(unsigned i) const { return state->lease->column(i); }

const std::string& Rows::error() const { return state->error; }

// ---- Handle ----

Handle::Handle(Settings settings)
    : pool(std::make_unique<Pool>(settings)),
      loopPool(std::make_unique<Pool>(std::move(settings), loopConnectionsKept)) {}
Handle::Handle(Key, Settings settings) : Handle(std::move(settings)) {}
Handle::~Handle() = default;

Result<std::unique_ptr<Handle>> Handle::open(std::string_view driver, std::string_view dsn) {
  if (driver != "mysql") return Error{"sql: unknown driver \"" + std::string(driver) + "\""};
  Result<Settings> parsed = parseDsn(dsn);
  if (!parsed) return Error{parsed.error()};
  return fromSettings(std::move(parsed.value()));
}

std::unique_ptr<Handle> Handle::fromSettings(Settings settings) {
  initClientLibrary();
  return std::make_unique<Handle>(Key{}, std::move(settings));
}

const Settings& Handle::settings() const { return pool->settings(); }

Status Handle::ping() {
  Result<Lease> lease = withRetry(*pool, [](Connection& c) { return c.ping(); });
  if (!lease) return Error{lease.error()};
  return {};
}

Result<Rows> Handle::query(std::string_view statement, int64_t argument) {
  Result<Lease> lease = withRetry(*pool, [&](Connection& c) { return c.start(statement, argument); });
  if (!lease) return Error{lease.error()};
  auto state = std::make_unique<Rows::State>();
  state->lease = std::move(lease.value());
  return Rows(std::move(state));
}

Result<Rows> Handle::queryMany(std::string_view statement, std::span<const int64_t> arguments) {
  Result<Lease> lease = withRetry(*pool, [&](Connection& c) { return c.start(statement, arguments); });
  if (!lease) return Error{lease.error()};
  auto state = std::make_unique<Rows::State>();
  state->lease = std::move(lease.value());
  return Rows(std::move(state));
}

int Handle::openConnections() const { return pool->openConnections() + loopPool->openConnections(); }
int Handle::idleConnections() const { return pool->idleConnections(); }

}  // namespace metacached::database
