// The handle against the real test server: transports, TLS, login, session settings,
// both statement paths, long values, the pool's reuse and repair, broken results.
#include "database/handle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "database/collations.h"
#include "database/connection.h"
#include "testsupport/db_fixture.h"
#include "testsupport/tcp_proxy.h"
#include "testsupport/wait.h"

namespace metacached::database {
namespace {

using testsupport::AdminSql;
using testsupport::TcpProxy;
using testsupport::TestDb;
using testsupport::unixSettings;

using Row = std::vector<std::optional<std::string>>;

// The single placeholder takes the user id, and the two columns are the two that readAll() reads.
// There is no ORDER BY, so the tests that compare whole results count on the rows coming in the
// order they were inserted.
constexpr const char* userMeta = "SELECT meta_key, meta_value FROM wp_usermeta WHERE user_id = ?";

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes each connection,
// and the server's greeting never comes.
struct SilentListener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  // Binds with port 0, so the kernel picks a free port and runs side by side do not collide;
  // getsockname() then tells which port it was. `length` goes in as the size of the buffer and
  // comes back as the size written.
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    // The kernel gives the port in network byte order; the settings need the plain number.
    port = ntohs(a.sin_port);
    // Connections are completed up to the backlog without a call of accept(), so a client gets as
    // far as waiting for the greeting.
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
};

// A port of 127.0.0.1 that nothing listens on.
int closedPort() { return SilentListener().port; }

// Keeps the user, password and database of the Unix socket settings and changes only how the
// server is reached.
Settings tcpSettings(const TestDb& t, const std::string& host, int port) {
  Settings s = unixSettings(t);
  s.network = "tcp";
  s.address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return s;
}

// Runs the query and reads every row; the error of the query or of the rows in `error`.
std::vector<Row> readAll(Handle& h, std::string_view statement, int64_t id, std::string* error = nullptr) {
  std::vector<Row> rows;
  Result<Rows> r = h.query(statement, id);
  // Without `error` a failed query fails the test; with it the text goes to the caller and the
  // test goes on, since a failure may be what it expects.
  if (!r) {
    if (error)
      *error = r.error();
    else
      ADD_FAILURE() << r.error();
    return rows;
  }
  while (r->next()) {
    Row row;
    // Two columns are read from each row whatever the statement is, so statements passed here must
    // give at least two. Many tests put their '?' in the second one for that reason.
    for (unsigned i = 0; i < 2; ++i) {
      std::optional<std::string_view> v = r->column(i);
      // The view is valid only until the next call of next(), so the bytes are copied. NULL stays
      // nullopt and is thus told apart from an empty string.
      row.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  // Written after a clean end too, so an empty string here means that the query and the reading
  // both went well.
  if (error)
    *error = r->error();
  else
    EXPECT_EQ(r->error(), "");
  return rows;
}

// Gives each test the four rows of user id(1). Tests that need other rows insert them under ids of
// their own, so the rows of id(1) can serve afterwards as a check that a connection still works.
class HandleTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or a fatal failure in the base class only returns from the base's SetUp(), so it has
    // to be looked at here before `admin` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Three rows in a known order, a NULL value and a NULL key among them.
    ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + idText(1) +
                            ", 'nickname', 'ada'), (" + idText(1) + ", 'empty', NULL), (" + idText(1) +
                            ", NULL, 'keyless'), (" + idText(1) + ", 'quote', 'It''s')"));
  }
  std::string idText(int n) const { return std::to_string(id(n)); }
  // Must match the INSERT of SetUp() in content and order. The doubled quote there is SQL
  // escaping, so 'It''s' comes back as "It's".
  std::vector<Row> expectedRows() const {
    return {{"nickname", "ada"}, {"empty", std::nullopt}, {std::nullopt, "keyless"}, {"quote", "It's"}};
  }
};

// `make` gives nullopt where the machine does not offer the transport, and the test then passes
// over it.
struct Transport {
  const char* name;
  std::function<std::optional<Settings>(const TestDb&)> make;
};

TEST_F(HandleTest, PingAndQueryOverEachTransport) {
  const Transport transports[] = {
      {"unix socket", [](const TestDb& t) -> std::optional<Settings> { return unixSettings(t); }},
      {"tcp 127.0.0.1", [](const TestDb& t) -> std::optional<Settings> { return tcpSettings(t, "127.0.0.1", t.port); }},
      {"tcp ::1",
       [](const TestDb& t) -> std::optional<Settings> {
         if (!t.ipv6) return std::nullopt;
         return tcpSettings(t, "::1", t.port);
       }},
  };
  for (const Transport& transport : transports) {
    SCOPED_TRACE(transport.name);
    std::optional<Settings> s = transport.make(db);
    if (!s) continue;  // no IPv6 on this machine
    auto h = Handle::fromSettings(*s);
    Status ping = h->ping();
    ASSERT_TRUE(ping.ok()) << ping.error();
    // The ping gave its connection back to the pool, where it stays open and idle.
    EXPECT_EQ(h->openConnections(), 1);
    EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows());
    EXPECT_EQ(h->openConnections(), 1) << "the ping's connection serves the query";
  }
}

