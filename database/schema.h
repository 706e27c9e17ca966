// The WordPress tables that hold meta: which table holds the meta of an object type on a
// site of a network, its columns, and back from a table's name to the type and site.
// The daemon's loader and the follower both read their table names from here.
//
// Users are in <prefix>usermeta on every site (a network shares its users); the posts of
// site 1 are in <prefix>postmeta, those of site N >= 2 in <prefix>N_postmeta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace metacached::database {

enum class MetaType { user, post };

inline constexpr std::string_view defaultPrefix = "wp_";
inline constexpr size_t maxPrefixBytes = 32;

// Whether `prefix` is 1 to maxPrefixBytes ASCII letters, digits and underscores: such a
// prefix needs no escaping inside a quoted identifier.
bool validPrefix(std::string_view prefix);
// The command-line error for a -prefix value that is not valid; "" for a valid one.
std::string prefixFlagError(std::string_view value);

// The meta table of `type` on site `site` (at least 1) for a valid `prefix`, as written
// (capitals kept).
std::string metaTable(MetaType type, std::string_view prefix, int64_t site);
// The same as a quoted identifier: `name`.
std::string quotedMetaTable(MetaType type, std::string_view prefix, int64_t site);

// The column of the object's ID (user_id, post_id) and of the row's ID, in whose order
// WordPress reads an object's rows (umeta_id, meta_id).
std::string_view idColumn(MetaType type);
std::string_view rowIdColumn(MetaType type);

struct MetaTableOf {
  MetaType type;
  int64_t site;  // 1 for users
  bool operator==(const MetaTableOf&) const = default;
};

// Which meta table `table` is for `prefix`: <prefix>usermeta, <prefix>postmeta, or
// <prefix>N_postmeta with N a decimal of at least 2 without leading zeros that fits a
// signed 64-bit integer; compared byte for byte. Nothing for any other name.
std::optional<MetaTableOf> metaTableOf(std::string_view table, std::string_view prefix);

}  // namespace metacached::database
