// The record of a statement prepared on a connection, shared by the connection's
// blocking and non-blocking forms. Private to the database layer.
#pragma once

#include <mysql.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"

namespace metacached::database {

inline constexpr size_t smallColumn = 256;  // longer values are fetched separately

// A statement prepared on this connection with its parameter and result buffers. The
// buffers' addresses are bound into the statement, so the record never moves.
struct Connection::Prepared {
  std::unique_ptr<MYSQL_STMT, StatementCloser> statement;
  std::vector<int64_t> arguments;  // sized once, at prepare: `params` points into it
  std::vector<MYSQL_BIND> params;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::array<char, smallColumn>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  std::vector<std::string> longValues;    // columns too long for their buffer, fetched whole
  std::vector<std::string_view> row;      // the current row: into `buffers` or `longValues`

  void bindColumns(unsigned count) {
    binds.assign(count, MYSQL_BIND{});
    buffers.resize(count);
    lengths.assign(count, 0);
    nulls.assign(count, 0);
    errors.assign(count, 0);
    longValues.resize(count);
    row.resize(count);
    for (unsigned i = 0; i < count; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = smallColumn;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    }
  }
};

}  // namespace metacached::database
