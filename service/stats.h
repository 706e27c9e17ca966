// The reply to the stats request ({"c":"s"}): what the daemon holds and has done, as
// one JSON object on one line.
#pragma once

#include <cstdint>
#include <string>

#include "cache/metadata_cache.h"
#include "service/caches.h"

namespace metacached::service {

// The gauges of one kind of cache, summed over its caches.
struct CacheFigures {
  uint64_t objects = 0, bytes = 0, evictions = 0;
  void add(const cache::MetadataCache& cache);
};

// What the figures cover besides the counters: every cache of users and every cache of
// posts (one per site of a network), each kind summed over its caches.
struct StatsSources {
  CacheFigures users, posts;
  int64_t maxMemory = 0;  // the bound on the bytes the caches hold together; 0: none
};

// The sources of `caches`: users, site 1's posts and every other site's that has a cache.
StatsSources statsSources(const Caches& caches);

// The stats object on one line, without a line break (as every reply): the version, the process ID, the uptime,
// the bound and the bytes held, then per kind of cache ("users", "posts") its objects,
// bytes, lookups and their outcome, loads and their times, evictions, deletes, flushes
// and whole-object requests, then the client connections and the database's
// connections and logins (docs/operations.md says what each figure means). Counters
// only grow while the process runs. Thread-safe; takes each cache's lock briefly.
std::string statsReply(const StatsSources& sources);

// Counts a client connection as open while it lives and as closed when it goes; moves
// with the connection to the task that writes its reply.
class OpenConnection {
 public:
  OpenConnection() = default;
  OpenConnection(OpenConnection&& other) noexcept : counted(other.counted) { other.counted = false; }
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection();

 private:
  bool counted = true;
};

}  // namespace metacached::service
