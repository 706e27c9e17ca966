/*
 * Turns a connection string into Settings, writes Settings back as such a string, and blanks the
 * password inside one. parseDsn() cuts the string apart and hands the text after the '?' to
 * applyParameters(), which passes each name=value piece to applyParameter(); normalise() must run
 * last, once the parameters are in. One Draft carries the partial result through these steps, and
 * the first error ends the parse, so a caller gets complete Settings or none. describeDsn() reads
 * the same constant table of boolean parameters as the parser, which keeps the two in step on
 * names.
 */
#include "database/dsn.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "database/collations.h"
#include "database/duration.h"
#include "database/percent.h"
#include "database/time_zone.h"

namespace metacached::database {

namespace {

// Settings while they are parsed: the `tls` value is kept as a name until normalising.
struct Draft {
  Settings settings;
  // Empty means that no tls parameter was given, or one with an empty value. As only the last name
  // is checked, `tls=custom&tls=false` is accepted.
  std::string tlsName;
};

// The match is exact and on the raw text: "tRUE", "yes", "%31" and the empty string all give
// nullopt.
std::optional<bool> readBool(std::string_view value) {
  if (value == "1" || value == "true" || value == "TRUE" || value == "True") return true;
  if (value == "0" || value == "false" || value == "FALSE" || value == "False") return false;
  return std::nullopt;
}

Status setBool(bool& field, std::string_view value) {
  std::optional<bool> parsed = readBool(value);
  if (!parsed) return Error{"invalid bool value: " + std::string(value)};
  field = *parsed;
  return {};
}

// The boolean parameters, by name, with the setting each one sets.
struct BooleanParameter {
  std::string_view name;
  // A pointer to member lets one table serve both directions: applyParameter() writes through it
  // and describeDsn() reads through it.
  bool Settings::*field;
};
// A boolean name left out of this table would not be refused: applyParameter() would store it as a
// system variable.
constexpr BooleanParameter booleanParameters[] = {
    {"allowAllFiles", &Settings::allowAllFiles},
    {"allowCleartextPasswords", &Settings::allowCleartextPasswords},
    {"allowNativePasswords", &Settings::allowNativePasswords},
    {"allowOldPasswords", &Settings::allowOldPasswords},
    {"checkConnLiveness", &Settings::checkConnLiveness},
    {"clientFoundRows", &Settings::clientFoundRows},
    {"columnsWithAlias", &Settings::columnsWithAlias},
    {"interpolateParams", &Settings::interpolateParams},
    {"multiStatements", &Settings::multiStatements},
    {"parseTime", &Settings::parseTime},
    {"rejectReadOnly", &Settings::rejectReadOnly},
};

Status setDuration(int64_t& field, std::string_view value) {
  Result<int64_t> parsed = parseDuration(value);
  if (!parsed) return Error{parsed.error()};
  field = parsed.value();
  return {};
}

// A decimal int64 with an optional sign, nothing else (no blanks, no base prefix).
Result<int64_t> parseInteger(std::string_view name, std::string_view value) {
  std::string_view digits = value;
  // Only one sign comes off, so "+-5" leaves "-5", whose '-' is no digit, and "+" leaves nothing;
  // both are refused.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool wellFormed = !digits.empty();
  for (char c : digits) wellFormed = wellFormed && c >= '0' && c <= '9';
  // An empty value must leave here, because value[0] below needs at least one character.
  if (!wellFormed) return Error{"invalid " + std::string(name) + " " + quoteForError(value) + ": not a decimal integer"};
  // from_chars takes a '-' but not a '+'.
  std::string_view number = value[0] == '+' ? value.substr(1) : value;
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  // The text is all digits after its sign, so a failure means overflow: 9223372036854775808 is one
  // too large, while -9223372036854775808 still fits.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Error{"invalid " + std::string(name) + " " + quoteForError(value) + ": out of the 64-bit range"};
  }
  return parsed;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at every comma, keeping empty pieces: "" gives one empty name.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder, so "a," gives "a" and then
    // "".
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Names match byte for byte, case included, and a name that matches none of them becomes a system
// variable: `Timeout=5` is stored under "Timeout" and leaves timeoutNs alone. A repeated parameter
// overwrites the earlier one.
Status applyParameter(Draft& draft, std::string_view name, std::string_view value) {
  Settings& s = draft.settings;
  for (const auto& parameter : booleanParameters) {
    if (name == parameter.name) return setBool(s.*parameter.field, value);
  }
  if (name == "timeout") return setDuration(s.timeoutNs, value);
  if (name == "readTimeout") return setDuration(s.readTimeoutNs, value);
  if (name == "writeTimeout") return setDuration(s.writeTimeoutNs, value);
  if (name == "compress") return Error{"compression not implemented yet"};
  if (name == "strict") return Error{"strict mode has been removed"};
  if (name == "collation") {
    s.collation = std::string(value);
    return {};
  }
  if (name == "charset") {
    // Decoding comes before splitting, so an escaped comma separates too: "latin1%2Cutf8" gives
    // two names.
    Result<std::string> decoded = percentDecode(value);
    if (!decoded) return Error{decoded.error()};
    s.charsets = splitCommas(decoded.value());
    return {};
  }
  if (name == "loc") {
    Result<std::string> decoded = percentDecode(value);
    if (!decoded) return Error{decoded.error()};
    Result<TimeZone> zone = loadTimeZone(decoded.value());
    if (!zone) return Error{zone.error()};
    s.loc = std::move(zone.value());
    return {};
  }
  if (name == "maxAllowedPacket") {
    Result<int64_t> parsed = parseInteger(name, value);
    if (!parsed) return Error{parsed.error()};
    s.maxAllowedPacket = parsed.value();
    return {};
  }
  if (name == "serverPubKey") {
    Result<std::string> decoded = percentDecode(value);
    if (!decoded) return Error{"invalid value for server pub key name: " + decoded.error()};
    s.serverPubKey = std::move(decoded.value());
    return {};
  }
  if (name == "tls") {
    if (std::optional<bool> on = readBool(value)) {
      draft.tlsName = *on ? "true" : "false";
      return {};
    }
    std::string lower = asciiLower(value);
    // Case is ignored only for these two raw spellings. A name that needs decoding keeps its case:
    // "skip%2Dverify" is known to normalise(), while "%50referred" becomes "Preferred" and is
    // refused there.
    if (lower == "skip-verify" || lower == "preferred") {
      draft.tlsName = std::move(lower);
      return {};
    }
    Result<std::string> decoded = percentDecode(value);
    if (!decoded) return Error{"invalid value for TLS config name: " + decoded.error()};
    draft.tlsName = std::move(decoded.value());
    return {};
  }
  Result<std::string> decoded = percentDecode(value);
  if (!decoded) return Error{decoded.error()};
  s.systemVars[std::string(name)] = std::move(decoded.value());
  return {};
}

Status applyParameters(Draft& draft, std::string_view list) {
  while (true) {
    size_t amp = list.find('&');
    std::string_view piece = list.substr(0, amp);
    size_t eq = piece.find('=');
    // A piece without '=' is dropped without an error, which covers the empty ones that "&&"
    // leaves. Only the first '=' splits, so "a=b=c" sets a to "b=c".
    if (eq != std::string_view::npos) {
      Status applied = applyParameter(draft, piece.substr(0, eq), piece.substr(eq + 1));
      if (!applied) return applied;
    }
    if (amp == std::string_view::npos) return {};
    list.remove_prefix(amp + 1);
  }
}

// The tcp address with a port: "host" and "[v6]" get ":3306", a bare IPv6 address is
// put in brackets first. An address that ends in a port (even an empty one) stays, and so
// does one with stray brackets, which no port can mend; it fails when connecting.
std::string withDefaultPort(const std::string& address) {
  size_t open = address.find('[');
  size_t close = address.find(']');
  if (open == std::string::npos && close == std::string::npos) {
    size_t colons = 0;
    // The count tells three forms apart: "localhost" has no colon and gets the port, "db.example:"
    // has one and stays, "::1" has two and becomes "[::1]:3306".
    for (char c : address) colons += c == ':' ? 1 : 0;
    if (colons == 0) return address + ":3306";
    if (colons == 1) return address;  // host:port
    return "[" + address + "]:3306";  // IPv6 without brackets
  }
  // In "[::1]" the ']' is at index 4 of 5 characters, so it is last and the port is added;
  // "[::1]x" passes this test too but stays as it is.
  bool oneBracketPair = open == 0 && close != std::string::npos &&
                        address.find('[', 1) == std::string::npos &&
                        address.find(']', close + 1) == std::string::npos;
  if (!oneBracketPair) return address;
  if (close + 1 == address.size()) return address + ":3306";  // [v6]
  return address;  // [v6]:port, or text after the bracket that is no port
}

// Works on the finished draft because its checks combine parameters that may come in either order.
// When several checks would fail, their order here decides the error: collation, network, TLS
// name, server key.
Result<Settings> normalise(Draft draft) {
  Settings& s = draft.settings;
  if (s.interpolateParams && isUnsafeCollation(s.collation)) {
    return Error{"invalid DSN: interpolateParams can not be used with unsafe collations"};
  }
  // The network has to be settled first, since the default address depends on it.
  if (s.network.empty()) s.network = "tcp";
  if (s.address.empty()) {
    if (s.network == "tcp") {
      s.address = "127.0.0.1:3306";
    } else if (s.network == "unix") {
      s.address = "/tmp/mysql.sock";
    } else {
      return Error{"default addr for network '" + networkForErrors(s.network) + "' unknown"};
    }
  } else if (s.network == "tcp") {
    // Only the exact name "tcp" gets a port; "tcp6(::1)" keeps the address "::1".
    s.address = withDefaultPort(s.address);
  }
  if (draft.tlsName.empty() || draft.tlsName == "false") {
    s.tls = TlsMode::off;
  } else if (draft.tlsName == "true") {
    s.tls = TlsMode::verified;
  } else if (draft.tlsName == "skip-verify") {
    s.tls = TlsMode::unverified;
  } else if (draft.tlsName == "preferred") {
    s.tls = TlsMode::preferred;
  } else {
    return Error{"invalid value / unknown config name: " + draft.tlsName};
  }
  if (!s.serverPubKey.empty()) return Error{"invalid value / unknown server pub key name: " + s.serverPubKey};
  // Returning a member of a local object does not move it implicitly, so std::move saves a copy.
  return std::move(draft.settings);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Each text must be one that applyParameter() and normalise() turn back into the same mode.
const char* tlsText(TlsMode mode) {
  switch (mode) {
    case TlsMode::off: return "false";
    case TlsMode::verified: return "true";
    case TlsMode::unverified: return "skip-verify";
    case TlsMode::preferred: return "preferred";
  }
  return "false";
}

}  // namespace

std::string networkForErrors(std::string_view network) {
  size_t colon = network.find(':');
  if (colon == std::string_view::npos) return std::string(network);
  return std::string(network.substr(0, colon)) + ":...";
}

Result<Settings> parseDsn(std::string_view dsn) {
  Draft draft;
  // Start from empty network and address; normalising fills them in.
  draft.settings.network.clear();
  // For "unix/" only the network is set below; an address already present would keep normalise()
  // from choosing the socket path.
  draft.settings.address.clear();
  Settings& s = draft.settings;

  // Searching from the end lets a password or a socket path hold slashes.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return Error{"invalid DSN: missing the slash separating the database name"};
    return normalise(std::move(draft));
  }

