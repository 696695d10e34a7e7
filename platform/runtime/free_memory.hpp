#pragma once

namespace quillora {

// Hands the memory that the allocator keeps free, in every thread's arena, back to the system.
// Called after a large structure built on a worker is freed (a refused or dropped SyncTeX index):
// otherwise that worker's arena keeps the pages and the process's resident size adds up over
// many such structures. Takes a few milliseconds; thread-safe.
void release_free_memory();

} // namespace quillora
