// The daemon's caches: users, the posts of each site of a network, and what a request
// must match to be served from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency/load_pool.h"
#include "cache/metadata_cache.h"
#include "protocol/request.h"

namespace metacached::service {

// The posts caches of sites 2 and later, one per site, each loading from its site's
// table (database/schema.h). A site's cache is made by the first get of one of its
// posts, and stays once a load from it has succeeded, that is once its table is known
// to exist; a cache whose loads have all failed (no such table, the database down) is
// dropped when the last request using it ends, so that requests for sites that do not
// exist leave nothing behind, and a table created later is found by the next request.
// Thread-safe.
class SiteCaches {
  struct Site;

 public:
  // Sites' caches of the tables of `prefix` (valid), with at most `loadThreads` loads
  // at once each, counting what they hold in `budget` (which must outlive them).
  SiteCaches(std::string prefix, cache::MemoryBudget& budget, size_t loadThreads = 4);
  SiteCaches(const SiteCaches&) = delete;
  SiteCaches& operator=(const SiteCaches&) = delete;

  // The use of one site's cache by one request; keeps the cache alive, and drops it at
  // its end when the cache has not loaded anything yet.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    cache::MetadataCache* get() const;

   private:
    friend class SiteCaches;
    Lease(SiteCaches* o, int64_t n, std::shared_ptr<Site> s) : owner(o), number(n), site(std::move(s)) {}
    void end();
    SiteCaches* owner = nullptr;
    int64_t number = 0;
    std::shared_ptr<Site> site;
  };

  // The cache of site `site` (at least 2), made now when there is none.
  Lease obtain(int64_t site);
  // Deletes post `id` of `site` from its cache; forgets one site's posts, or every
  // site's. None of them makes a cache.
  void remove(int64_t site, int64_t id);
  void forget(int64_t site);
  void forgetAll();
  // Sites that have a cache now, for tests.
  size_t size() const;
  // Calls `visit` with the cache of each site that has one now, under the sites' lock
  // (so that none is dropped meanwhile): for the stats.
  void forEachCache(const std::function<void(const cache::MetadataCache&)>& visit) const;

 private:
  struct Site {
    std::atomic<bool> confirmed{false};  // a load from its table has succeeded
    std::unique_ptr<cache::MetadataCache> cache;  // after `confirmed`, which its loads set
  };
  std::shared_ptr<Site> find(int64_t site) const;
  void dropUnconfirmed(int64_t number, std::shared_ptr<Site> site);

  const std::string prefix;
  cache::MemoryBudget& budget;
  const size_t loadThreads;
  mutable std::mutex mutex;
  std::map<int64_t, std::shared_ptr<Site>> sites;  // guarded by `mutex`
  // Dropped caches that no release thread could take yet (guarded by `mutex`): freed by
  // the next release job, never on the calling thread, which may be the event loop that
  // runs one of their loads.
  std::vector<std::shared_ptr<Site>> parked;
  // Frees dropped caches, whose destruction waits for their load threads and their loads
  // on the event loops to end.
  concurrency::LoadPool releases{1};
};

// What a connection serves from.
struct Caches {
  cache::MetadataCache& users;
  cache::MetadataCache& posts;  // of site 1
  SiteCaches& sites;            // of sites 2 and later
  std::string prefix;           // the daemon's own table prefix
  std::string database;         // and database name

  // Whether `command` may be served: its site, when given, is at least 1, and its
  // prefix and database, when given, are the daemon's own.
  bool serves(const protocol::cachecommand& command) const {
    return (!command.Site || *command.Site >= 1) && (!command.Prefix || *command.Prefix == prefix) &&
           (!command.Database || *command.Database == database);
  }
};

}  // namespace metacached::service
