#include "propagation/fft.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "propagation/simd.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag {

namespace {

// ---------------------------------------------------------------------------
// Twiddle and bit-reversal tables.
//
// For a line of n = 2^s samples and a direction isign, stage number q (half
// span h = 2^(q-1), angle step theta = pi / h reached by exact halvings of pi)
// uses the twiddles w_k = cos(a) + i sin(a), a = (k * theta) * isign, for
// k = 0..h-1. The table stores them stage after stage (the stage of half span
// h starts at entry h - 1), in the two forms the butterflies load directly:
//   wr: (Re w_k, Re w_k)        wi: (-Im w_k, +Im w_k)
// so that w * v = wr * v + wi * swap(v) lane by lane, with the same products
// and sums as (Re w Re v - Im w Im v) + i (Re w Im v + Im w Re v).
// ---------------------------------------------------------------------------

struct Twiddles {
    std::vector<double> wr;   // 2 (n - 1) values, from entry r of the storage
    std::vector<double> wi;   // 2 (n - 1) values, from entry i of the storage
    std::size_t r = 0, i = 0;   // offsets that put the tables on 64-byte boundaries
    const double* re() const { return wr.data() + r; }
    const double* im() const { return wi.data() + i; }
    bool ready = false;
};

// Offset (in elements of size `size`) from p to the next 64-byte boundary: a
// vector of four complex samples then sits in one cache line.
std::size_t to_line(const void* p, std::size_t size)
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return ((64 - a % 64) % 64) / size;
}

constexpr int maxlog = 30;
std::array<std::array<Twiddles, maxlog + 1>, 2> twiddle_cache;   // [isign == -1][log2 n]
std::array<std::vector<int>, maxlog + 1> bitrev_cache;           // [log2 n]

int log2of(int n)
{
    int s = 0;
    while ((1 << s) < n) ++s;
    return s;
}

const Twiddles& twiddles(int n, int isign)
{
    Twiddles& t = twiddle_cache[isign == -1 ? 1 : 0][log2of(n)];
    if (t.ready) return t;
    const std::size_t len = 2 * static_cast<std::size_t>(n > 1 ? n - 1 : 0);
    t.wr.assign(len + 8, 0.0);
    t.wi.assign(len + 8, 0.0);
    t.r = to_line(t.wr.data(), sizeof(double));
    t.i = to_line(t.wi.data(), sizeof(double));
    double theta = std::numbers::pi;
    for (int h = 1; h < n; h *= 2) {
        for (int k = 0; k < h; ++k) {
            const double a = (static_cast<double>(k) * theta) * static_cast<double>(isign);
            const double c = std::cos(a);
            const double s = std::sin(a);
            const std::size_t e = 2 * static_cast<std::size_t>(h - 1 + k);
            t.wr[t.r + e] = c;
            t.wr[t.r + e + 1] = c;
            t.wi[t.i + e] = -s;
            t.wi[t.i + e + 1] = s;
        }
        theta = theta / 2;
    }
    t.ready = true;
    return t;
}

// Bit-reversal permutation of the 1-based algorithm (j = 1; for i: swap when
// j > i; m = n/2; while m > 1 and j > m: j -= m, m /= 2; j += m), recorded as
// perm[i] = the sample that lands at position i (0-based). The swaps of that
// algorithm compose to exactly this involution.
const std::vector<int>& bitrev(int n)
{
    std::vector<int>& p = bitrev_cache[log2of(n)];
    if (static_cast<int>(p.size()) == n) return p;
    p.resize(n);
    for (int i = 0; i < n; ++i) p[i] = i;
    int j = 1;
    for (int i = 1; i <= n; ++i) {
        if (j > i) std::swap(p[i - 1], p[j - 1]);
        int m = n / 2;
        while (m > 1 && j > m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
    return p;
}

// Scratch storage of each thread, reused by every transform: a work line for
// the x pass and a block of columns for the y pass. It grows to the largest
// grid met and is never given back, so a run allocates nothing once its first
// propagation is done.
thread_local std::vector<cplx> line_scratch;
thread_local std::vector<cplx> block_scratch;

cplx* scratch(std::vector<cplx>& v, std::size_t n)
{
    if (v.size() < n + 4) v.resize(n + 4);
    return v.data() + to_line(v.data(), sizeof(cplx));
}

// Number of x samples the y pass transforms together: a block of ny rows of
// this many contiguous samples stays in cache while all stages run over it.
// With several threads, narrower blocks (down to 8 samples, two cache lines a
// row) until every thread has a few blocks to take on demand: measured 12 to
// 25 % faster on 128^2 and 256^2 grids, where 32-sample blocks leave one or
// two per thread and the pass waits on the slowest. Every column is the same
// line transform whatever block it is in.
constexpr int yblock = 32;

using parallel::pieces_per_thread;

// Whether the processor has PREFETCHW. A pass in place reads each line of the
// field that another core wrote in the pass before and then overwrites it:
// fetched for writing, the line moves once, instead of being copied for
// reading and then claimed from the other core a second time.
bool has_write_prefetch()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("prfchw") != 0;
    }();
    return has;
}

// Work of one pass over an nx by ny field, for the pool's threshold.
std::size_t pass_work(int nx, int ny) { return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }

int block_width(int nx, int ny)
{
    int bw = nx < yblock ? nx : yblock;
    if (pass_work(nx, ny) < parallel::min_work()) return bw;
    const int nt = parallel::threads();
    if (nt < 2) return bw;
    while (bw > 8 && nx / bw < nt * pieces_per_thread) bw /= 2;
    return bw;
}

void check_isign(int isign)
{
    if (isign != 1 && isign != -1) {
        textio::Rec r;
        r << "error in the FFT: direction" << isign << "is neither +1 nor -1";
        textio::fatal(r.str());
    }
}

