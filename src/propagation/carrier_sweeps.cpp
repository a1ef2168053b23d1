#include "propagation/carrier_sweeps.hpp"

#include <algorithm>
#include <cmath>

#include "propagation/propag.hpp"
#include "propagation/sweep_engine.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag::carrier {

namespace {

using namespace sweep;

constexpr Schedule W = Schedule::aligned;

// One row of each sweep: the walk of the row and what it writes.
template <int NP, class Put>
SIMD_INLINE void row(std::size_t nx, const double* const* m, const double* const* s, Put put)
{
    walk<NP, W>(nx, m, s, put);
}

SIMD_CLONES
void reflect_row(std::size_t nx, const double* m, const double* s, double* o)
{
    row<1>(nx, &m, &s, Reflect<>{o});
}
SIMD_CLONES
void update_row(std::size_t nx, const double* m, const double* s, double* o, const double* a, const double* b,
                double* u)
{
    row<1>(nx, &m, &s, Update{o, u, a, b});
}
SIMD_CLONES
void residual_row(std::size_t nx, const double* m, const double* s, double* o, const double* a)
{
    row<1>(nx, &m, &s, Residual{o, a});
}
SIMD_CLONES
void reflect_sum_row(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u)
{
    row<1>(nx, &m, &s, ReflectSum<>{o, a, u});
}
SIMD_CLONES
void returns_row(std::size_t nx, const double* mn, const double* tw, const double* tn, const double* mw,
                 const double* n, const double* w, double* dn, double* dw, double* rn, double* rw, double* d, double* r)
{
    const double* m[2] = {mn, mw};
    const double* s[2] = {n, w};
    if (dn) row<2>(nx, m, s, Returns<true, false>{tw, tn, n, w, dn, dw, rn, rw, d, r});
    else row<2>(nx, m, s, Returns<false, false>{tw, tn, n, w, dn, dw, rn, rw, d, r});
}
SIMD_CLONES
void transmit_reflect_row(std::size_t nx, const double* t, const double* fm, const double* x, double* o, double* fo,
                          double* fo2)
{
    if (fo2) row<1>(nx, &fm, &x, TransmitReflect<true, false>{fo, fo2, t, x, o});
    else row<1>(nx, &fm, &x, TransmitReflect<false, false>{fo, fo2, t, x, o});
}

// The update of one row with the change sums of (E, F) over the row before.
SIMD_CLONES
void update_row_changed(std::size_t nx, const double* m, const double* s, double* o, const double* a,
                        const double* b, double* u, const double* co, const double* cx, double* c)
{
    ChangeChain<false> chain{cx, const_cast<double*>(co), v2d{c[0], c[1]}};
    row<1>(nx, &m, &s, Chained<Update, ChangeChain<false>>{{o, u, a, b}, chain});
    c[0] = chain.sum[0], c[1] = chain.sum[1];
}
// The reflection and new field of one row with the change sums of (before,
// x) over the row before, which then takes the values of x.
SIMD_CLONES
void reflect_sum_row_changed(std::size_t nx, const double* m, const double* s, double* o, const double* a,
                             double* u, double* before, const double* x, double* c)
{
    ChangeChain<true> chain{x, before, v2d{c[0], c[1]}};
    row<1>(nx, &m, &s, Chained<ReflectSum<>, ChangeChain<true>>{{o, a, u}, chain});
    c[0] = chain.sum[0], c[1] = chain.sum[1];
}
// The residual of one row with the coefficient sums of (d1, d2, t) over the
// row before.
SIMD_CLONES
void residual_row_summed(std::size_t nx, const double* m, const double* s, double* o, const double* a,
                         const double* d1, const double* d2, const double* t, double* c)
{
    CoefficientChain chain{d1, d2, t, load<v8d>(c)};
    row<1>(nx, &m, &s, Chained<Residual, CoefficientChain>{{o, a}, chain});
    store(c, chain.sum);
}

// e = x1 e + x2 f over n samples (x1, x2 as {re, im}).
SIMD_CLONES
void combine_samples(std::size_t n, const double* x1, const double* x2, double* e, const double* f)
{
    const v8d a = broadcast<v8d>(x1), b = broadcast<v8d>(x2);
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) store(e + 2 * q, cmul(a, load<v8d>(e + 2 * q)) + cmul(b, load<v8d>(f + 2 * q)));
    const v2d a2 = broadcast<v2d>(x1), b2 = broadcast<v2d>(x2);
    for (; q < n; ++q) store(e + 2 * q, cmul(a2, load<v2d>(e + 2 * q)) + cmul(b2, load<v2d>(f + 2 * q)));
}

}  // namespace

