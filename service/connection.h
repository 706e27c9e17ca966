// handleConnection: the whole life of one client connection.
#pragma once

#include "runtime/runtime.h"
#include "service/caches.h"

namespace metacached::service {

// Reads one request, decodes it, gets from or deletes in the chosen cache, writes at
// most one reply and closes the connection (by ending: the task owns the socket).
//
// Framing: reading stops as soon as the bytes hold one complete JSON value, when the
// first non-blank byte shows it cannot be an object, past the request size bound, or
// when the client ends its side. Replies: the encoded value list, "404" for an absent
// key, "200" after a delete of one object and after a forget ("f") of the whole chosen
// cache, the encoded objects for whole objects ("m", objects_reply.h; those whose load
// failed left out, and nothing when all failed), the stats object for a request of
// stats ("s" without "t", stats.h); nothing for any other command, an object type other than
// "u" or "p", an undecodable request, a get whose load failed, or a request that the
// caches do not serve (Caches::serves). Posts of a site (member "s") other than 1 come
// from its cache in `caches.sites`; a delete or forget there makes none; a forget of
// posts without "s" forgets every site's.
//
// `connection` must belong to the loop the task is spawned on.
runtime::Task handleConnection(runtime::ClientConnection connection, const Caches& caches);

}  // namespace metacached::service
