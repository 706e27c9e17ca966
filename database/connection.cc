// One connection to the server: connecting per the settings, running the one-argument
// statement prepared or as text, and reading its rows unbuffered.
#include "database/connection.h"

#include <errmsg.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "database/collations.h"
#include "database/diagnostics.h"
#include "database/dsn.h"
#include "database/prepared.h"

namespace metacached::database {

namespace {

constexpr unsigned readOnlyTransaction = 1792;  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
constexpr unsigned readOnlyServer = 1290;       // ER_OPTION_PREVENTS_STATEMENT (--read-only)
constexpr unsigned pluginNotAllowed = 5010;     // CR_PLUGIN_NOT_ALLOWED (restricted_auth)
constexpr unsigned unknownCollation = 1273;     // ER_UNKNOWN_COLLATION
constexpr unsigned unknownCharset = 1115;       // ER_UNKNOWN_CHARACTER_SET
// What a prepared execution of `arguments` 64-bit arguments sends: command, statement
// id, flags, iteration count, the NULL bitmap, the types-follow flag, then a type and a
// value per argument.
constexpr int64_t executePacketBytes(size_t arguments) {
  return 1 + 4 + 1 + 4 + static_cast<int64_t>((arguments + 7) / 8) + 1 + 10 * static_cast<int64_t>(arguments);
}
static_assert(executePacketBytes(1) == 1 + 4 + 1 + 4 + 1 + 1 + 2 + 8);
constexpr size_t maxPreparedPerConnection = 16;

// The authentication methods the client may answer with. Those that send the password
// in clear or as the pre-4.1 hash only with the allow settings; native unless refused.
std::string allowedAuthPlugins(const Settings& s) {
  std::string list = "client_ed25519,caching_sha2_password,sha256_password";
  if (s.allowNativePasswords) list += ",mysql_native_password";
  if (s.allowCleartextPasswords) list += ",mysql_clear_password,dialog";
  if (s.allowOldPasswords) list += ",mysql_old_password";
  return list;
}

bool isReadOnlyError(unsigned number) { return number == readOnlyTransaction || number == readOnlyServer; }

template <typename T>
void setOption(MYSQL* m, mysql_option option, const T& value) {
  mysql_optionsv(m, option, &value);
}

}  // namespace

unsigned int timeoutSeconds(int64_t nanoseconds) {
  if (nanoseconds <= 0) return 0;
  constexpr int64_t nsPerSecond = 1000000000;
  int64_t seconds = nanoseconds / nsPerSecond + (nanoseconds % nsPerSecond != 0 ? 1 : 0);
  return seconds > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(seconds);
}

Result<TcpEndpoint> splitTcpAddress(std::string_view address) {
  TcpEndpoint out;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Error{"address " + std::string(address) + ": missing ']' in address"};
    out.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return Error{"address " + std::string(address) + ": missing port in address"};
    portText = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error{"address " + std::string(address) + ": missing port in address"};
    if (address.find(':') != colon) return Error{"address " + std::string(address) + ": too many colons in address"};
    out.host = std::string(address.substr(0, colon));
    portText = address.substr(colon + 1);
  }
  if (!portText.empty()) {
    unsigned int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      return Error{"address " + std::string(address) + ": invalid port"};
    }
    out.port = port;
  }
  return out;
}

std::optional<std::string> interpolate(std::string_view statement, int64_t argument, int64_t maxPacket) {
  return interpolate(statement, std::span<const int64_t>(&argument, 1), maxPacket);
}

std::optional<std::string> interpolate(std::string_view statement, std::span<const int64_t> arguments,
                                       int64_t maxPacket) {
  if (static_cast<size_t>(std::count(statement.begin(), statement.end(), '?')) != arguments.size()) return std::nullopt;
  std::string text;
  text.reserve(statement.size() + 20 * arguments.size());
  for (int64_t argument : arguments) {
    size_t mark = statement.find('?');
    std::array<char, 24> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), argument);
    (void)ec;  // 24 characters always hold an int64
    text.append(statement.substr(0, mark));
    text.append(digits.data(), end);
    statement.remove_prefix(mark + 1);
  }
  text.append(statement);
  if (static_cast<int64_t>(text.size()) + 4 > maxPacket) return std::nullopt;
  return text;
}

