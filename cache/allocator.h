// The heap allocator that the process runs with, as the cache's accounting sees it: what
// a block really takes, and handing freed memory back to the system.
//
// The daemon is linked with jemalloc (unless built without it, or under a sanitizer,
// whose allocator replaces every other); the tests and tools that link the cache run
// on the C library's allocator. Which one serves the process is found once, at the
// first call, from the symbols present, so every binary counts as its own heap takes.
// Thread-safe.
#pragma once

#include <cstddef>

namespace metacached::cache::allocator {

// Which allocator serves the process: "jemalloc" or "glibc".
const char* name();

// Bytes that a block of `n` bytes takes from the heap: jemalloc's size class, or the
// C library's header and rounding.
size_t blockBytes(size_t n);

// Hands the pages of freed memory back to the system now. Walks the whole heap: call it
// once much lies free, never on a request's path. Does nothing under a sanitizer.
void giveBack();

}  // namespace metacached::cache::allocator
