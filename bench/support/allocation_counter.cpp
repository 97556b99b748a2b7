/*
 * Replaces the global operator new and new[] so that each call adds one to a relaxed atomic
 * counter, which allocations_so_far reads; the deletes hand memory straight back to free.
 */
#include "bench/support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

std::size_t allocations_so_far() { return allocations.load(std::memory_order_relaxed); }

// Sanitizer builds leave operator new to their runtime, which keeps its own books.
#ifndef BENCH_NO_ALLOCATION_COUNT
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for one byte, so that each new yields a distinct non-null
    // pointer; failure throws as standard new must.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// These must use free, because the matching new took the memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