void check_length(int n)
{
    if (!ispow2(n)) {
        textio::Rec r;
        r << "error in the FFT: line length" << n << "is not a power of two";
        textio::fatal(r.str());
    }
}

// ---------------------------------------------------------------------------
// Butterfly kernels. Vector types of the compiler holding one (v2d), two (v4d)
// or four (v8d) complex samples as (re, im) pairs; every operation is an IEEE
// add or multiply lane by lane, so the code paths chosen at run time for the
// different instruction sets give the same bits.
//
// Two or three successive stages (half spans h, 2h, 4h) are done together on
// four or eight samples at a time, t(k), t(k+h), t(k+2h), ...: the same
// butterflies with the same twiddles as stage after stage, only kept in
// registers in between. Any order of the butterflies that respects their
// data flow gives the same bits, since each output sample is always formed by
// the same chain of products and sums.
//
// Schedule: lines of 32 samples and more (line_fast) and y-pass blocks of 16
// rows and more (block_fast) take the first three stages with the bit
// reversal on load, then groups of three stages (two when four are left), the
// last group writing straight into the destination with the 1/n scale and
// the multiplier applied to each result as it leaves the registers (scale
// first, then product, as the separate sweeps did). Shorter lines keep the
// two-stage kernels below.
// ---------------------------------------------------------------------------

using namespace simd;

// A twiddle w broadcast over a vector, as the pair (Re w, Re w) and (-Im w, Im w):
// w v = wr v + wi swapped(v) gives (Re w Re v - Im w Im v, Re w Im v + Im w Re v)
// (simd::broadcast of the pairs stored so).

// One butterfly: a <- u + w v, b <- u - w v.
template <class V>
SIMD_INLINE void bfly2(double* a, double* b, const V& wr, const V& wi)
{
    const V u = load<V>(a), v = load<V>(b);
    const V p = wr * v + wi * swapped(v);
    store(a, u + p);
    store(b, u - p);
}

// Two stages on four samples in registers: stage h pairs (x0, x1) and
// (x2, x3) with w1, stage 2h pairs (x0, x2) with w2 and (x1, x3) with w3.
template <class V>
SIMD_INLINE void bfly4r(V& x0, V& x1, V& x2, V& x3, const V& w1r, const V& w1i, const V& w2r, const V& w2i,
                         const V& w3r, const V& w3i)
{
    const V p = w1r * x1 + w1i * swapped(x1);
    const V y0 = x0 + p, y1 = x0 - p;
    const V q = w1r * x3 + w1i * swapped(x3);
    const V y2 = x2 + q, y3 = x2 - q;
    const V r = w2r * y2 + w2i * swapped(y2);
    x0 = y0 + r;
    x2 = y0 - r;
    const V s = w3r * y3 + w3i * swapped(y3);
    x1 = y1 + s;
    x3 = y1 - s;
}

// The same on four samples in memory.
template <class V>
SIMD_INLINE void bfly4(double* a0, double* a1, double* a2, double* a3, const V& w1r, const V& w1i,
                        const V& w2r, const V& w2i, const V& w3r, const V& w3i)
{
    V x0 = load<V>(a0), x1 = load<V>(a1), x2 = load<V>(a2), x3 = load<V>(a3);
    bfly4r(x0, x1, x2, x3, w1r, w1i, w2r, w2i, w3r, w3i);
    store(a0, x0);
    store(a1, x1);
    store(a2, x2);
    store(a3, x3);
}

// Butterfly stages of half span h0 (4 or more) and up of one contiguous line
// t of n samples. Twiddle k of the stage of half span h is at
// twr/twi + 2 (h - 1 + k).
SIMD_INLINE void line_stages_from(double* t, int n, int h, const double* twr, const double* twi)
{
    // Four samples per vector.
    while (h < n) {
        if (2 * h < n) {
            const double* t1r = twr + 2 * (h - 1);
            const double* t1i = twi + 2 * (h - 1);
            const double* t2r = twr + 2 * (2 * h - 1);
            const double* t2i = twi + 2 * (2 * h - 1);
            for (int g = 0; g < n; g += 4 * h) {
                double* a = t + 2 * g;
                for (int k = 0; k < 2 * h; k += 8) {
                    bfly4<v8d>(a + k, a + 2 * h + k, a + 4 * h + k, a + 6 * h + k, load<v8d>(t1r + k),
                               load<v8d>(t1i + k), load<v8d>(t2r + k), load<v8d>(t2i + k), load<v8d>(t2r + 2 * h + k),
                               load<v8d>(t2i + 2 * h + k));
                }
            }
            h *= 4;
        } else {
            const double* t1r = twr + 2 * (h - 1);
            const double* t1i = twi + 2 * (h - 1);
            for (int g = 0; g < n; g += 2 * h) {
                double* a = t + 2 * g;
                for (int k = 0; k < 2 * h; k += 8)
                    bfly2<v8d>(a + k, a + 2 * h + k, load<v8d>(t1r + k), load<v8d>(t1i + k));
            }
            h *= 2;
        }
    }
}

