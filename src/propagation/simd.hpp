// The vector layer of the sample-wise loops (namespace simd): the one place
// that holds vector types, loads, stores and the run-time choice of
// instruction set. Every kernel that works on vectors of samples (the FFT,
// the mirror sweeps, the sums over fields) is written against it.
//
// A complex sample is a (re, im) pair of doubles: one sample per v2d, two per
// v4d, four per v8d. Every operation below is an IEEE add or multiply lane by
// lane (or a move of lanes), documented by the plain complex operation it
// equals, so the code paths chosen at run time for the different instruction
// sets (SIMD_CLONES) give the same bits as each other and as the plain loop
// of std::complex<double> of the build (-fcx-fortran-rules, no contraction).
//
// The helpers are always inlined into the cloned loops, so the vector calling
// convention of the base instruction set never applies (the compiler's note
// about that convention is silenced here and in the files using them).
#pragma once

#include <complex>

#include <emmintrin.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace simd {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
typedef long long v2i __attribute__((vector_size(16)));
typedef long long v4i __attribute__((vector_size(32)));
typedef long long v8i __attribute__((vector_size(64)));

// A loop compiled once per instruction set, the best one chosen at run time.
#define SIMD_CLONES __attribute__((target_clones("avx512f", "avx", "default")))
#define SIMD_INLINE inline __attribute__((always_inline))
// The same for a lambda (placed after its parameter list).
#define SIMD_LINLINE __attribute__((always_inline))