void flipmul(const field& map, const field& in, field& out, const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    out.resize(in.size());
    each_row([&](std::size_t r) { reflect_row(nx, map_row(ap, map, r), dbl(in, r), dbl(out, r)); });
}

void mul_flipmul(const field& map, const field& fmap, const field& in, field& out, field& fout, field* fout2,
                 const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    out.resize(in.size());
    fout.resize(in.size());
    if (fout2) fout2->resize(in.size());
    each_row([&](std::size_t r) {
        transmit_reflect_row(nx, map_row(ap, map, r), map_row(ap, fmap, r), dbl(in, r), dbl(out, r), dbl(fout, r),
                             fout2 ? dbl(*fout2, r) : nullptr);
    });
}

namespace {

// split_returns with the four parts stored when `parts` holds them (dn, dw,
// rn, rw), else only d and r.
void returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n, const field& w,
             field* const* parts, field& d, field& r, const Aperture* ap)
{
    const std::size_t nx = grid_nx();
    d.resize(n.size());
    r.resize(n.size());
    if (parts)
        for (int p = 0; p < 4; ++p) parts[p]->resize(n.size());
    each_row([&](std::size_t row) {
        double* q[4] = {};
        if (parts)
            for (int p = 0; p < 4; ++p) q[p] = dbl(*parts[p], row);
        returns_row(nx, map_row(ap, mn, row), map_row(ap, tw, row), map_row(ap, tn, row), map_row(ap, mw, row),
                    dbl(n, row), dbl(w, row), q[0], q[1], q[2], q[3], dbl(d, row), dbl(r, row));
    });
}

}  // namespace

void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n, const field& w,
                   field& dn, field& dw, field& rn, field& rw, field& d, field& r, const Aperture* ap)
{
    field* const parts[4] = {&dn, &dw, &rn, &rw};
    returns(mn, tw, tn, mw, n, w, parts, d, r, ap);
}

void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n,
                   const field& w, field& d, field& r, const Aperture* ap)
{
    returns(mn, tw, tn, mw, n, w, nullptr, d, r, ap);
}

void flipmul_sum_change(const field& map, const field& in, field& out, const field& add, field& sum, field& before,
                        double& sd, double& sp, const Aperture* ap)
{
    const std::size_t n = in.size();
    const std::size_t nx = grid_nx();
    out.resize(n);
    sum.resize(n);
    before.resize(n);
    double c[2] = {0, 0};
    if (!rows_in_order(n)) {
        // The sums of each block of rows, and its replacement, follow on
        // this thread while the others form the later blocks.
        each_row_then(
            [&](std::size_t r) {
                reflect_sum_row(nx, map_row(ap, map, r), dbl(in, r), dbl(out, r), dbl(add, r), dbl(sum, r));
            },
            [&](std::size_t q0, std::size_t q1) {
                // The replacement rides on the sums, whose additions set the pace.
                const double* now[1] = {dbl(sum, q0)};
                double* const was[1] = {dbl(before, q0)};
                change_rows(1, q1 - q0, now, was, nullptr, c, c + 1);
            });
    } else {
        // Rows in order, so that both sums keep their sample order: the sums
        // of each row, and its replacement, ride on the sweep of the next.
        reflect_sum_row(nx, map_row(ap, map, 0), dbl(in, 0), dbl(out, 0), dbl(add, 0), dbl(sum, 0));
        for (std::size_t r = nx; r < n; r += nx)
            reflect_sum_row_changed(nx, map_row(ap, map, r), dbl(in, r), dbl(out, r), dbl(add, r), dbl(sum, r),
                                    dbl(before, r - nx), dbl(sum, r - nx), c);
        const std::size_t last = n - nx;
        change_sums(nx, dbl(before, last), dbl(sum, last), c);
        std::copy(sum.begin() + static_cast<std::ptrdiff_t>(last), sum.end(),
                  before.begin() + static_cast<std::ptrdiff_t>(last));
    }
    sd = c[0];
    sp = c[1];
}