// Transform of one line: t(i) = src(perm(i)) (bit-reversal), then every
// stage. The first two stages (half spans 1 and 2, whose twiddles are the same
// for every group of four) run on the samples as they are gathered, two
// groups of four per vector.
SIMD_CLONES
void line_transform(double* t, const cplx* src, const int* perm, int n, const double* twr, const double* twi)
{
    const double* r = reinterpret_cast<const double*>(src);
    if (n < 8) {
        for (int i = 0; i < n; ++i) {
            t[2 * i] = r[2 * perm[i]];
            t[2 * i + 1] = r[2 * perm[i] + 1];
        }
        if (n == 2) bfly2<v2d>(t, t + 2, load<v2d>(twr), load<v2d>(twi));
        if (n == 4)
            bfly4<v2d>(t, t + 2, t + 4, t + 6, load<v2d>(twr), load<v2d>(twi), load<v2d>(twr + 2), load<v2d>(twi + 2),
                       load<v2d>(twr + 4), load<v2d>(twi + 4));
        return;
    }
    const v4d w1r = broadcast<v4d>(twr), w1i = broadcast<v4d>(twi);
    const v4d w2r = broadcast<v4d>(twr + 2), w2i = broadcast<v4d>(twi + 2);
    const v4d w3r = broadcast<v4d>(twr + 4), w3i = broadcast<v4d>(twi + 4);
    for (int g = 0; g < n; g += 8) {
        const double* s0 = r + 2 * perm[g];
        const double* s1 = r + 2 * perm[g + 1];
        const double* s2 = r + 2 * perm[g + 2];
        const double* s3 = r + 2 * perm[g + 3];
        const double* s4 = r + 2 * perm[g + 4];
        const double* s5 = r + 2 * perm[g + 5];
        const double* s6 = r + 2 * perm[g + 6];
        const double* s7 = r + 2 * perm[g + 7];
        v4d x0 = {s0[0], s0[1], s4[0], s4[1]};
        v4d x1 = {s1[0], s1[1], s5[0], s5[1]};
        v4d x2 = {s2[0], s2[1], s6[0], s6[1]};
        v4d x3 = {s3[0], s3[1], s7[0], s7[1]};
        bfly4r(x0, x1, x2, x3, w1r, w1i, w2r, w2i, w3r, w3i);
        double* a = t + 2 * g;
        store(a, v2d{x0[0], x0[1]});
        store(a + 2, v2d{x1[0], x1[1]});
        store(a + 4, v2d{x2[0], x2[1]});
        store(a + 6, v2d{x3[0], x3[1]});
        store(a + 8, v2d{x0[2], x0[3]});
        store(a + 10, v2d{x1[2], x1[3]});
        store(a + 12, v2d{x2[2], x2[3]});
        store(a + 14, v2d{x3[2], x3[3]});
    }
    line_stages_from(t, n, 4, twr, twi);
}

// Butterfly stages of a block: n rows (bit-reversed row order) of m samples
// each, row r at s + 2 m r; every column is one line, all columns share the
// twiddle of a row pair.
SIMD_CLONES
void block_stages(double* s, int n, int m, const double* twr, const double* twi)
{
    const std::size_t m2 = 2 * static_cast<std::size_t>(m);   // doubles per row
    const std::size_t mv = m2 & ~std::size_t{7};               // doubles in 8-wide vectors
    int h = 1;
    while (h < n) {
        if (2 * h < n) {
            for (int g = 0; g < n; g += 4 * h) {
                for (int k = 0; k < h; ++k) {
                    const double* w1 = twr + 2 * (h - 1 + k);
                    const double* x1 = twi + 2 * (h - 1 + k);
                    const double* w2 = twr + 2 * (2 * h - 1 + k);
                    const double* x2 = twi + 2 * (2 * h - 1 + k);
                    const double* w3 = w2 + 2 * h;
                    const double* x3 = x2 + 2 * h;
                    double* a0 = s + static_cast<std::size_t>(g + k) * m2;
                    double* a1 = a0 + static_cast<std::size_t>(h) * m2;
                    double* a2 = a1 + static_cast<std::size_t>(h) * m2;
                    double* a3 = a2 + static_cast<std::size_t>(h) * m2;
                    std::size_t x = 0;
                    if (mv > 0) {
                        const v8d w1r = broadcast<v8d>(w1), w1i = broadcast<v8d>(x1);
                        const v8d w2r = broadcast<v8d>(w2), w2i = broadcast<v8d>(x2);
                        const v8d w3r = broadcast<v8d>(w3), w3i = broadcast<v8d>(x3);
                        for (; x < mv; x += 8)
                            bfly4<v8d>(a0 + x, a1 + x, a2 + x, a3 + x, w1r, w1i, w2r, w2i, w3r, w3i);
                    }
                    if (x < m2) {
                        const v2d w1r = load<v2d>(w1), w1i = load<v2d>(x1);
                        const v2d w2r = load<v2d>(w2), w2i = load<v2d>(x2);
                        const v2d w3r = load<v2d>(w3), w3i = load<v2d>(x3);
                        for (; x < m2; x += 2)
                            bfly4<v2d>(a0 + x, a1 + x, a2 + x, a3 + x, w1r, w1i, w2r, w2i, w3r, w3i);
                    }
                }
            }
            h *= 4;
        } else {
            for (int g = 0; g < n; g += 2 * h) {
                for (int k = 0; k < h; ++k) {
                    const double* w1 = twr + 2 * (h - 1 + k);
                    const double* x1 = twi + 2 * (h - 1 + k);
                    double* a = s + static_cast<std::size_t>(g + k) * m2;
                    double* b = a + static_cast<std::size_t>(h) * m2;
                    std::size_t x = 0;
                    if (mv > 0) {
                        const v8d wr = broadcast<v8d>(w1), wi = broadcast<v8d>(x1);
                        for (; x < mv; x += 8) bfly2<v8d>(a + x, b + x, wr, wi);
                    }
                    const v2d wr = load<v2d>(w1), wi = load<v2d>(x1);
                    for (; x < m2; x += 2) bfly2<v2d>(a + x, b + x, wr, wi);
                }
            }
            h *= 2;
        }
    }
}

