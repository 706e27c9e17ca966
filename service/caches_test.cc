// The sites' caches against the real MariaDB: a site whose table does not exist leaves
// no cache behind, one whose table exists keeps its cache, and one whose table is made
// later is served then.
#include "service/caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "database/handle.h"
#include "testsupport/process_db.h"

namespace metacached::service {
namespace {

// Runs one get of `cache` to its end on this thread.
cache::GetResult getNow(cache::MetadataCache& cache, int64_t id) {
  cache::GetAwaiter get = cache.Get(id, "k");
  if (!get.await_ready()) {
    std::atomic<bool> woken{false};
    auto schedule = [](void* owner, std::coroutine_handle<>) {
      static_cast<std::atomic<bool>*>(owner)->store(true, std::memory_order_release);
    };
    if (get.await_suspend(Wakeup(std::coroutine_handle<>(), schedule, &woken))) {
      while (!woken.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return get.await_resume();
}

class SiteCachesTest : public testsupport::ProcessDbTest {
 protected:
  void TearDown() override {
    ProcessDbTest::TearDown();
    if (admin) (void)admin->exec("DROP TABLE IF EXISTS `" + prefix + "7_postmeta`");
  }

  std::string prefix = "Sc" + std::to_string(::getpid()) + "_";
};

TEST_F(SiteCachesTest, OnlySitesWithATableKeepACache) {
  cache::MemoryBudget budget;
  SiteCaches sites(prefix, budget);
  for (int64_t site : {int64_t{7}, int64_t{8}, int64_t{9223372036854775807}}) {
    SiteCaches::Lease lease = sites.obtain(site);
    EXPECT_EQ(getNow(*lease.get(), id(1)).error, cache::GetError::loadFailed) << site;
    EXPECT_EQ(sites.size(), 1u);
  }
  EXPECT_EQ(sites.size(), 0u);  // each was dropped when its request ended

  ASSERT_TRUE(admin->exec("CREATE TABLE `" + prefix + "7_postmeta` LIKE wp_postmeta"));
  ASSERT_TRUE(admin->exec("INSERT INTO `" + prefix + "7_postmeta` (post_id, meta_key, meta_value) VALUES (" +
                          std::to_string(id(1)) + ", 'k', 'seven')"));
  {
    SiteCaches::Lease lease = sites.obtain(7);
    cache::GetResult got = getNow(*lease.get(), id(1));
    ASSERT_EQ(got.error, cache::GetError::none);
    EXPECT_EQ(got.values->Values[0], "seven");
  }
  EXPECT_EQ(sites.size(), 1u);  // kept: the table exists
  // Later requests find the same cache, holding the object already.
  SiteCaches::Lease again = sites.obtain(7);
  ASSERT_TRUE(admin->exec("UPDATE `" + prefix + "7_postmeta` SET meta_value = 'changed'"));
  EXPECT_EQ(getNow(*again.get(), id(1)).values->Values[0], "seven");
  sites.remove(7, id(1));
  EXPECT_EQ(getNow(*again.get(), id(1)).values->Values[0], "changed");
  // Deletes and forgets of sites without a cache make none.
  sites.remove(8, id(1));
  sites.forget(9);
  sites.forgetAll();
  EXPECT_EQ(sites.size(), 1u);
}

}  // namespace
}  // namespace metacached::service
