// Row-event decoding: value sizes by column type, images, and the ID column.
#include "follow/row_decoder.h"

#include <mysql.h>

#include <cstring>

namespace metacached::follow {

namespace {

// MySQL's temporal types with fractional seconds, as logged (not in every mysql.h).
constexpr uint8_t typeTimestamp2 = 17;
constexpr uint8_t typeDatetime2 = 18;
constexpr uint8_t typeTime2 = 19;
constexpr uint8_t typeJson = 245;

// How many metadata bytes a column of `type` has in a table map; -1: unknown type.
int metadataBytes(uint8_t type) {
  // These counts keep describeColumns in step with the metadata block: it advances by each one, so
  // a single wrong count would shift the metadata of every later column.
  switch (type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR: case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_NULL:
      return 0;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE: case MYSQL_TYPE_BLOB: case MYSQL_TYPE_GEOMETRY:
    case typeJson: case typeTimestamp2: case typeDatetime2: case typeTime2:
      return 1;
    case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_STRING: case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_BIT: case MYSQL_TYPE_ENUM: case MYSQL_TYPE_SET:
      return 2;
    default:
      return -1;
  }
}

// Each of these types has a fixed size of 1 to 8 bytes in valueSize, so an ID always fits the 64
// bits that littleEndian returns.
bool isInteger(uint8_t type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 ||
         type == MYSQL_TYPE_LONG || type == MYSQL_TYPE_LONGLONG;
}

// `n` must not exceed 8, or the shift would reach the width of the result. The cast through
// unsigned char stops bytes from 0x80 up from sign-extending over the higher ones.
uint64_t littleEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Bytes of a packed DECIMAL with `digits` digits in its last, partial group.
constexpr int decimalTail[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};

// The size of one value of `c` that starts at `p` with `left` bytes available; -1 when
// it cannot be sized. A length prefix is read only within `left`; the caller checks that
// the whole value fits.
long valueSize(const ColumnType& c, const char* p, size_t left) {
  auto prefixed = [&](size_t lengthBytes) -> long {
    if (left < lengthBytes) return -1;
    uint64_t length = littleEndian(p, lengthBytes);
    // Subtracting from `left`, which the check above keeps from wrapping, avoids a sum of prefix
    // and length that could overflow.
    if (length > left - lengthBytes) return -1;
    return static_cast<long>(lengthBytes + length);
  };
  switch (c.type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_YEAR: return 1;
    case MYSQL_TYPE_SHORT: return 2;
    case MYSQL_TYPE_INT24: case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE: case MYSQL_TYPE_TIME: return 3;
    case MYSQL_TYPE_LONG: case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_TIMESTAMP: return 4;
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_DOUBLE: case MYSQL_TYPE_DATETIME: return 8;
    case MYSQL_TYPE_NULL: return 0;
    // Fractional digits are packed two to a byte, rounded up: with 3 digits the value takes 4 + 2
    // = 6 bytes.
    case typeTimestamp2: return 4 + (c.meta0 + 1) / 2;
    case typeDatetime2: return 5 + (c.meta0 + 1) / 2;
    case typeTime2: return 3 + (c.meta0 + 1) / 2;
    case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_VAR_STRING: {
      unsigned maxLength = c.meta0 | (c.meta1 << 8);
      // The declared maximum, not the length of this value, decides the width of the prefix: a
      // 5-byte value in a column of up to 300 bytes still has a two-byte prefix.
      return prefixed(maxLength > 255 ? 2 : 1);
    }
    case MYSQL_TYPE_BLOB: case MYSQL_TYPE_GEOMETRY: case typeJson:
      if (c.meta0 < 1 || c.meta0 > 4) return -1;
      return prefixed(c.meta0);
    case MYSQL_TYPE_STRING: case MYSQL_TYPE_ENUM: case MYSQL_TYPE_SET: {
      // The real type and the length share the two bytes: CHAR lengths over 255 keep
      // their high bits inverted in the type byte.
      uint8_t real = c.meta0;
      unsigned length = c.meta1;
      // For a CHAR of up to 1020 bytes (0x3FC) the two bytes are 0xCE and 0xFC: 0xCE has both bits
      // clear, so 0x30 << 4 adds 0x300 to the length, and the type becomes 0xFE,
      // MYSQL_TYPE_STRING.
      if ((real & 0x30) != 0x30) {
        length |= ((real & 0x30) ^ 0x30) << 4;
        real |= 0x30;
      }
      // ENUM and SET values have no prefix; the second metadata byte is their size itself.
      if (real == MYSQL_TYPE_ENUM || real == MYSQL_TYPE_SET) return length;
      return prefixed(length > 255 ? 2 : 1);
    }
    case MYSQL_TYPE_NEWDECIMAL: {
      int precision = c.meta0, scale = c.meta1;
      // A negative `integral` would index decimalTail below its start.
      if (scale > precision) return -1;
      int integral = precision - scale;
      // Nine digits take 4 bytes, and the two sides of the point are packed separately.
      // DECIMAL(14,4) has 10 integral digits, 4 + 1 bytes, and 4 fractional ones, 2 bytes: 7 in
      // all.
      return (integral / 9) * 4 + decimalTail[integral % 9] + (scale / 9) * 4 + decimalTail[scale % 9];
    }
    case MYSQL_TYPE_BIT:
      // meta1 counts whole bytes and meta0 the bits left over: BIT(10) has 1 and 2, so 2 bytes.
      return c.meta1 + (c.meta0 ? 1 : 0);
    default:
      return -1;
  }
}

bool bit(std::string_view bitmap, unsigned i) {
  // An index past the end of the bitmap reads as a clear bit.
  return i / 8 < bitmap.size() && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1;
}

}  // namespace

Result<std::vector<ColumnType>> describeColumns(std::string_view types, std::string_view metadata) {
  std::vector<ColumnType> columns(types.size());
  size_t at = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    ColumnType& c = columns[i];
    c.type = static_cast<uint8_t>(types[i]);
    int bytes = metadataBytes(c.type);
    // One column of unknown size fails the whole table, since no value behind it in a row could be
    // located.
    if (bytes < 0) return Error{"column " + std::to_string(i + 1) + " has type " + std::to_string(c.type) +
                                ", whose values cannot be sized"};
    // `at` never passes the end of the metadata, so the subtraction cannot wrap.
    if (metadata.size() - at < static_cast<size_t>(bytes)) return Error{"table map metadata too short"};
    if (bytes >= 1) c.meta0 = static_cast<uint8_t>(metadata[at]);
    if (bytes == 2) c.meta1 = static_cast<uint8_t>(metadata[at + 1]);
    at += static_cast<size_t>(bytes);
  }
  return columns;
}

