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
  database::db = handle.get();
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.entries.keyCount(), 0u);
  EXPECT_EQ(lines(log), 1u) << log;
  EXPECT_NE(log.find("query: "), std::string::npos) << log;
  EXPECT_NE(log.find("wp_usermeta"), std::string::npos) << log;  // the server's text names the table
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

  auto proxy = testsupport::TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto viaProxy = database::Handle::open(
      "mysql", db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string(proxy.value()->port()) + ")/" + db.database);
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error();
  // Past the greeting, the login and the statement's preparation, well inside the rows.
  proxy.value()->cutAfterServerBytes(64 << 10);
  database::db = viaProxy->get();
  StderrCapture err;
  LoadResult r = loadDbEntries("u", base + 6);
  std::string log = err.text();
  database::db = handle.get();
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(lines(log), 1u) << log;
  EXPECT_NE(log.find("reading rows"), std::string::npos) << log;

  // The same rows read whole without the proxy.
  LoadResult whole = loadDbEntries("u", base + 6);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.entries.keyCount(), 500u);
}

}  // namespace
}  // namespace metacached::cache
