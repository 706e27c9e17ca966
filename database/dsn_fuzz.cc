// Fuzz target for the connection-string parser. Besides not crashing, every string it
// accepts must give settings inside the allowed values, and describing those settings
// must give a string that parses to the same settings again.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "database/collations.h"
#include "database/dsn.h"

namespace {

using metacached::database::Settings;
using metacached::database::TlsMode;

// The input has no terminating zero, so its length is passed as the precision; printing still
// stops at a zero byte inside it. The abort is what makes the fuzzer treat the input as a finding.
[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "dsn_fuzz: %s\n input: %.*s\n detail: %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

// Each check mirrors a promise of parseDsn or its normalising step, so a change of the rules there
// needs a change here.
void checkSettings(const Settings& s, std::string_view input) {
  using metacached::database::describeDsn;
  if (s.network.empty()) fail("empty network", input, describeDsn(s));
  if (s.address.empty()) fail("empty address", input, describeDsn(s));
  if (s.tls != TlsMode::off && s.tls != TlsMode::verified && s.tls != TlsMode::unverified &&
      s.tls != TlsMode::preferred) {
    fail("tls mode out of range", input, describeDsn(s));
  }
  if (!s.serverPubKey.empty()) fail("server pub key accepted", input, s.serverPubKey);
  if (s.interpolateParams && metacached::database::isUnsafeCollation(s.collation)) {
    fail("unsafe collation with interpolateParams", input, s.collation);
  }
  // The user ends at the first colon of the credentials; whatever follows belongs to the password.
  if (s.user.find(':') != std::string::npos) fail("colon in user name", input, s.user);
  // The network starts after the last '@' and stops at the first '(', so neither can be in it.
  if (s.network.find_first_of("(@") != std::string::npos) fail("separator in network", input, s.network);
  // The name lies between the last slash and the first '?' after it.
  if (s.database.find_first_of("/?") != std::string::npos) fail("separator in database", input, s.database);
  if (s.loc.name.empty()) fail("empty zone name", input, "");
  if (s.network == "tcp") {
    // A tcp address ends in a port, unless stray brackets leave it as written.
    bool bracketed = s.address.find_first_of("[]") != std::string::npos;
    // Only the presence of a colon is checked, so an empty port such as "h:" passes.
    if (!bracketed && s.address.find(':') == std::string::npos) fail("tcp address without port", input, s.address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = metacached::database::parseDsn(input);
  if (!parsed.ok()) {
    // A refused input is a normal result, provided that it comes with a text.
    if (parsed.error().empty()) fail("empty error text", input, "");
    return 0;
  }
  checkSettings(parsed.value(), input);
  std::string described = metacached::database::describeDsn(parsed.value());
  auto again = metacached::database::parseDsn(described);
  if (!again.ok()) fail("described settings do not parse", input, described + " -> " + again.error());
  // Settings are compared first, then the two descriptions, so a difference in how equal settings
  // are written is found as well.
  if (!(parsed.value() == again.value())) {
    fail("described settings parse differently", input, described + " -> " + describeDsn(again.value()));
  }
  if (metacached::database::describeDsn(again.value()) != described) fail("description not stable", input, described);
  return 0;
}
