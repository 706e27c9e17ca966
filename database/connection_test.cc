// The connection's own pieces: timeout rounding, TCP addresses, interpolation, and the
// packet limit asked of the server.
#include "database/connection.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "database/handle.h"
#include "testsupport/test_db.h"

namespace metacached::database {
namespace {

// The rows sit on both sides of each second: 999'999'999 ns and 1'000'000'000 ns both give 1, and
// one nanosecond more gives 2. INT64_MAX ns is about 9.2 billion seconds, more than a 32-bit
// unsigned holds, so the result must stop at UINT_MAX instead of wrapping round to some short
// limit.
TEST(TimeoutSeconds, RoundsPositiveFractionsUpAndNeverToZero) {
  const struct {
    int64_t ns;
    unsigned int seconds;
  } cases[] = {
      {0, 0},
      {-1, 0},
      {-5'000'000'000, 0},
      {1, 1},
      {999'999'999, 1},
      {1'000'000'000, 1},
      {1'000'000'001, 2},
      {90'000'000'000, 90},
      {INT64_MAX, UINT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeoutSeconds(c.ns), c.seconds) << c.ns;
  }
}

// The brackets of an IPv6 literal go but its zone suffix stays: "[fe80::1%lo]:3306" gives host
// "fe80::1%lo". An empty port is accepted as 0, while a missing one is refused below.
TEST(SplitTcpAddress, HostsAndPorts) {
  const struct {
    const char* address;
    const char* host;
    unsigned int port;
  } good[] = {
      {"127.0.0.1:3306", "127.0.0.1", 3306},     {"[::1]:3307", "::1", 3307},    {"db.example:1", "db.example", 1},
      {"[fe80::1%lo]:3306", "fe80::1%lo", 3306}, {"127.0.0.1:", "127.0.0.1", 0},
  };
  for (const auto& c : good) {
    Result<TcpEndpoint> e = splitTcpAddress(c.address);
    ASSERT_TRUE(e.ok()) << c.address << ": " << e.error();
    EXPECT_EQ(e->host, c.host) << c.address;
    EXPECT_EQ(e->port, c.port) << c.address;
  }
  // The first four have no port that could be told from the host, a bare "::1" included, where the
  // last colon belongs to the address. The other three have a port that is no number, is one past
  // 65535, or is negative.
  for (const char* bad : {"127.0.0.1", "::1", "[::1]", "[::1", "host:port", "host:65536", "host:-1"}) {
    EXPECT_FALSE(splitTcpAddress(bad).ok()) << bad;
  }
}

TEST(Interpolate, WritesTheArgumentOrFallsBack) {
  EXPECT_EQ(interpolate("SELECT a FROM t WHERE id = ?", -7, 4194304), "SELECT a FROM t WHERE id = -7");
  // INT64_MIN has no positive counterpart in 64 bits, so writing the digits by negating first
  // would overflow.
  EXPECT_EQ(interpolate("? x", INT64_MIN, 4194304), "-9223372036854775808 x");
  EXPECT_EQ(interpolate("x ?", 0, 4194304), "x 0");
  EXPECT_EQ(interpolate("SELECT 1", 1, 4194304), std::nullopt) << "no placeholder";
  EXPECT_EQ(interpolate("SELECT ?, ?", 1, 4194304), std::nullopt) << "two placeholders";
  // "SELECT 12" is 9 bytes: with 4 more it fits 13 and not 12.
  EXPECT_EQ(interpolate("SELECT ?", 12, 13), "SELECT 12");
  EXPECT_EQ(interpolate("SELECT ?", 12, 12), std::nullopt);

  // Three arguments need exactly three placeholders; a mismatch either way gives nullopt, not a
  // partly filled statement.
  const int64_t three[] = {5, -1, INT64_MAX};
  EXPECT_EQ(interpolate("x IN (?,?,?) y", three, 4194304), "x IN (5,-1,9223372036854775807) y");
  EXPECT_EQ(interpolate("x IN (?,?)", three, 4194304), std::nullopt) << "fewer placeholders than arguments";
  EXPECT_EQ(interpolate("x IN (?,?,?,?)", three, 4194304), std::nullopt) << "more placeholders than arguments";
}

TEST(ConnectionOpen, PacketLimitFromTheServerWhenNotPositive) {
  METACACHED_REQUIRE_TEST_DB(t);
  initClientLibrary();
  Settings s = testsupport::unixSettings(t);
  // Zero and a negative limit both mean "ask the server": 64M is 67108864, and the limit in force
  // is one less.
  for (int64_t given : {int64_t{0}, int64_t{-5}}) {
    s.maxAllowedPacket = given;
    Result<std::unique_ptr<Connection>> c = Connection::open(s);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.value()->maxPacket(), 64 * 1024 * 1024 - 1) << "the test server runs with 64M";
  }
  // A positive limit is taken as given, with nothing subtracted.
  s.maxAllowedPacket = 1000;
  Result<std::unique_ptr<Connection>> c = Connection::open(s);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value()->maxPacket(), 1000);

  // A text statement that would pass the limit is prepared instead (its 36-byte
  // packet fits where the text's 35 bytes plus 4 do not), and still runs; with the
  // limit below even that, nothing is sent.
  s.interpolateParams = true;
  // Both forms against 37: the text is 35 bytes and 35 + 4 = 39 is too much, while preparing needs
  // 1 command byte + 35 = 36.
  s.maxAllowedPacket = 37;
  auto h = Handle::fromSettings(s);
  Result<Rows> rows = h->query("SELECT ?, 'a long enough statement'", 5);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->column(0), "5");
  // At 20 neither 39 nor 36 fits, so the query ends in packetTooLarge.
  s.maxAllowedPacket = 20;
  Result<Rows> refused = Handle::fromSettings(s)->query("SELECT ?, 'a long enough statement'", 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), packetTooLarge);
}

// Needs no test database: the network name is refused before the address is used.
TEST(ConnectionOpen, UnknownNetworkFailsBeforeAnyAttempt) {
  initClientLibrary();
  Settings s;
  s.network = "udp";
  s.address = "127.0.0.1:1";
  Result<std::unique_ptr<Connection>> c = Connection::open(s);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("unknown network udp"), std::string::npos) << c.error();
}

using TextRows = std::vector<Connection::TextRow>;

// The text query against the real server: rows as strings or NULL, whole long values,
// exact bytes, statements without a result; the server's errors with the call, the
// connection still usable after them; the packet limit and the read timeout.
TEST(ConnectionQueryText, RowsAndErrorsAsTheRestOfTheLayer) {
  METACACHED_REQUIRE_TEST_DB(t);
  initClientLibrary();
  Settings s = testsupport::unixSettings(t);
  s.multiStatements = true;
  Result<std::unique_ptr<Connection>> opened = Connection::open(s);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Connection& c = *opened.value();

  const std::string big(5 << 20, 'x');
  struct Case {
    std::string statement;
    TextRows rows;
  } cases[] = {
      {"SELECT 1, NULL, 'it''s', ''", {{"1", std::nullopt, "it's", ""}}},
      {"SELECT seq, IF(seq = 2, NULL, seq * 10) FROM seq_1_to_3", {{"1", "10"}, {"2", std::nullopt}, {"3", "30"}}},
      {"SELECT CONCAT('a', CHAR(0), 'b')", {{std::string("a\0b", 3)}}},
      {"SELECT REPEAT('x', 5242880)", {{big}}},
      {"SELECT 1 FROM DUAL WHERE FALSE", {}},
      {"SET @metacached_probe = 1", {}},
      {"SELECT 'first'; SELECT 'second'", {{"first"}}},  // later results are read and dropped
  };
  for (const Case& k : cases) {
    Result<TextRows> rows = c.queryText(k.statement);
    ASSERT_TRUE(rows.ok()) << k.statement.substr(0, 60) << ": " << rows.error();
    EXPECT_TRUE(rows.value() == k.rows) << k.statement.substr(0, 60);
    EXPECT_EQ(c.lastError(), 0u);
  }

  struct Refused {
    std::string statement;
    unsigned number;
    std::string error;  // the start of the error text
  } refused[] = {
      {"SELEC 1", 1064, "mysql_real_query: You have an error in your SQL syntax"},
      {"SELECT * FROM no_such_table_here", 1146, "mysql_real_query: Table '" + t.database + ".no_such_table_here'"},
      {"SELECT 1; SELEC 2", 1064, "mysql_next_result: You have an error in your SQL syntax"},
  };
  for (const Refused& r : refused) {
    Result<TextRows> rows = c.queryText(r.statement);
    ASSERT_FALSE(rows.ok()) << r.statement;
    EXPECT_EQ(rows.error().rfind(r.error, 0), 0u) << rows.error();
    EXPECT_EQ(c.lastError(), r.number) << r.statement;
    EXPECT_FALSE(c.broken()) << r.statement;
    Result<TextRows> after = c.queryText("SELECT 'still here'");
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_TRUE(after.value() == TextRows{{"still here"}});
  }

  // Over the packet limit nothing is sent; the connection stays usable.
  s.maxAllowedPacket = 100;
  s.readTimeoutNs = 1'000'000'000;
  Result<std::unique_ptr<Connection>> limited = Connection::open(s);
  ASSERT_TRUE(limited.ok()) << limited.error();
  Result<TextRows> tooLong = limited.value()->queryText("SELECT '" + std::string(200, 'y') + "'");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error(), packetTooLarge);
  EXPECT_FALSE(limited.value()->broken());
  // A statement that outlasts the read timeout ends with the client's words, and the
  // connection is broken.
  Result<TextRows> slept = limited.value()->queryText("SELECT SLEEP(5)");
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error(), "mysql_real_query: Lost connection to server during query");
  EXPECT_TRUE(limited.value()->broken());
}

}  // namespace
}  // namespace metacached::database
