#include "cache/entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace metacached::cache {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;
// Keys with their values, in the order of each key's first row.
using Grouped = std::vector<std::pair<std::string, std::vector<std::string>>>;

Entries build(const Rows& rows) {
  EntriesBuilder b;
  for (const auto& [k, v] : rows) EXPECT_TRUE(b.add(k, v));
  return b.finish();
}

// The keys walked in first-row order.
Grouped grouped(const Entries& e) {
  Grouped out;
  for (size_t r = 0; r < e.keyCount(); ++r) {
    size_t i = e.keyInRowOrder(r);
    auto& [key, list] = out.emplace_back(std::string(e.key(i)), std::vector<std::string>{});
    for (std::string_view v : e.values(i).Values) list.emplace_back(v);
  }
  return out;
}

// The keys walked by index, which is byte order.
Grouped sorted(const Entries& e) {
  Grouped out;
  for (size_t i = 0; i < e.keyCount(); ++i) {
    auto& [key, list] = out.emplace_back(std::string(e.key(i)), std::vector<std::string>{});
    for (std::string_view v : e.values(i).Values) list.emplace_back(v);
  }
  return out;
}

TEST(Entries, GroupsByKeyInArrivalOrderKeepingDuplicates) {
  std::string nul("k\0", 2);
  struct Case {
    const char* name;
    Rows rows;
    Grouped expected;
  } cases[] = {
      {"none", {}, {}},
      {"one", {{"a", "1"}}, {{"a", {"1"}}}},
      {"duplicates", {{"f", "tea"}, {"f", "cake"}, {"f", "tea"}}, {{"f", {"tea", "cake", "tea"}}}},
      {"interleaved", {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}, {{"b", {"1", "3"}}, {"a", {"2", "4"}}}},
      {"case and bytes", {{"k", "2"}, {"K", "1"}, {nul, "3"}, {"k", ""}}, {{"k", {"2", ""}}, {"K", {"1"}}, {nul, {"3"}}}},
      {"empty key and values", {{"z", ""}, {"", ""}, {"", "x"}}, {{"z", {""}}, {"", {"", "x"}}}},
  };
  for (const Case& c : cases) {
    Entries e = build(c.rows);
    EXPECT_EQ(grouped(e), c.expected) << c.name;
    Grouped inByteOrder = c.expected;
    std::sort(inByteOrder.begin(), inByteOrder.end());
    EXPECT_EQ(sorted(e), inByteOrder) << c.name;
    for (const auto& [key, values] : c.expected) {
      const metadataValues* found = e.find(key);
      ASSERT_NE(found, nullptr) << c.name << " " << key;
      ASSERT_EQ(found->Values.size(), values.size());
      for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(found->Values[i], values[i]);
    }
  }
}

// A NULL is an empty value with a mark, which leaves its neighbours' bytes as they are.
TEST(Entries, NullValuesAreMarkedEmptyValues) {
  EntriesBuilder b;
  ASSERT_TRUE(b.add("a", "", true));
  ASSERT_TRUE(b.add("b", "x"));
  ASSERT_TRUE(b.add("a", ""));
  ASSERT_TRUE(b.add("a", "yz"));
  ASSERT_TRUE(b.add("a", "", true));
  ASSERT_TRUE(b.add("b", "", true));
  Entries e = b.finish();
  const ValueList& a = e.find("a")->Values;
  ASSERT_EQ(a.size(), 4u);
  std::vector<std::pair<std::string, bool>> seen;
  for (size_t i = 0; i < a.size(); ++i) seen.emplace_back(a[i], a.isNull(i));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"", true}, {"", false}, {"yz", false}, {"", true}}));
  const ValueList& bl = e.find("b")->Values;
  EXPECT_EQ(bl[0], "x");
  EXPECT_FALSE(bl.isNull(0));
  EXPECT_TRUE(bl.isNull(1));
  EXPECT_EQ(e.key(0), "a");
  EXPECT_EQ(e.key(1), "b");
}

