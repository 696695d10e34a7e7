#include "platform/runtime/allocator_arenas.hpp"

#include <malloc.h>

// Under AddressSanitizer every allocation goes through the sanitizer's own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLORA_GLIBC_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLORA_GLIBC_ALLOCATOR 0
#endif
#endif
#ifndef QUILLORA_GLIBC_ALLOCATOR
#define QUILLORA_GLIBC_ALLOCATOR 1
#endif

namespace quillora {

void limit_allocator_arenas() {
#if QUILLORA_GLIBC_ALLOCATOR
    (void)::mallopt(M_ARENA_MAX, k_allocator_arenas);
#endif
}

void map_large_blocks() {
#if QUILLORA_GLIBC_ALLOCATOR
    // A size set here stays: glibc no longer moves it as blocks are freed.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_mapped_block_bytes));
#endif
}

} // namespace quillora
