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
#include "testsupport/tcp_proxy.h"
#include "testsupport/test_db.h"

namespace metacached::cache {
namespace {

using Grouped = std::map<std::string, std::vector<std::string>>;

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
    std::fflush(stderr);
    saved = ::dup(2);
    file = std::tmpfile();
    ::dup2(::fileno(file), 2);
  }
  ~StderrCapture() { restore(); }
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
    if (saved < 0) return;
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    saved = -1;
  }
  int saved = -1;
  std::FILE* file = nullptr;
};

// The service's own log lines in `text`; the MySQL client's diagnostic lines ("[mysql] ...")
// that the database handle writes beside them are not the loader's.
size_t lines(const std::string& text) {
  size_t n = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 8, "[mysql] ") != 0) ++n;
    at = end + 1;
  }
  return n;
}

// IDs of this test's own rows, unlikely to meet another test's.
constexpr int64_t base = 7'310'000;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::testDb();
    if (!d) GTEST_SKIP() << "no test database (run scripts/test)";
    db = *d;
    auto a = testsupport::AdminSql::connect(db);
    ASSERT_TRUE(a.ok()) << a.error();
    admin = std::make_unique<testsupport::AdminSql>(std::move(a.value()));
    clean();
    auto h = database::Handle::open("mysql", db.dsn);
    ASSERT_TRUE(h.ok()) << h.error();
    handle = std::move(h.value());
    database::db = handle.get();
  }
  void TearDown() override {
    if (admin) clean();
    database::db = nullptr;
  }
  void clean() {
    ASSERT_TRUE(admin
                    ->exec("DELETE FROM wp_usermeta WHERE user_id BETWEEN " + std::to_string(base) + " AND " +
                           std::to_string(base + 99) + "; DELETE FROM wp_postmeta WHERE post_id BETWEEN " +
                           std::to_string(base) + " AND " + std::to_string(base + 99))
                    .ok());
  }
  std::string row(int64_t id, const char* key, const char* value) {
    std::string out = "(";
    out.append(std::to_string(id));
    for (const char* column : {key, value}) out.append(",").append(column ? admin->quote(column) : "NULL");
    out.append(")");
    return out;
  }
  void insert(const std::string& table, const std::string& idColumn, const std::vector<std::string>& rows) {
    std::string sql = "INSERT INTO " + table + " (" + idColumn + ", meta_key, meta_value) VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) sql += (i ? "," : "") + rows[i];
    auto s = admin->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error();
  }

  testsupport::TestDb db;
  std::unique_ptr<testsupport::AdminSql> admin;
  std::unique_ptr<database::Handle> handle;
};

TEST_F(LoaderTest, ReadsEachTypesTableGroupingByKeyInRowOrder) {
  insert("wp_usermeta", "user_id",
         {row(base + 1, "nickname", "ada"), row(base + 1, "fav", "tea"), row(base + 1, "fav", "cake"),
          row(base + 1, "fav", "tea"), row(base + 1, "Fav", "upper"), row(base + 1, "q", "it's"),
          row(base + 2, "nickname", "bob")});
  insert("wp_postmeta", "post_id", {row(base + 1, "colour", "blue"), row(base + 1, "colour", "red")});
  struct Case {
    const char* ot;
    int64_t id;
    Grouped expected;
  } cases[] = {
      {"u", base + 1, {{"nickname", {"ada"}}, {"fav", {"tea", "cake", "tea"}}, {"Fav", {"upper"}}, {"q", {"it's"}}}},
      {"u", base + 2, {{"nickname", {"bob"}}}},
      {"p", base + 1, {{"colour", {"blue", "red"}}}},
      {"p", base + 2, {}},
      {"u", base + 3, {}},  // no rows
      {"u", 0, {}},
      {"u", -base, {}},  // bound as a signed integer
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
    size_t i = e.keyInRowOrder(r);
    auto& [key, list] = out.emplace_back(std::string(e.key(i)), std::vector<std::string>{});
    for (std::string_view v : e.values(i).Values) list.emplace_back(v);
  }
  return out;
}

class ManyObjects : public LoaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyObjects, InOneStatementAsEachAlone) {
  if (GetParam()) {
    auto h = database::Handle::open("mysql", db.dsn + "?interpolateParams=true");
    ASSERT_TRUE(h.ok()) << h.error();
    handle = std::move(h.value());
    database::db = handle.get();
  }
  // The objects' rows interleave in the table, and so do the keys of each.
  std::vector<std::string> rows;
  for (int i = 0; i < 30; ++i) {
    std::string key = "k", value = "v";
    key += std::to_string((i * 7) % 5);
    value += std::to_string(i);
    rows.push_back(row(base + 10 + i % 3, key.c_str(), value.c_str()));
  }
  rows.push_back(row(base + 13, nullptr, "dropped"));
  rows.push_back(row(base + 13, "n", nullptr));
  insert("wp_usermeta", "user_id", rows);
  insert("wp_postmeta", "post_id", {row(base + 10, "post", "only")});