TEST_F(HandleTest, OpenParsesTheConnectionStringAndMakesNoConnection) {
  Result<std::unique_ptr<Handle>> h = Handle::open("mysql", db.dsn);
  ASSERT_TRUE(h.ok()) << h.error();
  // A freshly opened handle has only parsed its string; the ping below is what makes the first
  // connection.
  EXPECT_EQ(h.value()->openConnections(), 0);
  ASSERT_TRUE(h.value()->ping().ok());
  EXPECT_EQ(readAll(*h.value(), userMeta, id(1)), expectedRows());

  // The driver name is checked before the string is parsed, and the string is a good one, so the
  // refusal can only come from the name.
  EXPECT_FALSE(Handle::open("postgres", db.dsn).ok());
  Result<std::unique_ptr<Handle>> bad = Handle::open("mysql", "no-slash");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid DSN: missing the slash separating the database name");
}

// The server's session status, through a one-argument statement.
std::string sessionCipher(Handle& h) {
  // The bound 0 is of no interest: it is there because query() takes one argument and readAll()
  // reads a second column. The first column is empty when the session is not encrypted.
  std::vector<Row> rows =
      readAll(h, "SELECT VARIABLE_VALUE, ? FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME='Ssl_cipher'", 0);
  // A missing row or a NULL gets a text of its own, so that it is not taken for the empty cipher
  // of a plain connection.
  if (rows.size() != 1 || !rows[0][0]) return "<no row>";
  return *rows[0][0];
}

TEST_F(HandleTest, TlsModes) {
  Settings plain = tcpSettings(db, "127.0.0.1", db.port);
  {
    auto h = Handle::fromSettings(plain);
    EXPECT_EQ(sessionCipher(*h), "") << "tls off is plain";
  }
  // Neither mode checks the certificate against a trusted store, so both are expected to end up
  // encrypted even with a self-signed one.
  for (TlsMode mode : {TlsMode::unverified, TlsMode::preferred}) {
    Settings s = plain;
    s.tls = mode;
    auto h = Handle::fromSettings(s);
    EXPECT_NE(sessionCipher(*h), "") << "mode " << static_cast<int>(mode);
  }
  // The test server's certificate is self-signed: the system store does not trust it.
  Settings verified = plain;
  verified.tls = TlsMode::verified;
  // The temporary handle is gone at the end of this statement; only the status is kept.
  Status st = Handle::fromSettings(verified)->ping();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("certificate"), std::string::npos) << st.error();
}

TEST_F(HandleTest, FailedLoginsReportWithoutThePassword) {
  // Each case spoils one setting of otherwise good ones, so the expected text can be put down to
  // that change alone.
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string expected;  // a part of the error
  };
  // The negative timeout is one second below zero and is expected to count as run out, not as no
  // limit. The closed port comes from a listener that is destroyed before the connect, so the
  // kernel refuses it.
  const Case cases[] = {
      {"wrong password", [](Settings& s) { s.password = "wrong-Secret-4711"; }, "Access denied"},
      {"native refused", [](Settings& s) { s.allowNativePasswords = false; },
       "this user requires mysql native password authentication."},
      {"unknown collation", [](Settings& s) { s.collation = "klingon_ci"; }, "unknown collation"},
      {"negative timeout", [](Settings& s) { s.timeoutNs = -1'000'000'000; }, "i/o timeout"},
      {"nothing listens", [](Settings& s) { s.address = "127.0.0.1:" + std::to_string(closedPort()); },
       "Can't connect to server on '127.0.0.1' (Connection refused)"},
      {"network name that swallowed the password",
       [](Settings& s) {
         // This is what a mistyped string can lead to: the network name now holds the user, a
         // colon and the password. The expected error keeps the name up to the colon and puts
         // "..." for the rest.
         s.network = s.user + ":" + s.password + "tcp";
       },
       "dial " + db.user + ":...: unknown network " + db.user + ":..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = tcpSettings(db, "127.0.0.1", db.port);
    c.change(s);
    auto h = Handle::fromSettings(s);
    Status st = h->ping();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.expected), std::string::npos) << st.error();
    // Compares with the password as the case left it, so in the wrong password case it is the
    // wrong one that must not show up.
    EXPECT_EQ(st.error().find(s.password), std::string::npos) << st.error();
    // A connect that fails must not stay in the pool's count of open connections.
    EXPECT_EQ(h->openConnections(), 0);
  }
}

TEST_F(HandleTest, OldPasswordMethodRefusedUnlessAllowed) {
  // The process id keeps the account apart from that of another run on the same server.
  const std::string user = "pool_old_" + std::to_string(getpid());
  // The server itself refuses old hashes under secure_auth; without it the method is
  // offered, and the client must be the one to refuse.
  (void)admin->exec("DROP USER IF EXISTS '" + user + "'@'localhost'");
  // This is global to the server, so it is set back as soon as both logins have been tried, before
  // their results are checked.
  ASSERT_TRUE(admin->exec("SET GLOBAL secure_auth=0"));
  // With old_passwords on in this session, PASSWORD() makes a hash of the old kind, which the old
  // login method needs.
  ASSERT_TRUE(admin->exec("SET old_passwords=1; CREATE USER '" + user +
                          "'@'localhost' IDENTIFIED VIA mysql_old_password USING PASSWORD('old-Secret-1')"));
  Settings s = unixSettings(db);
  s.user = user;
  s.password = "old-Secret-1";
  s.database = "";  // the user has no grants
  Status st = Handle::fromSettings(s)->ping();
  // The first handle was built from a copy of the settings, so `st` shows the refusal and
  // `allowed` the same login with the option on.
  s.allowOldPasswords = true;
  Status allowed = Handle::fromSettings(s)->ping();
  (void)admin->exec("SET GLOBAL secure_auth=1");
  EXPECT_TRUE(allowed.ok()) << allowed.error();
  EXPECT_FALSE(st.ok());
  // The refusal has to name the option that would allow the login, as that is what the user can
  // act on.
  EXPECT_NE(st.error().find("allowOldPasswords=1"), std::string::npos) << st.error();
  EXPECT_EQ(st.error().find(s.password), std::string::npos) << st.error();
  ASSERT_TRUE(admin->exec("DROP USER '" + user + "'@'localhost'"));
}