// dst[0..m) = src[0..m) * sc (sc = 1/n, an exact power of two, so the product
// equals the quotient by n to the last bit), or a plain copy when sc is 1.
inline void copy_scaled(cplx* dst, const cplx* src, int m, double sc)
{
    if (sc == 1.0) {
        std::memcpy(static_cast<void*>(dst), src, sizeof(cplx) * m);
        return;
    }
    double* d = reinterpret_cast<double*>(dst);
    const double* s = reinterpret_cast<const double*>(src);
    for (int x = 0; x < 2 * m; ++x) d[x] = s[x] * sc;
}

// Copy of the column block x0 .. x0+m-1 of an nx by ny array into the block
// scratch (rows of m samples), row r of the block taken from row perm[r].
// The full block width is a copy of constant size, which the compiler turns
// into vector moves.
void gather_block(cplx* s, const cplx* in, const int* perm, int ny, int nx, int x0, int m)
{
    if (m == yblock) {
        for (int r = 0; r < ny; ++r)
            std::memcpy(static_cast<void*>(s + static_cast<std::size_t>(r) * yblock),
                        in + static_cast<std::size_t>(perm[r]) * nx + x0, sizeof(cplx) * yblock);
        return;
    }
    for (int r = 0; r < ny; ++r)
        std::memcpy(static_cast<void*>(s + static_cast<std::size_t>(r) * m),
                    in + static_cast<std::size_t>(perm[r]) * nx + x0, sizeof(cplx) * m);
}

// The block scratch back into columns x0 .. x0+m-1, each value times sc.
SIMD_CLONES
void scatter_block(cplx* out, const cplx* s, int ny, int nx, int x0, int m, double sc)
{
    const int m2 = 2 * m;
    const int mv = m2 & ~7;
    const v8d f = {sc, sc, sc, sc, sc, sc, sc, sc};
    for (int r = 0; r < ny; ++r) {
        double* d = reinterpret_cast<double*>(out + static_cast<std::size_t>(r) * nx + x0);
        const double* src = reinterpret_cast<const double*>(s + static_cast<std::size_t>(r) * m);
        if (sc == 1.0) {
            if (m == yblock) std::memcpy(d, src, sizeof(cplx) * yblock);
            else std::memcpy(d, src, sizeof(cplx) * m);
        } else {
            int x = 0;
            for (; x < mv; x += 8) store(d + x, load<v8d>(src + x) * f);
            for (; x < m2; ++x) d[x] = src[x] * sc;
        }
    }
}

// dst[x] = t[x] * mult[x] (complex, Fortran rules: no special cases).
SIMD_CLONES
void product_row(double* dst, const double* t, const double* mult, int m)
{
    int x = 0;
    const v4d sgn = {-1.0, 1.0, -1.0, 1.0};
    for (; x + 4 <= 2 * m; x += 4) {
        const v4d tv = load<v4d>(t + x), kv = load<v4d>(mult + x);
        const v4d tr = __builtin_shuffle(tv, v4i{0, 0, 2, 2});
        const v4d ti = __builtin_shuffle(tv, v4i{1, 1, 3, 3}) * sgn;
        store(dst + x, tr * kv + ti * swapped(kv));
    }
    if (x < 2 * m) {
        const double tr = t[x], ti = t[x + 1], kr = mult[x], ki = mult[x + 1];
        dst[x] = tr * kr - ti * ki;
        dst[x + 1] = tr * ki + ti * kr;
    }
}


// ---------------------------------------------------------------------------
// Three stages in registers. The samples x[i] = t(k + i h), i = 0..7, of one
// group of 8h go through the stages of half spans h, 2h and 4h: stage h pairs
// (0,1), (2,3), (4,5), (6,7) with twiddle k; stage 2h pairs (0,2), (4,6) with
// twiddle k and (1,3), (5,7) with twiddle k + h; stage 4h pairs (i, i+4) with
// twiddle k + i h. Twiddle pair j of the seven is (wr[j], wi[j]): j = 0 for
// stage h, 1 and 2 for stage 2h, 3 to 6 for stage 4h. Each output is formed by
// the same butterflies as stage after stage, so the same bits.
// ---------------------------------------------------------------------------

template <class V>
SIMD_INLINE void bfly2r(V& a, V& b, const V& wr, const V& wi)
{
    const V p = wr * b + wi * swapped(b);
    const V u = a;
    a = u + p;
    b = u - p;
}

template <class V>
SIMD_INLINE void bfly8r(V* x, const V* wr, const V* wi)
{
    bfly2r(x[0], x[1], wr[0], wi[0]);
    bfly2r(x[2], x[3], wr[0], wi[0]);
    bfly2r(x[4], x[5], wr[0], wi[0]);
    bfly2r(x[6], x[7], wr[0], wi[0]);
    bfly2r(x[0], x[2], wr[1], wi[1]);
    bfly2r(x[1], x[3], wr[2], wi[2]);
    bfly2r(x[4], x[6], wr[1], wi[1]);
    bfly2r(x[5], x[7], wr[2], wi[2]);
    bfly2r(x[0], x[4], wr[3], wi[3]);
    bfly2r(x[1], x[5], wr[4], wi[4]);
    bfly2r(x[2], x[6], wr[5], wi[5]);
    bfly2r(x[3], x[7], wr[6], wi[6]);
}

// The same for R = 1, 2 or 3 stages (2, 4 or 8 samples; twiddles as above,
// the first 1, 3 or 7 of them).
template <int R, class V>
SIMD_INLINE void bfly_r(V* x, const V* wr, const V* wi)
{
    if constexpr (R == 3) {
        bfly8r(x, wr, wi);
    } else if constexpr (R == 2) {
        bfly2r(x[0], x[1], wr[0], wi[0]);
        bfly2r(x[2], x[3], wr[0], wi[0]);
        bfly2r(x[0], x[2], wr[1], wi[1]);
        bfly2r(x[1], x[3], wr[2], wi[2]);
    } else {
        bfly2r(x[0], x[1], wr[0], wi[0]);
    }
}

