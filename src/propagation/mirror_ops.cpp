/*
 * Forms the reflection of a field on a coated face, hflip(map * in), row by row, optionally adding
 * or accumulating other fields in the same sweep, and also the plain sample-wise product, sum and
 * copy of whole fields. Each public function sizes its output first. It then lets each_row or
 * over_samples share rows or sample ranges out, and each worker calls a helper from the anonymous
 * namespace on raw double pointers taken with dbl.
 */
#include "propagation/mirror_ops.hpp"

#include <algorithm>

#include "propagation/sweep_engine.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag {

namespace {

using namespace sweep;

constexpr Schedule W = Schedule::direct;

SIMD_CLONES
void reflect_row(std::size_t nx, const double* m, const double* s, double* o)
{
    // The map and input rows are passed as one-element arrays of pointers, the form walk takes
    // them in. The four row helpers differ only in the writer: it stores the mirrored product,
    // adds it to a, adds a * b, or stores it with the sum into u.
    Reflect<> put{o};
    walk<1, W>(nx, &m, &s, put);
}
SIMD_CLONES
void reflect_add_row(std::size_t nx, const double* m, const double* s, double* o, const double* a)
{
    ReflectAdd put{o, a};
    walk<1, W>(nx, &m, &s, put);
}
SIMD_CLONES
void reflect_madd_row(std::size_t nx, const double* m, const double* s, double* o, const double* a, const double* b)
{
    ReflectMadd put{o, a, b};
    walk<1, W>(nx, &m, &s, put);
}
SIMD_CLONES
void reflect_sum_row(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u)
{
    ReflectSum<> put{o, a, u};
    walk<1, W>(nx, &m, &s, put);
}

// Sample-wise product and sum of n samples.
template <bool Product>
SIMD_INLINE void samples(std::size_t n, const double* x, const double* y, double* o)
{
    const auto op = [](auto a, auto b) SIMD_LINLINE {
        if constexpr (Product) return cmul(a, b);
        else return a + b;
    };
    // Each complex sample takes two doubles, so sample q starts at offset 2q. The first loop
    // handles four samples per step and the tail loop one; e.g. n = 6 gives one wide step (samples
    // 0..3) and two single steps (4, 5). Each output depends only on the same samples of x and y,
    // which is why out may alias either.
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) store(o + 2 * q, op(load<v8d>(x + 2 * q), load<v8d>(y + 2 * q)));
    for (; q < n; ++q) store(o + 2 * q, op(load<v2d>(x + 2 * q), load<v2d>(y + 2 * q)));
}
SIMD_CLONES
void mul_samples(std::size_t n, const double* x, const double* y, double* o) { samples<true>(n, x, y, o); }
SIMD_CLONES
void add_samples(std::size_t n, const double* x, const double* y, double* o) { samples<false>(n, x, y, o); }

}  // namespace

void flipmul(const field& map, const field& in, field& out, const field* add)
{
    const std::size_t nx = grid_nx();
    // Only out is resized. map and add are read at the same row offsets, so they must already hold
    // at least in.size() samples on the same grid.
    out.resize(in.size());
    each_row([&](std::size_t row) {
        // The null test on add runs per row inside the worker, so one function serves both the
        // plain reflection and the reflection plus an added field.
        if (add) reflect_add_row(nx, dbl(map, row), dbl(in, row), dbl(out, row), dbl(*add, row));
        else reflect_row(nx, dbl(map, row), dbl(in, row), dbl(out, row));
    });
}

void flipmul_madd(const field& map, const field& in, const field& a, const field& b, field& out)
{
    const std::size_t nx = grid_nx();
    out.resize(in.size());
    each_row([&](std::size_t row) {
        reflect_madd_row(nx, dbl(map, row), dbl(in, row), dbl(out, row), dbl(a, row), dbl(b, row));
    });
}

void flipmul_sum(const field& map, const field& in, field& out, const field& add, field& sum)
{
    const std::size_t nx = grid_nx();
    out.resize(in.size());
    // sum is sized too, because reflect_sum_row writes both out and sum for every row.
    sum.resize(in.size());
    each_row([&](std::size_t row) {
        reflect_sum_row(nx, dbl(map, row), dbl(in, row), dbl(out, row), dbl(add, row), dbl(sum, row));
    });
}

void mul_into(const field& a, const field& b, field& out)
{
    out.resize(a.size());
    // over_samples hands each worker a half-open range [q0, q1), and the helper gets its length
    // and pointers offset to q0. Chunks therefore never overlap, and b must hold at least a.size()
    // samples.
    over_samples(a.size(), [&](std::size_t q0, std::size_t q1) { mul_samples(q1 - q0, dbl(a, q0), dbl(b, q0), dbl(out, q0)); });
}

void add_into(const field& a, const field& b, field& out)
{
    out.resize(a.size());
    over_samples(a.size(), [&](std::size_t q0, std::size_t q1) { add_samples(q1 - q0, dbl(a, q0), dbl(b, q0), dbl(out, q0)); });
}

void copy_samples(const field& src, field& dst)
{
    dst.resize(src.size());
    over_samples(src.size(), [&](std::size_t q0, std::size_t q1) {
        // The range bounds are size_t, so they are cast to the iterator difference type before
        // offsetting. Each worker copies only its own range of the already resized dst.
        std::copy(src.begin() + static_cast<std::ptrdiff_t>(q0), src.begin() + static_cast<std::ptrdiff_t>(q1),
                  dst.begin() + static_cast<std::ptrdiff_t>(q0));
    });
}

}  // namespace propag