TEST_F(HandleTest, SessionSettingsReachTheServer) {
  // `change` alters the settings before the connect, and `statement` reads the value back from the
  // server's session. Its first column is compared; the '?' only fills the second.
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* statement;
    std::string expected;
  };
  // Values of system variables carry their own SQL quotes: "'+03:00'" is set and +03:00 is read
  // back. The case with two variables reads both in one row, so losing either one shows.
  const Case cases[] = {
      {"system variable", [](Settings& s) { s.systemVars["time_zone"] = "'+03:00'"; }, "SELECT @@session.time_zone, ?",
       "+03:00"},
      {"two system variables in one statement",
       [](Settings& s) {
         s.systemVars["time_zone"] = "'-02:00'";
         s.systemVars["sql_mode"] = "'ANSI_QUOTES'";
       },
       "SELECT CONCAT(@@session.time_zone, ' ', @@session.sql_mode), ?", "-02:00 ANSI_QUOTES"},
      {"collation not the charset's default", [](Settings& s) { s.collation = "utf8mb4_unicode_ci"; },
       "SELECT @@collation_connection, ?", "utf8mb4_unicode_ci"},
      {"default collation", [](Settings&) {}, "SELECT @@collation_connection, ?", "utf8mb4_general_ci"},
      {"other charset's collation", [](Settings& s) { s.collation = "latin1_german2_ci"; },
       "SELECT @@collation_connection, ?", "latin1_german2_ci"},
      {"charsets tried in turn",
       [](Settings& s) {
         // The server does not know the first name, so the second has to be tried; the session
         // must end up with latin1.
         s.charsets = {"no_such_charset", "latin1"};
       },
       "SELECT @@character_set_client, ?", "latin1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = unixSettings(db);
    c.change(s);
    auto h = Handle::fromSettings(s);
    std::vector<Row> rows = readAll(*h, c.statement, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.expected);
  }

  Settings none = unixSettings(db);
  // When no charset of the list works the login fails, and the error is that of the last one
  // tried.
  none.charsets = {"no_such_charset", "neither_this"};
  Status st = Handle::fromSettings(none)->ping();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("neither_this"), std::string::npos) << "the last error: " << st.error();
}

TEST_F(HandleTest, TextAndPreparedQueriesGiveTheSameRows) {
  Settings prepared = unixSettings(db);
  Settings text = prepared;
  text.interpolateParams = true;
  auto hp = Handle::fromSettings(prepared);
  auto ht = Handle::fromSettings(text);
  // Only id(1) has rows put in by this test. The other values check that an empty result and
  // unusual arguments are treated alike on both paths.
  for (int64_t object : {id(1), id(2), int64_t{0}, int64_t{-1}, INT64_MIN}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(readAll(*hp, userMeta, object), readAll(*ht, userMeta, object));
  }
  // The two paths could agree and both be wrong, so one of them is also held against the known
  // rows.
  EXPECT_EQ(readAll(*ht, userMeta, id(1)), expectedRows());
  // The argument itself, signed, as both paths send it.
  for (int64_t id : {int64_t{-42}, int64_t{0}, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(id);
    // INT64_MIN is the value most easily lost: its magnitude, 2^63, does not fit a signed 64-bit
    // integer, so writing it in decimal by negating it first would overflow.
    std::vector<Row> p = readAll(*hp, "SELECT ?, 'x'", id);
    std::vector<Row> t = readAll(*ht, "SELECT ?, 'x'", id);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0][0], std::to_string(id));
    // The whole row is compared, so the constant beside the argument must agree as well.
    EXPECT_EQ(p, t);
  }
  // Not exactly one placeholder: the text path falls back to preparing, which refuses.
  std::string error;
  // The statement has no '?', while query() always brings one argument.
  readAll(*ht, "SELECT 1, 2", 7, &error);
  EXPECT_NE(error.find("expected 0 arguments"), std::string::npos) << error;
}

