// Whether this build runs under a sanitizer whose allocator replaces every other
// (AddressSanitizer, ThreadSanitizer): METACACHED_SANITIZED_ALLOCATOR is then defined.
// Such an allocator keeps freed memory back on purpose, so what the process gives back
// to the system is neither asked for nor measured then.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define METACACHED_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define METACACHED_SANITIZED_ALLOCATOR 1
#endif
#endif