  std::string_view left = dsn.substr(0, slash);
  if (!left.empty()) {
    size_t at = left.rfind('@');
    std::string_view rest = left;
    if (at != std::string_view::npos) {
      std::string_view credentials = left.substr(0, at);
      size_t colon = credentials.find(':');
      s.user = std::string(credentials.substr(0, colon));
      if (colon != std::string_view::npos) s.password = std::string(credentials.substr(colon + 1));
      rest = left.substr(at + 1);
    }
    // The credentials are already cut off, so a '(' in the password does not start the address.
    size_t open = rest.find('(');
    if (open != std::string_view::npos) {
      if (rest.back() != ')') {
        // A ')' that is not last suggests that the split fell on a raw slash inside a parameter
        // value, hence the question in the error.
        if (rest.find(')', open + 1) != std::string_view::npos) {
          return Error{"invalid DSN: did you forget to escape a param value?"};
        }
        return Error{"invalid DSN: network address not terminated (missing closing brace)"};
      }
      // Drops both brackets: "tcp(h)" has size 6 and open 3, so 6 - 3 - 2 = 1 character stays.
      s.address = std::string(rest.substr(open + 1, rest.size() - open - 2));
    }
    s.network = std::string(rest.substr(0, open));
  }

  std::string_view afterSlash = dsn.substr(slash + 1);
  size_t question = afterSlash.find('?');
  s.database = std::string(afterSlash.substr(0, question));
  if (question != std::string_view::npos) {
    Status applied = applyParameters(draft, afterSlash.substr(question + 1));
    if (!applied) return Error{applied.error()};
  }
  return normalise(std::move(draft));
}

std::string describeDsn(const Settings& s) {
  std::string out;
  if (!s.user.empty() || !s.password.empty()) {
    out += s.user;
    if (!s.password.empty()) out += ":" + s.password;
    out += "@";
  }
  out += s.network + "(" + s.address + ")/" + s.database;
  // Only the first boolean parameter follows the '?'. The code after the loop writes '&' outright,
  // so it relies on the table not being empty.
  char separator = '?';
  for (const auto& parameter : booleanParameters) {
    out += separator;
    out += parameter.name;
    out += '=';
    out += boolText(s.*parameter.field);
    separator = '&';
  }
  out += "&collation=" + s.collation;
  // A raw '/' in "Europe/Berlin" would become the last slash of the string and move the split.
  out += "&loc=" + percentEncode(s.loc.name);
  out += "&maxAllowedPacket=" + std::to_string(s.maxAllowedPacket);
  out += "&timeout=" + formatDuration(s.timeoutNs);
  out += "&readTimeout=" + formatDuration(s.readTimeoutNs);
  out += "&writeTimeout=" + formatDuration(s.writeTimeoutNs);
  out += "&tls=";
  out += tlsText(s.tls);
  if (!s.serverPubKey.empty()) out += "&serverPubKey=" + percentEncode(s.serverPubKey);
  // An empty list is left out, but a list holding one empty name writes "&charset=", which parses
  // back to that same list.
  if (!s.charsets.empty()) {
    out += "&charset=";
    for (size_t i = 0; i < s.charsets.size(); ++i) {
      if (i > 0) out += ",";
      out += percentEncode(s.charsets[i]);
    }
  }
  // Names are written raw because the parser decodes values only.
  for (const auto& [name, value] : s.systemVars) out += "&" + name + "=" + percentEncode(value);
  return out;
}

void scrubPassword(char* text, size_t size) {
  std::string_view s(text, size);
  // The credentials end at the last '@' before the last '/', the user name at the first ':'.
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return;
  // The search ends at the slash, so an '@' among the parameters is not taken for the end of the
  // password.
  size_t at = s.substr(0, slash).rfind('@');
  if (at == std::string_view::npos) return;
  // A colon after the '@', as in "user@tcp(h:1)/db", belongs to the address and must not start a
  // password.
  size_t colon = s.substr(0, at).find(':');
  if (colon == std::string_view::npos) return;
  // In "u:p:a@s@w@tcp(h:1)/db" the colon is at 1 and the '@' at 9, so 9 - 1 - 1 = 7 bytes change;
  // an empty password gives 0.
  std::memset(text + colon + 1, 'x', at - colon - 1);
}

}  // namespace metacached::database