TEST_F(HandleTest, LongValuesAndNullsArriveWhole) {
  std::string big(5 * 1024 * 1024, '\0');
  // The letters repeat every 26 bytes, so a piece that is lost, doubled or out of place shows up
  // unless its length is a multiple of 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // A quote inside the value makes it need escaping, which admin->quote() does when the row is
  // inserted.
  big[1000] = '\'';
  std::string medium(257, 'm');  // just past the small column buffer
  ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + idText(3) + ", 'big', " +
                          admin->quote(big) + "), (" + idText(3) + ", NULL, NULL), (" + idText(3) + ", 'medium', '" + medium +
                          "'), (" + idText(3) + ", 'after', 'small')"));
  // A long value, NULLs, a value just past the buffer and a short one follow each other, so a
  // length or NULL mark left over from the row before would show.
  const std::vector<Row> expected = {
      {"big", big}, {std::nullopt, std::nullopt}, {"medium", medium}, {"after", "small"}};
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "text" : "prepared");
    Settings s = unixSettings(db);
    s.interpolateParams = interpolate;
    auto h = Handle::fromSettings(s);
    for (int round = 0; round < 2; ++round) {  // the second time on the kept statement
      std::vector<Row> rows = readAll(*h, userMeta, id(3));
      ASSERT_EQ(rows.size(), expected.size());
      // A plain comparison keeps a mismatch from printing megabytes of text.
      EXPECT_TRUE(rows == expected);
    }
  }
}

TEST_F(HandleTest, ConnectionClosedByTheServerIsReplacedUnseen) {
  for (bool liveness : {true, false}) {
    SCOPED_TRACE(liveness ? "liveness check" : "no liveness check");
    Settings s = unixSettings(db);
    s.checkConnLiveness = liveness;
    // The server closes a session that has been idle for one second, which leaves the pool with a
    // connection that is dead without the client having been told by a call.
    s.systemVars["wait_timeout"] = "1";
    auto h = Handle::fromSettings(s);
    ASSERT_TRUE(h->ping().ok());
    EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows());
    // Asks the idle connection for its own id, so that the wait below watches this session and no
    // other.
    std::vector<Row> who = readAll(*h, "SELECT CONNECTION_ID(), ?", 1);  // on the connection now idle
    ASSERT_TRUE(who.size() == 1 && who[0][0]);
    std::string left = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + *who[0][0];
    // Waits until the session has left the server's process list, as a fixed sleep could be too
    // short on a slow machine.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      auto rows = admin->query(left);
      return rows && rows->at(0).at(0) == "0";
    })) << "the server did not close the idle connection";
    ::testing::internal::CaptureStderr();
    // With the check on, the closed socket is seen and the connection dropped before the statement
    // is tried. With it off, the statement fails first, and the look taken beforehand tells that
    // it can be tried again. The caller sees the full rows in both cases.
    EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows());
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find(" closing bad "), std::string::npos) << "the discarded connection is reported";
    // The first line break is also the last character, so exactly one line was written.
    EXPECT_EQ(diagnostics.find('\n'), diagnostics.size() - 1) << "once: " << diagnostics;
    EXPECT_EQ(h->openConnections(), 1);
  }
}

// Leaves the handle with two idle connections: two queries at once, both read to the end.
void makeTwoIdle(Handle& h, int64_t object) {
  {
    // `a` keeps its connection until its rows end, so `b` cannot share it and needs a second one.
    Result<Rows> a = h.query(userMeta, object);
    Result<Rows> b = h.query(userMeta, object);
    ASSERT_TRUE(a.ok() && b.ok());
    // Reading to the end is what gives the connection back; the rows themselves are not needed.
    while (a->next()) {
    }
    while (b->next()) {
    }
  }
  // A fatal failure here only leaves this function, which is why the callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(h.idleConnections(), 2);
}

TEST_F(HandleTest, IdleConnectionsClosedUnderThePoolAreReplaced) {
  Result<std::unique_ptr<TcpProxy>> proxy = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto h = Handle::fromSettings(tcpSettings(db, "127.0.0.1", proxy.value()->port()));
  // Two idle connections, both cut at once.
  ASSERT_NO_FATAL_FAILURE(makeTwoIdle(*h, id(1)));
  proxy.value()->closeAll();
  // Gives the closing of both sockets time to reach the client, so the next query finds them dead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows()) << "two broken tries, then a new connection";
  ::testing::internal::GetCapturedStderr();
  // Two connections were made by makeTwoIdle(). The query uses up its first two tries on them, and
  // the third try makes the third connection.
  EXPECT_EQ(proxy.value()->accepted(), 3);
  EXPECT_EQ(h->openConnections(), 1);
}

