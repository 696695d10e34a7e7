#pragma once

#include <cstddef>

namespace quillora {

// How many heaps (arenas) the allocator keeps for the threads of the process at most.
inline constexpr int k_allocator_arenas = 4;

// Keeps the allocator to k_allocator_arenas heaps for all threads. By default glibc gives each
// new thread a heap of its own, up to eight per core, and each reserves 64 MiB of address space
// however little it holds: a process whose workers come and go reserves gigabytes it never uses,
// and under an address-space limit (RLIMIT_AS) a large read then fails while the memory in use
// is a fraction of the limit. With few heaps the reservations stay about what is held. Called
// first thing in `main`, before the process starts threads (a heap made before it stays). Does
// nothing where the allocator is not glibc's (AddressSanitizer).
void limit_allocator_arenas();

} // namespace quillora
