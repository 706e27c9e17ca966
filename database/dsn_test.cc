/*
 * Checks the connection-string parser, its reverse and the password scrub, mainly through tables
 * of strings with the result each one must give. Accepted strings are compared with default
 * Settings changed by a small edit, and refused ones with the exact error text, which also fixes
 * the order in which the parser runs its checks. The later tests chain the functions: a described
 * string must parse to equal Settings, and a scrubbed one must keep its user and database while
 * its password turns into as many 'x' bytes. The test for decoded zone names needs a time-zone
 * database on the machine.
 */
#include "database/dsn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

namespace metacached::database {
namespace {

// What a test case expects: the defaults, changed by `edit`.
Settings expect(const std::function<void(Settings&)>& edit) {
  // A fresh default object for each call, so a case states only what its string changes and
  // nothing carries over from another case. An empty edit says that the string means the plain
  // defaults.
  Settings s;
  edit(s);
  return s;
}

// Used in failure messages only. Both sides go through the same function, so their parameters come
// in the same order and can be compared by eye.
std::string show(const Settings& s) { return describeDsn(s); }

struct Accepted {
  std::string dsn;
  // The result after normalising, not just what the string spells out: for "tcp(localhost)/" the
  // address here has to be "localhost:3306".
  Settings want;
};

// The entries do not depend on each other, so cases can be added or moved freely. They also fix
// which parts are decoded: "u%20x" as a user, "d%20b" as a database and "no%20such" as a collation
// stay as written, while charsets and system variables come back decoded, with '+' read as a
// blank.
TEST(ParseDsn, AcceptsAndNormalises) {
  // Two entries traced: in "us:er:p@ss:w@rd@tcp(h)/db" the last '@' stands before tcp, and the
  // first ':' in front of it leaves user "us" and password "er:p@ss:w@rd". The list
  // "parseTime=true&&word&=&clientFoundRows=1" has five pieces; the empty one and "word" hold no
  // '=' and are skipped, while "=" stores an empty value under an empty name. Durations are in
  // nanoseconds, so 1m30s is 90 seconds or 90000000000, and 1.5h is 5400 seconds or 5400000000000.
  const Accepted cases[] = {
      // Defaults.
      {"", expect([](Settings&) {})},
      {"/", expect([](Settings&) {})},
      {"/db", expect([](Settings& s) { s.database = "db"; })},
      {"tcp()/", expect([](Settings&) {})},
      {"@/", expect([](Settings&) {})},
      // Credentials: the user ends at the first colon, the password at the last at-sign.
      {"user@/db", expect([](Settings& s) { s.user = "user"; s.database = "db"; })},
      {"user:pass@/db", expect([](Settings& s) { s.user = "user"; s.password = "pass"; s.database = "db"; })},
      {"user:@/", expect([](Settings& s) { s.user = "user"; })},
      {":pass@/", expect([](Settings& s) { s.password = "pass"; })},
      {"us:er:p@ss:w@rd@tcp(h)/db",
       expect([](Settings& s) { s.user = "us"; s.password = "er:p@ss:w@rd"; s.address = "h:3306"; s.database = "db"; })},
      {"user:pa(ss)/@tcp(h)/db",
       expect([](Settings& s) { s.user = "user"; s.password = "pa(ss)/"; s.address = "h:3306"; s.database = "db"; })},
      {"u%20x:p%41@/d%20b", expect([](Settings& s) { s.user = "u%20x"; s.password = "p%41"; s.database = "d%20b"; })},
      // Addresses.
      {"user@tcp(127.0.0.1)/db", expect([](Settings& s) { s.user = "user"; s.database = "db"; })},
      {"tcp(::1)/", expect([](Settings& s) { s.address = "[::1]:3306"; })},
      {"tcp([::1])/", expect([](Settings& s) { s.address = "[::1]:3306"; })},
      {"tcp([::1]:3307)/", expect([](Settings& s) { s.address = "[::1]:3307"; })},
      {"tcp(fe80::1%eth0)/", expect([](Settings& s) { s.address = "[fe80::1%eth0]:3306"; })},
      {"tcp(127.0.0.1:3307)/", expect([](Settings& s) { s.address = "127.0.0.1:3307"; })},
      {"tcp(db.example:)/", expect([](Settings& s) { s.address = "db.example:"; })},
      {"tcp(localhost)/", expect([](Settings& s) { s.address = "localhost:3306"; })},
      {"(localhost)/", expect([](Settings& s) { s.address = "localhost:3306"; })},
      {"tcp/", expect([](Settings&) {})},
      {"tcp(a(b)c)/", expect([](Settings& s) { s.address = "a(b)c:3306"; })},
      {"tcp([::1]x)/", expect([](Settings& s) { s.address = "[::1]x"; })},  // stray text: kept, fails at connect
      {"unix/", expect([](Settings& s) { s.network = "unix"; s.address = "/tmp/mysql.sock"; })},
      {"unix(/var/run/mysqld/mysqld.sock)/db",
       expect([](Settings& s) { s.network = "unix"; s.address = "/var/run/mysqld/mysqld.sock"; s.database = "db"; })},
      {"unix(relative)/", expect([](Settings& s) { s.network = "unix"; s.address = "relative"; })},
      {"tcp6(::1)/", expect([](Settings& s) { s.network = "tcp6"; s.address = "::1"; })},
      // Database name and parameter list.
      {"/db?", expect([](Settings& s) { s.database = "db"; })},
      {"/?parseTime=1", expect([](Settings& s) { s.parseTime = true; })},
      {"/db?parseTime=true&&word&=&clientFoundRows=1",
       expect([](Settings& s) { s.database = "db"; s.parseTime = true; s.clientFoundRows = true; s.systemVars[""] = ""; })},
      {"/d?b=1?c", expect([](Settings& s) { s.database = "d"; s.systemVars["b"] = "1?c"; })},
      // Booleans.
      {"/?parseTime=True&allowAllFiles=TRUE&multiStatements=1&columnsWithAlias=true",
       expect([](Settings& s) { s.parseTime = s.allowAllFiles = s.multiStatements = s.columnsWithAlias = true; })},
      {"/?allowNativePasswords=false&checkConnLiveness=FALSE",
       expect([](Settings& s) { s.allowNativePasswords = s.checkConnLiveness = false; })},
      {"/?allowCleartextPasswords=1&allowOldPasswords=True&rejectReadOnly=true&interpolateParams=1",
       expect([](Settings& s) { s.allowCleartextPasswords = s.allowOldPasswords = s.rejectReadOnly = s.interpolateParams = true; })},
      // Later pieces overwrite earlier ones.
      {"/?parseTime=1&parseTime=0", expect([](Settings&) {})},
      {"/?timeout=1s&timeout=2s", expect([](Settings& s) { s.timeoutNs = 2000000000; })},
      {"/?x=1&x=2", expect([](Settings& s) { s.systemVars["x"] = "2"; })},
      {"/?charset=a,b&charset=c", expect([](Settings& s) { s.charsets = {"c"}; })},
      {"/?tls=true&tls=false", expect([](Settings&) {})},
      // Durations.
      {"/?timeout=5s", expect([](Settings& s) { s.timeoutNs = 5000000000; })},
      {"/?timeout=-1s", expect([](Settings& s) { s.timeoutNs = -1000000000; })},
      {"/?readTimeout=1m30s&writeTimeout=1.5h",
       expect([](Settings& s) { s.readTimeoutNs = 90000000000; s.writeTimeoutNs = 5400000000000; })},
      {"/?readTimeout=250\xC2\xB5s&writeTimeout=3\xCE\xBCs",
       expect([](Settings& s) { s.readTimeoutNs = 250000; s.writeTimeoutNs = 3000; })},
      {"/?timeout=0", expect([](Settings&) {})},
      // maxAllowedPacket.
      {"/?maxAllowedPacket=0", expect([](Settings& s) { s.maxAllowedPacket = 0; })},
      {"/?maxAllowedPacket=-5", expect([](Settings& s) { s.maxAllowedPacket = -5; })},
      {"/?maxAllowedPacket=+16777216", expect([](Settings& s) { s.maxAllowedPacket = 16777216; })},
      {"/?maxAllowedPacket=-9223372036854775808",
       expect([](Settings& s) { s.maxAllowedPacket = std::numeric_limits<int64_t>::min(); })},
      // Collations: as written, unknown names only fail at connect.
      {"/?collation=utf8mb4_unicode_ci", expect([](Settings& s) { s.collation = "utf8mb4_unicode_ci"; })},
      {"/?collation=no%20such", expect([](Settings& s) { s.collation = "no%20such"; })},
      {"/?collation=gbk_chinese_ci", expect([](Settings& s) { s.collation = "gbk_chinese_ci"; })},
      {"/?interpolateParams=true&collation=gb2312_chinese_ci",
       expect([](Settings& s) { s.interpolateParams = true; s.collation = "gb2312_chinese_ci"; })},
      // TLS.
      {"/?tls=true", expect([](Settings& s) { s.tls = TlsMode::verified; })},
      {"/?tls=1", expect([](Settings& s) { s.tls = TlsMode::verified; })},
      {"/?tls=False", expect([](Settings&) {})},
      {"/?tls=", expect([](Settings&) {})},
      {"/?tls=skip-verify", expect([](Settings& s) { s.tls = TlsMode::unverified; })},
      {"/?tls=SKIP-VERIFY", expect([](Settings& s) { s.tls = TlsMode::unverified; })},
      {"/?tls=Preferred", expect([](Settings& s) { s.tls = TlsMode::preferred; })},
      {"/?tls=skip%2Dverify", expect([](Settings& s) { s.tls = TlsMode::unverified; })},  // decoded name
      {"/?tls=%74rue", expect([](Settings& s) { s.tls = TlsMode::verified; })},
      // Time zones.
      {"/?loc=UTC", expect([](Settings&) {})},
      {"/?loc=", expect([](Settings&) {})},
      {"/?loc=Local", expect([](Settings& s) { s.loc.name = "Local"; })},
      // Charsets and system variables: percent-decoded.
      {"/?charset=utf8mb4", expect([](Settings& s) { s.charsets = {"utf8mb4"}; })},
      {"/?charset=utf8mb4,utf8", expect([](Settings& s) { s.charsets = {"utf8mb4", "utf8"}; })},
      {"/?charset=latin1%2Cutf8", expect([](Settings& s) { s.charsets = {"latin1", "utf8"}; })},
      {"/?charset=", expect([](Settings& s) { s.charsets = {""}; })},
      {"/?time_zone=%27%2B00%3A00%27", expect([](Settings& s) { s.systemVars["time_zone"] = "'+00:00'"; })},
      {"/?sql_mode=A+B&Timeout=5", expect([](Settings& s) { s.systemVars["sql_mode"] = "A B"; s.systemVars["Timeout"] = "5"; })},
      {"/?a=b=c", expect([](Settings& s) { s.systemVars["a"] = "b=c"; })},
      {"/?serverPubKey=", expect([](Settings&) {})},
  };
  for (const Accepted& c : cases) {
    Result<Settings> got = parseDsn(c.dsn);
    // ASSERT leaves the test at once, because a refused string gives no Settings to compare. The
    // streamed error text is evaluated only when the check fails, so got.error() is not called on
    // a success.
    ASSERT_TRUE(got.ok()) << c.dsn << ": " << got.error();
    // EXPECT, unlike the ASSERT above, lets the loop go on, so one run can report several
    // mismatches.
    EXPECT_TRUE(got.value() == c.want) << c.dsn << "\n got: " << show(got.value())
                                                   << "\nwant: " << show(c.want);
  }
}

TEST(ParseDsn, ZoneNamesAreDecodedBeforeTheLookup) {
  // Checked first so that a machine without zone files fails with this hint, not with an
  // unknown-zone error that looks like a parser fault.
  ASSERT_TRUE(std::filesystem::is_regular_file("/usr/share/zoneinfo/Europe/Berlin"))
      << "no zone database (scripts/install-deps installs tzdata)";
  // The slash has to be escaped: the raw form "loc=Europe/Berlin" would be split at the slash
  // inside the zone name, as a case in the refused table shows.
  Result<Settings> got = parseDsn("/db?loc=Europe%2FBerlin");
  ASSERT_TRUE(got.ok()) << got.error();
  // The decoded name is what Settings keep, and describeDsn() encodes it again when writing.
  EXPECT_EQ(got->loc.name, "Europe/Berlin");
}

struct Refused {
  std::string dsn;
  // Compared as a whole, so a change of wording in the parser, or in a helper whose error it
  // passes on, has to be made here too.
  std::string error;
};

// Some texts are built in the parser, others come from the decoding, duration and zone helpers.
// Those are passed on unchanged or behind a prefix: a bad escape in `x` shows the bare text, and
// the same escape in `tls` shows it after "invalid value for TLS config name: ".
TEST(ParseDsn, RefusesWithTheExactText) {
  // 3000000h is 3000000 * 3600 * 10^9 = 1.08 * 10^19 nanoseconds, above the int64 limit of about
  // 9.22 * 10^18, so it is refused although number and unit are well formed. "tcp(/db" has no ')'
  // before the slash and counts as not terminated, whereas "tcp(h)x/db" has one in the wrong place
  // and gets the question about escaping. Entries with two faults fix which one is reported:
  // "udp/?tls=custom" names the network, because normalise() looks at it before the TLS name.
  const Refused cases[] = {
      {"db", "invalid DSN: missing the slash separating the database name"},
      {"user:pass@tcp(h)", "invalid DSN: missing the slash separating the database name"},
      {"tcp(127.0.0.1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(h)x/db", "invalid DSN: did you forget to escape a param value?"},
      {"tcp(h)/db?loc=Europe/Berlin", "invalid DSN: did you forget to escape a param value?"},
      {"udp/db", "default addr for network 'udp' unknown"},
      {"udp()/db", "default addr for network 'udp' unknown"},
      {"/?parseTime=yes", "invalid bool value: yes"},
      {"/?allowAllFiles=", "invalid bool value: "},
      {"/?checkConnLiveness=on", "invalid bool value: on"},
      {"/?rejectReadOnly=tRUE", "invalid bool value: tRUE"},
      {"/?interpolateParams=%31", "invalid bool value: %31"},
      {"/?timeout=5", R"(time: missing unit in duration "5")"},
      {"/?readTimeout=", R"(time: invalid duration "")"},
      {"/?writeTimeout=1d", R"(time: unknown unit "d" in duration "1d")"},
      {"/?timeout=9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"/?timeout=3000000h", R"(time: invalid duration "3000000h")"},
      {"/?loc=Nowhere", "unknown time zone Nowhere"},
      {"/?loc=%2Fetc%2Fpasswd", "unknown time zone /etc/passwd"},
      {"/?loc=..%2F..%2Fetc%2Fpasswd", "unknown time zone ../../etc/passwd"},
      {"/?loc=%zz", R"(invalid URL escape "%zz")"},
      {"/?maxAllowedPacket=x", R"(invalid maxAllowedPacket "x": not a decimal integer)"},
      {"/?maxAllowedPacket=", R"(invalid maxAllowedPacket "": not a decimal integer)"},
      {"/?maxAllowedPacket=0x10", R"(invalid maxAllowedPacket "0x10": not a decimal integer)"},
      {"/?maxAllowedPacket=1e6", R"(invalid maxAllowedPacket "1e6": not a decimal integer)"},
      {"/?maxAllowedPacket=+", R"(invalid maxAllowedPacket "+": not a decimal integer)"},
      {"/?maxAllowedPacket=%20", R"(invalid maxAllowedPacket "%20": not a decimal integer)"},
      {"/?maxAllowedPacket=9223372036854775808",
       R"(invalid maxAllowedPacket "9223372036854775808": out of the 64-bit range)"},
      {"/?compress=true", "compression not implemented yet"},
      {"/?compress=", "compression not implemented yet"},
      {"/?strict=false", "strict mode has been removed"},
      {"/?x=%", R"(invalid URL escape "%")"},
      {"/?x=50%25%2", R"(invalid URL escape "%2")"},
      {"/?charset=utf8%G", R"(invalid URL escape "%G")"},
      {"/?tls=%zz", R"(invalid value for TLS config name: invalid URL escape "%zz")"},
      {"/?serverPubKey=a%", R"(invalid value for server pub key name: invalid URL escape "%")"},
      {"/?tls=custom", "invalid value / unknown config name: custom"},
      {"/?tls=%50referred", "invalid value / unknown config name: Preferred"},
      {"/?tls=my%20config", "invalid value / unknown config name: my config"},
      {"/?serverPubKey=key%201", "invalid value / unknown server pub key name: key 1"},
      {"/?interpolateParams=true&collation=gbk_chinese_ci",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/?collation=gbk_chinese_ci&interpolateParams=true",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/?collation=gb18030_unicode_520_ci&interpolateParams=1",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      // The first bad parameter decides, and parameters are checked before normalising.
      {"udp/?parseTime=yes&timeout=5", "invalid bool value: yes"},
      {"/?tls=custom&interpolateParams=1&collation=sjis_bin",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"udp/?tls=custom", "default addr for network 'udp' unknown"},
      {"/?tls=custom&serverPubKey=k", "invalid value / unknown config name: custom"},
  };
  for (const Refused& c : cases) {
    Result<Settings> got = parseDsn(c.dsn);
    // Here it is the value that exists only in the unwanted case: show(got.value()) is evaluated
    // when the string was accepted by mistake, and prints what it was taken for.
    ASSERT_FALSE(got.ok()) << c.dsn << " was accepted: " << show(got.value());
    EXPECT_EQ(got.error(), c.error) << c.dsn;
  }
}

// The password shows in no error text, also where a missing '@' or slash leaves it in
// the part a message names.
TEST(ParseDsn, ErrorsNeverShowThePassword) {
  // Holds no '/', '@', ':' or bracket, so it does not move any split itself, and it occurs in none
  // of the fixed texts. Finding it in an error therefore means that the password got there.
  const std::string secret = "s3cr3t";
  // In "user:s3cr3t/x@tcp(h)" the only slash is the one in the password, so the part before it,
  // "user:s3cr3t", has no '@' and is taken for the network name. Without networkForErrors() the
  // error about an unknown default address would print it in full; "user:s3cr3t/db" goes the same
  // way. In "user:s3cr3t/@udp/db" the last slash is the right one, so the password is cut off
  // properly and the error names only udp.
  const std::string cases[] = {
      "user:" + secret + "@tcp(h)",
      "user:" + secret + "@udp/db",
      "user:" + secret + "@tcp(h/db",
      "user:" + secret + "@tcp(h)x/db",
      "user:" + secret + "/@udp/db",
      "user:" + secret + "/x@tcp(h)",  // slash in the password, database slash forgotten
      "user:" + secret + "/db",        // at-sign forgotten
      "user:" + secret + "@/?tls=custom",
      "user:" + secret + "@/?parseTime=yes&loc=%",
  };
  for (const std::string& dsn : cases) {
    Result<Settings> got = parseDsn(dsn);
    // The string has to be refused, or there would be no error text to search.
    ASSERT_FALSE(got.ok()) << dsn;
    EXPECT_EQ(got.error().find(secret), std::string::npos) << dsn << ": " << got.error();
  }
  // The search above would also pass if the message named nothing, so this fixes what remains
  // visible: the text up to the first colon, then "...".
  EXPECT_EQ(parseDsn("user:" + secret + "/db").error(), "default addr for network 'user:...' unknown");
}

TEST(DescribeDsn, ParsesBackToTheSameSettings) {
  // Chosen for characters that could upset the way back. "a@b@x)y(z(w)/db" parses to user "a@b",
  // network "x)y" and address "z(w", all written raw. "utf8%2Bx," decodes to "utf8+x" and an empty
  // last charset, so the trailing comma must survive. "a%26b%3Dc" holds a decoded '&' and '=' that
  // would split the list if they were not encoded again. The name in "%25=%25" stays "%25" while
  // its value becomes "%".
  const std::string inputs[] = {
      "",
      "us:er:p@ss@tcp([::1])/db?timeout=1m30s&readTimeout=-1ns&maxAllowedPacket=0&tls=preferred",
      "u@unix(/var/run/mysqld/mysqld.sock)/db?charset=latin1,utf8%2Bx,&time_zone=%27%2B00%3A00%27",
      ":only-pass@tcp(h:)/d&b?allowNativePasswords=0&collation=utf8mb4_unicode_ci&sql_mode=a%26b%3Dc",
      "a@b@x)y(z(w)/db?=empty-name&%25=%25&loc=Local&tls=skip-verify",
  };
  for (const std::string& dsn : inputs) {
    Result<Settings> first = parseDsn(dsn);
    ASSERT_TRUE(first.ok()) << dsn << ": " << first.error();
    // This text usually differs from the input, since defaults are filled in and the parameters
    // follow a fixed order; only the Settings have to match.
    std::string described = describeDsn(first.value());
    Result<Settings> second = parseDsn(described);
    ASSERT_TRUE(second.ok()) << described << ": " << second.error();
    EXPECT_TRUE(first.value() == second.value()) << dsn << "\n -> " << described;
    // Describing must settle after one round: Settings read from a described string give that very
    // string again.
    EXPECT_EQ(describeDsn(second.value()), described);
  }
}

// Covers a plain password, one that holds ':' and '@', and strings in which nothing may change: no
// colon before the '@', no '@' at all, an empty password and an empty string.
TEST(ScrubPassword, OverwritesOnlyThePassword) {
  struct Case {
    std::string dsn, scrubbed;
  } cases[] = {
      {"user:secret@unix(/run/mysqld/mysqld.sock)/wp", "user:xxxxxx@unix(/run/mysqld/mysqld.sock)/wp"},
      {"u:p:a@s@w@tcp(h:1)/db?x=y", "u:xxxxxxx@tcp(h:1)/db?x=y"},
      {"user@tcp(h)/db", "user@tcp(h)/db"},
      {"nopass/db", "nopass/db"},
      {"u:@/db", "u:@/db"},
      {"", ""},
  };
  for (auto c : cases) {
    // A copy, because scrubPassword() writes in place and the original is still needed for the
    // messages and for the second parse.
    std::string s = c.dsn;
    scrubPassword(s.data(), s.size());
    // Comparing the whole string also shows that its length and every byte outside the password
    // stay the same.
    EXPECT_EQ(s, c.scrubbed) << c.dsn;
    // The scrub splits the string as the parser does: only the parsed password changed.
    Result<Settings> before = parseDsn(c.dsn), after = parseDsn(s);
    // "nopass/db" is refused, since "nopass" is taken for a network without a default address, so
    // there are no Settings to compare.
    if (!before.ok()) continue;
    // 'x' is not a character the parser splits at, so a string that parsed before has to parse
    // after the scrub as well.
    ASSERT_TRUE(after.ok()) << s;
    EXPECT_EQ(after->user, before->user) << c.dsn;
    // One 'x' for each byte of the parsed password: "p:a@s@w" has seven bytes and becomes seven,
    // and an empty password stays empty.
    EXPECT_EQ(after->password, std::string(before->password.size(), 'x')) << c.dsn;
    EXPECT_EQ(after->database, before->database) << c.dsn;
  }
}

}  // namespace
}  // namespace metacached::database