// A thread that holds its connection between queries gets that same connection back
// next time, even with two idle already, and a held connection that the server has
// dropped meanwhile is replaced like a dropped idle one.
TEST_F(HandleTest, HeldConnectionServesTheThreadsNextQueryAndIsRepairedLikeAnIdleOne) {
  constexpr const char* whoAmI = "SELECT CONNECTION_ID(), ?";
  // Gives "none" when there is no single id to read, so a failed query cannot pass for a new
  // connection.
  auto connectionId = [](Handle& h) {
    std::string error;
    std::vector<Row> rows = readAll(h, whoAmI, 1, &error);
    EXPECT_EQ(error, "");
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : std::string("none");
  };
  for (bool liveness : {true, false}) {
    SCOPED_TRACE(liveness ? "liveness check" : "no liveness check");
    Settings s = unixSettings(db);
    s.checkConnLiveness = liveness;
    auto h = Handle::fromSettings(s);
    // With two idle already the pool is full, so a connection that stays with the thread can be
    // told from one given back: the idle count drops to 1 and remains there.
    ASSERT_NO_FATAL_FAILURE(makeTwoIdle(*h, id(1)));

    // Holding is a setting of the calling thread, so it is tried on a thread that ends with the
    // round and leaves the test's main thread as it was.
    std::thread loads([&] {
      holdConnectionsOnThisThread();
      std::string first = connectionId(*h);
      EXPECT_EQ(h->idleConnections(), 1) << "held, not given back";
      EXPECT_EQ(connectionId(*h), first) << "the held connection serves the next query";
      EXPECT_EQ(h->openConnections(), 2);

      // Ends the held session from the server's side; the short sleep lets the close arrive before
      // the next query looks at the socket.
      ASSERT_TRUE(admin->exec("KILL CONNECTION " + first));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::testing::internal::CaptureStderr();
      // The held connection is tried first and dropped, and then the one idle connection takes its
      // place, so no new login is needed.
      std::string second = connectionId(*h);
      ::testing::internal::GetCapturedStderr();
      EXPECT_NE(second, first);
      EXPECT_NE(second, "none");
      EXPECT_EQ(h->openConnections(), 1) << "the dropped connection is closed, the idle one held instead";
      EXPECT_EQ(h->idleConnections(), 0);

      releaseHeldConnection();
      // Giving back moves the connection from the thread to the pool: the idle count goes from 0
      // to 1 while the number open stays 1.
      EXPECT_EQ(h->idleConnections(), 1);
      releaseHeldConnection();  // holds nothing now
      EXPECT_EQ(h->idleConnections(), 1);
    });
    // The thread must be done with the handle before the handle is destroyed at the end of the
    // round.
    loads.join();
    EXPECT_EQ(h->openConnections(), 1);
  }
}

TEST_F(HandleTest, ManyThreadsAtOnceKeepAtMostTwoIdle) {
  // The three users have different rows, so a result that reached the wrong thread would be
  // noticed.
  ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (" + idText(4) +
                          ", 'k', 'four'), (" + idText(5) + ", 'k', 'five')"));
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "text" : "prepared");
    Settings s = unixSettings(db);
    s.interpolateParams = interpolate;
    auto h = Handle::fromSettings(s);
    // Threads only count mismatches here; the main thread checks the sum once they are done.
    std::atomic<int> wrong{0};
    std::atomic<int> maxOpen{0};
    // Rounds of 16 threads until more than two connections were open at once, which a
    // loaded machine that runs the threads one after another may not give in one round
    // (the limit only ends a broken run).
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      std::vector<std::thread> threads;
      for (int t = 0; t < 16; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs; the rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
          for (int i = 0; i < 40; ++i) {
            // Neighbouring threads ask for different users at the same step: at i = 0, threads 0,
            // 1 and 2 ask for fixtures 1, 4 and 5.
            int which = (t + i) % 3;  // fixture 1, 4 or 5
            int64_t object = id(which == 0 ? 1 : which == 1 ? 4 : 5);
            std::string error;
            std::vector<Row> rows = readAll(*h, userMeta, object, &error);
            bool right = error.empty() && (which == 0   ? rows == std::vector<Row>{{"nickname", "ada"},
                                                                                   {"empty", std::nullopt},
                                                                                   {std::nullopt, "keyless"},
                                                                                   {"quote", "It's"}}
                                           : which == 1 ? rows == std::vector<Row>{{"k", "four"}}
                                                        : rows == std::vector<Row>{{"k", "five"}});
            if (!right) wrong.fetch_add(1);
            // This thread's own rows are finished by now, so a count above two comes from what
            // other threads hold or the pool keeps idle.
            int open = h->openConnections();
            int seen = maxOpen.load();
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // `seen`, and the loop ends once that value is at least `open`.
            while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
    } while (maxOpen.load() <= 2 && std::chrono::steady_clock::now() < giveUp);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(maxOpen.load(), 2) << "more than two connections were open at once";
    EXPECT_LE(h->idleConnections(), 2);
    // With the threads joined no query is running, so whatever is still open must be idle.
    EXPECT_EQ(h->openConnections(), h->idleConnections());
  }
}

TEST_F(HandleTest, ResultCutMidStreamEndsTheRowsWithAnError) {
  // Enough rows that the result is far longer than the cut.
  std::string values;
  std::string filler(1000, 'f');
  // 400 rows of over 1000 bytes each make a result of more than 400,000 bytes, against a cut set
  // at 100,000.
  for (int i = 0; i < 400; ++i) {
    if (i) values += ',';
    values.append("(")
        .append(idText(6))
        .append(", 'k")
        .append(std::to_string(i))
        .append("', '")
        .append(filler)
        .append("')");
  }
  ASSERT_TRUE(admin->exec("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES " + values));
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "text" : "prepared");
    Result<std::unique_ptr<TcpProxy>> proxy = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    proxy.value()->cutAfterServerBytes(100'000);
    Settings s = tcpSettings(db, "127.0.0.1", proxy.value()->port());
    s.interpolateParams = interpolate;
    auto h = Handle::fromSettings(s);
    ::testing::internal::CaptureStderr();
    Result<Rows> rows = h->query(userMeta, id(6));
    // The query itself succeeds, because rows are fetched one at a time; the cut only shows later,
    // in next().
    ASSERT_TRUE(rows.ok()) << rows.error();
    int n = 0;
    while (rows->next()) {
      // A row that next() reports must be complete: the cut may cost rows, but never hand out half
      // a value.
      EXPECT_EQ(rows->column(1), filler);
      ++n;
    }
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    // The two bounds show that rows did arrive before the cut and that the result did not arrive
    // whole.
    EXPECT_GT(n, 10);
    EXPECT_LT(n, 400);
    EXPECT_NE(rows->error(), "");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(rows->error().rfind("reading rows: ", 0), 0u) << rows->error();
    EXPECT_EQ(diagnostics, "") << "the caller logs the failure, not the handle";
    // next() releases the connection when it reports the failure, so the count is already 0 while
    // `rows` still exists.
    EXPECT_EQ(h->openConnections(), 0) << "the broken connection is closed, not kept";
  }
}