namespace {

// The handler of local-file requests without allowAllFiles: every request is refused,
// and the refusal names the file. `refusedFile` is the Connection's member that keeps
// the name until the library asks for the refusal's text.
int refuseLocalFile(void** state, const char* file, void* refusedFile) {
  *static_cast<std::string*>(refusedFile) = file ? file : "";
  *state = refusedFile;
  return 1;
}
int readNoLocalFile(void*, char*, unsigned int) { return -1; }
void endNoLocalFile(void*) {}
int localFileRefusal(void* state, char* message, unsigned int size) {
  std::snprintf(message, size, "local file '%s' is not registered", static_cast<std::string*>(state)->c_str());
  return CR_UNKNOWN_ERROR;
}

}  // namespace

Connection::Connection(Key, std::unique_ptr<MYSQL, MysqlCloser> m, const Settings& s)
    : mysql(std::move(m)), settings(s), packetLimit(s.maxAllowedPacket) {
  if (!settings.allowAllFiles) {
    mysql_set_local_infile_handler(mysql.get(), refuseLocalFile, readNoLocalFile, endNoLocalFile, localFileRefusal,
                                   &refusedFile);
  }
}

Connection::~Connection() {
  // Statements first: closing one talks to the connection it was prepared on.
  textResult.reset();
  prepared.clear();
}

namespace {

// Where and how to log in, worked out once per connection attempt.
struct Login {
  bool unix = false;
  TcpEndpoint endpoint;
  std::string charset;
};

using Clock = std::chrono::steady_clock;

// How a login attempt ended: connected, refused by the library or the server
// (mysql_errno tells), or stopped by one of the settings' limits (`ownError` says which).
struct Attempt {
  std::unique_ptr<MYSQL, MysqlCloser> mysql;
  bool connected = false;
  std::string ownError;
};

// A limit in nanoseconds as poll's milliseconds, rounded up; -1 for none.
int pollMilliseconds(int64_t nanoseconds) {
  if (nanoseconds <= 0) return -1;
  int64_t ms = nanoseconds / 1000000 + (nanoseconds % 1000000 != 0 ? 1 : 0);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Logs in through the library's non-blocking interface, so that every wait of the
// login is made here with its own limit: each read within `readTimeout` and each write
// within `writeTimeout`, and the stream, up to the server's greeting, within `timeout`
// (a server that accepts and never greets has not opened anything usable). The
// library's blocking login bounds the wait for the greeting by its connect timeout
// alone, so a server that never greets would hold a connection attempt for ever when
// only readTimeout is set. A limit that runs out leaves its text in `ownError`.
bool connectWithin(const Settings& s, MYSQL* m, const Login& where, const std::string& password,
                   unsigned long flags, std::string* ownError) {
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  const char* db = s.database.empty() ? nullptr : s.database.c_str();
  // A year stands for any longer limit, so that the deadline cannot overflow.
  constexpr int64_t year = int64_t{365} * 24 * 3600 * 1'000'000'000;
  Clock::time_point openBy = Clock::now() + std::chrono::nanoseconds(std::min(s.timeoutNs, year));
  MYSQL* done = nullptr;
  int status = where.unix ? mysql_real_connect_start(&done, m, "localhost", s.user.c_str(), password.c_str(), db, 0,
                                                     s.address.c_str(), flags)
                          : mysql_real_connect_start(&done, m, where.endpoint.host.c_str(), s.user.c_str(),
                                                     password.c_str(), db, where.endpoint.port, nullptr, flags);
  // The server speaks first: until its greeting arrives, the client's only wait to
  // write is the TCP connect's.
  bool greeted = false;
  while (status != 0) {
    bool reading = (status & MYSQL_WAIT_READ) != 0;
    int opening = -1;  // what is left of `timeout`, while the stream is being opened
    if (!greeted && s.timeoutNs > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(openBy - Clock::now()).count();
      opening = left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int transfer = (greeted || reading) ? pollMilliseconds(reading ? s.readTimeoutNs : s.writeTimeoutNs) : -1;
    bool openingFirst = opening >= 0 && (transfer < 0 || opening <= transfer);
    int ours = openingFirst ? opening : transfer;
    int librarys = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
    bool oursFirst = ours >= 0 && (librarys < 0 || ours <= librarys);

    pollfd p{static_cast<int>(mysql_get_socket(m)), 0, 0};
    if (p.fd < 0) {
      *ownError = "connect: the client library gave no socket to wait on";
      return false;
    }
    if (reading) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    int n;
    do {
      n = ::poll(&p, 1, oursFirst ? ours : librarys);
    } while (n < 0 && errno == EINTR);
    int happened = 0;
    if (n == 0 && oursFirst) {
      if (openingFirst) {
        *ownError = "dial " + s.network + " " + s.address + ": i/o timeout";
      } else {
        *ownError = std::string("connect: ") + (reading ? "reading from" : "writing to") + " the server: i/o timeout";
      }
      return false;
    }
    if (n == 0) {
      happened = MYSQL_WAIT_TIMEOUT;
    } else {
      // An error or hang-up ends any wait; the library then finds out what happened.
      short any = POLLERR | POLLHUP | POLLNVAL;
      if (p.revents & (POLLIN | any)) happened |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | any)) happened |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
      happened &= status;
      greeted = greeted || reading;
    }
    status = mysql_real_connect_cont(&done, m, happened);
  }
  return done != nullptr;
}

// A client handle with every option the settings ask for, and the login attempted on
// it with `password` and the allowed authentication methods `plugins`.
Attempt attemptLogin(const Settings& s, const Login& where, const std::string& plugins, const std::string& password) {
  Attempt attempt;
  attempt.mysql.reset(mysql_init(nullptr));
  if (!attempt.mysql) return attempt;
  MYSQL* raw = attempt.mysql.get();

  unsigned int protocol = where.unix ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  setOption(raw, MYSQL_OPT_PROTOCOL, protocol);
  // Reads and writes after login; connectWithin bounds the waits of the login itself,
  // in place of the library's connect timeout.
  if (unsigned int t = timeoutSeconds(s.readTimeoutNs)) setOption(raw, MYSQL_OPT_READ_TIMEOUT, t);
  if (unsigned int t = timeoutSeconds(s.writeTimeoutNs)) setOption(raw, MYSQL_OPT_WRITE_TIMEOUT, t);

  // Charset names only: the handshake then announces that charset's default collation,
  // and another collation is set right after login. A charset the library does not
  // know cannot be announced; the session then starts with the library's default.
  if (mariadb_get_charset_by_name(where.charset.c_str()) != nullptr) {
    mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, where.charset.c_str());
  }

