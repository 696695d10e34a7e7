#include "platform/runtime/free_memory.hpp"

#include <malloc.h>

namespace quillora {

void release_free_memory() {
    // glibc trims every arena, the pages inside free blocks included, not only the top of the
    // main heap.
    (void)::malloc_trim(0);
}

void release_free_memory_over(std::size_t least) {
    // Free blocks in every arena, the main heap's top included.
    struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks >= least)
        release_free_memory();
}

} // namespace quillora
