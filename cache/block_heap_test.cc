#include "cache/block_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace metacached::cache {
namespace {

// Loads on many threads at once get whole, separate blocks, small ones through the
// allocating thread and large ones on their own, and free them on other threads.
size_t sizeOf(int i) { return i % 50 == 0 ? 300 * 1024 : 1 + static_cast<size_t>(i * 37 % 4000); }

TEST(BlockHeap, BlocksFromManyThreadsAreWholeAndSeparate) {
  constexpr int threads = 8, perThread = 300;
  std::vector<std::vector<std::unique_ptr<char[]>>> made(threads);
  std::vector<std::thread> loaders;
  for (int t = 0; t < threads; ++t) {
    loaders.emplace_back([t, &made] {
      for (int i = 0; i < perThread; ++i) {
        size_t size = sizeOf(i);
        std::unique_ptr<char[]> block = allocateBlock(size);
        std::memset(block.get(), t, size);
        block[0] = static_cast<char>(i);
        made[t].push_back(std::move(block));
      }
    });
  }
  for (std::thread& l : loaders) l.join();
  std::vector<std::thread> freers;
  for (int t = 0; t < threads; ++t) {
    freers.emplace_back([t, &made] {
      for (int i = 0; i < perThread; ++i) {
        const char* b = made[t][i].get();
        EXPECT_EQ(b[0], static_cast<char>(i));
        if (sizeOf(i) > 1) {
          EXPECT_EQ(b[sizeOf(i) - 1], static_cast<char>(t));
        }
      }
      made[t].clear();
    });
  }
  for (std::thread& f : freers) f.join();
}

}  // namespace
}  // namespace metacached::cache
