/*
 * Loads meta rows through loadDbEntries and loadDbEntriesMany against a real test database and
 * checks the grouped result, the completeness flag and the log output together. The loaders reach
 * the database through the global database::db, so a test that needs another server, database or
 * setting points it at its own handle first. Standard error is redirected to a temporary file
 * around a load, and its text is read before the checks run. The batch tests take a single load of
 * the same object as the expected answer, so both paths must agree on order, duplicates and NULLs.
 */
#include "cache/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/handle.h"
#include "testsupport/process_db.h"
#include "testsupport/tcp_proxy.h"

namespace metacached::cache {
namespace {

using Grouped = std::map<std::string, std::vector<std::string>>;

// The map sorts the keys, so comparisons through it ignore key order but still check the order and
// the duplicates of each key's values. inRowOrder below is for tests where key order matters.
Grouped grouped(const Entries& e) {
  Grouped out;
  for (size_t i = 0; i < e.keyCount(); ++i) {
    auto& list = out[std::string(e.key(i))];
    for (std::string_view v : e.values(i).Values) list.emplace_back(v);
  }
  return out;
}

// Collects what the process writes to standard error between its creation and text().
class StderrCapture {
 public:
  StderrCapture() {
    // Anything still buffered belongs to the time before the capture; without the flush it would
    // be written to the temporary file.
    std::fflush(stderr);
    saved = ::dup(2);
    file = std::tmpfile();
    ::dup2(::fileno(file), 2);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture: descriptor 2 is put back before the file is read, so output written after
  // this call is not collected.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // Runs from both text() and the destructor; the -1 set below makes the second call do nothing
    // instead of closing a descriptor number that may be in use again.
    if (saved < 0) return;
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    saved = -1;
  }
  int saved = -1;
  std::FILE* file = nullptr;
};

// The log lines in `text`: the loader's, and any the database layer wrote beside them
// (a failure must be written once, by one of them).
size_t lines(const std::string& text) {
  // A last line without a newline counts too: "a\nb" gives 2, and an empty text gives 0.
  size_t n = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    ++n;
    at = end + 1;
  }
  return n;
}

// The loader against the test database through the process's handle.
class LoaderTest : public testsupport::ProcessDbTest {};

TEST_F(LoaderTest, ReadsEachTypesTableGroupingByKeyInRowOrder) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(1), "nickname", "ada"},
                                           {id(1), "fav", "tea"},
                                           {id(1), "fav", "cake"},
                                           {id(1), "fav", "tea"},
                                           {id(1), "Fav", "upper"},
                                           {id(1), "q", "it's"},
                                           {id(2), "nickname", "bob"}}));
  // The same ID has rows in both tables, so a load that chose the wrong table would return the
  // wrong keys.
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(1), "colour", "blue"}, {id(1), "colour", "red"}}));
  struct Case {
    const char* ot;
    int64_t id;
    Grouped expected;
  } cases[] = {
      {"u", id(1), {{"nickname", {"ada"}}, {"fav", {"tea", "cake", "tea"}}, {"Fav", {"upper"}}, {"q", {"it's"}}}},
      {"u", id(2), {{"nickname", {"bob"}}}},
      {"p", id(1), {{"colour", {"blue", "red"}}}},
      {"p", id(2), {}},
      {"u", id(3), {}},  // no rows
      {"u", 0, {}},
      {"u", -id(0), {}},  // bound as a signed integer
  };
  for (const Case& c : cases) {
    StderrCapture err;
    LoadResult r = loadDbEntries(c.ot, c.id);
    EXPECT_EQ(err.text(), "") << c.ot << c.id;
    EXPECT_TRUE(r.complete) << c.ot << c.id;
    EXPECT_EQ(grouped(r.entries), c.expected) << c.ot << c.id;
  }
}

// The keys in the order of their first rows, with their values.
using Ordered = std::vector<std::pair<std::string, std::vector<std::string>>>;

Ordered inRowOrder(const Entries& e) {
  Ordered out;
  for (size_t r = 0; r < e.keyCount(); ++r) {
    // r is the rank by first row, and i is the index at which the key is stored; key() and
    // values() take the latter.
    size_t i = e.keyInRowOrder(r);
    auto& [key, list] = out.emplace_back(std::string(e.key(i)), std::vector<std::string>{});
    for (std::string_view v : e.values(i).Values) list.emplace_back(v);
  }
  return out;
}

