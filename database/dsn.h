// The connection-string parser: text to Settings, or the error that prevents it.
//
// Grammar: [user[:password]@][net[(addr)]]/dbname[?param1=value1&...&paramN=valueN]
// Parsing touches nothing outside itself except the time-zone database, which a
// `loc` parameter is looked up in. It never connects.
#pragma once

#include <string_view>

#include "common/result.h"
#include "database/settings.h"

namespace metacached::database {

// Parses and normalises a connection string. The error texts are fixed: they reach the
// operator in the start-up fatal line. The password never appears in an error text.
Result<Settings> parseDsn(std::string_view dsn);

}  // namespace metacached::database
