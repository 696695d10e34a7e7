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

} // namespace quillora::testing
