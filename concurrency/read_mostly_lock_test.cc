#include "concurrency/read_mostly_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace metacached::concurrency {
namespace {

// Writers keep a == b under the exclusive side; readers must never see them differ,
// and no reader may be inside while a writer is.
TEST(ReadMostlyLock, WritersExcludeReadersAndEachOther) {
  ReadMostlyLock lock;
  long a = 0, b = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t < 2 && i % 10 == 0) {
          std::unique_lock l(lock);
          if (inside.fetch_add(1) != 0) broken = true;
          ++a;
          ++b;
          inside.fetch_sub(1);
        } else {
          std::shared_lock l(lock);
          if (a != b) broken = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(a, 4000);
}

}  // namespace
}  // namespace metacached::concurrency
