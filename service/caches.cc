// The sites' caches.
#include "service/caches.h"

#include <utility>

#include "cache/loader.h"

namespace metacached::service {

SiteCaches::SiteCaches(std::string p, cache::MemoryBudget& b, size_t threads)
    : prefix(std::move(p)), budget(b), loadThreads(threads) {}

// The moved-from lease is left with a null owner and site, so its own `end` does nothing and the
// use is ended once.
SiteCaches::Lease::Lease(Lease&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), number(other.number), site(std::move(other.site)) {}

SiteCaches::Lease& SiteCaches::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Ends the current use first: overwriting `site` directly would skip the drop of an
    // unconfirmed cache.
    end();
    owner = std::exchange(other.owner, nullptr);
    number = other.number;
    site = std::move(other.site);
  }
  return *this;
}

SiteCaches::Lease::~Lease() { end(); }

cache::MetadataCache* SiteCaches::Lease::get() const { return site ? site->cache.get() : nullptr; }

void SiteCaches::Lease::end() {
  if (site && !site->confirmed.load(std::memory_order_acquire)) owner->dropUnconfirmed(number, std::move(site));
  site.reset();
  owner = nullptr;
}

SiteCaches::Lease SiteCaches::obtain(int64_t number) {
  std::lock_guard hold(mutex);
  // Looked up and filled under one lock, so concurrent calls for the same number share one cache.
  std::shared_ptr<Site>& site = sites[number];
  if (!site) {
    site = std::make_shared<Site>();
    // A plain pointer, since a `shared_ptr` held by the cache's callback would form a cycle with
    // the Site that owns the cache.
    std::atomic<bool>* confirmed = &site->confirmed;
    site->cache = cache::makeDbCache(
        database::MetaType::post, prefix, number, budget,
        [confirmed] { confirmed->store(true, std::memory_order_release); }, loadThreads);
  }
  return Lease(this, number, site);
}

std::shared_ptr<SiteCaches::Site> SiteCaches::find(int64_t number) const {
  std::lock_guard hold(mutex);
  auto found = sites.find(number);
  return found == sites.end() ? nullptr : found->second;
}

void SiteCaches::remove(int64_t number, int64_t id) {
  if (std::shared_ptr<Site> site = find(number)) site->cache->Delete(id);
}

void SiteCaches::forget(int64_t number) {
  if (std::shared_ptr<Site> site = find(number)) site->cache->Forget();
}

// Copies the list so that `Forget` runs without the lock; sites added after the copy are not
// touched.
void SiteCaches::forgetAll() {
  std::vector<std::shared_ptr<Site>> all;
  {
    std::lock_guard hold(mutex);
    for (const auto& [number, site] : sites) all.push_back(site);
  }
  for (const auto& site : all) site->cache->Forget();
}

size_t SiteCaches::size() const {
  std::lock_guard hold(mutex);
  return sites.size();
}

// `visit` must not call back into this object's locking methods: the mutex is not recursive.
void SiteCaches::forEachCache(const std::function<void(const cache::MetadataCache&)>& visit) const {
  std::lock_guard hold(mutex);
  for (const auto& [number, site] : sites) {
    if (site->cache) visit(*site->cache);
  }
}

void SiteCaches::dropUnconfirmed(int64_t number, std::shared_ptr<Site> site) {
  {
    std::lock_guard hold(mutex);
    auto found = sites.find(number);
    // Checked again under the lock, as a load may have succeeded since `end` looked. The pointers
    // are compared because two leases can share site 7: the first to end erases it, a new `obtain`
    // makes another, and the second must leave that one alone.
    if (found != sites.end() && found->second == site && !site->confirmed.load(std::memory_order_acquire)) {
      sites.erase(found);
    }
  }
  // The last holder destroys the cache, which waits for its loads: not on an event
  // loop's thread, which may be running one of them. A drop that finds no release thread
  // is parked for the next one.
  std::vector<std::shared_ptr<Site>> dropped;
  {
    std::lock_guard hold(mutex);
    parked.push_back(std::move(site));
    dropped.swap(parked);
  }
  // Shared with the job, so that a refused submit leaves the sites here to be parked again instead
  // of destroying them on this thread.
  auto held = std::make_shared<std::vector<std::shared_ptr<Site>>>(std::move(dropped));
  if (!releases.submit([held] { held->clear(); })) {
    std::lock_guard hold(mutex);
    // Appended, since other threads may have parked sites meanwhile.
    for (auto& s : *held) parked.push_back(std::move(s));
  }
}

}  // namespace metacached::service