// Table offset (in doubles) of twiddle pair j of an R-stage group starting at
// half span h, for index k: stage h entry h-1+k, stage 2h entries 2h-1+k and
// 2h-1+k+h, stage 4h entries 4h-1+k+ih.
SIMD_INLINE std::size_t tw_offset(int j, int h, int k)
{
    std::size_t e;
    if (j == 0) e = static_cast<std::size_t>(h - 1 + k);
    else if (j < 3) e = static_cast<std::size_t>(2 * h - 1 + k + (j - 1) * h);
    else e = static_cast<std::size_t>(4 * h - 1 + k + (j - 3) * h);
    return 2 * e;
}

// Sizes of the groups of stages after the first three: 3 stages at a time,
// with 4 remaining done as 2 + 2 (a radix-2 sweep over memory costs nearly as
// much as a radix-4 one). Returns the number of groups, sizes in r[].
int stage_plan(int rest, int* r)
{
    int c = 0;
    while (rest > 4 || rest == 3) {
        r[c++] = 3;
        rest -= 3;
    }
    if (rest == 4) {
        r[c++] = 2;
        r[c++] = 2;
    } else if (rest > 0) {
        r[c++] = rest;
    }
    return c;
}

// ---------------------------------------------------------------------------
// Lines (the x pass and single lines), n >= 32: four samples per v8d along the
// line.
//
// First three stages, with the bit reversal: for i = 8g + j (j < 8), sample i
// of the reversed line is src(rev3(j) n/8 + rev(g)), rev(g) the (s-3)-bit
// reversal of g. For b a multiple of 4 and the four groups g_l = rev(b + l),
// l = 0..3 (g_l = rev(b) + rev(l): 0, n/16, n/32, 3n/32), sample j of the four
// groups is the contiguous src(rev3(j) n/8 + b .. + 3): one vector load each.
// The three stages run with the lanes as the four groups; a 4 x 4 transpose
// of complex samples then gives each group's 8 samples as two vectors.
// ---------------------------------------------------------------------------

SIMD_INLINE void transpose4(v8d& a, v8d& b, v8d& c, v8d& d)
{
    const v8d p = __builtin_shuffle(a, b, v8i{0, 1, 8, 9, 4, 5, 12, 13});
    const v8d q = __builtin_shuffle(a, b, v8i{2, 3, 10, 11, 6, 7, 14, 15});
    const v8d r = __builtin_shuffle(c, d, v8i{0, 1, 8, 9, 4, 5, 12, 13});
    const v8d s = __builtin_shuffle(c, d, v8i{2, 3, 10, 11, 6, 7, 14, 15});
    a = __builtin_shuffle(p, r, v8i{0, 1, 2, 3, 8, 9, 10, 11});
    c = __builtin_shuffle(p, r, v8i{4, 5, 6, 7, 12, 13, 14, 15});
    b = __builtin_shuffle(q, s, v8i{0, 1, 2, 3, 8, 9, 10, 11});
    d = __builtin_shuffle(q, s, v8i{4, 5, 6, 7, 12, 13, 14, 15});
}

// Stages 1, 2, 4 of a line with its bit reversal, src -> t. `next`, `nextm`
// (either may be null): lines of nbytes whose memory is fetched into cache
// meanwhile, a little at each step, `next` for writing when `own`.
SIMD_INLINE void line_first3(double* t, const double* src, const int* perm, int n, const double* twr,
                              const double* twi, const char* next, const char* nextm, std::size_t nbytes, bool own)
{
    v8d wr[7], wi[7];
#pragma GCC unroll 8
    for (int j = 0; j < 7; ++j) {
        wr[j] = broadcast<v8d>(twr + 2 * j);
        wi[j] = broadcast<v8d>(twi + 2 * j);
    }
    const int n8 = n / 8;
    static constexpr int rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const std::size_t g1 = 8 * static_cast<std::size_t>(n / 16), g2 = 8 * static_cast<std::size_t>(n / 32);
    const std::size_t step = nbytes / static_cast<std::size_t>(n8 / 4);
    for (int b = 0; b < n8; b += 4) {
        if (next != nullptr) {
            for (std::size_t o = 0; o < step; o += 64) fetch_line(next + o, own);
            next += step;
        }
        if (nextm != nullptr) {
            for (std::size_t o = 0; o < step; o += 64) __builtin_prefetch(nextm + o, 0, 3);
            nextm += step;
        }
        v8d x[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) x[j] = load<v8d>(src + 2 * (static_cast<std::size_t>(rev3[j]) * n8 + b));
        bfly8r(x, wr, wi);
        transpose4(x[0], x[1], x[2], x[3]);
        transpose4(x[4], x[5], x[6], x[7]);
        double* a = t + 2 * static_cast<std::size_t>(perm[b]);   // group rev(b) starts at sample 8 rev(b) = perm[b]
        store(a, x[0]);
        store(a + 8, x[4]);
        store(a + 2 * g1, x[1]);
        store(a + 2 * g1 + 8, x[5]);
        store(a + 2 * g2, x[2]);
        store(a + 2 * g2 + 8, x[6]);
        store(a + 2 * (g1 + g2), x[3]);
        store(a + 2 * (g1 + g2) + 8, x[7]);
    }
}

