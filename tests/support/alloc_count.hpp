// Counting of large allocations, for the tests that check that the passes of
// a model reuse their work fields. Include it in exactly one source file of a
// test program: it replaces the global operator new and delete. Counting is
// off until a test sets big_size (allocations of at least big_size bytes are
// counted in big_allocs); on_big, when set, is called after each counted one
// (a test acting at a chosen allocation: it must not allocate itself).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_count {
inline long big_allocs = 0;
inline std::size_t big_size = ~std::size_t(0);
inline void (*on_big)() = nullptr;
inline void count(std::size_t n)
{
    if (n < big_size) return;
    ++big_allocs;
    if (on_big) on_big();
}
}  // namespace alloc_count

// The replaced operator new and delete pair malloc and free; GCC cannot see
// that pairing through inlined std::allocator code (silenced for the file
// that includes this one).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    alloc_count::count(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// The grid arrays ask for storage aligned to a cache line.
void* operator new(std::size_t n, std::align_val_t a)
{
    alloc_count::count(n);
    const std::size_t al = static_cast<std::size_t>(a);
    const std::size_t size = n == 0 ? al : (n + al - 1) / al * al;
    if (void* p = std::aligned_alloc(al, size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