TEST_F(HandleTest, ReadTimeoutEndsAWaitForAFrozenServer) {
  Result<std::unique_ptr<TcpProxy>> proxy = TcpProxy::start("127.0.0.1", static_cast<uint16_t>(db.port));
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Settings s = tcpSettings(db, "127.0.0.1", proxy.value()->port());
  s.readTimeoutNs = 300'000'000;  // a fraction: at least one whole second, never none
  s.timeoutNs = 200'000'000;
  auto h = Handle::fromSettings(s);
  // Makes the connection while the proxy still passes data on, so the query below waits for an
  // answer and not for a login.
  ASSERT_TRUE(h->ping().ok());
  proxy.value()->setHang(true);
  ::testing::internal::CaptureStderr();
  std::string error;
  // The proxy holds the data back without closing, so the idle connection still looks alive. A
  // statement that timed out after being sent is not tried again.
  readAll(*h, userMeta, id(1), &error);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error, "");
  // A new connection meets the same frozen proxy: the connect timeout ends its wait.
  Status st = h->ping();
  EXPECT_FALSE(st.ok());
  proxy.value()->setHang(false);
}

TEST_F(HandleTest, ReadOnlyRefusalsCountAsBrokenWhenAsked) {
  for (bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "rejectReadOnly" : "default");
    Settings s = unixSettings(db);
    s.user = db.adminUser;
    s.password = db.adminPassword;
    s.rejectReadOnly = reject;
    // Makes the session's transactions read-only, so the server refuses the INSERT below. New
    // connections get the same setting, so trying again cannot help.
    s.systemVars["tx_read_only"] = "1";
    auto h = Handle::fromSettings(s);
    std::string error;
    // With rejectReadOnly each refused connection is replaced until the tries run out, and the
    // last refusal still reaches the caller. Without it the first refusal is returned at once.
    readAll(*h, "INSERT INTO wp_usermeta (user_id, meta_key) VALUES (?, 'never')", id(7), &error);
    EXPECT_NE(error.find("READ ONLY"), std::string::npos) << error;
    // A refusal that counts as broken discards the connection, the last one included. Otherwise it
    // is an ordinary statement error and the connection goes back to the pool.
    EXPECT_EQ(h->idleConnections(), reject ? 0 : 1);
  }
}

TEST_F(HandleTest, MultiStatementsLeaveTheConnectionUsable) {
  Settings s = unixSettings(db);
  s.interpolateParams = true;
  s.multiStatements = true;
  auto h = Handle::fromSettings(s);
  // Only the rows of the first statement are handed out. What the second one sends has to be
  // cleared off the connection, or the next query would read it as its own answer.
  std::vector<Row> rows = readAll(*h, "SELECT ?, 'first'; SELECT 2, 'second'", 1);
  EXPECT_EQ(rows, (std::vector<Row>{{"1", "first"}}));
  EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows());
  EXPECT_EQ(h->openConnections(), 1);

  s.multiStatements = false;
  std::string error;
  // The temporary handle lives until the end of this statement, so readAll() is done with its rows
  // before the handle goes.
  readAll(*Handle::fromSettings(s), "SELECT ?, 'first'; SELECT 2, 'second'", 1, &error);
  EXPECT_NE(error, "") << "without the flag the server refuses two statements";
}

