// MemoryBudget: the bytes that several caches hold together, and the bound on them.
//
// Each MetadataCache counts what it really holds (its objects, their rows, their kept
// reply parts, its table and its eviction queue) into the budget it was made with, and
// the bytes a batch load holds while it runs. When a count takes the total over the
// bound, the cache that counted gives up objects until the total is under it again;
// when it has none left to give up, the other caches of the budget give up theirs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace metacached::cache {

class CacheImpl;

class MemoryBudget {
 public:
  // `bound` bytes for all the caches made with this budget together; 0: no bound.
  explicit MemoryBudget(size_t bound = 0) : limit(bound) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t bound() const { return limit; }
  // Bytes the caches hold now (a relaxed read: exact once they are idle).
  size_t held() const {
    int64_t n = total.load(std::memory_order_relaxed);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  bool over() const { return limit != 0 && held() > limit; }

 private:
  friend class CacheImpl;
  void count(int64_t delta) { total.fetch_add(delta, std::memory_order_relaxed); }

  const size_t limit;
  std::atomic<int64_t> total{0};
  // Guarded by `lock`: the caches made with this budget. Taken before any cache's lock,
  // never while holding one.
  std::mutex lock;
  std::vector<CacheImpl*> caches;
};

}  // namespace metacached::cache
