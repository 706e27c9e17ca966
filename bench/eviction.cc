// Miss ratios of the daemon's eviction under a memory bound, against an exact LRU and
// a FIFO given the same bytes, on the same traces in the same run:
//
//   zipf-0.7, zipf-0.9, zipf-1.1  10 M gets over 1 M objects of 100 to 3,000 bytes
//   wordpress                     10 M gets: page views of posts that favour recent ones,
//                                 each with its author (a user); a crawler that walks
//                                 every post in order; IDs asked for once (no rows)
//
// each with a bound of 1% and 10% of the bytes of all the objects. The daemon's column
// is the real MetadataCache (both caches on one budget for the WordPress trace), every
// miss a real load on its load thread; LRU and FIFO count an object's bytes as the cache
// does, plus 32 bytes for their own index. Cells run four at a time; a few minutes.
//
//   build/eviction [REQUESTS]    (default 10000000)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/cache_internals.h"
#include "cache/metadata_cache.h"

namespace metacached::cache {
namespace {

constexpr int64_t zipfObjects = 1'000'000;

// One get of the trace: the cache ("u" or "p") and the object.
struct Request {
  bool user;
  int64_t id;
};

// The bytes of object `id`'s one value, the same on every call.
size_t valueBytes(bool user, int64_t id) {
  uint64_t h = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull + (user ? 7 : 0);
  if (id < 0) return 0;  // asked for once: no rows
  return 100 + (h >> 40) % 2901;
}

LoadResult load(std::string_view ot, int64_t id) {
  size_t n = valueBytes(ot == "u", id);
  EntriesBuilder b;
  if (n != 0) (void)b.add("k", std::string(n, 'v'));
  return LoadResult{b.finish(), true};
}

// The bytes the cache counts for an object: itself, its block (a key "k", one value).
size_t objectBytes(bool user, int64_t id) {
  size_t n = valueBytes(user, id);
  auto block = [](size_t b) { return b <= 24 ? size_t{32} : (b + 8 + 15) & ~size_t{15}; };
  return block(sizeof(metadataObject)) + (n == 0 ? 0 : block(30 + n));
}

uint64_t keyOf(const Request& r) { return static_cast<uint64_t>(r.id) * 2 + (r.user ? 1 : 0); }

// Samples ranks 0..n-1 with probability proportional to 1 / (rank + 1)^alpha.
class Zipf {
 public:
  Zipf(int64_t n, double alpha) : cdf(static_cast<size_t>(n)) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) cdf[static_cast<size_t>(i)] = sum += 1.0 / std::pow(static_cast<double>(i + 1), alpha);
    for (double& c : cdf) c /= sum;
  }
  int64_t operator()(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
  }

 private:
  std::vector<double> cdf;
};

std::vector<Request> zipfTrace(double alpha, size_t requests) {
  std::mt19937_64 rng(42);
  Zipf zipf(zipfObjects, alpha);
  std::vector<int64_t> idOfRank(zipfObjects);
  for (int64_t i = 0; i < zipfObjects; ++i) idOfRank[static_cast<size_t>(i)] = i + 1;
  std::shuffle(idOfRank.begin(), idOfRank.end(), rng);
  std::vector<Request> trace(requests);
  for (auto& r : trace) r = Request{false, idOfRank[static_cast<size_t>(zipf(rng))]};
  return trace;
}

// A WordPress site of 200,000 posts by 5,000 authors. Of the page views (80%), each
// asks for a post (the newest ones most: Zipf 0.9 over their age) and its author; the
// crawler (15%) walks the posts in order, with their authors; the rest are IDs asked
// for once, as URLs with made-up IDs bring them.
std::vector<Request> wordpressTrace(size_t requests) {
  constexpr int64_t posts = 200'000, authors = 5'000;
  std::mt19937_64 rng(7);
  Zipf byAge(posts, 0.9);
  auto authorOf = [](int64_t post) { return 1 + static_cast<int64_t>((static_cast<uint64_t>(post) * 2654435761u) % authors); };
  std::vector<Request> trace;
  trace.reserve(requests);
  int64_t crawled = 0, once = 0;
  while (trace.size() < requests) {
    uint64_t kind = rng() % 100;
    if (kind < 80) {
      int64_t post = posts - byAge(rng);
      trace.push_back({false, post});
      trace.push_back({true, authorOf(post)});
    } else if (kind < 95) {
      int64_t post = 1 + crawled++ % posts;
      trace.push_back({false, post});
      trace.push_back({true, authorOf(post)});
    } else {
      trace.push_back({false, -(++once)});
    }
  }
  trace.resize(requests);
  return trace;
}

