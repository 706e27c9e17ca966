// Decoding of the binary log's row events into the object IDs that their rows name.
//
// Pure: works on bytes copied out of table-map and rows events, touches nothing else,
// and never reads past the bytes it is given. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace metacached::follow {

// One column as a table map describes it: its type byte and its type metadata (up to
// two bytes, as logged; unused bytes 0).
struct ColumnType {
  uint8_t type = 0;
  uint8_t meta0 = 0;
  uint8_t meta1 = 0;
};

// The columns of a table map: `types` holds one type byte per column, `metadata` the
// metadata block that follows them in the event. Fails for a type whose value size
// cannot be known, or a metadata block that is too short.
Result<std::vector<ColumnType>> describeColumns(std::string_view types, std::string_view metadata);

// The column names of a table map's optional metadata (binlog_row_metadata=FULL): a
// block of strings, each a one-byte length (lengths up to 250) and its bytes.
Result<std::vector<std::string>> splitColumnNames(std::string_view block);

// The rows of one rows event: `images` is 1 for inserts and deletes, 2 for updates
// (before and after image, each row carrying both). `present` is the bitmap of the
// columns present in the first image, `presentAfter` that of the second (updates
// only). Both have one bit per column, least significant bit of the first byte first.
struct RowsEvent {
  unsigned images = 1;
  std::string_view present;
  std::string_view presentAfter;
  std::string_view rowData;
};

// Appends the value of column `idColumn` of every image of every row to `ids`,
// skipping images where it is NULL. Integer ID columns only, read as unsigned (the
// 64-bit pattern of BIGINT UNSIGNED is kept as it is). Fails, appending nothing, when
// the ID column is absent from an image's bitmap (binlog_row_image=MINIMAL), is not
// an integer, or the bytes do not decode with `columns`.
Status collectIds(const std::vector<ColumnType>& columns, unsigned idColumn, const RowsEvent& event,
                  std::vector<int64_t>* ids);

}  // namespace metacached::follow
