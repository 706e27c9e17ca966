#include "cache/id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace metacached::cache {
namespace {

using Map = IdMap<std::unique_ptr<int64_t>>;

// Every ID of `model` is found with its value, and `absent` ones are not.
void expectSame(const Map& map, const std::map<int64_t, int64_t>& model, const std::vector<int64_t>& absent) {
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [id, value] : model) {
    const auto* found = map.find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(**found, value) << id;
  }
  for (int64_t id : absent) EXPECT_EQ(map.find(id), nullptr) << id;
}

TEST(IdMap, EmptyMapFindsAndTakesNothing) {
  Map map;
  EXPECT_EQ(map.find(0), nullptr);
  EXPECT_EQ(map.take(0), nullptr);
  EXPECT_EQ(map.capacity(), 0u);
}

// Inserts and removals in random order, against std::map. Small ID ranges make long
// runs of occupied slots that wrap past the table's end, where removal must shift
// entries back across the wrap.
TEST(IdMap, MatchesAnOrderedMapThroughInsertsAndRemovals) {
  struct Case {
    const char* name;
    int64_t lowest, highest;
    int steps;
  } cases[] = {
      {"few ids, dense", -20, 20, 4000},
      {"zero and negatives", -5000, 5000, 40000},
      {"extremes", INT64_MIN, INT64_MAX, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> ids(c.lowest, c.highest);
    Map map;
    std::map<int64_t, int64_t> model;
    std::vector<int64_t> removed;
    for (int step = 0; step < c.steps; ++step) {
      int64_t id = ids(random);
      if (model.count(id) != 0 && random() % 2 == 0) {
        std::unique_ptr<int64_t> taken = map.take(id);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(*taken, model[id]);
        model.erase(id);
        removed.push_back(id);
      } else if (model.count(id) == 0) {
        EXPECT_EQ(map.take(id), nullptr);  // absent: nothing to take, nothing moves
        map.insert(id, std::make_unique<int64_t>(step));
        model[id] = step;
      }
      if (step % 997 == 0) {
        std::vector<int64_t> absent;
        for (int64_t r : removed) {
          if (model.count(r) == 0) absent.push_back(r);
        }
        expectSame(map, model, absent);
      }
    }
    expectSame(map, model, {});
    EXPECT_LE(map.size() * 5, map.capacity() * 4);
    for (const auto& entry : model) ASSERT_NE(map.take(entry.first), nullptr);
    EXPECT_EQ(map.size(), 0u);
    for (const auto& entry : model) EXPECT_EQ(map.find(entry.first), nullptr);
  }
}

}  // namespace
}  // namespace metacached::cache