// R stages from half span h (h >= 4) of a line t of n samples, in place, or,
// when `last`, with the result leaving through out(offset in doubles, value):
// the end of the transform goes straight to its destination.
template <int R, class Out>
SIMD_INLINE void line_group(double* t, int n, int h, const double* twr, const double* twi, Out out)
{
    constexpr int P = 1 << R;
    const std::size_t h2 = 2 * static_cast<std::size_t>(h);
    for (int g = 0; g < n; g += P * h) {
        for (int k = 0; k < h; k += 4) {
            v8d wr[7], wi[7];
#pragma GCC unroll 8
            for (int j = 0; j < P - 1; ++j) {
                wr[j] = load<v8d>(twr + tw_offset(j, h, k));
                wi[j] = load<v8d>(twi + tw_offset(j, h, k));
            }
            const std::size_t o = 2 * static_cast<std::size_t>(g + k);
            v8d x[P];
#pragma GCC unroll 8
            for (int i = 0; i < P; ++i) x[i] = load<v8d>(t + o + i * h2);
            bfly_r<R>(x, wr, wi);
#pragma GCC unroll 8
            for (int i = 0; i < P; ++i) out(o + i * h2, x[i]);
        }
    }
}

template <class Out>
SIMD_INLINE void line_group_r(int r, double* t, int n, int h, const double* twr, const double* twi, Out out)
{
    if (r == 3) line_group<3>(t, n, h, twr, twi, out);
    else if (r == 2) line_group<2>(t, n, h, twr, twi, out);
    else line_group<1>(t, n, h, twr, twi, out);
}

// Complex product z * k with the operations of product_row.
SIMD_INLINE v8d cmul_row(const v8d& z, const v8d& kv)
{
    const v8d sgn = {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0};
    const v8d tr = __builtin_shuffle(z, v8i{0, 0, 2, 2, 4, 4, 6, 6});
    const v8d ti = __builtin_shuffle(z, v8i{1, 1, 3, 3, 5, 5, 7, 7}) * sgn;
    return tr * kv + ti * swapped(kv);
}

// Whole transform of a line of n >= 32 samples: dst(i) = sc * X(i), then, when
// mult is given, times mult(i). src may be dst; t is a work line of n
// samples. `next`/`nbytes`, `nextm`: memory fetched into cache meanwhile (the
// next line and its multiplier), or null; `next` for writing when `own`.
SIMD_CLONES
void line_fast(double* dst, const double* src, double* t, const int* perm, int n, const double* twr,
               const double* twi, double sc, const double* mult, const char* next, const char* nextm, bool own)
{
    const std::size_t nbytes = sizeof(cplx) * static_cast<std::size_t>(n);
    line_first3(t, src, perm, n, twr, twi, next, nextm, nbytes, own);
    int r[16];
    const int c = stage_plan(log2of(n) - 3, r);
    int h = 8;
    for (int q = 0; q + 1 < c; ++q) {
        line_group_r(r[q], t, n, h, twr, twi, [t](std::size_t o, const v8d& v) SIMD_LINLINE { store(t + o, v); });
        h <<= r[q];
    }
    if (mult != nullptr) {
        if (sc != 1.0)
            line_group_r(r[c - 1], t, n, h, twr, twi, [=](std::size_t o, const v8d& v) SIMD_LINLINE {
                store(dst + o, cmul_row(v * sc, load<v8d>(mult + o)));
            });
        else
            line_group_r(r[c - 1], t, n, h, twr, twi, [=](std::size_t o, const v8d& v) SIMD_LINLINE {
                store(dst + o, cmul_row(v, load<v8d>(mult + o)));
            });
    } else if (sc != 1.0) {
        line_group_r(r[c - 1], t, n, h, twr, twi,
                     [=](std::size_t o, const v8d& v) SIMD_LINLINE { store(dst + o, v * sc); });
    } else {
        line_group_r(r[c - 1], t, n, h, twr, twi, [=](std::size_t o, const v8d& v) SIMD_LINLINE { store(dst + o, v); });
    }
}

// ---------------------------------------------------------------------------
// Blocks of columns (the y pass), ny >= 8: every column of the block is one
// line, so every stage pairs whole rows and all columns of a row pair share
// one twiddle (broadcast); rows of m samples, v8d then v2d along the row.
// The block scratch s holds row i of the reversed order at s + 2 m i.
// ---------------------------------------------------------------------------

// Loop over a row of m2 doubles in vectors: f(x, (V*)nullptr) for x = 0, 8,
// ... (V = v8d) then 2 by 2 (V = v2d); the null pointer only names the type.
template <class F>
SIMD_INLINE void row_vectors(std::size_t m2, F f)
{
    const std::size_t mv = m2 & ~std::size_t{7};
    std::size_t x = 0;
    for (; x < mv; x += 8) f(x, static_cast<v8d*>(nullptr));
    for (; x < m2; x += 2) f(x, static_cast<v2d*>(nullptr));
}

// Stages 1, 2, 4 with the bit reversal for the 8 rows of group g: scratch row
// 8g + j is row perm[8g + j] of the input (columns x0 .. x0+m-1). The rows
// of group g + 1 are fetched into cache meanwhile, for writing when `own`
// (a transform in place).
SIMD_INLINE void block_first3(double* s, const double* in, const int* perm, int nx, int ny, int x0, int m, int g,
                               const double* twr, const double* twi, bool own)
{
    const std::size_t m2 = 2 * static_cast<std::size_t>(m);
    const std::size_t row = 2 * static_cast<std::size_t>(nx);
    const double* src[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) src[j] = in + row * static_cast<std::size_t>(perm[8 * g + j]) + 2 * x0;
    if (8 * g + 8 < ny)
        for (int j = 0; j < 8; ++j) {
            const char* p = reinterpret_cast<const char*>(in + row * static_cast<std::size_t>(perm[8 * g + 8 + j]) + 2 * x0);
            for (std::size_t o = 0; o < m2 * sizeof(double); o += 64) fetch_line(p + o, own);
        }
    double* d = s + m2 * 8 * static_cast<std::size_t>(g);
    row_vectors(m2, [&](std::size_t x, auto z) SIMD_LINLINE {
        using V = std::remove_pointer_t<decltype(z)>;
        V wr[7], wi[7];
#pragma GCC unroll 8
        for (int j = 0; j < 7; ++j) {
            wr[j] = broadcast<V>(twr + 2 * j);
            wi[j] = broadcast<V>(twi + 2 * j);
        }
        V v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) v[j] = load<V>(src[j] + x);
        bfly8r(v, wr, wi);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) store(d + m2 * j + x, v[j]);
    });
}