// The bytes of every object the trace asks for, counted once each.
size_t allBytes(const std::vector<Request>& trace) {
  std::unordered_map<uint64_t, bool> seen;
  seen.reserve(trace.size() / 4);
  size_t bytes = 0;
  for (const Request& r : trace) {
    if (r.id < 0) continue;  // an ID without rows holds next to nothing
    if (seen.emplace(keyOf(r), true).second) bytes += objectBytes(r.user, r.id);
  }
  return bytes;
}

// A get driven without an event loop: a miss waits on a flag that the load's Wakeup sets.
bool getIsHit(MetadataCache& cache, int64_t id) {
  GetAwaiter get = cache.Get(id, "k");
  if (get.await_ready()) return true;
  std::atomic<bool> done{false};
  Wakeup wakeup({}, [](void* flag, std::coroutine_handle<>) {
    auto* d = static_cast<std::atomic<bool>*>(flag);
    d->store(true, std::memory_order_release);
    d->notify_one();
  }, &done);
  if (get.await_suspend(wakeup)) done.wait(false, std::memory_order_acquire);
  (void)get.await_resume();
  return false;
}

double metacachedMisses(const std::vector<Request>& trace, size_t bound) {
  MemoryBudget budget(bound);
  MetadataCache users("u", budget, load, LoadPool::ThreadHooks{}, 1);
  MetadataCache posts("p", budget, load, LoadPool::ThreadHooks{}, 1);
  size_t misses = 0;
  for (const Request& r : trace) misses += getIsHit(r.user ? users : posts, r.id) ? 0 : 1;
  return static_cast<double>(misses) / static_cast<double>(trace.size());
}

// An exact LRU (move to the front on every hit) or a FIFO (never moved), by bytes.
double simulatedMisses(const std::vector<Request>& trace, size_t bound, bool lru) {
  constexpr size_t indexBytes = 32;
  std::list<std::pair<uint64_t, size_t>> order;  // front: the next to go
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, size_t>>::iterator> where;
  size_t held = 0, misses = 0;
  for (const Request& r : trace) {
    uint64_t key = keyOf(r);
    auto found = where.find(key);
    if (found != where.end()) {
      if (lru) order.splice(order.end(), order, found->second);
      continue;
    }
    ++misses;
    size_t bytes = objectBytes(r.user, r.id) + indexBytes;
    if (bytes > bound) continue;
    while (held + bytes > bound) {
      held -= order.front().second;
      where.erase(order.front().first);
      order.pop_front();
    }
    order.emplace_back(key, bytes);
    where[key] = std::prev(order.end());
    held += bytes;
  }
  return static_cast<double>(misses) / static_cast<double>(trace.size());
}

struct Cell {
  std::string trace;
  int percent;
  double lru = 0, fifo = 0, metacached = 0;
};

}  // namespace
}  // namespace metacached::cache

int main(int argc, char** argv) {
  using namespace metacached::cache;
  size_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  struct Trace {
    std::string name;
    std::vector<Request> requests;
    size_t bytes;
  };
  std::vector<Trace> traces;
  for (double alpha : {0.7, 0.9, 1.1}) {
    char name[32];
    std::snprintf(name, sizeof name, "zipf-%.1f", alpha);
    traces.push_back({name, zipfTrace(alpha, requests), 0});
  }
  traces.push_back({"wordpress", wordpressTrace(requests), 0});
  for (Trace& t : traces) t.bytes = allBytes(t.requests);

  std::vector<Cell> cells;
  std::vector<std::pair<const Trace*, size_t>> jobs;
  for (const Trace& t : traces) {
    for (int percent : {1, 10}) {
      cells.push_back({t.name, percent});
      jobs.emplace_back(&t, t.bytes * static_cast<size_t>(percent) / 100);
    }
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        const auto& [trace, bound] = jobs[i];
        cells[i].metacached = metacachedMisses(trace->requests, bound);
        cells[i].lru = simulatedMisses(trace->requests, bound, true);
        cells[i].fifo = simulatedMisses(trace->requests, bound, false);
      }
    });
  }
  for (auto& w : workers) w.join();

  std::printf("| trace | bound | LRU | FIFO | metacached (SIEVE) | metacached / LRU |\n|---|---|---|---|---|---|\n");
  double ratios = 0;
  for (const Cell& c : cells) {
    double ratio = c.metacached / c.lru;
    ratios += ratio;
    std::printf("| %s | %d%% | %.4f | %.4f | %.4f | %.3f |\n", c.trace.c_str(), c.percent, c.lru, c.fifo, c.metacached,
                ratio);
  }
  std::printf("\nmean metacached / LRU: %.3f (%zu requests per trace)\n", ratios / static_cast<double>(cells.size()),
              requests);
}
