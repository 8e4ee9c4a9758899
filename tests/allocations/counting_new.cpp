/*
 * Replaces the program's global new and delete with forms over malloc and free that add to two
 * per-thread counters, which callers read before and after a stretch of code.
 */
#include "allocations/counting_new.h"

#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_bytes = 0;

void* Counted(std::size_t n) noexcept {
    ++t_allocations;
    t_bytes += n;
    // malloc(0) may return null, which operator new would take for failure, so a request of 0 asks
    // for 1 byte while t_bytes grows by 0.
    return std::malloc(n ? n : 1);
}
}  // namespace

uint64_t AllocationsOfThisThread() noexcept { return t_allocations; }
uint64_t AllocatedBytesOfThisThread() noexcept { return t_bytes; }

void* operator new(std::size_t n) {
    if (void* p = Counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
// Leaves the counters alone, so they give totals requested, not memory still held.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
