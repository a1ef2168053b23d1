// The engine of the mirror sweeps (namespace propag::sweep; included only by
// the sweep files of src/propagation): how a sweep walks a grid row against
// its mirror image, what a row writes, the sums carried along, and the one
// choice of the order in which the rows go.
//
// A mirror image x -> -x moves sample i of a row of nx samples to nx - i
// (sample 0 stays). A reflection hflip(map * in) is formed where it lands: the
// product of the map and the field at the mirrored sample, which is the same
// number as the mirrored product (the product of the build, lane by lane, see
// simd::cmul). Every result of a sweep is therefore, sample for sample, the
// same bits as the plain sequence of products, mirror images, sums and
// differences it replaces, whichever walk forms it and whichever thread takes
// the row.
//
// Sums over a field (the change of a field that replaces another, the inner
// products of the minimal-residual step) are added sample by sample in the
// order of the plain loops of hilbert::power, hprod and disth; independent
// sums run side by side in vector lanes, never reassociated.
#pragma once

#include <cstddef>

#include "propagation/aperture.hpp"
#include "propagation/rowblocks.hpp"
#include "propagation/simd.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag::sweep {

using namespace simd;

// --- the grid and the order of the rows ----------------------------------------

inline std::size_t grid_nx() { return static_cast<std::size_t>(init::ndimx); }
inline std::size_t grid_samples() { return grid_nx() * static_cast<std::size_t>(init::ndimy); }

// Sample q of a field as doubles.
inline const double* dbl(const field& f, std::size_t q) { return reinterpret_cast<const double*>(f.data() + q); }
inline double* dbl(field& f, std::size_t q) { return reinterpret_cast<double*>(f.data() + q); }

// The row of map m starting at sample `row`, or the row of zeros where the
// row lies outside the aperture b.
inline const double* map_row(const Aperture* b, const field& m, std::size_t row)
{
    return b ? b->row(m, row / grid_nx(), row) : dbl(m, row);
}

// The one choice of row order of the sweeps that carry sums: true when a
// sweep over n samples goes row by row in order on the calling thread, the
// sums of each row riding on the sweep of the next (n is the grid and the
// pool would not share a job of the grid's size out); false when the rows are
// shared out over the threads and the sums follow in one sweep. Both orders
// give the same bits.
bool rows_in_order(std::size_t n);

// fn(j0, j1) over the rows [j0, j1) of the grid, rows shared out over the
// threads in blocks, a few per thread.
template <class Fn>
void over_rows(Fn&& fn)
{
    const int ny = init::ndimy;
    parallel::for_pieces(0, ny, grid_samples(), parallel::pieces_per_thread,
                         [&fn](int j0, int j1) { fn(static_cast<std::size_t>(j0), static_cast<std::size_t>(j1)); });
}

// fn(row) for the first sample `row` of every grid row, the rows shared out
// in blocks, and then(q0, q1) on the calling thread over the samples [q0, q1)
// of each block in turn, in ascending order, as soon as fn is done with the
// block: sums over what fn writes, added in sample order while the threads
// are still on the later blocks.
template <class Fn, class Then>
void each_row_then(Fn&& fn, Then&& then)
{
    const std::size_t nx = grid_nx();
    parallel::for_pieces_then(
        0, init::ndimy, grid_samples(), parallel::pieces_per_thread,
        [&fn, nx](int j0, int j1) {
            for (std::size_t row = static_cast<std::size_t>(j0) * nx; row < static_cast<std::size_t>(j1) * nx; row += nx)
                fn(row);
        },
        [&then, nx](int j0, int j1) { then(static_cast<std::size_t>(j0) * nx, static_cast<std::size_t>(j1) * nx); });
}

// fn(row) for the first sample `row` of every grid row, rows shared out.
template <class Fn>
void each_row(Fn&& fn)
{
    const std::size_t nx = grid_nx();
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx) fn(row);
    });
}

using propag::over_samples;

