// ProcessDbTest: a DbTest whose test database is the process-wide handle database::db
// for the length of each test, for code that queries through it (the loader, the
// caches). Header-only: its users link the database module anyway.
#pragma once

#include <memory>

#include "database/handle.h"
#include "testsupport/db_fixture.h"

namespace metacached::testsupport {

class ProcessDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto h = database::Handle::open("mysql", db.dsn);
    ASSERT_TRUE(h.ok()) << h.error();
    handle = std::move(h.value());
    database::db = handle.get();
  }
  void TearDown() override { database::db = nullptr; }

  std::unique_ptr<database::Handle> handle;
};

}  // namespace metacached::testsupport