// R stages from half span h over the scratch rows r0 .. r0 + 2^R h - 1 (one
// group), the results leaving through out(row, offset in the row, value).
template <int R, class Out>
SIMD_INLINE void block_group(double* s, std::size_t m2, int r0, int h, const double* twr, const double* twi, Out out)
{
    constexpr int P = 1 << R;
    for (int k = 0; k < h; ++k) {
        const std::size_t r = static_cast<std::size_t>(r0 + k);
        row_vectors(m2, [&](std::size_t x, auto z) SIMD_LINLINE {
            using V = std::remove_pointer_t<decltype(z)>;
            V wr[7], wi[7];
#pragma GCC unroll 8
            for (int j = 0; j < P - 1; ++j) {
                wr[j] = broadcast<V>(twr + tw_offset(j, h, k));
                wi[j] = broadcast<V>(twi + tw_offset(j, h, k));
            }
            V v[P];
#pragma GCC unroll 8
            for (int i = 0; i < P; ++i) v[i] = load<V>(s + m2 * (r + static_cast<std::size_t>(i * h)) + x);
            bfly_r<R>(v, wr, wi);
#pragma GCC unroll 8
            for (int i = 0; i < P; ++i) out(r + static_cast<std::size_t>(i * h), x, v[i]);
        });
    }
}

template <class Out>
SIMD_INLINE void block_group_r(int R, double* s, std::size_t m2, int r0, int h, const double* twr, const double* twi,
                                Out out)
{
    if (R == 3) block_group<3>(s, m2, r0, h, twr, twi, out);
    else if (R == 2) block_group<2>(s, m2, r0, h, twr, twi, out);
    else block_group<1>(s, m2, r0, h, twr, twi, out);
}

// Transform of the columns x0 .. x0+m-1 of in into the same columns of out
// (which may be in), each result times sc, ny >= 16. The groups of stages run
// depth first: as soon as the rows of a group of a later set of stages are
// complete, that set runs on them while they are still in cache; the last
// set writes to out. `own`: rows fetched ahead for writing (out is in).
SIMD_CLONES
void block_fast(cplx* outc, const cplx* inc, double* s, const int* perm, int nx, int ny, int x0, int m,
                const double* twr, const double* twi, double sc, bool own)
{
    const double* in = reinterpret_cast<const double*>(inc);
    double* out = reinterpret_cast<double*>(outc);
    const std::size_t m2 = 2 * static_cast<std::size_t>(m);
    const std::size_t row = 2 * static_cast<std::size_t>(nx);
    int r[16], span[16], hs[16];
    const int c = stage_plan(log2of(ny) - 3, r);
    int h = 8;
    for (int q = 0; q < c; ++q) {
        hs[q] = h;
        h <<= r[q];
        span[q] = h;   // rows of one group of set q
    }
    auto keep = [=](std::size_t i, std::size_t x, const auto& v) SIMD_LINLINE { store(s + m2 * i + x, v); };
    for (int g = 0; g < ny / 8; ++g) {
        block_first3(s, in, perm, nx, ny, x0, m, g, twr, twi, own);
        const int done = 8 * g + 8;
        for (int q = 0; q < c - 1 && done % span[q] == 0; ++q)
            block_group_r(r[q], s, m2, done - span[q], hs[q], twr, twi, keep);
    }
    // The last set of stages over the whole block, into out.
    double* o = out + 2 * static_cast<std::size_t>(x0);
    if (sc != 1.0)
        block_group_r(r[c - 1], s, m2, 0, hs[c - 1], twr, twi,
                      [=](std::size_t i, std::size_t x, const auto& v) SIMD_LINLINE { store(o + row * i + x, v * sc); });
    else
        block_group_r(r[c - 1], s, m2, 0, hs[c - 1], twr, twi,
                      [=](std::size_t i, std::size_t x, const auto& v) SIMD_LINLINE { store(o + row * i + x, v); });
}

}  // namespace

bool ispow2(int n) { return n >= 1 && (n & (n - 1)) == 0; }

void checkpow2(int n, const char* what)
{
    if (!ispow2(n)) {
        textio::Rec r;
        r << (std::string("error in the grid: ") + what + "=") << n << "is not a power of two";
        textio::fatal(r.str());
    }
}

void fft1d_inplace(cplx* x, int n, int isign)
{
    check_isign(isign);
    check_length(n);
    const std::vector<int>& p = bitrev(n);
    cplx* t = scratch(line_scratch, n);
    const Twiddles& tw = twiddles(n, isign);
    const double sc = isign == -1 ? 1.0 / n : 1.0;
    if (n >= 32) {
        line_fast(reinterpret_cast<double*>(x), reinterpret_cast<const double*>(x), reinterpret_cast<double*>(t),
                  p.data(), n, tw.re(), tw.im(), sc, nullptr, nullptr, nullptr, false);
        return;
    }
    line_transform(reinterpret_cast<double*>(t), x, p.data(), n, tw.re(), tw.im());
    copy_scaled(x, t, n, sc);
}

