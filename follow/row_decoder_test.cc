#include "follow/row_decoder.h"

#include <gtest/gtest.h>
#include <mysql.h>
// mariadb_rpl.h relies on the declarations of mysql.h.
#include <mariadb/mariadb_rpl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/test_db.h"

namespace metacached::follow {
namespace {

// The events of one table as the server logged them, copied out of the stream.
struct Captured {
  std::string types, metadata;
  struct Rows {
    unsigned images;
    std::string present, presentAfter, data;
  };
  std::vector<Rows> rows;
};

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct RplCloser {
  void operator()(MARIADB_RPL* r) const { mariadb_rpl_close(r); }
};

// Reads the binary log of the test server from `gtid` to its end and keeps the table
// map and rows events of `database`.`table`.
Result<Captured> capture(const testsupport::TestDb& db, const std::string& gtid, const std::string& database,
                         const std::string& table) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!mysql_real_connect(m.get(), "localhost", db.adminUser.c_str(), db.adminPassword.c_str(), nullptr, 0,
                          db.socket.c_str(), 0)) {
    return Error{mysql_error(m.get())};
  }
  for (std::string sql : {std::string("SET @mariadb_slave_capability=4"),
                          std::string("SET @master_binlog_checksum=@@global.binlog_checksum"),
                          "SET @slave_connect_state='" + gtid + "'"}) {
    if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) return Error{mysql_error(m.get())};
  }
  std::unique_ptr<MARIADB_RPL, RplCloser> rpl(mariadb_rpl_init(m.get()));
  unsigned int serverId = 4000000001u;
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SERVER_ID, serverId);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_START, 4UL);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FILENAME, "", 0);
  mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FLAGS, MARIADB_RPL_BINLOG_DUMP_NON_BLOCK);
  if (mariadb_rpl_open(rpl.get()) != 0) return Error{mysql_error(m.get())};
  Captured out;
  uint64_t tableId = UINT64_MAX;
  bool inStatement = false;
  MARIADB_RPL_EVENT* e = nullptr;
  while ((e = mariadb_rpl_fetch(rpl.get(), e)) != nullptr) {
    if (e->event_type == TABLE_MAP_EVENT) {
      const auto& t = e->event.table_map;
      if (std::string(t.database.str, t.database.length) == database &&
          std::string(t.table.str, t.table.length) == table) {
        tableId = t.table_id;
        out.types.assign(t.column_types.str, t.column_count);
        out.metadata.assign(t.metadata.str, t.metadata.length);
      }
    } else if (IS_ROW_EVENT(e) && e->event.rows.table_id == tableId) {
      // A statement's rows may come in several events, split between rows; they are
      // joined here so that each statement is one case.
      const auto& r = e->event.rows;
      size_t bytes = (r.column_count + 7) / 8;
      if (!inStatement) {
        Captured::Rows rows;
        rows.images = r.type == UPDATE_ROWS ? 2 : 1;
        rows.present.assign(reinterpret_cast<const char*>(r.column_bitmap), bytes);
        if (r.type == UPDATE_ROWS) {
          rows.presentAfter.assign(reinterpret_cast<const char*>(r.column_update_bitmap), bytes);
        }
        out.rows.push_back(std::move(rows));
      }
      out.rows.back().data.append(static_cast<const char*>(r.row_data), r.row_data_size);
      inStatement = !(r.flags & STMT_END_F);
    }
  }
  if (mysql_errno(m.get()) != 0) return Error{mysql_error(m.get())};
  return out;
}

RowsEvent view(const Captured::Rows& r) { return RowsEvent{r.images, r.present, r.presentAfter, r.data}; }