// A local-file request of the server is refused with our text, or with the server's
// own error when it answers the refusal with one; either way nothing is read, nothing
// loaded, and the connection serves the next statement.
TEST_F(HandleTest, LocalFilesAreRefused) {
  auto allowed = admin->query("SELECT @@local_infile");
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  // If the server did not allow local files it would refuse the statement by itself, and the
  // client's own refusal would not be tested.
  ASSERT_EQ(allowed.value()[0][0], "1") << "the test server must ask for local files (mariadbd's default)";
  const std::string table = "pool_test_infile_" + std::to_string(getpid());
  // Under a strict mode the server refuses the column's default, but only once it has
  // asked for the file and had the refusal: REPLACE is not turned into IGNORE as a
  // plain local load is, and a plain load only warns.
  ASSERT_TRUE(admin->exec("SET SESSION sql_mode = ''; CREATE TABLE IF NOT EXISTS " + table +
                          " (a TEXT, d DATE NOT NULL DEFAULT '0000-00-00')"));
  const std::string ours = "local file '/etc/hostname' is not registered";
  const std::string servers = "Incorrect default value '0000-00-00' for column 'd'";
  // The text cases carry their '?' inside a SQL comment, since the statement has no place for a
  // value but must hold one placeholder. The prepared cases use it in SET.
  struct Case {
    const char* name;
    bool interpolate;
    std::string statement;
    std::string error;  // after "<call>: "
  } cases[] = {
      {"text, server answers OK", true, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE " + table + " (a) /* ? */",
       ours},
      {"prepared, server answers OK", false,
       "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE " + table + " (@x) SET a = ?", ours},
      {"text, server answers with its error", true,
       "LOAD DATA LOCAL INFILE '/etc/hostname' REPLACE INTO TABLE " + table + " (a) /* ? */", servers},
      {"prepared, server answers with its error", false,
       "LOAD DATA LOCAL INFILE '/etc/hostname' REPLACE INTO TABLE " + table + " (@x) SET a = ?", servers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = unixSettings(db);
    s.user = db.adminUser;
    s.password = db.adminPassword;
    s.interpolateParams = c.interpolate;
    s.systemVars["sql_mode"] = "'TRADITIONAL'";
    auto h = Handle::fromSettings(s);
    std::string error;
    readAll(*h, c.statement, 1, &error);
    // Errors begin with the client call that failed, so the exact comparison also proves which of
    // the two paths ran.
    std::string call = c.interpolate ? "mysql_real_query: " : "mysql_stmt_execute: ";
    EXPECT_EQ(error, call + c.error);
    EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows()) << "the connection is still in step";
    EXPECT_EQ(h->openConnections(), 1);
  }
  Result<std::vector<testsupport::SqlRow>> count = admin->query("SELECT COUNT(*) FROM " + table);
  ASSERT_TRUE(count.ok());
  // Counts over the four cases together: none of them may have left a row behind.
  EXPECT_EQ(count.value()[0][0], "0");
  ASSERT_TRUE(admin->exec("DROP TABLE " + table));
}

TEST_F(HandleTest, RowsAbandonedEarlyReleaseTheirConnection) {
  auto h = Handle::fromSettings(unixSettings(db));
  {
    Result<Rows> rows = h->query(userMeta, id(1));
    ASSERT_TRUE(rows.ok());
    // Reads one row of four, so the block ends with rows still unread. The destructor must then
    // call abandonRows() before it releases the connection, or the next query would meet them.
    ASSERT_TRUE(rows->next());
  }
  EXPECT_EQ(readAll(*h, userMeta, id(1)), expectedRows());
  // The bound holds whether the abandoned connection was cleared and used again or closed and
  // replaced; what must not happen is that it stays open beside a new one.
  EXPECT_LE(h->openConnections(), 1);
}