  my_bool on = 1;
  switch (s.tls) {
    case TlsMode::off:
      break;
    case TlsMode::verified:
      setOption(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, on);
      break;
    case TlsMode::unverified:
    case TlsMode::preferred:
      // "Use TLS when offered"; unverified checks afterwards that it was offered.
      setOption(raw, MYSQL_OPT_SSL_ENFORCE, on);
      break;
  }

  // Local-file requests are always taken, so that a refusal (the connection's own
  // handler, without allowAllFiles) can name the file that was asked for.
  unsigned int localInfile = 1;
  setOption(raw, MYSQL_OPT_LOCAL_INFILE, localInfile);

  mysql_optionsv(raw, MARIADB_OPT_RESTRICTED_AUTH, plugins.c_str());
  // The server's greeting names native; without native the first answer must come
  // from a method that is allowed, or every login is refused before it starts.
  if (plugins.find("mysql_native_password") == std::string::npos) {
    mysql_optionsv(raw, MYSQL_DEFAULT_AUTH, "client_ed25519");
  }

  unsigned long flags = 0;
  if (s.clientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (s.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  attempt.connected = connectWithin(s, raw, where, password, flags, &attempt.ownError);
  return attempt;
}

// The library's "Can't connect ..." texts end in the system's error number, as
// "(111)"; the system's own words for it say more: "(Connection refused)".
std::string withSystemReason(std::string text) {
  size_t open = text.rfind(" (");
  if (open == std::string::npos || text.empty() || text.back() != ')') return text;
  std::string_view digits(text.data() + open + 2, text.size() - open - 3);
  int number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number <= 0) return text;
  return text.substr(0, open + 2) + std::strerror(number) + ")";
}

// The library refused the method the server asked for, but names it unreliably (it
// reads the name from the wrong place on an authentication switch). To say which
// setting would allow it, each refused method is offered in turn on a fresh login with
// an empty password: the one the server asks for then gets past the refusal and fails
// on the password instead. An empty password gives nothing away, in clear or hashed.
std::string authRefusal(const Settings& s, const Login& where) {
  auto askedFor = [&](const char* plugin) {
    Attempt a = attemptLogin(s, where, allowedAuthPlugins(s) + "," + plugin, "");
    return a.mysql && a.ownError.empty() && (a.connected || mysql_errno(a.mysql.get()) != pluginNotAllowed);
  };
  if (!s.allowOldPasswords && askedFor("mysql_old_password")) {
    return "this user requires old password authentication. If you still want to use it, please add "
           "'allowOldPasswords=1' to your connection string";
  }
  if (!s.allowCleartextPasswords && askedFor("mysql_clear_password")) {
    return "this user requires clear text authentication. If you still want to use it, please add "
           "'allowCleartextPasswords=1' to your connection string";
  }
  if (!s.allowNativePasswords && askedFor("mysql_native_password")) {
    return "this user requires mysql native password authentication.";
  }
  return "this authentication plugin is not supported";
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const Settings& s) {
  std::optional<Collation> collation = findCollation(s.collation);
  if (!collation) return Error{"unknown collation"};

  Login where;
  where.charset = std::string(collation->charset);
  where.unix = s.network == "unix";
  bool tcp = s.network == "tcp" || s.network == "tcp4" || s.network == "tcp6";
  if (!where.unix && !tcp) {
    std::string shown = networkForErrors(s.network);
    return Error{"dial " + shown + ": unknown network " + shown};
  }
  if (tcp) {
    Result<TcpEndpoint> split = splitTcpAddress(s.address);
    if (!split) return Error{"dial " + s.network + " " + split.error()};
    where.endpoint = std::move(split.value());
  }
  // A negative limit for opening the stream means the attempt has run out of time.
  if (s.timeoutNs < 0) return Error{"dial " + s.network + " " + s.address + ": i/o timeout"};

  Attempt attempt = attemptLogin(s, where, allowedAuthPlugins(s), s.password);
  if (!attempt.mysql) return Error{"mysql_init: out of memory"};
  if (!attempt.ownError.empty()) return Error{attempt.ownError};
  std::unique_ptr<MYSQL, MysqlCloser> m = std::move(attempt.mysql);
  MYSQL* raw = m.get();
  if (!attempt.connected) {
    unsigned number = mysql_errno(raw);
    std::string text = mysql_error(raw);
    if (number == pluginNotAllowed) return Error{authRefusal(s, where)};
    if (number == CR_SSL_CONNECTION_ERROR && text.find("does not support") != std::string::npos) {
      return Error{"TLS requested but server does not support TLS"};
    }
    if (number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR) text = withSystemReason(std::move(text));
    return Error{"connect: " + text};
  }

  // The library always speaks 4.1 and checks nothing itself; a server that did not
  // announce it is refused here, after the login (no earlier hook exists).
  unsigned long capabilities = 0;
  mariadb_get_infov(raw, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities);
  if (!(capabilities & CLIENT_PROTOCOL_41)) return Error{"MySQL server does not support required protocol 41+"};

  if (s.tls == TlsMode::unverified && mysql_get_ssl_cipher(raw) == nullptr) {
    return Error{"TLS requested but server does not support TLS"};
  }
  if (tcp) {
    int keepAlive = 1;
    setsockopt(static_cast<int>(mysql_get_socket(raw)), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
  }

  auto c = std::make_unique<Connection>(Key{}, std::move(m), s);
  if (Status set = c->setUpSession(); !set) return Error{set.error()};
  return c;
}

Status Connection::fitsPacket(int64_t bytes) {
  if (packetLimit > 0 && bytes > packetLimit) {
    lastErrorNumber = 0;
    return Error{std::string(packetTooLarge)};
  }
  return {};
}

Status Connection::runText(std::string_view step, std::string_view sql, std::vector<TextRow>* rows) {
  MYSQL* m = mysql.get();
  auto failed = [&](std::string_view call) { return fail(step.empty() ? call : step, mysql_errno(m), mysql_error(m)); };
  if (Status fits = fitsPacket(1 + static_cast<int64_t>(sql.size())); !fits) return fits;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return failed("mysql_real_query");
  // Every result is read, so that the connection is ready for the next statement; the
  // first one's rows are kept when asked for.
  for (bool first = true;; first = false) {
    std::unique_ptr<MYSQL_RES, ResultFreer> result(mysql_store_result(m));
    if (mysql_errno(m) != 0) return failed("mysql_store_result");
    if (result && first && rows) {
      unsigned columns = mysql_num_fields(result.get());
      while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        TextRow& out = rows->emplace_back();
        out.reserve(columns);
        for (unsigned i = 0; i < columns; ++i) {
          if (row[i])
            out.emplace_back(std::in_place, row[i], lengths[i]);
          else
            out.emplace_back(std::nullopt);  // SQL NULL: a null pointer in the row
        }
      }
    }
    if (!mysql_more_results(m)) return {};
    if (mysql_next_result(m) > 0) return failed("mysql_next_result");
  }
}

Result<std::vector<Connection::TextRow>> Connection::queryText(std::string_view statement) {
  lastErrorNumber = 0;
  std::vector<TextRow> rows;
  if (Status st = runText({}, statement, &rows); !st) return Error{st.error()};
  return rows;
}

Status Connection::setUpSession() {
  // The limit first: every statement from here on is held to it.
  if (settings.maxAllowedPacket <= 0) {
    std::vector<TextRow> rows;
    if (Status st = runText("max_allowed_packet", "SELECT @@max_allowed_packet", &rows); !st) return st;
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return fail("max_allowed_packet", 0, "no value");
    packetLimit = std::strtoll(rows[0][0]->c_str(), nullptr, 10) - 1;
  }

  if (std::optional<Collation> collation = findCollation(settings.collation)) {
    if (Status st = setCollation(*collation); !st) return st;
  }

  if (!settings.charsets.empty()) {
    Status last;
    for (const std::string& name : settings.charsets) {
      last = runText("SET NAMES", "SET NAMES " + name);
      if (last) break;
    }
    if (!last) return last;
  }

  if (!settings.systemVars.empty()) {
    std::string set = "SET ";
    bool first = true;
    for (const auto& [name, value] : settings.systemVars) {
      if (!first) set += ',';
      first = false;
      set += name;
      set += '=';
      set += value;
    }
    if (Status st = runText("setting system variables", set); !st) return st;
  }
  return {};
}

Status Connection::setCollation(const Collation& collation) {
  std::string charset(collation.charset);
  bool announced = mariadb_get_charset_by_name(charset.c_str()) != nullptr;
  // A default collation was announced at login, and a server that does not know it has
  // already fallen back to its own default.
  if (announced && collation.isDefault) return {};
  Status st = collation.isDefault
                  ? runText("SET NAMES", "SET NAMES " + charset)
                  : runText("SET NAMES", "SET NAMES " + charset + " COLLATE " + std::string(collation.name));
  if (st || (lastErrorNumber != unknownCollation && lastErrorNumber != unknownCharset)) return st;
  // The server lacks the collation: its charset's default, as the server itself does
  // with a collation number it does not know at login.
  if (lastErrorNumber == unknownCollation) {
    st = runText("SET NAMES", "SET NAMES " + charset);
    if (st || lastErrorNumber != unknownCharset) return st;
  }
  // Nor does it know the charset: the server's own default, the values a login with an
  // unknown collation number gets.
  return runText("SET NAMES",
                 "SET character_set_client = DEFAULT, character_set_results = DEFAULT, "
                 "collation_connection = DEFAULT");
}

bool Connection::alive(std::string* reason) const {
  char byte;
  ssize_t n = ::recv(static_cast<int>(mysql_get_socket(mysql.get())), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (reason) {
    if (n == 0)
      *reason = "EOF";
    else if (n > 0)
      *reason = "unexpected read from socket";
    else
      *reason = std::strerror(errno);
  }
  return false;
}

Error Connection::fail(std::string_view step, unsigned number, const char* text) {
  lastErrorNumber = number;
  std::string message = std::string(step) + ": " + text;
  bool clientSide = number >= CR_MIN_ERROR && number <= CR_MAX_ERROR;
  if (breaksConnection(number) || clientSide || (settings.rejectReadOnly && isReadOnlyError(number))) isBroken = true;
  return Error{std::move(message)};
}

Status Connection::ping() {
  lastErrorNumber = 0;
  if (mysql_ping(mysql.get()) != 0) return fail("mysql_ping", mysql_errno(mysql.get()), mysql_error(mysql.get()));
  return {};
}

Status Connection::start(std::string_view statement, int64_t argument) {
  return start(statement, std::span<const int64_t>(&argument, 1));
}

Status Connection::start(std::string_view statement, std::span<const int64_t> arguments) {
  lastErrorNumber = 0;
  if (settings.interpolateParams) {
    if (std::optional<std::string> text = interpolate(statement, arguments, packetLimit)) return startText(*text);
  }
  return startPrepared(statement, arguments);
}

Status Connection::startText(const std::string& text) {
  if (Status fits = fitsPacket(1 + static_cast<int64_t>(text.size())); !fits) return fits;
  return afterQuery(mysql_real_query(mysql.get(), text.data(), text.size()));
}

Status Connection::afterQuery(int rc) {
  MYSQL* m = mysql.get();
  if (rc != 0) return fail("mysql_real_query", mysql_errno(m), mysql_error(m));
  textResult.reset(mysql_use_result(m));
  if (!textResult && mysql_errno(m) != 0) return fail("mysql_use_result", mysql_errno(m), mysql_error(m));
  return {};
}

Status Connection::startPrepared(std::string_view statement, std::span<const int64_t> arguments) {
  Prepared* p = nullptr;
  if (auto found = prepared.find(statement); found != prepared.end()) {
    p = found->second.get();
  } else {
    Result<std::unique_ptr<Prepared>> made = newStatement(statement);
    if (!made) return Error{made.error()};
    MYSQL_STMT* st = made.value()->statement.get();
    Result<Prepared*> kept = afterPrepare(mysql_stmt_prepare(st, statement.data(), statement.size()), statement,
                                          std::move(made.value()));
    if (!kept) return Error{kept.error()};
    p = kept.value();
  }
  if (Status ready = beforeExecute(*p, statement, arguments); !ready) return ready;
  return afterExecute(mysql_stmt_execute(p->statement.get()), *p, statement);
}

Result<std::unique_ptr<Connection::Prepared>> Connection::newStatement(std::string_view statement) {
  MYSQL* m = mysql.get();
  if (Status fits = fitsPacket(1 + static_cast<int64_t>(statement.size())); !fits) return Error{fits.error()};
  if (prepared.size() >= maxPreparedPerConnection) prepared.clear();
  auto p = std::make_unique<Prepared>();
  p->statement.reset(mysql_stmt_init(m));
  if (!p->statement) return fail("mysql_stmt_init", mysql_errno(m), mysql_error(m));
  return p;
}

Error Connection::failStatement(std::string_view step, MYSQL_STMT* st) {
  MYSQL* m = mysql.get();
  unsigned number = mysql_stmt_errno(st) ? mysql_stmt_errno(st) : mysql_errno(m);
  return fail(step, number, mysql_stmt_errno(st) ? mysql_stmt_error(st) : mysql_error(m));
}

Result<Connection::Prepared*> Connection::afterPrepare(int rc, std::string_view statement,
                                                       std::unique_ptr<Prepared> p) {
  MYSQL_STMT* st = p->statement.get();
  if (rc != 0) return failStatement("mysql_stmt_prepare", st);
  unsigned long count = mysql_stmt_param_count(st);
  p->arguments.assign(count, 0);
  p->params.assign(count, MYSQL_BIND{});
  for (unsigned long i = 0; i < count; ++i) {
    p->params[i].buffer_type = MYSQL_TYPE_LONGLONG;
    p->params[i].buffer = &p->arguments[i];
    p->params[i].is_unsigned = 0;
  }
  return prepared.emplace(std::string(statement), std::move(p)).first->second.get();
}

Status Connection::beforeExecute(Prepared& p, std::string_view statement, std::span<const int64_t> arguments) {
  if (Status fits = fitsPacket(executePacketBytes(arguments.size())); !fits) return fits;
  if (p.arguments.size() != arguments.size()) {
    lastErrorNumber = 0;
    return Error{"mysql_stmt_execute: expected " + std::to_string(p.arguments.size()) + " arguments, got " +
                 std::to_string(arguments.size())};
  }
  std::copy(arguments.begin(), arguments.end(), p.arguments.begin());
  if (mysql_stmt_bind_param(p.statement.get(), p.params.data()) != 0) return afterExecute(1, p, statement);
  return {};
}

Status Connection::afterExecute(int rc, Prepared& p, std::string_view statement) {
  MYSQL_STMT* st = p.statement.get();
  if (rc != 0) {
    Error e = failStatement("mysql_stmt_execute", st);
    // A statement whose server side may be gone is prepared afresh next time.
    if (auto found = prepared.find(statement); found != prepared.end()) prepared.erase(found);
    return e;
  }
  unsigned columns = mysql_stmt_field_count(st);
  if (p.binds.size() != columns) p.bindColumns(columns);
  if (columns > 0 && mysql_stmt_bind_result(st, p.binds.data()) != 0) {
    return fail("mysql_stmt_bind_result", mysql_stmt_errno(st), mysql_stmt_error(st));
  }
  current = &p;
  return {};
}

Connection::Fetch Connection::fetch(std::string* error) {
  if (current) return fetchPrepared(error);
  if (textResult) return fetchText(error);
  return Fetch::end;
}

Connection::Fetch Connection::fetchPrepared(std::string* error) {
  if (current->binds.empty()) {
    current = nullptr;
    return Fetch::end;
  }
  return afterFetchPrepared(mysql_stmt_fetch(current->statement.get()), error);
}

Connection::Fetch Connection::afterFetchPrepared(int rc, std::string* error) {
  Prepared& p = *current;
  MYSQL_STMT* st = p.statement.get();
  auto failed = [&](std::string_view step) {
    // A failed fetch may leave the statement's error empty and put it on the connection.
    Error e = failStatement(step, st);
    *error = lastErrorNumber == 0 ? std::string(step) + ": unknown error" : e.text;
    isBroken = true;  // the row stream cannot be resumed
    current = nullptr;
    return Fetch::failed;
  };
  if (rc == MYSQL_NO_DATA) {
    current = nullptr;
    return Fetch::end;
  }
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return failed("mysql_stmt_fetch");
  for (unsigned i = 0; i < p.binds.size(); ++i) {
    if (p.nulls[i]) continue;
    unsigned long length = p.lengths[i];
    if (length <= smallColumn) {
      p.row[i] = std::string_view(p.buffers[i].data(), length);
      continue;
    }
    // Too long for the small buffer: the full length is known, fetch it whole (from
    // the row already read: no round trip).
    std::string& whole = p.longValues[i];
    whole.resize(length);
    MYSQL_BIND into = p.binds[i];
    into.buffer = whole.data();
    into.buffer_length = length;
    if (mysql_stmt_fetch_column(st, &into, i, 0) != 0) return failed("mysql_stmt_fetch_column");
    p.row[i] = whole;
  }
  return Fetch::row;
}

Connection::Fetch Connection::fetchText(std::string* error) {
  return afterFetchText(mysql_fetch_row(textResult.get()), error, false);
}

Connection::Fetch Connection::afterFetchText(MYSQL_ROW row, std::string* error, bool mustNotBlock) {
  MYSQL* m = mysql.get();
  textRow = row;
  if (textRow) {
    textLengths = mysql_fetch_lengths(textResult.get());
    return Fetch::row;
  }
  unsigned number = mysql_errno(m);
  std::string text = number ? mysql_error(m) : "";
  textResult.reset();
  // With multiStatements the later statements' results follow; the handle hands out
  // the first one only, so the rest is read and dropped to keep the connection usable
  // (or, where reading must not block, the connection is not used again).
  if (number == 0 && mustNotBlock && mysql_more_results(m)) isBroken = true;
  while (number == 0 && !mustNotBlock && mysql_more_results(m)) {
    if (mysql_next_result(m) > 0) {
      number = mysql_errno(m);
      text = mysql_error(m);
      break;
    }
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    number = mysql_errno(m);
    if (number) text = mysql_error(m);
  }
  if (number == 0) return Fetch::end;
  *error = fail("mysql_fetch_row", number, text.c_str()).text;
  isBroken = true;
  return Fetch::failed;
}

std::optional<std::string_view> Connection::column(unsigned i) const {
  if (current) {
    if (current->nulls[i]) return std::nullopt;
    return current->row[i];
  }
  if (textRow) {
    if (!textRow[i]) return std::nullopt;
    return std::string_view(textRow[i], textLengths[i]);
  }
  return std::nullopt;
}

void Connection::abandonRows() {
  if (textResult) {
    textResult.reset();  // reads and drops the rest of the result
    if (mysql_errno(mysql.get()) != 0 || mysql_more_results(mysql.get())) isBroken = true;
  }
  if (current) {
    // The unread rows of a prepared statement are still on the wire; rather than trust
    // a flush, the connection is not reused.
    current = nullptr;
    isBroken = true;
  }
}

}  // namespace metacached::database