std::vector<cplx> fft1d(std::span<const cplx> x, int isign, int n)
{
    check_isign(isign);
    check_length(n);
    if (static_cast<int>(x.size()) < n) {
        textio::Rec r;
        r << "error in the FFT: line of" << static_cast<int>(x.size()) << "samples shorter than" << n;
        textio::fatal(r.str());
    }
    std::vector<cplx> t(x.begin(), x.begin() + n);
    fft1d_inplace(t.data(), n, isign);
    return t;
}

// The tables are fetched (and built on first use) on the calling thread
// before the lines are shared out; the threads only read them.
void fft_ypass(const cplx* in, cplx* out, int nx, int ny, int isign)
{
    check_isign(isign);
    checkpow2(nx, "ndimx");
    checkpow2(ny, "ndimy");
    const int bw = block_width(nx, ny);
    const std::vector<int>& p = bitrev(ny);
    const Twiddles& tw = twiddles(ny, isign);
    const double sc = isign == -1 ? 1.0 / ny : 1.0;
    const int* perm = p.data();
    const double* twr = tw.re();
    const double* twi = tw.im();
    const int nblocks = (nx + bw - 1) / bw;
    // Blocks 1, 2, ... start on a cache line of the output (block 0 is up to
    // three samples wider, the last as much narrower), so that two threads
    // never write into the same cache line and the vectors of most rows sit
    // in one line each.
    const int shift = nblocks > 1 ? static_cast<int>(to_line(out, sizeof(cplx))) : 0;
    const bool own = in == out && has_write_prefetch();
    parallel::for_pieces(0, nblocks, pass_work(nx, ny), pieces_per_thread, [=](int b0, int b1) {
        cplx* s = scratch(block_scratch, static_cast<std::size_t>(bw + shift) * ny);
        for (int b = b0; b < b1; ++b) {
            const int x0 = b == 0 ? 0 : b * bw + shift;
            const int m = (b + 1 == nblocks ? nx : (b + 1) * bw + shift) - x0;
            if (ny >= 16) {
                block_fast(out, in, reinterpret_cast<double*>(s), perm, nx, ny, x0, m, twr, twi, sc, own);
                continue;
            }
            gather_block(s, in, perm, ny, nx, x0, m);
            block_stages(reinterpret_cast<double*>(s), ny, m, twr, twi);
            scatter_block(out, s, ny, nx, x0, m, sc);
        }
    });
}

void fft_xpass(cplx* a, int nx, int ny, int isign, const cplx* mult)
{
    check_isign(isign);
    checkpow2(nx, "ndimx");
    checkpow2(ny, "ndimy");
    const std::vector<int>& p = bitrev(nx);
    const Twiddles& tw = twiddles(nx, isign);
    const double sc = isign == -1 ? 1.0 / nx : 1.0;
    const int* perm = p.data();
    const double* twr = tw.re();
    const double* twi = tw.im();
    const bool own = has_write_prefetch();
    parallel::for_pieces(0, ny, pass_work(nx, ny), pieces_per_thread, [=](int j0, int j1) {
        cplx* t = scratch(line_scratch, nx);
        for (int j = j0; j < j1; ++j) {
            cplx* row = a + static_cast<std::size_t>(j) * nx;
            if (nx >= 32) {
                // The next row of the piece (and of the multiplier) is
                // fetched into cache while this one is transformed, the row
                // ready for writing.
                const bool more = j + 1 < j1;
                const cplx* mrow = mult == nullptr ? nullptr : mult + static_cast<std::size_t>(j) * nx;
                line_fast(reinterpret_cast<double*>(row), reinterpret_cast<const double*>(row),
                          reinterpret_cast<double*>(t), perm, nx, twr, twi, sc, reinterpret_cast<const double*>(mrow),
                          more ? reinterpret_cast<const char*>(row + nx) : nullptr,
                          more && mrow != nullptr ? reinterpret_cast<const char*>(mrow + nx) : nullptr, own);
                continue;
            }
            line_transform(reinterpret_cast<double*>(t), row, perm, nx, twr, twi);
            if (mult == nullptr) {
                copy_scaled(row, t, nx, sc);
            } else {
                if (sc != 1.0) copy_scaled(t, t, nx, sc);
                product_row(reinterpret_cast<double*>(row), reinterpret_cast<const double*>(t),
                            reinterpret_cast<const double*>(mult + static_cast<std::size_t>(j) * nx), nx);
            }
        }
    });
}

void fft2d_inplace(cplx* a, int nx, int ny, int isign)
{
    fft_ypass(a, a, nx, ny, isign);
    fft_xpass(a, nx, ny, isign);
}

field fft2d(const field& a, int isign)
{
    const int nx = init::ndimx, ny = init::ndimy;
    checkpow2(nx, "ndimx");
    checkpow2(ny, "ndimy");
    check_isign(isign);
    field r(static_cast<std::size_t>(nx) * ny);
    if (a.size() != r.size()) {
        textio::Rec m;
        m << "error in the FFT: field of" << static_cast<long long>(a.size()) << "samples on a grid of"
          << static_cast<long long>(r.size());
        textio::fatal(m.str());
    }
    fft_ypass(a.data(), r.data(), nx, ny, isign);
    fft_xpass(r.data(), nx, ny, isign);
    return r;
}

field fft2db(const field& a)
{
    const int nx = init::ndimx, ny = init::ndimy;
    const int hx = nx / 2, hy = ny / 2;
    // 1-based index k of a dimension of n samples goes to h + 1 - k (k <= h)
    // or to n + h + 1 - k (k > h).
    auto sigma = [](int k, int n, int h) { return k <= h ? h + 1 - k : n + h + 1 - k; };
    field r(a.size());
    for (int j = 1; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i)
            r[hilbert::idx(sigma(i, nx, hx), sigma(j, ny, hy))] = a[hilbert::idx(i, j)];
    return r;
}

}  // namespace propag
