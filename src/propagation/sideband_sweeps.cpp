#include "propagation/sideband_sweeps.hpp"

#include "propagation/simd.hpp"
#include "propagation/sweep_engine.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag {

namespace {

using namespace simd;

constexpr int ncomp = 3;

template <class V>
SIMD_INLINE void dark_step(const cplx* const* e, const cplx* const* r, std::size_t q, v2d* s)
{
    const V a0 = load<V>(e[0] + q), a1 = load<V>(e[1] + q), a2 = load<V>(e[2] + q);
    add_terms(s[0], hprod_terms(a0, a1));
    add_terms(s[1], hprod_terms(a2, a0));
    add_terms(s[2], hprod_terms(a0, load<V>(r[0] + q)));
    add_terms(s[3], hprod_terms(a1, load<V>(r[1] + q)));
    add_terms(s[4], hprod_terms(a2, load<V>(r[2] + q)));
    add_terms(s[5], power_terms(a0, a1));
    add_terms(s[6], power_terms(a2, a2));
}

template <class V>
SIMD_INLINE void projection_step(const cplx* a, const cplx* const* r, cplx* const* o, std::size_t q, v2d* s)
{
    V b[ncomp];
    for (int k = 0; k < ncomp; ++k) {
        b[k] = cmul(broadcast<V>(reinterpret_cast<const double*>(a + k)), load<V>(r[k] + q));
        stream(reinterpret_cast<double*>(o[k] + q), b[k]);
    }
    add_terms(s[0], hprod_terms(b[0], b[1]));
    add_terms(s[1], hprod_terms(b[2], b[0]));
    add_terms(s[2], power_terms(b[0], b[0]));
}

}  // namespace

SIMD_CLONES
void mix_arm_spectra(const double* s, const double* kc, const double* f, double* r1, double* r2, double* r3,
                     std::size_t d0, std::size_t d1)
{
    const v8d ap = broadcast<v8d>(f), bp = broadcast<v8d>(f + 2);
    const v8d am = broadcast<v8d>(f + 4), bm = broadcast<v8d>(f + 6);
    std::size_t d = d0;
    for (; d + 8 <= d1; d += 8) {
        const v8d sv = load<v8d>(s + d);
        const v8d k = load<v8d>(kc + d);
        store(r1 + d, cmul(sv, k));
        store(r2 + d, cmul(cmul(sv, ap) + cmul(load<v8d>(r2 + d), bp), k));
        store(r3 + d, cmul(cmul(sv, am) + cmul(load<v8d>(r3 + d), bm), k));
    }
    const cplx cap(f[0], f[1]), cbp(f[2], f[3]), cam(f[4], f[5]), cbm(f[6], f[7]);
    for (; d < d1; d += 2) {
        const auto at = [](const double* p, std::size_t q) { return cplx(p[q], p[q + 1]); };
        const auto put = [](double* p, std::size_t q, cplx z) {
            p[q] = z.real();
            p[q + 1] = z.imag();
        };
        const cplx a = at(s, d), k = at(kc, d);
        put(r1, d, a * k);
        put(r2, d, (a * cap + at(r2, d) * cbp) * k);
        put(r3, d, (a * cam + at(r3, d) * cbm) * k);
    }
}

SIMD_CLONES
void dark_port_sums(std::size_t n, const cplx* const* e, const cplx* const* r, double* out)
{
    v2d s[7] = {};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) dark_step<v8d>(e, r, q, s);
    for (; q < n; ++q) dark_step<v2d>(e, r, q, s);
    for (int k = 0; k < 5; ++k) {
        out[2 * k] = s[k][0];
        out[2 * k + 1] = s[k][1];
    }
    out[10] = s[5][0];
    out[11] = s[5][1];
    out[12] = s[6][0];
}

SIMD_CLONES
void projection_sums(std::size_t n, const cplx* a, const cplx* const* r, cplx* const* o, double* out)
{
    v2d s[3] = {};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) projection_step<v8d>(a, r, o, q, s);
    for (; q < n; ++q) projection_step<v2d>(a, r, o, q, s);
    stream_fence();
    out[0] = s[0][0];
    out[1] = s[0][1];
    out[2] = s[1][0];
    out[3] = s[1][1];
    out[4] = s[2][0];
}


// --- sweeps over the components of a field ------------------------------------

