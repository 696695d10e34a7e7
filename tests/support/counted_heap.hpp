#pragma once
// The heap of the program that links counted_heap.cpp, counted: that file replaces the operators
// new and delete for the whole program, so every block the C++ library or the code under test
// allocates is counted by its usable size. Thread-safe.

#include <cstddef>

namespace quillora::testing {

// The bytes in use now.
std::size_t heap_in_use();
// The most bytes in use at once since the last restart_heap_peak().
std::size_t heap_peak();
// Starts the peak afresh from what is in use now.
void restart_heap_peak();
// From now on an allocation that would bring the bytes in use past `bytes` fails as the system's
// would when memory runs out (std::bad_alloc, or null for the forms that do not throw); 0 lifts
// the limit.
void limit_heap(std::size_t bytes);

// Limits the heap to what is in use now and `more` bytes, for the life of the object.
class HeapLimit {
  public:
    explicit HeapLimit(std::size_t more) { limit_heap(heap_in_use() + more); }
    ~HeapLimit() { limit_heap(0); }
    HeapLimit(const HeapLimit&) = delete;
    HeapLimit& operator=(const HeapLimit&) = delete;
};

// The heap used by one step: how far it rose at its peak, and what stays in use after it.
struct HeapUse {
    std::size_t peak = 0;
    std::size_t held = 0;
};

template <class Step> HeapUse measure_heap(Step&& step) {
    std::size_t start = heap_in_use();
    restart_heap_peak();
    step();
    std::size_t end = heap_in_use();
    return {heap_peak() - start, end > start ? end - start : 0};
}

} // namespace quillora::testing