// The first-row order is stored one, two or four bytes per key, by the key count.
TEST(Entries, FirstRowOrderOfManyKeys) {
  for (size_t keys : {256, 257, 65536, 65537}) {
    Rows rows;
    for (size_t i = 0; i < keys; ++i) rows.emplace_back(std::to_string(keys - i), std::to_string(i));
    rows.emplace_back("1", "again");  // a later row of an early key keeps its place
    Entries e = build(rows);
    ASSERT_EQ(e.keyCount(), keys);
    bool inOrder = true;
    for (size_t r = 0; r < keys && inOrder; ++r) inOrder = e.key(e.keyInRowOrder(r)) == std::to_string(keys - r);
    EXPECT_TRUE(inOrder) << keys;
    EXPECT_EQ(e.values(e.keyInRowOrder(keys - 1)).Values[1], "again") << keys;
  }
}

TEST(Entries, FindMissesKeysThatDifferInAnyByte) {
  Entries e = build({{"nickname", "a"}, {"first_name", "b"}, {"Nickname", "c"}});
  for (const char* key : {"nickname ", "nicknam", "NICKNAME", "", "zzz", "a"}) EXPECT_EQ(e.find(key), nullptr) << key;
  EXPECT_EQ(Entries().find("x"), nullptr);
}

TEST(Entries, LargeValuesComeBackWhole) {
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Entries e = build({{"small", "x"}, {"big", big}, {"small", "y"}});
  ASSERT_NE(e.find("big"), nullptr);
  EXPECT_EQ(e.find("big")->Values[0], big);
  EXPECT_EQ(e.find("small")->Values[1], "y");
}

TEST(Entries, ListsStayValidWhenTheEntriesMove) {
  Entries e = build({{"k", "v1"}, {"k", "v2"}});
  const metadataValues* before = e.find("k");
  Entries moved = std::move(e);
  EXPECT_EQ(moved.find("k"), before);
  std::vector<std::string> seen(before->Values.begin(), before->Values.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"v1", "v2"}));
}

// A batch load builds several objects at once on one thread: every builder keeps its
// own rows, whatever the order of the adds, the finishes and the ends.
TEST(Entries, BuildersAliveTogetherOnOneThreadKeepTheirOwnRows) {
  const Rows rows[] = {
      {{"a", "first"}, {"b", "first"}},
      {{"a", "second"}, {"a", "second again"}},
      {{"c", std::string(3 << 20, 'x')}},  // large: its scratch is not kept
  };
  const std::vector<int> finishOrders[] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const auto& order : finishOrders) {
    std::unique_ptr<EntriesBuilder> builders[3];
    for (auto& b : builders) b = std::make_unique<EntriesBuilder>();
    // Interleaved: row i of every builder before row i + 1 of any.
    for (size_t i = 0; i < 2; ++i) {
      for (int b = 0; b < 3; ++b) {
        if (i < rows[b].size()) {
          EXPECT_TRUE(builders[b]->add(rows[b][i].first, rows[b][i].second));
        }
      }
    }
    for (int b : order) {
      Entries e = builders[b]->finish();
      builders[b].reset();  // its buffers go back to the thread while the others still build
      Grouped expected;
      for (const auto& [k, v] : rows[b]) {
        auto same = std::find_if(expected.begin(), expected.end(), [&k = k](const auto& kv) { return kv.first == k; });
        if (same == expected.end()) same = expected.insert(expected.end(), {k, {}});
        same->second.push_back(v);
      }
      EXPECT_EQ(grouped(e), expected) << "builder " << b;
      // A builder made now takes the buffers just given back and starts empty.
      EXPECT_EQ(grouped(build({{"z", "fresh"}})), (Grouped{{"z", {"fresh"}}}));
    }
  }
}

// The footprint a cached object may have: at most 1.5 times its key and value bytes
// plus 256 bytes. Here the packed rows alone, for a typical object.
TEST(Entries, TypicalObjectStaysCompact) {
  Rows rows;
  size_t raw = 0;
  for (int i = 0; i < 20; ++i) {
    rows.emplace_back("meta_key_" + std::to_string(100000 + i), std::string(40, static_cast<char>('a' + i)));
    raw += rows.back().first.size() + rows.back().second.size();
  }
  Entries e = build(rows);
  EXPECT_LE(e.heapBytes(), raw * 3 / 2) << "raw " << raw;
}

}  // namespace
}  // namespace metacached::cache