// The parameter says whether the IDs are written into the statement's text (true) or bound to a
// prepared one (false). Only the prepared form pads the IDs.
class ManyObjects : public LoaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyObjects, InOneStatementAsEachAlone) {
  if (GetParam()) {
    auto h = database::Handle::open("mysql", db.dsn + "?interpolateParams=true");
    ASSERT_TRUE(h.ok()) << h.error();
    handle = std::move(h.value());
    // The assignment above drops the handle held before, so the global pointer must move to the
    // new one before the next load.
    database::db = handle.get();
  }
  // The objects' rows interleave in the table, and so do the keys of each.
  std::vector<testsupport::MetaRow> rows;
  // Object id(10) gets i = 0, 3, 6, 9, 12 and then 15 and on: (i * 7) % 5 gives k0, k1, k2, k3, k4
  // and k0 again, so each key has two values, fifteen apart in i.
  for (int i = 0; i < 30; ++i) {
    std::string key = "k", value = "v";
    key += std::to_string((i * 7) % 5);
    value += std::to_string(i);
    rows.push_back({id(10 + i % 3), key, value});
  }
  rows.push_back({id(13), std::nullopt, "dropped"});
  rows.push_back({id(13), "n", std::nullopt});
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(10), "post", "only"}}));

  std::vector<int64_t> thousand;
  // A thousand IDs fill the largest prepared size exactly and need two IN lists of 500 joined by
  // OR.
  for (int64_t i = 0; i < 1000; ++i) thousand.push_back(id(999 - i));
  // When prepared, the 2 IDs are padded to 8 with six copies of the last, and the 9 IDs to 32 with
  // 23 copies. IDs without rows are mixed in and must come back complete and empty.
  const std::vector<int64_t> idLists[] = {
      {id(10), id(11)},
      {id(12), 0, id(10), -id(0), id(13), id(11), id(14), id(15)},  // 8: no padding
      {id(11), id(10), id(13), id(20), id(21), id(22), id(23), id(24), id(25)},
      thousand,
  };
  for (const char* ot : {"u", "p"}) {
    for (const std::vector<int64_t>& list : idLists) {
      StderrCapture err;
      std::vector<LoadResult> many = loadDbEntriesMany(ot, list);
      EXPECT_EQ(err.text(), "") << ot << list.size();
      ASSERT_EQ(many.size(), list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        LoadResult alone = loadDbEntries(ot, list[i]);
        EXPECT_TRUE(many[i].complete) << ot << list[i];
        EXPECT_EQ(inRowOrder(many[i].entries), inRowOrder(alone.entries)) << ot << list[i];
      }
    }
  }
  // Keys in the order of their first rows, values in row order.
  std::vector<LoadResult> two = loadDbEntriesMany("u", std::vector<int64_t>{id(13), id(10)});
  EXPECT_EQ(inRowOrder(two[0].entries), (Ordered{{"", {""}}, {"n", {""}}}));
  EXPECT_EQ(inRowOrder(two[1].entries), (Ordered{{"k0", {"v0", "v15"}},
                                                 {"k1", {"v3", "v18"}},
                                                 {"k2", {"v6", "v21"}},
                                                 {"k3", {"v9", "v24"}},
                                                 {"k4", {"v12", "v27"}}}));
}

INSTANTIATE_TEST_SUITE_P(Loader, ManyObjects, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Interpolated" : "Prepared"; });

TEST_F(LoaderTest, NullKeyAndNullValueRows) {
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(4), "k", std::nullopt},
                                           {id(4), "k", ""},
                                           {id(4), std::nullopt, "dropped"},
                                           {id(4), std::nullopt, std::nullopt},
                                           {id(4), "", "empty key"}}));
  LoadResult r = loadDbEntries("u", id(4));
  ASSERT_TRUE(r.complete);
  // A NULL key takes the row's value with it: "" under "", not marked NULL.
  EXPECT_EQ(grouped(r.entries), (Grouped{{"k", {"", ""}}, {"", {"", "", "empty key"}}}));
  // Both values read as "", so only isNull tells the NULL row from the row that holds an empty
  // string.
  const ValueList& k = r.entries.find("k")->Values;
  EXPECT_TRUE(k.isNull(0));
  EXPECT_FALSE(k.isNull(1));
  const ValueList& empty = r.entries.find("")->Values;
  for (size_t i = 0; i < empty.size(); ++i) EXPECT_FALSE(empty.isNull(i)) << i;
}

TEST_F(LoaderTest, BytesComeBackExactlyAndLargeValuesWhole) {
  std::string big(5 << 20, 'x');
  // Changing every 97th byte gives a pattern (a, t, m and so on) in which a lost, repeated or
  // shifted piece would show; a run of one letter would hide it.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  std::string utf8 = "Zo\xc3\xab \xe2\x82\xac \\ \" '";
  ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(5), "big", big}, {id(5), utf8, utf8}}));
  LoadResult r = loadDbEntries("p", id(5));
  ASSERT_TRUE(r.complete);
  ASSERT_NE(r.entries.find("big"), nullptr);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MiB.
  EXPECT_TRUE(r.entries.find("big")->Values[0] == big);
  ASSERT_NE(r.entries.find(utf8), nullptr);
  EXPECT_EQ(r.entries.find(utf8)->Values[0], utf8);
}

