// Vector types of the compiler for the sample-wise loops: complex samples held
// as (re, im) pairs of doubles, one sample per v2d, four per v8d. Every
// operation on them is an IEEE add or multiply lane by lane, so the code paths
// chosen at run time for the different instruction sets (LANES_CLONES) give
// the same bits. The helpers are always inlined into the cloned loops, so the
// vector calling convention of the base instruction set never applies (the
// compiler's note about that convention is silenced here and in the files
// using them).
#pragma once

#include <complex>

#include <emmintrin.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lanes {

typedef double v2d __attribute__((vector_size(16)));
typedef double v8d __attribute__((vector_size(64)));
typedef long long v2i __attribute__((vector_size(16)));
typedef long long v8i __attribute__((vector_size(64)));

#define LANES_CLONES __attribute__((target_clones("avx512f", "avx", "default")))
#define LANES_INLINE inline __attribute__((always_inline))
// The same for a lambda (placed after its parameter list).
#define LANES_LINLINE __attribute__((always_inline))

template <class V>
LANES_INLINE V load(const double* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
LANES_INLINE V load(const std::complex<double>* p)
{
    V v;
    __builtin_memcpy(&v, static_cast<const void*>(p), sizeof v);
    return v;
}
template <class V>
LANES_INLINE void store(double* p, V v)
{
    __builtin_memcpy(p, &v, sizeof v);
}
template <class V>
LANES_INLINE void store(std::complex<double>* p, V v)
{
    __builtin_memcpy(static_cast<void*>(p), &v, sizeof v);
}

// A store that goes past the caches (a streaming store, in 16-byte pieces,
// which every instruction set of the clones has): for results that are kept
// but not read again soon, so that writing them neither fetches their old
// lines from memory first nor evicts data that is still to be read. The
// values stored are the same; the stores of a sweep are made visible to the
// other threads by stream_fence() before the sweep hands its rows back.
LANES_INLINE void stream(double* p, v2d v)
{
    __m128d x;
    __builtin_memcpy(&x, &v, sizeof x);
    _mm_stream_pd(p, x);
}
LANES_INLINE void stream(double* p, v8d v)
{
    stream(p, v2d{v[0], v[1]});
    stream(p + 2, v2d{v[2], v[3]});
    stream(p + 4, v2d{v[4], v[5]});
    stream(p + 6, v2d{v[6], v[7]});
}
inline void stream_fence() { _mm_sfence(); }

// (m * s) sample by sample: (mr sr - mi si) + i (mr si + mi sr), the
// operations of the complex product of the build (a difference x - y formed
// as x + (-y), which is the same number).
LANES_INLINE v2d cmul(v2d m, v2d s)
{
    const v2d mr = __builtin_shuffle(m, v2i{0, 0});
    const v2d mi = __builtin_shuffle(m, v2i{1, 1});
    const v2d sw = __builtin_shuffle(s, v2i{1, 0});
    const v2d sign = {-1.0, 1.0};
    return mr * s + (mi * sw) * sign;
}
LANES_INLINE v8d cmul(v8d m, v8d s)
{
    const v8d mr = __builtin_shuffle(m, v8i{0, 0, 2, 2, 4, 4, 6, 6});
    const v8d mi = __builtin_shuffle(m, v8i{1, 1, 3, 3, 5, 5, 7, 7});
    const v8d sw = __builtin_shuffle(s, v8i{1, 0, 3, 2, 5, 4, 7, 6});
    const v8d sign = {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0};
    return mr * s + (mi * sw) * sign;
}

}  // namespace lanes

#pragma GCC diagnostic pop
