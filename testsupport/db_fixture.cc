// Object-ID blocks of the tests, handed out by a sequence on the test server.
#include "testsupport/db_fixture.h"

#include <utility>

namespace metacached::testsupport {

namespace {

// Far above the sample data's IDs and those the benchmarks use; a block of any run
// against the same server is never handed out again.
constexpr int64_t firstBlock = 100'000'000;

// In a database of its own, so that nothing the daemon's user can read changes.
constexpr std::string_view createSequence =
    "CREATE DATABASE IF NOT EXISTS metacached_fixture;"
    " CREATE SEQUENCE IF NOT EXISTS metacached_fixture.id_blocks START WITH 0 MINVALUE 0";

}  // namespace

IdRange::IdRange(AdminSql a, int64_t f) : admin(std::move(a)), first(f) {}
IdRange::IdRange(IdRange&& other) noexcept : admin(std::move(other.admin)), first(other.first) {
  other.admin.reset();
}

IdRange::~IdRange() {
  if (!admin) return;
  std::string from = std::to_string(first), to = std::to_string(first + size - 1);
  // The block is never handed out again, so rows left by a failed delete harm no one.
  (void)admin->exec("DELETE FROM wp_usermeta WHERE user_id BETWEEN " + from + " AND " + to +
                    "; DELETE FROM wp_postmeta WHERE post_id BETWEEN " + from + " AND " + to);
}

Result<IdRange> IdRange::reserve(const TestDb& db) {
  auto admin = AdminSql::connect(db);
  if (!admin) return Error{admin.error()};
  // Once per process: the statements change nothing the second time, but each one
  // may still reach the server's binary log.
  static const Status created = admin->exec(createSequence);
  if (!created) return Error{"id blocks: " + created.error()};
  auto rows = admin->query("SELECT NEXTVAL(metacached_fixture.id_blocks)");
  if (!rows) return Error{"id blocks: " + rows.error()};
  if (rows->size() != 1 || !(*rows)[0][0]) return Error{"id blocks: no value from the sequence"};
  int64_t block = std::stoll(*(*rows)[0][0]);
  return IdRange(std::move(admin.value()), firstBlock + block * size);
}

int64_t IdRange::id(int64_t n) const {
  EXPECT_TRUE(n >= 0 && n < size) << "ID " << n << " is outside the test's block";
  return first + n;
}

Status insertMeta(AdminSql& admin, std::string_view type, const std::vector<MetaRow>& rows) {
  std::string sql;
  if (type == "u") {
    sql = "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ";
  } else if (type == "p") {
    sql = "INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ";
  } else {
    return Error{"insert meta: no table for type " + std::string(type)};
  }
  if (rows.empty()) return {};
  for (size_t i = 0; i < rows.size(); ++i) {
    const MetaRow& r = rows[i];
    sql += i ? ",(" : "(";
    sql += std::to_string(r.id) + "," + (r.key ? admin.quote(*r.key) : "NULL") + "," +
           (r.value ? admin.quote(*r.value) : "NULL") + ")";
  }
  return admin.exec(sql);
}

void DbTest::SetUp() {
  auto found = testDb();
  if (!found) GTEST_SKIP() << "no test database (run scripts/test)";
  db = *found;
  auto a = AdminSql::connect(db);
  ASSERT_TRUE(a) << a.error();
  admin.emplace(std::move(a.value()));
  auto r = IdRange::reserve(db);
  ASSERT_TRUE(r) << r.error();
  idBlock.emplace(std::move(r.value()));
}

}  // namespace metacached::testsupport
