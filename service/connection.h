// handleConnection: the whole life of one client connection.
#pragma once

#include "cache/metadata_cache.h"
#include "runtime/runtime.h"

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
// "u" or "p", an undecodable request, or a get whose load failed.
//
// `connection` must belong to the loop the task is spawned on.
runtime::Task handleConnection(runtime::ClientConnection connection, cache::MetadataCache& users, cache::MetadataCache& posts);

}  // namespace metacached::service