// The lanes of V at p, and V stored at p (no alignment asked).
template <class V>
SIMD_INLINE V load(const double* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
SIMD_INLINE V load(const std::complex<double>* p)
{
    V v;
    __builtin_memcpy(&v, static_cast<const void*>(p), sizeof v);
    return v;
}
template <class V>
SIMD_INLINE void store(double* p, const V& v)
{
    __builtin_memcpy(p, &v, sizeof v);
}
template <class V>
SIMD_INLINE void store(std::complex<double>* p, const V& v)
{
    __builtin_memcpy(static_cast<void*>(p), &v, sizeof v);
}

// A store that goes past the caches (a streaming store, in 16-byte pieces,
// which every instruction set of the clones has): for results that are kept
// but not read again soon, so that writing them neither fetches their old
// lines from memory first nor evicts data that is still to be read. The
// values stored are the same; the stores of a sweep are made visible to the
// other threads by stream_fence() before the sweep hands its rows back.
SIMD_INLINE void stream(double* p, v2d v)
{
    __m128d x;
    __builtin_memcpy(&x, &v, sizeof x);
    _mm_stream_pd(p, x);
}
SIMD_INLINE void stream(double* p, v8d v)
{
    stream(p, v2d{v[0], v[1]});
    stream(p + 2, v2d{v[2], v[3]});
    stream(p + 4, v2d{v[4], v[5]});
    stream(p + 6, v2d{v[6], v[7]});
}
inline void stream_fence() { _mm_sfence(); }

// The cache line at p fetched ahead of use: for writing when `own` (only set
// where the processor has PREFETCHW), else for reading.
SIMD_INLINE void fetch_line(const char* p, bool own)
{
#if defined(__x86_64__) || defined(__i386__)
    if (own) {
        asm("prefetchw %0" : : "m"(*p));
        return;
    }
#endif
    __builtin_prefetch(p, 0, 3);
}

// The same double in every lane.
template <class V>
SIMD_INLINE V splat(double x)
{
    V v;
    for (unsigned l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = x;
    return v;
}
// The sample z = (p[0], p[1]) in every sample of V.
template <class V>
SIMD_INLINE V broadcast(const double* p)
{
    V v;
    for (unsigned l = 0; l < sizeof(V) / sizeof(double); l += 2) {
        v[l] = p[0];
        v[l + 1] = p[1];
    }
    return v;
}

// The real and imaginary parts of each sample exchanged.
SIMD_INLINE v2d swapped(v2d v) { return __builtin_shuffle(v, v2i{1, 0}); }
SIMD_INLINE v4d swapped(v4d v) { return __builtin_shuffle(v, v4i{1, 0, 3, 2}); }
SIMD_INLINE v8d swapped(v8d v) { return __builtin_shuffle(v, v8i{1, 0, 3, 2, 5, 4, 7, 6}); }

// The samples of a vector in reverse order (a single sample is its own
// mirror image within itself).
SIMD_INLINE v8d reversed(v8d v) { return __builtin_shuffle(v, v8i{6, 7, 4, 5, 2, 3, 0, 1}); }
SIMD_INLINE v2d reversed(v2d v) { return v; }

// m * s sample by sample: (mr sr - mi si) + i (mr si + mi sr), the operations
// of the complex product of the build (a difference x - y formed as x + (-y),
// which is the same number).
SIMD_INLINE v2d cmul(v2d m, v2d s)
{
    const v2d mr = __builtin_shuffle(m, v2i{0, 0});
    const v2d mi = __builtin_shuffle(m, v2i{1, 1});
    const v2d sign = {-1.0, 1.0};
    return mr * s + (mi * swapped(s)) * sign;
}
SIMD_INLINE v8d cmul(v8d m, v8d s)
{
    const v8d mr = __builtin_shuffle(m, v8i{0, 0, 2, 2, 4, 4, 6, 6});
    const v8d mi = __builtin_shuffle(m, v8i{1, 1, 3, 3, 5, 5, 7, 7});
    const v8d sign = {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0};
    return mr * s + (mi * swapped(s)) * sign;
}

// Sums over samples. Each sum runs over the samples in their order, one
// addition per sample, as the plain loops of hilbert::power, hprod and disth
// do; independent sums run side by side in the lanes of a v2d, and the terms
// of four samples are formed at once.

// Lanes {even of x, even of y} plus {odd of x, odd of y}, sample by sample:
// the two-term sums of two quantities of each sample side by side.
SIMD_INLINE v8d pair_terms(v8d x, v8d y)
{
    return __builtin_shuffle(x, y, v8i{0, 8, 2, 10, 4, 12, 6, 14}) +
           __builtin_shuffle(x, y, v8i{1, 9, 3, 11, 5, 13, 7, 15});
}
SIMD_INLINE v2d pair_terms(v2d x, v2d y)
{
    return __builtin_shuffle(x, y, v2i{0, 2}) + __builtin_shuffle(x, y, v2i{1, 3});
}
// The same with the odd lanes times `sign` (a difference x - y formed as
// x + (-1) y, which is the same number).
SIMD_INLINE v8d pair_terms(v8d x, v8d y, v8d sign)
{
    return __builtin_shuffle(x, y, v8i{0, 8, 2, 10, 4, 12, 6, 14}) +
           __builtin_shuffle(x, y, v8i{1, 9, 3, 11, 5, 13, 7, 15}) * sign;
}
SIMD_INLINE v2d pair_terms(v2d x, v2d y, v2d sign)
{
    return __builtin_shuffle(x, y, v2i{0, 2}) + __builtin_shuffle(x, y, v2i{1, 3}) * sign;
}
// The terms {re, im} of conj(a) b: {ar br + ai bi, ar bi - ai br}.
template <class V>
SIMD_INLINE V hprod_terms(V a, V b)
{
    V sign;
    for (unsigned l = 0; l < sizeof(V) / sizeof(double); ++l) sign[l] = l % 2 == 0 ? 1.0 : -1.0;
    return pair_terms(a * b, a * swapped(b), sign);
}
// The terms {|a|^2, |b|^2}: {ar ar + ai ai, br br + bi bi}.
template <class V>
SIMD_INLINE V power_terms(V a, V b)
{
    return pair_terms(a * a, b * b);
}
// The change terms {|now - before|^2, |before|^2} (a difference squared does
// not depend on its sign, so the order of the two fields does not change the
// bits).
template <class V>
SIMD_INLINE V change_terms(V now, V before)
{
    return power_terms(now - before, before);
}
// The terms of one sample (v2d) or four (v8d) added to the running pair s
// one sample after the other.
SIMD_INLINE void add_terms(v2d& s, v8d t)
{
    s += __builtin_shufflevector(t, t, 0, 1);
    s += __builtin_shufflevector(t, t, 2, 3);
    s += __builtin_shufflevector(t, t, 4, 5);
    s += __builtin_shufflevector(t, t, 6, 7);
}
SIMD_INLINE void add_terms(v2d& s, v2d t) { s += t; }

}  // namespace simd

#pragma GCC diagnostic pop