MrStep mr_step_err(int k, const field& rin, const field& rend, const field& E, ArmWork& w, field& F, cplx& x1,
                   cplx& x2, double& err, const Aperture* bin, const Aperture* bend)
{
    diffract(k, E, w.s1);
    flipmul(rend, w.s1, w.s2, bend);
    diffract(k, w.s2, w.s1);
    const std::size_t n = E.size();
    const std::size_t nx = grid_nx();
    F.resize(n);
    w.D1.resize(n);
    w.D2.resize(n);
    // In row order the sums follow each mirrored row while it is still in the
    // cache (every sum keeps its sample order); with the rows shared out the
    // sums of each block of rows follow on this thread, in order, while the
    // others form the later blocks.
    const bool in_order = rows_in_order(n);
    double c[2] = {0, 0};
    if (!in_order) {
        each_row_then(
            [&](std::size_t r) {
                update_row(nx, map_row(bin, rin, r), dbl(w.s1, r), dbl(F, r), dbl(w.T, r), dbl(E, r), dbl(w.D1, r));
            },
            [&](std::size_t q0, std::size_t q1) { change_sums(q1 - q0, dbl(E, q0), dbl(F, q0), c); });
    } else {
        // The change sums of each row ride on the update of the next.
        update_row(nx, map_row(bin, rin, 0), dbl(w.s1, 0), dbl(F, 0), dbl(w.T, 0), dbl(E, 0), dbl(w.D1, 0));
        for (std::size_t r = nx; r < n; r += nx)
            update_row_changed(nx, map_row(bin, rin, r), dbl(w.s1, r), dbl(F, r), dbl(w.T, r), dbl(E, r),
                               dbl(w.D1, r), dbl(E, r - nx), dbl(F, r - nx), c);
        change_sums(nx, dbl(E, n - nx), dbl(F, n - nx), c);
    }
    err = std::sqrt(c[0] * init::dx * init::dy) / std::sqrt(c[1] * init::dx * init::dy);
    diffract(k, F, w.s1);
    flipmul(rend, w.s1, w.s2, bend);
    diffract(k, w.s2, w.s1);
    double s[8] = {};
    if (!in_order) {
        each_row_then(
            [&](std::size_t r) { residual_row(nx, map_row(bin, rin, r), dbl(w.s1, r), dbl(w.D2, r), dbl(F, r)); },
            [&](std::size_t q0, std::size_t q1) {
                coefficient_sums(q1 - q0, dbl(w.D1, q0), dbl(w.D2, q0), dbl(w.T, q0), s);
            });
    } else {
        // The coefficient sums of each row ride on the residual of the next.
        residual_row(nx, map_row(bin, rin, 0), dbl(w.s1, 0), dbl(w.D2, 0), dbl(F, 0));
        for (std::size_t r = nx; r < n; r += nx)
            residual_row_summed(nx, map_row(bin, rin, r), dbl(w.s1, r), dbl(w.D2, r), dbl(F, r), dbl(w.D1, r - nx),
                                dbl(w.D2, r - nx), dbl(w.T, r - nx), s);
        coefficient_sums(nx, dbl(w.D1, n - nx), dbl(w.D2, n - nx), dbl(w.T, n - nx), s);
    }
    return mr_coefficients(s, x1, x2);
}

double relerr(const field& old, const field& next)
{
    double s[2] = {0, 0};
    change_sums(old.size(), dbl(old, 0), dbl(next, 0), s);
    const double pold = s[1] * init::dx * init::dy;
    return std::sqrt(s[0] * init::dx * init::dy) / std::sqrt(pold);
}

void combine(field& e, cplx x1, cplx x2, const field& f)
{
    const double a[2] = {x1.real(), x1.imag()}, b[2] = {x2.real(), x2.imag()};
    over_samples(e.size(), [&](std::size_t q0, std::size_t q1) { combine_samples(q1 - q0, a, b, dbl(e, q0), dbl(f, q0)); });
}

}  // namespace propag::carrier
