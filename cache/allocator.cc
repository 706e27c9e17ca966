// The heap allocator of the process: jemalloc when it is linked in, else the C library's.
#include "cache/allocator.h"

#include <malloc.h>

#include "common/sanitized.h"

// jemalloc's own entry points, present only when it is linked in (weak: null otherwise).
// Its header is not included: it would make them strong.
extern "C" {
size_t nallocx(size_t size, int flags) __attribute__((weak));
int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));
}

namespace metacached::cache::allocator {

namespace {

bool jemalloc() {
#ifdef METACACHED_SANITIZED_ALLOCATOR
  return false;
#else
  static const bool linked = nallocx != nullptr && mallctl != nullptr;
  return linked;
#endif
}

}  // namespace

const char* name() { return jemalloc() ? "jemalloc" : "glibc"; }

size_t blockBytes(size_t n) {
  if (jemalloc()) return nallocx(n, 0);
  // The C library's 8-byte header, rounded up to 16 bytes, at least 32. Blocks above
  // the mapping threshold take whole pages instead, which differs by less than a page
  // in blocks of a quarter of a MiB.
  return n <= 24 ? 32 : (n + 8 + 15) & ~size_t{15};
}

// Under a sanitizer the C library's heap is unused, and a trim would only set it up
// late, which the sanitizer's bookkeeping at thread exit does not expect.
void giveBack() {
#ifndef METACACHED_SANITIZED_ALLOCATOR
  if (jemalloc()) {
    // Every arena's unused dirty pages, at once (4096 is MALLCTL_ARENAS_ALL).
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
#endif
}

}  // namespace metacached::cache::allocator