// --- the walk of a row against its mirror image ------------------------------------
//
// walk<NP, NQ, Schedule>(nx, m, s, q, put) hands put(r, t) the vectors of the
// mirror image at the samples starting at double offset t of the row: r[p] =
// hflip(m[p] * s[p]) for p < NP, then r[NP + j] = hflip(q[j]) for j < NQ (a
// map read mirrored as it is), as v8d (four samples) or v2d (one). Every
// sample of the row is handed over exactly once. Two schedules:
//   direct   the products read at the mirrored samples four at a time and
//            reversed (loads across cache lines); measured the faster for the
//            three-component sweeps between two propagations;
//   aligned  every vector load and store on whole cache lines (the rows of a
//            field start on a cache line): output group j (samples 4j..4j+3)
//            takes the products at the mirrored samples 0 (j = 0) or nx - 4j,
//            nx - 4j - 1, nx - 4j - 2, nx - 4j - 3, the first sample of source
//            group G - j and the last three of group G - j - 1 (G = nx/4
//            groups, group G being group 0); source groups are read in
//            ascending order, each product formed once, every output vector
//            put together from two neighbouring products by one shuffle. A row
//            whose length is not a multiple of four goes sample by sample.
//            Measured the faster for the single-field carrier sweeps.
// Each product is the same operation on the same samples in both, so the
// bits are the same.
enum class Schedule { direct, aligned };

template <int NP, int NQ, Schedule W, class Put>
SIMD_INLINE void walk(std::size_t nx, const double* const* m, const double* const* s, const double* const* q, Put& put)
{
    constexpr int N = NP + NQ > 0 ? NP + NQ : 1;
    if constexpr (W == Schedule::direct) {
        // At offset a of the source (in doubles) for the samples at t.
        const auto at = [&](auto v, std::size_t a, std::size_t t) SIMD_LINLINE {
            using V = decltype(v);
            V r[N];
            for (int p = 0; p < NP; ++p) r[p] = reversed(cmul(load<V>(m[p] + a), load<V>(s[p] + a)));
            for (int j = 0; j < NQ; ++j) r[NP + j] = reversed(load<V>(q[j] + a));
            put(r, t);
        };
        at(v2d{}, 0, 0);
        std::size_t i = 1;
        for (; i + 4 <= nx; i += 4) at(v8d{}, 2 * i, 2 * (nx - i - 3));
        for (; i < nx; ++i) at(v2d{}, 2 * i, 2 * (nx - i));
    } else {
        if (nx % 4 != 0) {
            for (std::size_t t = 0; t < nx; ++t) {
                const std::size_t a = t == 0 ? 0 : nx - t;
                v2d r[N];
                for (int p = 0; p < NP; ++p) r[p] = cmul(load<v2d>(m[p] + 2 * a), load<v2d>(s[p] + 2 * a));
                for (int j = 0; j < NQ; ++j) r[NP + j] = load<v2d>(q[j] + 2 * a);
                put(r, 2 * t);
            }
            return;
        }
        // Source groups in ascending order (output groups descending): group
        // g and group g + 1 make output group G - 1 - g.
        const std::size_t groups = nx / 4;
        const v8i join = {0, 1, 14, 15, 12, 13, 10, 11};
        v8d first[N], cur[N], r[N];
        for (int p = 0; p < NP; ++p) first[p] = cur[p] = cmul(load<v8d>(m[p]), load<v8d>(s[p]));
        for (int j = 0; j < NQ; ++j) first[NP + j] = cur[NP + j] = load<v8d>(q[j]);
        for (std::size_t g = 0; g + 1 < groups; ++g) {
            for (int p = 0; p < NP; ++p) {
                const v8d next = cmul(load<v8d>(m[p] + 8 * (g + 1)), load<v8d>(s[p] + 8 * (g + 1)));
                r[p] = __builtin_shuffle(next, cur[p], join);
                cur[p] = next;
            }
            for (int j = 0; j < NQ; ++j) {
                const v8d next = load<v8d>(q[j] + 8 * (g + 1));
                r[NP + j] = __builtin_shuffle(next, cur[NP + j], join);
                cur[NP + j] = next;
            }
            put(r, 8 * (groups - 1 - g));
        }
        for (int p = 0; p < NP + NQ; ++p) r[p] = __builtin_shuffle(first[p], cur[p], join);
        put(r, 0);
    }
}

