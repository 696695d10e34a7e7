#include "platform/runtime/free_memory.hpp"

#include <malloc.h>

namespace quillora {

void release_free_memory() {
    // glibc trims every arena, the pages inside free blocks included, not only the top of the
    // main heap.
    (void)::malloc_trim(0);
}

} // namespace quillora