// Every column type a table can have before or after the ID column, as the server
// logs it, and the IDs read back from inserts, updates (both images) and deletes.
TEST(RowDecoder, ReadsTheIdsOfRowsTheServerLogged) {
  METACACHED_REQUIRE_TEST_DB(db);
  auto admin = testsupport::AdminSql::connect(db);
  ASSERT_TRUE(admin) << admin.error();
  ASSERT_TRUE(admin->exec(
      "DROP DATABASE IF EXISTS follow_decoder_test; CREATE DATABASE follow_decoder_test; "
      "CREATE TABLE follow_decoder_test.t (pk int AUTO_INCREMENT PRIMARY KEY, a tinyint, b smallint, c mediumint, "
      "d int, e float, f double, g decimal(20,6), g2 decimal(5,0), h date, i time(3), j datetime(6), "
      "k timestamp(2) NULL, l year, m char(10), n char(200) CHARACTER SET utf8mb4, o varchar(10), "
      "p varchar(300) CHARACTER SET utf8mb4, q bit(13), r enum('x','y'), s set('a','b'), t tinyblob, u text, "
      "v mediumblob, w longtext, x json, object_id bigint unsigned, y time, z datetime, zz timestamp NULL)"));
  auto before = admin->query("SELECT @@global.gtid_current_pos");
  ASSERT_TRUE(before);
  std::string gtid = before->at(0).at(0).value_or("");
  const char* full =
      "INSERT INTO follow_decoder_test.t (a, b, c, d, e, f, g, g2, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, "
      "object_id, y, z, zz) VALUES "
      "(-1, 300, 70000, 5, 1.5, 2.5, 12345.678901, 99999, '2026-12-21', '12:34:56.789', '2026-12-21 01:02:03.456789', "
      "'2026-12-21 01:02:03.45', 2026, 'char', REPEAT('z', 150), 'var', REPEAT('v', 290), b'1010101010101', 'y', "
      "'a,b', 'tiny', 'text', REPEAT('m', 70000), 'long', '{\"k\": [1, 2]}', 42, '01:02:03', '2026-01-01 00:00:00', "
      "'2026-01-01 00:00:00'), "
      "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, 7, NULL, NULL, NULL), "
      "(1, 1, 1, 1, 1, 1, 1, 1, '2000-01-01', '00:00:00', '2000-01-01', NULL, 2000, '', '', '', '', b'0', 'x', '', "
      "'', '', '', '', 'null', NULL, '00:00:00', '2000-01-01', NULL), "
      "(2, 2, 2, 2, 2, 2, 2, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, 18446744073709551615, NULL, NULL, NULL)";
  ASSERT_TRUE(admin->exec(full));
  ASSERT_TRUE(admin->exec("UPDATE follow_decoder_test.t SET object_id = 43, u = 'changed' WHERE object_id = 42"));
  ASSERT_TRUE(admin->exec("SET SESSION binlog_row_image = NOBLOB; "
                          "UPDATE follow_decoder_test.t SET object_id = 8 WHERE object_id = 7; "
                          "SET SESSION binlog_row_image = MINIMAL; "
                          "UPDATE follow_decoder_test.t SET a = 9 WHERE object_id = 8; "
                          "SET SESSION binlog_row_image = FULL"));
  ASSERT_TRUE(admin->exec("DELETE FROM follow_decoder_test.t WHERE object_id IN (43, 8)"));

  auto captured = capture(db, gtid, "follow_decoder_test", "t");
  ASSERT_TRUE(captured) << captured.error();
  auto columns = describeColumns(captured->types, captured->metadata);
  ASSERT_TRUE(columns) << columns.error();
  const unsigned idColumn = 26;  // object_id, after every other type but the last three
  ASSERT_EQ(captured->rows.size(), 5u);

  const struct {
    const char* what;
    bool decodes;
    std::vector<int64_t> ids;
  } expected[] = {
      {"insert, every type, NULLs", true, {42, 7, -1}},  // the NULL ID is skipped; 2^64-1 reads as -1
      {"update of FULL rows: before and after", true, {42, 43}},
      {"update of NOBLOB rows", true, {7, 8}},
      {"update of MINIMAL rows: no ID in the image", false, {}},
      {"delete", true, {43, 8}},
  };
  for (size_t i = 0; i < captured->rows.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    std::vector<int64_t> ids;
    Status decoded = collectIds(*columns, idColumn, view(captured->rows[i]), &ids);
    EXPECT_EQ(decoded.ok(), expected[i].decodes) << (decoded ? "" : decoded.error());
    EXPECT_EQ(ids, expected[i].ids);
  }

  // Cut short anywhere, the rows decode to a prefix of their IDs or fail, and nothing
  // is read beyond the bytes given (the sanitizer builds check that).
  // (The NOBLOB update: both images, every type but the blobs, and short.)
  const Captured::Rows& updated = captured->rows[2];
  for (size_t cut = 0; cut < updated.data.size(); ++cut) {
    std::string shorter = updated.data.substr(0, cut);
    std::vector<int64_t> ids;
    RowsEvent e{2, updated.present, updated.presentAfter, shorter};
    if (collectIds(*columns, idColumn, e, &ids)) {
      EXPECT_TRUE(ids.empty()) << cut;  // only a cut between rows decodes, and there is one row
    } else {
      EXPECT_TRUE(ids.empty()) << cut;
    }
  }
  ASSERT_TRUE(admin->exec("DROP DATABASE follow_decoder_test"));
}

TEST(RowDecoder, RefusesWhatItCannotSize) {
  const struct {
    std::string types, metadata;
    const char* error;
  } cases[] = {
      {std::string(1, '\x0f'), std::string(1, '\x01'), "table map metadata too short"},  // VARCHAR needs 2
      {std::string(1, '\xfc'), "", "table map metadata too short"},                       // BLOB needs 1
      {std::string(1, '\x00'), "", "whose values cannot be sized"},                        // old DECIMAL
      {std::string(1, '\x07') + std::string(1, '\xf3'), "", "column 2 has type 243"},
  };
  for (const auto& c : cases) {
    auto r = describeColumns(c.types, c.metadata);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error() << " | " << c.error;
  }
  // A non-integer ID column, and an ID column missing from the bitmap.
  auto columns = describeColumns(std::string("\x08\x0f", 2), std::string("\x0a\x00", 2));
  ASSERT_TRUE(columns) << columns.error();
  std::vector<int64_t> ids;
  EXPECT_FALSE(collectIds(*columns, 1, RowsEvent{1, "\x03", {}, {}}, &ids));
  EXPECT_FALSE(collectIds(*columns, 0, RowsEvent{1, "\x02", {}, {}}, &ids));
}

TEST(RowDecoder, SplitsColumnNames) {
  auto names = splitColumnNames(std::string("\x07user_id\x00\x08meta_key", 18));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"user_id", "", "meta_key"}));
  EXPECT_FALSE(splitColumnNames("\x09short"));
  EXPECT_FALSE(splitColumnNames("\xfc\x01\x00"));
}

}  // namespace
}  // namespace metacached::follow
