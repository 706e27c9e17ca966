// The WordPress meta tables.
#include "database/schema.h"

#include <charconv>

namespace metacached::database {

namespace {

std::string_view suffix(MetaType type) { return type == MetaType::user ? "usermeta" : "postmeta"; }

}  // namespace

bool validPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > maxPrefixBytes) return false;
  for (char c : prefix) {
    // The ranges are spelled out so the answer does not depend on the locale. A byte from 0x80 up
    // matches none of them, whether char is signed or not.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

std::string prefixFlagError(std::string_view value) {
  if (validPrefix(value)) return "";
  return "invalid value \"" + std::string(value) + "\" for flag -prefix: a table prefix is 1 to " +
         std::to_string(maxPrefixBytes) + " ASCII letters, digits and underscores";
}

// The site number matters only for posts and is left out for site 1: with prefix "wp_", post and
// site 12 give "wp_12_postmeta", site 1 gives "wp_postmeta", and user gives "wp_usermeta" for any
// site.
std::string metaTable(MetaType type, std::string_view prefix, int64_t site) {
  std::string name(prefix);
  if (type == MetaType::post && site != 1) name.append(std::to_string(site)).append("_");
  return name.append(suffix(type));
}

std::string quotedMetaTable(MetaType type, std::string_view prefix, int64_t site) {
  std::string quoted = "`";
  return quoted.append(metaTable(type, prefix, site)).append("`");
}

std::string_view idColumn(MetaType type) { return type == MetaType::user ? "user_id" : "post_id"; }
std::string_view rowIdColumn(MetaType type) { return type == MetaType::user ? "umeta_id" : "meta_id"; }

std::optional<MetaTableOf> metaTableOf(std::string_view table, std::string_view prefix) {
  if (!table.starts_with(prefix)) return std::nullopt;
  std::string_view rest = table.substr(prefix.size());
  if (rest == "usermeta") return MetaTableOf{MetaType::user, 1};
  if (rest == "postmeta") return MetaTableOf{MetaType::post, 1};
  constexpr std::string_view siteSuffix = "_postmeta";
  // ends_with() comes first, so `rest` has bytes when rest[0] is read. Equal sizes mean there is
  // no number at all. A leading zero is refused so that each site has exactly one name:
  // "2_postmeta" is read, "02_postmeta" is not.
  if (!rest.ends_with(siteSuffix) || rest.size() == siteSuffix.size() || rest[0] == '0') return std::nullopt;
  std::string_view digits = rest.substr(0, rest.size() - siteSuffix.size());
  int64_t site = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), site);
  // from_chars stops quietly at the first byte that is not a digit, so `end` must be checked: "2x"
  // parses as 2 but stops early. It accepts a minus sign, which the lower bound of 2 catches,
  // along with site 1, whose table carries no number. A number too large for int64_t sets `error`.
  if (error != std::errc() || end != digits.data() + digits.size() || site < 2) return std::nullopt;
  return MetaTableOf{MetaType::post, site};
}

}  // namespace metacached::database