namespace {

using namespace sweep;

constexpr Schedule W = Schedule::direct;

SIMD_CLONES
void flip_row_in_place(std::size_t nx, const double* m, double* x) { flip_in_place(nx, m, x); }

SIMD_CLONES
void cross_row(std::size_t nx, const double* m1, const double* x, const double* a1, const double* y, double* o1,
               const double* m2, const double* a2, double* o2)
{
    const double* m[2] = {m1, m2};
    const double* s[2] = {x, y};
    Cross<> put{o1, a1, y, o2, a2, x};
    walk<2, W>(nx, m, s, put);
}

// The same with a2 = hflip(a1): its samples are those of a1 at the mirrored
// samples, which the row reads from the cache in any case (one map fewer
// streamed from memory). When k2 is given, o2 is also streamed into it.
SIMD_CLONES
void cross_row_mirrored(std::size_t nx, const double* m1, const double* x, const double* a1, const double* y,
                        double* o1, const double* m2, double* o2, double* k2)
{
    const double* m[2] = {m1, m2};
    const double* s[2] = {x, y};
    Cross<true> put{o1, a1, y, o2, nullptr, x, k2};
    walk<2, 1, W>(nx, m, s, &a1, put);
}

SIMD_CLONES
void returns_row(std::size_t nx, const double* mn, const double* tw, const double* tn, const double* mw,
                 const double* n, const double* w, double* dn, double* dw, double* rn, double* rw, double* d, double* r)
{
    const double* m[2] = {mn, mw};
    const double* s[2] = {n, w};
    Returns<true, true> put{tw, tn, n, w, dn, dw, rn, rw, d, r};
    walk<2, W>(nx, m, s, put);
}

SIMD_CLONES
void transmit_reflect_row(std::size_t nx, const double* t, const double* m, const double* x, double* o1, double* o2,
                          double* o3)
{
    if (o3) {
        TransmitReflect<true, true> put{o2, o3, t, x, o1};
        walk<1, W>(nx, &m, &x, put);
    } else {
        TransmitReflect<false, false> put{o2, o3, t, x, o1};
        walk<1, W>(nx, &m, &x, put);
    }
}

SIMD_CLONES
void reflect_sum_kept_row(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u)
{
    ReflectSum<true> put{o, a, u};
    walk<1, W>(nx, &m, &s, put);
}

// The change sums of the samples [q0, q1) of nc pairs of fields of one size
// added to sd and sp, and those samples of before replaced by now's: groups of
// at most nine pairs side by side.
void change_block(int nc, const field* const* now, field* const* before, std::size_t q0, std::size_t q1, double* sd,
                  double* sp)
{
    constexpr int most = 9;
    for (int p0 = 0; p0 < nc; p0 += most) {
        const int m = nc - p0 < most ? nc - p0 : most;
        const double* x[most];
        double* y[most];
        for (int p = 0; p < m; ++p) {
            x[p] = dbl(*now[p0 + p], q0);
            y[p] = dbl(*before[p0 + p], q0);
        }
        change_rows(m, q1 - q0, x, y, nullptr, sd + p0, sp + p0);
    }
}

// The longest row that a replacing sweep forms in a scratch row on the stack
// (16 kB, which stays in the first-level cache).
constexpr std::size_t scratch_row = 1024;

// A sweep whose result `kept` (nc components) replaces `before`, with the
// change sums of change_sums into sd and sp: produce(row, k, out) forms the
// grid row starting at sample `row` of component k of the result at `out`
// (doubles), and writes whatever else the sweep gives itself.
//
// In row order the components go last first (as the other sweeps between
// two propagations), each row formed in a scratch row in the first-level
// cache, summed against `before` there (rows in order, so every sum keeps its
// sample order), copied into `before` and streamed into `kept`, which the
// pass keeps but does not read again: `kept` is written without being
// fetched, and read only once. With the rows shared out they are formed in
// `kept`, and the sums and the replacement follow in one sweep.
template <class Produce>
void replacing_sweep(int nc, field* const* kept, field* const* before, double* sd, double* sp, Produce produce)
{
    const std::size_t nx = grid_nx();
    const std::size_t n = grid_samples();
    for (int k = 0; k < nc; ++k) {
        kept[k]->resize(n);
        before[k]->resize(n);
    }
    if (!rows_in_order(n) || nx > scratch_row) {
        // The sums of each block of rows, and its replacement, follow on
        // this thread while the others form the later blocks.
        for (int k = 0; k < nc; ++k) sd[k] = sp[k] = 0;
        each_row_then(
            [&](std::size_t row) {
                for (int k = 0; k < nc; ++k) produce(row, k, dbl(*kept[k], row));
                stream_fence();
            },
            [&](std::size_t q0, std::size_t q1) { change_block(nc, kept, before, q0, q1, sd, sp); });
        return;
    }
    alignas(64) double scratch[2 * scratch_row];
    const double* x[1] = {scratch};
    for (int k = nc - 1; k >= 0; --k) {
        sd[k] = sp[k] = 0;
        for (std::size_t row = 0; row < n; row += nx) {
            produce(row, k, scratch);
            double* y[1] = {dbl(*before[k], row)};
            double* o[1] = {dbl(*kept[k], row)};
            change_rows(1, nx, x, y, o, sd + k, sp + k);
        }
    }
    stream_fence();
}

}  // namespace

