// jemalloc's settings for the daemon, read by jemalloc at its start (linked in only with
// jemalloc: cmake/allocator.cmake).
//
// A background thread hands freed pages back to the system (dirty_decay_ms: within a
// second of their free, gradually), so that what eviction and deletes free leaves the
// process without a purge on a request's path; muzzy_decay_ms 0: pages it has let go
// of are not kept mapped in between.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
