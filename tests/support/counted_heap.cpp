/*
 * Keeps a running total and a peak of the heap in two atomics, which the replaced operators new
 * and delete update. The array, sized and non-throwing forms lead to the same two functions, so a
 * block is added and taken off by the same measure. An optional limit makes allocations fail
 * before malloc is asked.
 */
#include "tests/support/counted_heap.hpp"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// Initialized at compile time, so allocations made by static constructors are counted correctly.
std::atomic<std::size_t> g_heap_in_use{0};
std::atomic<std::size_t> g_heap_peak{0};

std::atomic<std::size_t> g_heap_limit{0};

void* counted_allocation(std::size_t size) {
    std::size_t limit = g_heap_limit.load(std::memory_order_relaxed);
    if (limit != 0 && g_heap_in_use.load(std::memory_order_relaxed) + size > limit)
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory; operator new must give a
    // real block.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block)
        throw std::bad_alloc();
    std::size_t now = g_heap_in_use += malloc_usable_size(block);
    std::size_t peak = g_heap_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `peak`: with 500 in use against 300, if another thread stores 600
    // first, the loop sees 600 and stops.
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now))
        ;
    return block;
}

void* counted_allocation_or_null(std::size_t size) noexcept {
    try {
        return counted_allocation(size);
    } catch (...) {
        return nullptr;
    }
}

void counted_release(void* block) noexcept {
    if (!block)
        return;
    // Measured before the free, while the block is still valid.
    g_heap_in_use -= malloc_usable_size(block);
    std::free(block);
}

} // namespace

namespace quillora::testing {

std::size_t heap_in_use() {
    return g_heap_in_use.load();
}

std::size_t heap_peak() {
    return g_heap_peak.load();
}

void restart_heap_peak() {
    g_heap_peak = g_heap_in_use.load();
}

void limit_heap(std::size_t bytes) {
    g_heap_limit = bytes;
}

} // namespace quillora::testing

void* operator new(std::size_t size) {
    return counted_allocation(size);
}
void* operator new[](std::size_t size) {
    return counted_allocation(size);
}
// The forms that do not throw take the same way, so that every block is counted and released
// alike (the library's temporary buffers use them).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation_or_null(size);
}
void operator delete(void* block) noexcept {
    counted_release(block);
}
void operator delete[](void* block) noexcept {
    counted_release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    counted_release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    counted_release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    counted_release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    counted_release(block);
}