// The walk of a row with products only.
template <int NP, Schedule W, class Put>
SIMD_INLINE void walk(std::size_t nx, const double* const* m, const double* const* s, Put& put)
{
    walk<NP, 0, W>(nx, m, s, nullptr, put);
}

// x = hflip(m * x) in place, one row: the samples taken in pairs of groups
// that are each other's mirror images, four samples from each end of the row
// while they do not meet, then sample by sample; both products of a pair are
// formed before either is stored, so a group that overlaps its own image (the
// middle of the row) reads its samples before they change. Each product is
// the one the walks form.
SIMD_INLINE void flip_in_place(std::size_t nx, const double* m, double* x)
{
    if (nx == 0) return;
    store(x, cmul(load<v2d>(m), load<v2d>(x)));
    // [lo, hi) still to do, lo and hi - 1 mirror images of each other.
    std::size_t lo = 1, hi = nx;
    for (; lo + 4 <= hi; lo += 4, hi -= 4) {
        const v8d left = reversed(cmul(load<v8d>(m + 2 * lo), load<v8d>(x + 2 * lo)));
        const v8d right = reversed(cmul(load<v8d>(m + 2 * (hi - 4)), load<v8d>(x + 2 * (hi - 4))));
        store(x + 2 * (hi - 4), left);
        store(x + 2 * lo, right);
    }
    for (; lo < hi; ++lo, --hi) {
        const v2d left = cmul(load<v2d>(m + 2 * lo), load<v2d>(x + 2 * lo));
        const v2d right = cmul(load<v2d>(m + 2 * (hi - 1)), load<v2d>(x + 2 * (hi - 1)));
        store(x + 2 * (hi - 1), left);
        store(x + 2 * lo, right);
    }
}

// --- what a row writes ------------------------------------------------------------
//
// A put receives the mirror-image vectors r of the walk at the samples t of
// the row (double offset) and writes the outputs there; the other fields are
// read at the same samples. Outputs named "kept" go past the caches
// (simd::stream): results the pass keeps but does not read again.

// A store, or a store past the caches.
template <bool Kept, class V>
SIMD_INLINE void put_out(double* p, V v)
{
    if constexpr (Kept) stream(p, v);
    else store(p, v);
}

