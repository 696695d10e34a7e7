#include "platform/runtime/free_memory.hpp"

#include <malloc.h>

#include <atomic>

// Under AddressSanitizer the process allocates through the sanitizer's own allocator, and glibc's
// heap is never set up by a first malloc. malloc_trim and mallinfo2 then set it up on their first
// call, and two threads making that first call at once can both walk an arena list not yet linked.
// There is nothing of glibc's to trim in such a build, so these calls do nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLORA_GLIBC_HEAP_IN_USE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLORA_GLIBC_HEAP_IN_USE 0
#endif
#endif
#ifndef QUILLORA_GLIBC_HEAP_IN_USE
#define QUILLORA_GLIBC_HEAP_IN_USE 1
#endif

namespace quillora {

namespace {

std::atomic<FreeMemoryLook> g_free_memory_look{nullptr};

} // namespace

void watch_free_memory_looks(FreeMemoryLook look) {
    g_free_memory_look.store(look);
}

void release_free_memory() {
#if QUILLORA_GLIBC_HEAP_IN_USE
    // glibc trims every arena, the pages inside free blocks included, not only the top of the
    // main heap.
    (void)::malloc_trim(0);
#endif
}

void release_free_memory_over(std::size_t least) {
    if (auto look = g_free_memory_look.load())
        look();
#if QUILLORA_GLIBC_HEAP_IN_USE
    // Free blocks in every arena, the main heap's top included.
    struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks >= least)
        release_free_memory();
#else
    (void)least;
#endif
}

} // namespace quillora
