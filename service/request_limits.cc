// The daemon's list of incomplete requests.
#include "service/request_limits.h"

#include <string>

#include "common/no_destructor.h"

namespace metacached::service {

// Builds one process-wide list on the first call, from the header's limits, and returns a
// reference to that same list on later calls.
runtime::IncompleteRequests& incompleteRequests() {
  // The texts derive their numbers from the limits themselves: 8 << 20 bytes, shifted right by 20,
  // prints as 8; a fraction of a MiB would be dropped.
  static NoDestructor<runtime::IncompleteRequests> list(
      incompleteRequestBytes, requestTimeLimit,
      runtime::IncompleteRequests::Texts{
          "request not complete within " + std::to_string(requestTimeLimit.count()) + " s: connection closed",
          "incomplete requests hold " + std::to_string(incompleteRequestBytes >> 20) +
              " MiB: the oldest connection closed",
          "descriptors short: the oldest connection with an incomplete request closed"});
  return *list.get();
}

}  // namespace metacached::service