// o = r0, and with u: u = a + r0 (a returned field and the new field it
// makes with an injection).
template <bool Kept = false>
struct Reflect {
    double* o;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t) { put_out<Kept>(o + t, r[0]); }
};
template <bool Kept = false>
struct ReflectSum {
    double* o;
    const double* a;
    double* u;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        put_out<Kept>(o + t, r[0]);
        store(u + t, load<V>(a + t) + r[0]);
    }
};
// o = a + r0.
struct ReflectAdd {
    double* o;
    const double* a;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t) { store(o + t, load<V>(a + t) + r[0]); }
};
// o = r0 + a * b (the reflection of one beam plus the transmission of another).
struct ReflectMadd {
    double* o;
    const double* a;
    const double* b;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t) { store(o + t, r[0] + cmul(load<V>(a + t), load<V>(b + t))); }
};
// o = a + r0, u = b - r0 (the plain update of an arm and the first residual
// direction).
struct Update {
    double* o;
    double* u;
    const double* a;
    const double* b;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        const V f = r[0];
        store(o + t, load<V>(a + t) + f);
        store(u + t, load<V>(b + t) - f);
    }
};
// o = a - r0 (the second residual direction).
struct Residual {
    double* o;
    const double* a;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t) { store(o + t, load<V>(a + t) - r[0]); }
};
// o1 = r0 + a1 * y, o2 = r1 + a2 * x (two beams crossing a mirror). With
// MirroredA2, a2 is the mirror image of a1, handed over by the walk as r2;
// with Kept1, o1 goes past the caches; when k2 is given, a copy of o2 goes
// into it past the caches.
template <bool MirroredA2 = false, bool Kept1 = false>
struct Cross {
    double* o1;
    const double* a1;
    const double* y;
    double* o2;
    const double* a2;
    const double* x;
    double* k2 = nullptr;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        put_out<Kept1>(o1 + t, r[0] + cmul(load<V>(a1 + t), load<V>(y + t)));
        if constexpr (MirroredA2) {
            const V v2 = r[1] + cmul(r[2], load<V>(x + t));
            store(o2 + t, v2);
            if (k2) stream(k2 + t, v2);
        } else {
            store(o2 + t, r[1] + cmul(load<V>(a2 + t), load<V>(x + t)));
        }
    }
};
// The returns n and w at a beam splitter: dn = r0, rw = r1, dw = tw * w,
// rn = tn * n, d = dn - dw, r = rn - rw; with Parts the four parts are stored
// too (past the caches with Kept), else only d and r.
template <bool Parts, bool Kept>
struct Returns {
    const double* tw;
    const double* tn;
    const double* n;
    const double* w;
    double* dn;
    double* dw;
    double* rn;
    double* rw;
    double* d;
    double* r;
    template <class V>
    SIMD_INLINE void operator()(const V* f, std::size_t u)
    {
        const V vdw = cmul(load<V>(tw + u), load<V>(w + u));
        const V vrn = cmul(load<V>(tn + u), load<V>(n + u));
        if constexpr (Parts) {
            put_out<Kept>(dn + u, f[0]);
            put_out<Kept>(dw + u, vdw);
            put_out<Kept>(rn + u, vrn);
            put_out<Kept>(rw + u, f[1]);
        }
        store(d + u, f[0] - vdw);
        store(r + u, vrn - f[1]);
    }
};
// o = t * x, fo = r0 and, with Copy, fo2 = r0 (one beam transmitted and
// reflected; with Kept the reflection goes past the caches).
template <bool Copy, bool Kept>
struct TransmitReflect {
    double* fo;
    double* fo2;
    const double* t;
    const double* x;
    double* o;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t u)
    {
        store(o + u, cmul(load<V>(t + u), load<V>(x + u)));
        put_out<Kept>(fo + u, r[0]);
        if constexpr (Copy) put_out<Kept>(fo2 + u, r[0]);
    }
};

// --- the sums --------------------------------------------------------------------
//
// A chain adds the terms of a field's samples to its sums in sample order;
// step<V>() takes the next four samples (V = v8d) or one (V = v2d). Summed
// alone (change_sums, coefficient_sums below) or carried along the walk of
// another row (Chained): the sums of a row are a chain of dependent additions
// whose latency, not their arithmetic, sets the pace, and walking the next row
// in the same loop gives the core that row's loads, products and stores to do
// while each addition waits on the one before.

// The change sums {sum |now - before|^2, sum |before|^2}; with Replace, before
// then takes the values of now, and with Keep now is also streamed into kept.
template <bool Replace, bool Keep = false>
struct ChangeChain {
    const double* now;
    double* before;
    v2d sum;  // {sd, sp}
    double* kept = nullptr;
    template <class V>
    SIMD_INLINE void step()
    {
        const V y = load<V>(now);
        add_terms(sum, change_terms(y, load<V>(before)));
        if constexpr (Replace) store(before, y);
        if constexpr (Keep) stream(kept, y), kept += sizeof(V) / sizeof(double);
        now += sizeof(V) / sizeof(double);
        before += sizeof(V) / sizeof(double);
    }
};

