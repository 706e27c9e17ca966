// The collations the connection string may name, with the numbers the server gives them.
//
// A fixed, built-in table of 143 names: the client library cannot look collation names
// up itself (it knows charset names only), so a connection announces the collation's
// charset at login and, when the collation is not that charset's default, switches to
// it with "SET NAMES <charset> COLLATE <name>". Read-only data; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace metacached::database {

struct Collation {
  std::string_view name;     // as the server spells it, e.g. "utf8mb4_unicode_ci"
  uint16_t number;           // the server's collation ID, e.g. 224
  std::string_view charset;  // e.g. "utf8mb4"; the utf8_* names belong to "utf8mb3"
  bool isDefault;            // the collation a login with `charset` alone gets
};

// The table entry for `name`, matched exactly and with case; nullopt for any other name.
// A name outside the table is not a connection-string error: it fails at connect.
std::optional<Collation> findCollation(std::string_view name);

// True for the twelve collations whose multi-byte characters may contain the byte of a
// backslash or quote, so that writing arguments into statement text is unsafe with them.
bool isUnsafeCollation(std::string_view name);

// Every entry, in order of number.
std::span<const Collation> allCollations();

}  // namespace metacached::database
