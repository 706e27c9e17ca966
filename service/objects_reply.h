// serveObjects: the reply of whole objects ("m"), written as the socket drains.
#pragma once

#include <cstdint>
#include <vector>

#include "cache/metadata_cache.h"
#include "runtime/runtime.h"
#include "service/caches.h"
#include "service/stats.h"

namespace metacached::service {

// Whole objects, many at once, in a task of its own, so that the frame of every other
// connection stays small: waits for each of `ids` in `cache` (a client that hangs up
// meanwhile is let go at once), then writes the objects that loaded and fit
// (protocol/objects_reply.h), from the parts they keep when it can (one gather write),
// else through a window of the loop thread's (writeFrom). Nothing when none loaded.
// `counted` goes with the connection; `lease` keeps a site's cache alive. `socket`
// must belong to the loop the task is spawned on.
runtime::Task serveObjects(runtime::ClientConnection socket, OpenConnection counted, cache::MetadataCache& cache,
                           std::vector<int64_t> ids, SiteCaches::Lease lease);

}  // namespace metacached::service