// The eight sums of the minimal-residual step over D1, Delta = D2 - D1 and T:
// <D1,D1>, <Delta,Delta>, <D1,Delta> (re, im), <D1,T> (re, im), <Delta,T>
// (re, im), unweighted, as in mr_coefficients.
struct CoefficientChain {
    const double* d1;
    const double* d2;
    const double* t;
    v8d sum;  // {s11, s22, r12, i12, r1t, i1t, r2t, i2t}
    template <class V>
    SIMD_INLINE void step()
    {
        if constexpr (sizeof(V) == sizeof(v8d)) {
            const v8i swap = {1, 0, 3, 2, 5, 4, 7, 6};
            const v8d a = load<v8d>(d1);
            const v8d b = load<v8d>(d2) - a;
            const v8d c = load<v8d>(t);
            const v8d sb = __builtin_shuffle(b, swap), sc = __builtin_shuffle(c, swap);
            const v8d aa = a * a, bb = b * b, ab = a * b, asb = a * sb;
            const v8d ac = a * c, asc = a * sc, bc = b * c, bsc = b * sc;
            // The two terms of each sample's eight sums (even lanes) ...
            const v8d p0 = aa + __builtin_shuffle(aa, swap), p1 = bb + __builtin_shuffle(bb, swap);
            const v8d p2 = ab + __builtin_shuffle(ab, swap), p3 = asb - __builtin_shuffle(asb, swap);
            const v8d p4 = ac + __builtin_shuffle(ac, swap), p5 = asc - __builtin_shuffle(asc, swap);
            const v8d p6 = bc + __builtin_shuffle(bc, swap), p7 = bsc - __builtin_shuffle(bsc, swap);
            // ... gathered into one vector per sample (a transpose of the
            // even lanes), added to the eight sums sample by sample.
            const v8i even = {0, 8, 2, 10, 4, 12, 6, 14};
            const v8d q01 = __builtin_shuffle(p0, p1, even), q23 = __builtin_shuffle(p2, p3, even);
            const v8d q45 = __builtin_shuffle(p4, p5, even), q67 = __builtin_shuffle(p6, p7, even);
            const v8i lo = {0, 1, 8, 9, 2, 3, 10, 11}, hi = {4, 5, 12, 13, 6, 7, 14, 15};
            const v8d r03lo = __builtin_shuffle(q01, q23, lo), r03hi = __builtin_shuffle(q01, q23, hi);
            const v8d r47lo = __builtin_shuffle(q45, q67, lo), r47hi = __builtin_shuffle(q45, q67, hi);
            const v8i first = {0, 1, 2, 3, 8, 9, 10, 11}, second = {4, 5, 6, 7, 12, 13, 14, 15};
            sum += __builtin_shuffle(r03lo, r47lo, first);
            sum += __builtin_shuffle(r03lo, r47lo, second);
            sum += __builtin_shuffle(r03hi, r47hi, first);
            sum += __builtin_shuffle(r03hi, r47hi, second);
            d1 += 8;
            d2 += 8;
            t += 8;
        } else {
            const double ar = d1[0], ai = d1[1];
            const double br = d2[0] - ar, bi = d2[1] - ai;
            const double cr = t[0], ci = t[1];
            sum[0] += ar * ar + ai * ai;
            sum[1] += br * br + bi * bi;
            sum[2] += ar * br + ai * bi;
            sum[3] += ar * bi - ai * br;
            sum[4] += ar * cr + ai * ci;
            sum[5] += ar * ci - ai * cr;
            sum[6] += br * cr + bi * ci;
            sum[7] += br * ci - bi * cr;
            d1 += 2;
            d2 += 2;
            t += 2;
        }
    }
};

// A chain stepped over n samples: four at a time while four remain, then one.
template <class Chain>
SIMD_INLINE void run_chain(Chain& c, std::size_t n)
{
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) c.template step<v8d>();
    for (; q < n; ++q) c.template step<v2d>();
}

// A row's outputs, then the chain carried one step further (the walk of a row
// of nx samples steps it over exactly nx samples).
template <class Put, class Chain>
struct Chained {
    Put put;
    Chain& chain;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        put(r, t);
        chain.template step<V>();
    }
};

// s[0] += sum |x - o|^2 and s[1] += sum |o|^2 over n samples (the sums of
// hilbert::disth(o, x) and hilbert::power(o)).
void change_sums(std::size_t n, const double* o, const double* x, double* s);
// The eight sums of CoefficientChain over n samples added to s[0..7].
void coefficient_sums(std::size_t n, const double* d1, const double* d2, const double* t, double* s);
// The change sums of np pairs (1 to 9) side by side, sd[p], sp[p] added to,
// each before[p] replaced by now[p] and, when kept is given, now[p] streamed
// into kept[p].
void change_rows(int np, std::size_t n, const double* const* now, double* const* before, double* const* kept,
                 double* sd, double* sp);

}  // namespace propag::sweep

#pragma GCC diagnostic pop