Result<std::vector<std::string>> splitColumnNames(std::string_view block) {
  std::vector<std::string> names;
  while (!block.empty()) {
    auto length = static_cast<unsigned char>(block[0]);
    if (length > 250 || block.size() - 1 < length) return Error{"malformed column names"};
    names.emplace_back(block.substr(1, length));
    block.remove_prefix(1 + length);
  }
  return names;
}

Status collectIds(const std::vector<ColumnType>& columns, unsigned idColumn, const RowsEvent& event,
                  std::vector<int64_t>* ids) {
  if (idColumn >= columns.size() || !isInteger(columns[idColumn].type)) return Error{"the ID column is not an integer"};
  if (event.images < 1 || event.images > 2) return Error{"bad image count"};
  const std::string_view bitmaps[2] = {event.present, event.images == 2 ? event.presentAfter : event.present};
  unsigned presentCount[2] = {0, 0};
  for (unsigned image = 0; image < event.images; ++image) {
    // Without this check bit() would report the columns past a short bitmap as absent, and the row
    // would be decoded out of step.
    if (bitmaps[image].size() < (columns.size() + 7) / 8) return Error{"column bitmap too short"};
    if (!bit(bitmaps[image], idColumn)) return Error{"the ID column is not logged (binlog_row_image=MINIMAL)"};
    // The NULL bitmap in a row has one bit per present column, not per table column, so its size
    // comes from this count.
    for (unsigned i = 0; i < columns.size(); ++i) presentCount[image] += bit(bitmaps[image], i);
  }

  size_t first = ids->size();
  const char* p = event.rowData.data();
  size_t left = event.rowData.size();
  auto fail = [&](const char* why) {
    ids->resize(first);
    return Error{why};
  };
  // The ID column is present in each image, so every NULL bitmap has at least one byte and each
  // pass makes progress.
  while (left > 0) {
    for (unsigned image = 0; image < event.images; ++image) {
      // Per image: a NULL bitmap over the present columns, then their values.
      size_t nullBytes = (presentCount[image] + 7) / 8;
      if (left < nullBytes) return fail("row truncated");
      std::string_view nulls(p, nullBytes);
      p += nullBytes;
      left -= nullBytes;
      unsigned presentIndex = 0;
      for (unsigned i = 0; i < columns.size(); ++i) {
        if (!bit(bitmaps[image], i)) continue;
        // The index advances for NULL columns too, but not for absent ones: if only columns 0 and
        // 2 are present, column 2 has NULL bit 1.
        bool isNull = bit(nulls, presentIndex++);
        if (isNull) continue;
        long size = valueSize(columns[i], p, left);
        // For fixed-size types valueSize does not look at `left`, so the fit is checked here
        // before any byte is read.
        if (size < 0 || static_cast<size_t>(size) > left) return fail("row truncated or malformed");
        // Narrow values are zero-extended: a TINYINT byte 0xFF gives 255, not -1. An update that
        // keeps its ID appends it twice, once per image.
        if (i == idColumn) ids->push_back(static_cast<int64_t>(littleEndian(p, static_cast<size_t>(size))));
        p += size;
        left -= static_cast<size_t>(size);
      }
    }
  }
  return {};
}

}  // namespace metacached::follow
