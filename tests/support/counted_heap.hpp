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