TEST_F(LoaderTest, InvalidObjectTypeIsLoggedAndRunsNoQuery) {
  // Types match exactly: another case, a longer string and an empty one are all refused.
  for (const char* ot : {"U", "up", "", "P"}) {
    StderrCapture err;
    LoadResult r = loadDbEntries(ot, id(1));
    std::string log = err.text();
    EXPECT_FALSE(r.complete) << ot;
    EXPECT_EQ(lines(log), 1u) << log;
    // The newline in the search text pins the end of the message, which also gives the empty type
    // something to match.
    EXPECT_NE(log.find(std::string("Invalid object type: ") + ot + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(handle->openConnections(), 0);  // never touched the database
}

TEST_F(LoaderTest, RejectedStatementIsLoggedOnceAndIncomplete) {
  // A database without the meta tables: connecting works, and the server rejects the statement
  // itself.
  ASSERT_TRUE(admin->exec("CREATE DATABASE IF NOT EXISTS metacached_cache_notables").ok());
  std::string dsn = db.adminUser + ":" + db.adminPassword + "@unix(" + db.socket + ")/metacached_cache_notables";
  auto other = database::Handle::open("mysql", dsn);
  ASSERT_TRUE(other.ok()) << other.error();
  database::db = other->get();
  StderrCapture err;
  LoadResult r = loadDbEntries("u", id(1));
  std::string log = err.text();
  StderrCapture manyErr;
  std::vector<LoadResult> many = loadDbEntriesMany("u", std::vector<int64_t>{id(1), id(2)});
  std::string manyLog = manyErr.text();
  // Put back before the checks, since `other` is destroyed when the test ends and the pointer
  // would outlive it.
  database::db = handle.get();
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.entries.keyCount(), 0u);
  for (const std::string& text : {log, manyLog}) {
    EXPECT_EQ(lines(text), 1u) << text;
    EXPECT_NE(text.find("query: "), std::string::npos) << text;
    EXPECT_NE(text.find("wp_usermeta"), std::string::npos) << text;  // the server's text names the table
  }
  ASSERT_EQ(many.size(), 2u);
  EXPECT_FALSE(many[0].complete || many[1].complete);
}

TEST_F(LoaderTest, ResultCutMidStreamIsLoggedAndIncomplete) {
  // Enough rows that the result spans many packets; the proxy cuts it after 64 KiB.
  std::vector<testsupport::MetaRow> rows;
  std::string value(1000, 'v');
  // About 500 KB of values, far beyond the 64 KiB at which the proxy cuts.
  for (int i = 0; i < 500; ++i) {
    std::string key = "k";  // not "k" + to_string(i): g++ 12 takes that for an overlapping copy
    key.append(std::to_string(i));
    rows.push_back({id(6), key, value});
  }
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));

  // One object alone, and the same with another in one statement.
  for (bool withAnother : {false, true}) {
    // Each round needs its own proxy and handle, because the cut is set on the proxy and must hit
    // a connection that logs in afresh.
    auto proxy = testsupport::TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    auto viaProxy = database::Handle::open("mysql", db.user + ":" + db.password + "@tcp(127.0.0.1:" +
                                                        std::to_string(proxy.value()->port()) + ")/" + db.database);
    ASSERT_TRUE(viaProxy.ok()) << viaProxy.error();
    // Past the greeting, the login and the statement's preparation, well inside the rows.
    proxy.value()->cutAfterServerBytes(64 << 10);
    database::db = viaProxy->get();
    StderrCapture err;
    std::vector<LoadResult> r;
    if (withAnother) {
      // id(7) gets no rows here, yet it must be incomplete as well: after a cut, an object without
      // rows cannot be told from one whose rows were not reached.
      r = loadDbEntriesMany("u", std::vector<int64_t>{id(7), id(6)});
    } else {
      r.push_back(loadDbEntries("u", id(6)));
    }
    std::string log = err.text();
    database::db = handle.get();
    for (const LoadResult& each : r) EXPECT_FALSE(each.complete) << withAnother;
    EXPECT_EQ(lines(log), 1u) << log;
    // The failure comes from the read of the rows, not from sending the statement, which would be
    // logged with "query: ".
    EXPECT_NE(log.find("reading rows"), std::string::npos) << log;
  }

  // The same rows read whole without the proxy.
  LoadResult whole = loadDbEntries("u", id(6));
  // Shows that the cut, and not the rows themselves, made the loads above fail; each row has its
  // own key, hence 500 keys.
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.entries.keyCount(), 500u);
}

}  // namespace
}  // namespace metacached::cache
