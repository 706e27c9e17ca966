// The fixture of every test that puts rows into the test database: each test gets
// object IDs of its own, so tests of any program, run in parallel by `ctest -j`, never
// see each other's rows.
//
// Use:
//
//   class CacheRows : public testsupport::DbTest {};
//
//   TEST_F(CacheRows, ReadsTheRowsBack) {
//     ASSERT_NO_FATAL_FAILURE(insertMeta("u", {{id(0), "nickname", "ada"}, {id(1), "nickname", std::nullopt}}));
//     auto d = testsupport::Daemon::start(db.dsn, dir.file("s"));
//     ...  // ask for user id(0); id(2) is an object without rows
//   }
//
// A fixture that needs more in its SetUp overrides it, calls DbTest::SetUp() first and
// returns when IsSkipped() || HasFatalFailure(). Rows shared by a whole suite (one
// daemon for every test of the suite) take an IdRange of their own in
// SetUpTestSuite. Without a test database (no `eval "$(scripts/test-db start)"`) the
// tests skip; scripts/test always starts one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "testsupport/daemon.h"
#include "testsupport/test_db.h"

namespace metacached::testsupport {

// A block of object IDs that no other holder gets, in this process or any other using
// the same server: a sequence on the server hands out the blocks. When the range goes,
// the rows of its IDs are deleted from both meta tables.
class IdRange {
 public:
  static constexpr int64_t size = 100'000;

  // Reserves a block on the server of `db`.
  static Result<IdRange> reserve(const TestDb& db);

  IdRange(IdRange&&) noexcept;
  IdRange& operator=(IdRange&&) = delete;
  ~IdRange();

  // The n-th ID of the block; 0 <= n < size.
  int64_t id(int64_t n) const;

 private:
  IdRange(AdminSql admin, int64_t first);
  std::optional<AdminSql> admin;  // empty once moved from
  int64_t first = 0;
};

// One row of wp_usermeta or wp_postmeta; a key or value of std::nullopt is SQL NULL.
struct MetaRow {
  int64_t id = 0;
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// Inserts `rows` into the table of `type`: "u" wp_usermeta, "p" wp_postmeta; one
// statement, rows in the given order.
Status insertMeta(AdminSql& admin, std::string_view type, const std::vector<MetaRow>& rows);

// A test with the test database, an admin connection and an IdRange of its own.
class DbTest : public ::testing::Test {
 protected:
  // Skips the test without a test database.
  void SetUp() override;

  // The n-th object ID of this test's own; 0 <= n < IdRange::size.
  int64_t id(int64_t n) const { return idBlock->id(n); }
  // insertMeta() above through this test's admin connection; an error fails the test
  // (wrap the call in ASSERT_NO_FATAL_FAILURE to stop there).
  void insertMeta(std::string_view type, const std::vector<MetaRow>& rows) {
    Status s = testsupport::insertMeta(*admin, type, rows);
    ASSERT_TRUE(s) << s.error();
  }

  TestDb db;
  std::optional<AdminSql> admin;  // all privileges; for fixtures and for inspecting the server
  TempDir dir;                    // for sockets and files of the test

 private:
  std::optional<IdRange> idBlock;
};

}  // namespace metacached::testsupport
