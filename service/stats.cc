// The stats reply.
#include "service/stats.h"

#include <unistd.h>

#include <chrono>

#include "common/counters.h"
#include "database/handle.h"
#include "metacached_version.h"
#include "protocol/json_writer.h"
#include "service/startup.h"

namespace metacached::service {

namespace {

using counters::CacheEvent;
using counters::Event;

// Taken when the process starts (the library's static initialisation).
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// Appends a JSON array of value(0) to value(count - 1), with commas between the elements: values
// 1, 2 and 5 give [1,2,5], and a count of 0 gives [].
void numbers(std::string& out, auto count, auto value) {
  out += '[';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(value(i));
  }
  out += ']';
}

// Mixes two sources: objects, bytes and evictions come from the caches themselves through `held`,
// the rest from the process-wide counters in `totals`. The order of the calls is the order of the
// members in the reply.
void cacheFigures(std::string& out, const CacheFigures& held, const counters::CacheTotals& totals) {
  protocol::JsonObjectWriter figures(out);
  figures.number("objects", held.objects);
  figures.number("bytes", held.bytes);
  // Lookups have no counter of their own here: 7 hits and 3 misses are reported as 10 gets.
  figures.number("gets", totals[CacheEvent::hits] + totals[CacheEvent::misses]);
  figures.number("hits", totals[CacheEvent::hits]);
  figures.number("misses", totals[CacheEvent::misses]);
  figures.number("loads", totals[CacheEvent::loads]);
  figures.number("failed_loads", totals[CacheEvent::failedLoads]);
  // Summed from the histogram, so load_statements agrees with the counts written below.
  uint64_t statements = 0;
  for (uint64_t n : totals.loadTimes) statements += n;
  figures.number("load_statements", statements);
  figures.number("load_time_p50_us", static_cast<uint64_t>(counters::loadTimePercentile(totals, 0.50).count()));
  figures.number("load_time_p99_us", static_cast<uint64_t>(counters::loadTimePercentile(totals, 0.99).count()));
  // Nanoseconds become whole microseconds, rounded down: 1999 gives 1.
  figures.number("load_time_total_us", totals[CacheEvent::loadNanoseconds] / 1000);
  // The histogram itself, for whoever wants other quantiles: bucket b counts the
  // statements of at most le_us[b] (and more than le_us[b - 1]); the last is unbounded.
  {
    std::string& h = figures.member("load_time_buckets");
    protocol::JsonObjectWriter histogram(h);
    // One entry fewer than in counts, since the last bucket has no upper bound to print.
    numbers(histogram.member("le_us"), counters::loadTimeBuckets - 1,
            [](size_t b) { return static_cast<uint64_t>(counters::loadTimeBound(b).count()); });
    numbers(histogram.member("counts"), counters::loadTimeBuckets, [&](size_t b) { return totals.loadTimes[b]; });
  }
  figures.number("evictions", held.evictions);
  figures.number("deletes", totals[CacheEvent::deletes]);
  figures.number("flushes", totals[CacheEvent::flushes]);
  figures.number("object_requests", totals[CacheEvent::objectRequests]);
  figures.number("ids_asked", totals[CacheEvent::idsAsked]);
}

}  // namespace

// The counters are summed once, so the figures taken from them share one reading. The gauges in
// `sources` were collected by the caller beforehand, so the two groups can differ by what happened
// in between. bytes_held is added up from the same gauges as the two byte figures and matches
// their sum.
std::string statsReply(const StatsSources& sources) {
  counters::Totals totals = counters::sum();
  uint64_t held = sources.users.bytes + sources.posts.bytes;
  // The steady clock ignores changes to the system time. Fractions are cut off: 59.9 seconds are
  // reported as 59.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - processStart);

  std::string out;
  out.reserve(2048);
  {
    // The inner blocks end each nested writer before its parent writes on, and the outer block
    // ends this one before `out` is returned.
    protocol::JsonObjectWriter stats(out);
    stats.string("version", metacachedVersion);
    stats.number("pid", static_cast<uint64_t>(::getpid()));
    stats.number("uptime_seconds", static_cast<uint64_t>(uptime.count()));
    stats.number("max_memory", static_cast<uint64_t>(sources.maxMemory));
    stats.number("bytes_held", held);
    cacheFigures(stats.member("users"), sources.users, totals[counters::Kind::users]);
    cacheFigures(stats.member("posts"), sources.posts, totals[counters::Kind::posts]);
    {
      protocol::JsonObjectWriter connections(stats.member("connections"));
      // Both are unsigned, so 10 accepted less 11 closed would wrap to a huge number; the
      // comparison below reports 0 instead.
      uint64_t accepted = totals[Event::connectionsAccepted], closed = totals[Event::connectionsClosed];
      // The two are read a moment apart: a connection closed in between is not open.
      connections.number("open", accepted > closed ? accepted - closed : 0);
      connections.number("accepted", accepted);
      connections.number("accepts_paused", totals[Event::acceptsPaused]);
    }
    {
      protocol::JsonObjectWriter database(stats.member("database"));
      // Without a handle the figure is 0. A negative count also becomes 0, because the cast to
      // unsigned would turn it into a huge one.
      int open = database::db != nullptr ? database::db->openConnections() : 0;
      database.number("connections_open", static_cast<uint64_t>(open > 0 ? open : 0));
      database.number("logins", totals[Event::databaseLogins]);
      database.number("login_failures", totals[Event::databaseLoginFailures]);
    }
  }
  return out;
}

// Adds to what is there, so one CacheFigures can cover several caches; adding the same cache twice
// would count it twice.
void CacheFigures::add(const cache::MetadataCache& cache) {
  objects += cache.objectCount();
  bytes += static_cast<uint64_t>(cache.bytesHeld());
  evictions += cache.evictions();
}

StatsSources statsSources(const Caches& caches) {
  StatsSources sources;
  // On the right stands the process-wide setting that startUp() filled in, not the field.
  sources.maxMemory = static_cast<int64_t>(maxMemory);
  sources.users.add(caches.users);
  sources.posts.add(caches.posts);
  caches.sites.forEachCache([&](const cache::MetadataCache& c) { sources.posts.add(c); });
  return sources;
}

OpenConnection::~OpenConnection() {
  // Moving clears the flag in the source, so a connection handed from one owner to the next is
  // counted as closed once, when its last holder goes.
  if (counted) counters::add(Event::connectionsClosed);
}

}  // namespace metacached::service