// A server that accepts and never greets: readTimeout, or timeout (the stream is not
// open before the greeting), whichever is sooner, ends the wait, for the check and for
// a query that needs a new connection, over TCP and a Unix socket.
TEST_F(HandleTest, ReadTimeoutOrTimeoutBoundsTheWaitForTheGreeting) {
  SilentListener tcp;
  // The process id keeps runs apart. The unlink that follows removes a socket file left under this
  // name, because bind() fails when the path exists.
  const std::string unixPath = "/tmp/metacached-silent-" + std::to_string(getpid()) + ".sock";
  ::unlink(unixPath.c_str());
  UniqueFd unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf() never writes past the fixed-size field and always ends the path with a zero byte.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", unixPath.c_str());
  ASSERT_EQ(::bind(unixListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(unixListener.get(), 16), 0);

  const std::string tcpAddress = "127.0.0.1:" + std::to_string(tcp.port);
  const std::string readLimit = "connect: reading from the server: i/o timeout";
  struct Case {
    const char* name;
    bool unix;
    bool query;
    // 0 sets no limit of that kind. Where both are given, one is 200 ms and the other an hour, so
    // the error text tells which of them ended the wait.
    int64_t readTimeoutNs, timeoutNs;
    std::string error;
  } cases[] = {
      {"tcp, check", false, false, 200'000'000, 0, readLimit},
      {"tcp, query", false, true, 200'000'000, 0, readLimit},
      {"unix socket, check", true, false, 200'000'000, 0, readLimit},
      {"unix socket, query", true, true, 200'000'000, 0, readLimit},
      {"tcp, the stream's limit is sooner", false, false, 3'600'000'000'000, 200'000'000,
       "dial tcp " + tcpAddress + ": i/o timeout"},
      {"tcp, the read limit is sooner", false, true, 200'000'000, 3'600'000'000'000, readLimit},
      {"unix socket, only the stream's limit", true, true, 0, 200'000'000, "dial unix " + unixPath + ": i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = c.unix ? unixSettings(db) : tcpSettings(db, "127.0.0.1", tcp.port);
    if (c.unix) s.address = unixPath;
    s.readTimeoutNs = c.readTimeoutNs;
    s.timeoutNs = c.timeoutNs;
    auto h = Handle::fromSettings(s);
    std::string error;
    if (c.query) {
      readAll(*h, userMeta, id(1), &error);
    } else {
      error = h->ping().error();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(h->openConnections(), 0);
  }
  ::unlink(unixPath.c_str());
}

// Every collation of the table makes a working connection: the collation itself where
// the server knows it, else its charset's default, else the server's own default, as
// the server does with a collation number it does not know at login.
TEST_F(HandleTest, EveryCollationOfTheTableConnects) {
  // Fetches the server's own default and a list such as "latin1=latin1_swedish_ci,..." of each
  // charset's default, so the expected values follow the server under test.
  Result<std::vector<testsupport::SqlRow>> defaults = admin->query(
      "SELECT @@global.collation_connection, (SELECT GROUP_CONCAT(CONCAT(CHARACTER_SET_NAME, '=', COLLATION_NAME)) "
      "FROM information_schema.COLLATIONS WHERE IS_DEFAULT = 'Yes')");
  ASSERT_TRUE(defaults.ok()) << defaults.error();
  const std::string serverDefault = *defaults.value()[0][0];
  // The commas added at both ends let each entry be found as ",name=", so a name cannot match the
  // tail of a longer one, and the last entry ends like the others.
  const std::string charsetDefaults = "," + *defaults.value()[0][1] + ",";
  auto charsetDefault = [&](std::string_view charset) -> std::string {
    size_t at = charsetDefaults.find("," + std::string(charset) + "=");
    if (at == std::string::npos) return "";
    // Skips the comma, the name and the equals sign. For ",latin1=latin1_swedish_ci," found at 0
    // this gives 0 + 6 + 2 = 8, where the collation starts.
    size_t from = at + charset.size() + 2;
    return charsetDefaults.substr(from, charsetDefaults.find(',', from) - from);
  };
  // The server's names of the table's utf8_* collations.
  auto asServerNames = [](std::string_view name) {
    std::string n(name);
    // The fourth position is just after "utf8", so "utf8_bin" becomes "utf8mb3_bin". Names that
    // begin with "utf8mb4_" do not match the prefix and stay as they are.
    if (n.rfind("utf8_", 0) == 0) n.insert(4, "mb3");
    return n;
  };

  for (const Collation& c : allCollations()) {
    SCOPED_TRACE(std::string(c.name));
    Settings s = unixSettings(db);
    s.collation = std::string(c.name);
    auto h = Handle::fromSettings(s);
    std::vector<Row> rows = readAll(*h, "SELECT @@collation_connection, ?", 0);
    ASSERT_EQ(rows.size(), 1u);
    std::string got = rows[0][0].value_or("NULL");
    std::string known = charsetDefault(c.charset);
    // The server's default is accepted only for a charset the server does not know. For a known
    // charset the result must be the collation itself or that charset's default.
    bool fits = got == asServerNames(c.name) || (!known.empty() && got == known) ||
                (known.empty() && got == serverDefault);
    EXPECT_TRUE(fits) << "got " << got << ", charset default '" << known << "', server default " << serverDefault;
  }

  // Those the test server lacks, with what each falls back to.
  struct Fallback {
    const char* collation;
    std::string expected;
  } fallbacks[] = {
      {"utf8mb4_0900_ai_ci", "utf8mb4_general_ci"},
      {"utf8_tolower_ci", "utf8mb3_general_ci"},
      {"gb18030_bin", serverDefault},
      {"gb18030_chinese_ci", serverDefault},
  };
  for (const Fallback& f : fallbacks) {
    SCOPED_TRACE(f.collation);
    Settings s = unixSettings(db);
    s.collation = f.collation;
    // Without a charset list the collation alone decides what the session gets.
    s.charsets.clear();
    std::vector<Row> rows = readAll(*Handle::fromSettings(s), "SELECT @@collation_connection, ?", 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], f.expected);
  }
}

// The packet limit holds for every statement sent: one that would exceed it fails
// without being sent, on either path, and leaves its connection usable.
TEST_F(HandleTest, PacketLimitHoldsForWhatIsSent) {
  // A statement travels as one command byte followed by its text. userMeta has 62 characters, so
  // its packet is 63 bytes: a limit of 62 must refuse it and 63 must let it through.
  const int64_t statementPacket = 1 + static_cast<int64_t>(std::string_view(userMeta).size());
  struct Case {
    const char* name;
    bool interpolate;
    int64_t limit;
    bool fits;
  } cases[] = {
      {"prepared, one byte short", false, statementPacket - 1, false},
      {"prepared, exactly", false, statementPacket, true},
      {"prepared, far too small", false, 20, false},
      {"text too long falls back to preparing, also too long", true, statementPacket - 1, false},
      {"text, room enough", true, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = unixSettings(db);
    s.interpolateParams = c.interpolate;
    s.maxAllowedPacket = c.limit;
    auto h = Handle::fromSettings(s);
    // Leaves one idle connection before the limit is tried, and shows that even the limit of 20
    // bytes lets a login and a ping through.
    ASSERT_TRUE(h->ping().ok());
    std::string error;
    std::vector<Row> rows = readAll(*h, userMeta, id(1), &error);
    if (c.fits) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(rows, expectedRows());
    } else {
      EXPECT_EQ(error, packetTooLarge);
    }
    // Refusing the statement sends nothing, so the connection is not broken and must be neither
    // closed nor replaced.
    EXPECT_EQ(h->idleConnections(), 1) << "the connection stays for the next query";
    EXPECT_EQ(h->openConnections(), 1);
  }
}

}  // namespace
}  // namespace metacached::database