  std::vector<int64_t> thousand;
  for (int64_t i = 0; i < 1000; ++i) thousand.push_back(base + 999 - i);
  const std::vector<int64_t> idLists[] = {
      {base + 10, base + 11},
      {base + 12, 0, base + 10, -base, base + 13, base + 11, base + 14, base + 15},  // 8: no padding
      {base + 11, base + 10, base + 13, base + 20, base + 21, base + 22, base + 23, base + 24, base + 25},
      thousand,
  };
  for (const char* ot : {"u", "p"}) {
    for (const std::vector<int64_t>& ids : idLists) {
      StderrCapture err;
      std::vector<LoadResult> many = loadDbEntriesMany(ot, ids);
      EXPECT_EQ(err.text(), "") << ot << ids.size();
      ASSERT_EQ(many.size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        LoadResult alone = loadDbEntries(ot, ids[i]);
        EXPECT_TRUE(many[i].complete) << ot << ids[i];
        EXPECT_EQ(inRowOrder(many[i].entries), inRowOrder(alone.entries)) << ot << ids[i];
      }
    }
  }
  // Keys in the order of their first rows, values in row order.
  std::vector<LoadResult> two = loadDbEntriesMany("u", std::vector<int64_t>{base + 13, base + 10});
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
  insert("wp_usermeta", "user_id",
         {row(base + 4, "k", nullptr), row(base + 4, "k", ""), row(base + 4, nullptr, "dropped"),
          row(base + 4, nullptr, nullptr), row(base + 4, "", "empty key")});
  LoadResult r = loadDbEntries("u", base + 4);
  ASSERT_TRUE(r.complete);
  // A NULL key takes the row's value with it: "" under "".
  EXPECT_EQ(grouped(r.entries), (Grouped{{"k", {"", ""}}, {"", {"", "", "empty key"}}}));
}

TEST_F(LoaderTest, BytesComeBackExactlyAndLargeValuesWhole) {
  std::string big(5 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  std::string utf8 = "Zo\xc3\xab \xe2\x82\xac \\ \" '";
  auto s = admin->exec("INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES (" + std::to_string(base + 5) +
                       ", 'big', " + admin->quote(big) + "), (" + std::to_string(base + 5) + ", " +
                       admin->quote(utf8) + ", " + admin->quote(utf8) + ")");
  ASSERT_TRUE(s.ok()) << s.error();
  LoadResult r = loadDbEntries("p", base + 5);
  ASSERT_TRUE(r.complete);
  ASSERT_NE(r.entries.find("big"), nullptr);
  EXPECT_TRUE(r.entries.find("big")->Values[0] == big);
  ASSERT_NE(r.entries.find(utf8), nullptr);
  EXPECT_EQ(r.entries.find(utf8)->Values[0], utf8);
}

TEST_F(LoaderTest, InvalidObjectTypeIsLoggedAndRunsNoQuery) {
  for (const char* ot : {"U", "up", "", "P"}) {
    StderrCapture err;
    LoadResult r = loadDbEntries(ot, base + 1);
    std::string log = err.text();
    EXPECT_FALSE(r.complete) << ot;
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(log.find(std::string("Invalid object type: ") + ot + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(handle->openConnections(), 0);  // never touched the database
}

TEST_F(LoaderTest, RejectedStatementIsLoggedOnceAndIncomplete) {
  ASSERT_TRUE(admin->exec("CREATE DATABASE IF NOT EXISTS metacached_cache_notables").ok());
  std::string dsn = db.adminUser + ":" + db.adminPassword + "@unix(" + db.socket + ")/metacached_cache_notables";
  auto other = database::Handle::open("mysql", dsn);
  ASSERT_TRUE(other.ok()) << other.error();
  database::db = other->get();
  StderrCapture err;
  LoadResult r = loadDbEntries("u", base + 1);
  std::string log = err.text();
  StderrCapture manyErr;
  std::vector<LoadResult> many = loadDbEntriesMany("u", std::vector<int64_t>{base + 1, base + 2});
  std::string manyLog = manyErr.text();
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
  std::vector<std::string> rows;
  std::string value(1000, 'v');
  for (int i = 0; i < 500; ++i) {
    std::string key = "k";
    key.append(std::to_string(i));
    rows.push_back(row(base + 6, key.c_str(), value.c_str()));
  }
  insert("wp_usermeta", "user_id", rows);

  // One object alone, and the same with another in one statement.
  for (bool withAnother : {false, true}) {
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
      r = loadDbEntriesMany("u", std::vector<int64_t>{base + 7, base + 6});
    } else {
      r.push_back(loadDbEntries("u", base + 6));
    }
    std::string log = err.text();
    database::db = handle.get();
    for (const LoadResult& each : r) EXPECT_FALSE(each.complete) << withAnother;
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(log.find("reading rows"), std::string::npos) << log;
  }

  // The same rows read whole without the proxy.
  LoadResult whole = loadDbEntries("u", base + 6);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.entries.keyCount(), 500u);
}

}  // namespace
}  // namespace metacached::cache
