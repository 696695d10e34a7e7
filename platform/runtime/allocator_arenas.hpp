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

// The size from which every block has a mapping of its own (k_mapped_block_bytes).
inline constexpr std::size_t k_mapped_block_bytes = std::size_t(1) << 20;

// Gives every block of k_mapped_block_bytes or more a mapping of its own, handed back to the
// system the moment it is freed. By default glibc raises that size each time such a block is
// freed, up to 32 MiB, and the blocks below it then come from the heaps, whose freed pages stay
// resident until they are trimmed: a line's buffer, a body or a parse's arrays that the memory
// account counted until they went would hold their pages beside those of the next value let in
// by the same room. Called in `main` with limit_allocator_arenas. Does nothing where the
// allocator is not glibc's (AddressSanitizer).
void map_large_blocks();

} // namespace quillora
