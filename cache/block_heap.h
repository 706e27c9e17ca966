// allocateBlock: the memory of a cached object's packed rows, all from one thread.
//
// The allocator keeps one heap per thread. A load thread's heap also holds the
// database connections that it opens and closes, and packed blocks placed between
// those leave holes that no later block fits. Blocks made by one allocating thread,
// which makes nothing else, lie together in a heap of their own, and a freed block
// leaves room that the next blocks reuse.
#pragma once

#include <cstddef>
#include <memory>

namespace metacached::cache {

// An uninitialised block of `size` bytes, aligned for any type, made on the
// allocating thread (started on first use, for the life of the process) and freed by
// the unique_ptr on any thread. Large blocks, which the allocator maps on their own,
// and every block when the thread cannot be started, are made on the caller's thread.
// Waits for the allocation. Throws std::bad_alloc when there is no memory, as new does.
// Thread-safe.
std::unique_ptr<char[]> allocateBlock(size_t size);

}  // namespace metacached::cache
