#pragma once

#include <cstddef>

namespace quillora {

// Hands the memory that the allocator keeps free, in every thread's arena, back to the system.
// Called after a large structure built on a worker is freed (a refused or dropped SyncTeX index):
// otherwise that worker's arena keeps the pages and the process's resident size adds up over
// many such structures. Takes a few milliseconds; thread-safe.
void release_free_memory();

// Calls release_free_memory when the allocator keeps at least `least` bytes free: for the moment
// a host goes idle, or a large request ends, or the room of a large value is given back, after
// which the pages it freed would otherwise stay with the process. Looking costs microseconds;
// thread-safe.
void release_free_memory_over(std::size_t least);

// For tests: `look` runs at the start of every release_free_memory_over (nullptr: none, the
// default), on the thread that calls it, also where nothing of the allocator's is handed back
// (AddressSanitizer). Set it while no release runs.
using FreeMemoryLook = void (*)();
void watch_free_memory_looks(FreeMemoryLook look);

// Calls release_free_memory when the scope it guards ends, however it ends: for work that builds
// large structures on the thread that runs it.
class ReleaseFreeMemoryOnExit {
  public:
    ReleaseFreeMemoryOnExit() = default;
    ~ReleaseFreeMemoryOnExit() { release_free_memory(); }
    ReleaseFreeMemoryOnExit(const ReleaseFreeMemoryOnExit&) = delete;
    ReleaseFreeMemoryOnExit& operator=(const ReleaseFreeMemoryOnExit&) = delete;
};

} // namespace quillora
