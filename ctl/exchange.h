// One request to the daemon: connect to its socket, send the request, read the reply
// until the daemon closes the connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace metacached::ctl {

// The reply, empty when the daemon closed without answering. Errors: the socket could
// not be reached ("connect unix PATH: ..."), or the reply did not end within `limit`
// from the connect.
Result<std::string> exchange(const std::string& sockpath, std::string_view request, std::chrono::milliseconds limit);

}  // namespace metacached::ctl
