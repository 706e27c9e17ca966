// The connection-string parser: text to Settings, or the error that prevents it.
//
// Grammar: [user[:password]@][net[(addr)]]/dbname[?param1=value1&...&paramN=valueN]
// Parsing touches nothing outside itself except the time-zone database, which a
// `loc` parameter is looked up in. It never connects. All functions here are safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/settings.h"

namespace metacached::database {

// Parses and normalises a connection string. The error texts are fixed: they reach the
// operator in the start-up fatal line. The password never appears in an error text.
//
// The string splits at its last '/': credentials end at the last '@' before it (the
// user name at the first ':' of them), the address is the text between the first '('
// after the credentials and a ')' right before that slash, and the parameters follow
// the first '?' after it. User, password, network, address and database name are taken
// byte for byte. Normalising fills in the network ("tcp"), the address (127.0.0.1:3306,
// /tmp/mysql.sock) and a tcp address's missing port (:3306, IPv6 put in brackets).
Result<Settings> parseDsn(std::string_view dsn);

// A network name as error texts show it. No network name holds a colon; one that does
// is credentials whose '@' went missing (`user:pwtcp(host)/db`), so everything after
// its first colon, a password, is shown as "...": "user:...".
std::string networkForErrors(std::string_view network);

// Writes `settings` back as a connection string that parseDsn() turns into the same
// settings: every parameter spelled out, decoded values percent-encoded. Meant for
// settings parseDsn() made; the password is written as it is, so the result is as
// secret as the original string.
std::string describeDsn(const Settings& settings);

// Overwrites the password of the connection string `text` (`size` bytes) with 'x'
// bytes, in place, by the same split as parseDsn(), so that a program's command line
// no longer shows it. A string without a password is left as it is.
void scrubPassword(char* text, size_t size);

}  // namespace metacached::database
