// The counters: exact sums over threads that come and go, sums that never go down while
// threads count, and the load-time buckets and percentiles.
#include "common/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace metacached::counters {
namespace {

using std::chrono::microseconds;

// Runs the real process-wide counters from several threads and checks what sum() reports. Nothing
// resets the counters between tests, so the exact checks compare sums taken before and after. The
// tests also keep apart by kind: this one counts hits of posts, the next misses of users, the
// bucket test uses other. The percentile test fills a CacheTotals by hand and touches no shared
// counter.
TEST(Counters, SumEveryThreadsCountsAlsoAfterTheThreadsEnded) {
  uint64_t before = sum()[Kind::posts][CacheEvent::hits];
  uint64_t eventsBefore = sum()[Event::connectionsAccepted];
  // Several generations of threads: each later one takes over a slot an earlier one gave back.
  for (int generation = 0; generation < 5; ++generation) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 10000; ++i) add(Kind::posts, CacheEvent::hits);
        add(Event::connectionsAccepted, 3);
      });
    }
    // A thread gives its slot back before join returns, so the next generation finds the slots
    // free, and the sums below miss no count.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(sum()[Kind::posts][CacheEvent::hits] - before, 5u * 8 * 10000);
  EXPECT_EQ(sum()[Event::connectionsAccepted] - eventsBefore, 5u * 8 * 3);
  EXPECT_EQ(sum()[Kind::users][CacheEvent::hits], 0u) << "another kind's counter";
}

TEST(Counters, SumsNeverGoDownWhileThreadsCount) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) add(Kind::users, CacheEvent::misses);
    });
  }
  uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    // Relaxed loads are enough here: each slot's counter only grows, and repeated reads of one
    // atomic by one thread never step back to an older value.
    uint64_t now = sum()[Kind::users][CacheEvent::misses];
    ASSERT_GE(now, last);
    last = now;
  }
  // Must come before the joins, as the counting loops end only on this flag.
  stop = true;
  for (auto& t : threads) t.join();
}

TEST(Counters, LoadTimesFallIntoFixedBuckets) {
  // Bounds: 16 us times 2^(b/2).
  EXPECT_EQ(loadTimeBound(0), microseconds(16));
  // 16 * 1.41421356 = 22.6, rounded to 23.
  EXPECT_EQ(loadTimeBound(1), microseconds(23));
  EXPECT_EQ(loadTimeBound(2), microseconds(32));
  EXPECT_EQ(loadTimeBound(loadTimeBuckets - 2), microseconds(16 << 19));

  // Times round up to whole microseconds and bounds are inclusive: 1 ns counts as 1 us, 16 us
  // stays in bucket 0, 17 us moves on. 1000 us lies above bound 11 (724 us) and within bound 12
  // (1024 us).
  const std::pair<std::chrono::nanoseconds, size_t> cases[] = {
      {std::chrono::nanoseconds(1), 0},
      {microseconds(16), 0},
      {microseconds(17), 1},
      {microseconds(23), 1},
      {microseconds(24), 2},
      {microseconds(1000), 12},
      {std::chrono::seconds(100), loadTimeBuckets - 1},
  };
  for (const auto& [took, bucket] : cases) {
    CacheTotals was = sum()[Kind::other];
    addLoadTime(Kind::other, took);
    CacheTotals now = sum()[Kind::other];
    for (size_t b = 0; b < loadTimeBuckets; ++b) {
      EXPECT_EQ(now.loadTimes[b] - was.loadTimes[b], b == bucket ? 1u : 0u) << took.count() << " ns, bucket " << b;
    }
    EXPECT_EQ(now[CacheEvent::loadNanoseconds] - was[CacheEvent::loadNanoseconds], static_cast<uint64_t>(took.count()));
  }
}

TEST(Counters, PercentilesAreTheBoundOfTheirBucket) {
  CacheTotals t;
  EXPECT_EQ(loadTimePercentile(t, 0.5), microseconds(0)) << "nothing counted";
  t.loadTimes[2] = 50;  // <= 32 us
  t.loadTimes[4] = 49;  // <= 64 us
  t.loadTimes[12] = 1;  // <= 1024 us
  EXPECT_EQ(loadTimePercentile(t, 0.50), microseconds(32));
  // Of 100 loads, rank 51 is the first past the 50 in bucket 2.
  EXPECT_EQ(loadTimePercentile(t, 0.51), microseconds(64));
  EXPECT_EQ(loadTimePercentile(t, 0.99), microseconds(64));
  EXPECT_EQ(loadTimePercentile(t, 1.00), microseconds(1024));
  t.loadTimes[loadTimeBuckets - 1] = 1000;  // the unbounded bucket: its lower bound
  // Rank 1089 of 1100 lies beyond the 100 loads in bounded buckets.
  EXPECT_EQ(loadTimePercentile(t, 0.99), loadTimeBound(loadTimeBuckets - 2));
}

}  // namespace
}  // namespace metacached::counters