void flipmul_in_place(int nc, const field* const* map, field* const* x, const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    for (int k = nc - 1; k >= 0; --k)
        each_row([&](std::size_t row) { flip_row_in_place(nx, map_row(ap, *map[k], row), dbl(*x[k], row)); });
}

void flipmul_cross(int nc, const field* const* m1, const field* const* x, const field* const* a1, const field* const* y,
                   field* const* o1, const field* const* m2, const field* const* a2, field* const* o2,
                   const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    for (int k = 0; k < nc; ++k) {
        o1[k]->resize(x[k]->size());
        o2[k]->resize(y[k]->size());
    }
    for (int k = nc - 1; k >= 0; --k)
        each_row([&](std::size_t row) {
            cross_row(nx, map_row(ap, *m1[k], row), dbl(*x[k], row), map_row(ap, *a1[k], row), dbl(*y[k], row),
                      dbl(*o1[k], row), map_row(ap, *m2[k], row), map_row(ap, *a2[k], row), dbl(*o2[k], row));
        });
}

void split_returns(int nc, const field* const* mn, const field* const* tw, const field* const* tn,
                   const field* const* mw, const field* const* n, const field* const* w, field* const* dn,
                   field* const* dw, field* const* rn, field* const* rw, field* const* d, field* const* r,
                   const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    for (int k = 0; k < nc; ++k)
        for (field* f : {dn[k], dw[k], rn[k], rw[k], d[k], r[k]}) f->resize(n[k]->size());
    for (int k = nc - 1; k >= 0; --k)
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                returns_row(nx, map_row(ap, *mn[k], row), map_row(ap, *tw[k], row), map_row(ap, *tn[k], row),
                            map_row(ap, *mw[k], row), dbl(*n[k], row), dbl(*w[k], row), dbl(*dn[k], row),
                            dbl(*dw[k], row), dbl(*rn[k], row), dbl(*rw[k], row), dbl(*d[k], row), dbl(*r[k], row));
            stream_fence();
        });
}

void mul_flipmul(int nc, const field* const* t, const field* const* m, const field* const* x, field* const* o1,
                 field* const* o2, field* const* o3, const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    for (int k = 0; k < nc; ++k) {
        o1[k]->resize(x[k]->size());
        o2[k]->resize(x[k]->size());
        if (o3) o3[k]->resize(x[k]->size());
    }
    for (int k = nc - 1; k >= 0; --k)
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                transmit_reflect_row(nx, map_row(ap, *t[k], row), map_row(ap, *m[k], row), dbl(*x[k], row),
                                     dbl(*o1[k], row), dbl(*o2[k], row), o3 ? dbl(*o3[k], row) : nullptr);
            stream_fence();
        });
}

void change_sums(int np, const field* const* now, field* const* before, double* sd, double* sp)
{
    // Runs of pairs of one size, each summed over its whole length.
    for (int p0 = 0; p0 < np;) {
        const std::size_t n = now[p0]->size();
        int m = 0;
        for (; p0 + m < np && now[p0 + m]->size() == n; ++m) {
            before[p0 + m]->resize(n);
            sd[p0 + m] = sp[p0 + m] = 0;
        }
        change_block(m, now + p0, before + p0, 0, n, sd + p0, sp + p0);
        p0 += m;
    }
}

void flipmul_cross_change(int nc, const field* const* m1, const field* const* x, const field* const* a1,
                          const field* const* y, field* const* o1, const field* const* m2, field* const* o2,
                          field* const* before, double* sd, double* sp, field* const* kept2, const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    for (int k = 0; k < nc; ++k) {
        o2[k]->resize(y[k]->size());
        if (kept2) kept2[k]->resize(y[k]->size());
    }
    replacing_sweep(nc, o1, before, sd, sp, [&](std::size_t row, int k, double* out) {
        cross_row_mirrored(nx, map_row(ap, *m1[k], row), dbl(*x[k], row), map_row(ap, *a1[k], row), dbl(*y[k], row),
                           out, map_row(ap, *m2[k], row), dbl(*o2[k], row), kept2 ? dbl(*kept2[k], row) : nullptr);
    });
}

void flipmul_sum_change(int nc, const field* const* map, const field* const* in, field* const* out,
                        const field* const* add, field* const* sum, field* const* before, double* sd, double* sp,
                        const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    for (int k = 0; k < nc; ++k) out[k]->resize(in[k]->size());
    replacing_sweep(nc, sum, before, sd, sp, [&](std::size_t row, int k, double* u) {
        reflect_sum_kept_row(nx, map_row(ap, *map[k], row), dbl(*in[k], row), dbl(*out[k], row), dbl(*add[k], row), u);
    });
}

}  // namespace propag
