// The bounds on requests that have not all arrived yet: how long one may take, how many
// bytes all of them may hold together, and how many are let go when descriptors run
// short. They are kept by the daemon's list of such connections.
#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/incomplete_requests.h"

namespace metacached::service {

// A client of this daemon writes its whole request right after it connects, so its
// bytes arrive within a scheduling delay of the connect: milliseconds, a second or so
// on a machine that swaps. Five seconds is far beyond that, and short enough that a
// crowd of connections that never send lets its descriptors go within seconds.
inline constexpr std::chrono::seconds requestTimeLimit{5};

// What all incomplete requests may hold in their buffers beyond each connection's own
// few hundred bytes: about 120 requests of the largest size at once (RequestFramer),
// while a real client's request is nearly always whole in its first read and never
// counts. 2,000 clients that each send a half request of the largest size then add
// about 12 MiB to the daemon at their peak (the budget, the connections' own state,
// and the reads under way on the event loops).
inline constexpr size_t incompleteRequestBytes = size_t{8} << 20;

// The oldest incomplete connections let go each time an accept fails for want of
// descriptors: enough that a queue of a few thousand silent connections ahead of a
// real client is worked through in a few dozen accept pauses.
inline constexpr size_t cutsPerShortage = 64;

// A connection listed less than this long ago is not let go for want of descriptors:
// the event loops accept a connection the moment its client has connected, often
// before its request, and a client caught in that gap is no crowd. A crowd of
// connections that send nothing is older than this by the next accept pause but one.
inline constexpr std::chrono::milliseconds shortageSpares{10};

// The daemon's list, made with the bounds above at the first call (runSocketService
// calls it before the first accept).
runtime::IncompleteRequests& incompleteRequests();

}  // namespace metacached::service
