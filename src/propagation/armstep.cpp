#include "propagation/armstep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "propagation/simd.hpp"
#include "propagation/parallel.hpp"
#include "propagation/propag.hpp"
#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace propag {

// Sample (i, j) of the result is map * in at the mirrored sample (i = 1 stays,
// i -> ndimx + 2 - i). One complex sample is one pair of doubles: the products
// are formed four samples at a time in a vector of eight lanes, which is then
// reversed sample by sample and stored where the mirror image puts it, so the
// mirroring costs one shuffle. The product is (ac - bd) + i(ad + bc) with the
// same operations as the complex product of the build (x - y computed as
// x + (-y), which is the same number), lane by lane: the code paths chosen at
// run time for the different instruction sets give the same bits.
//
// The small helpers are always inlined into the cloned row kernels, so the
// vector calling convention of the base instruction set never applies (the
// compiler's note about that convention is silenced for this file).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace simd;

// The walk of one row of nx samples against its mirror image, in which sample
// 0 stays and sample i goes to nx - i: put(V{}, s, t) handles the samples at
// offset s (in doubles) of the row and t of the image, four samples (a v8d,
// which put reverses) while four remain, else one (a v2d).
template <class Put>
SIMD_INLINE void mirror_walk(std::size_t nx, Put put)
{
    put(v2d{}, 0, 0);
    std::size_t i = 1;
    for (; i + 4 <= nx; i += 4) put(v8d{}, 2 * i, 2 * (nx - i - 3));
    for (; i < nx; ++i) put(v2d{}, 2 * i, 2 * (nx - i));
}

// What a mirrored row writes besides hflip(map * in) = r at each sample:
//   plain  out = r
//   add    out = a + r
//   madd   out = r + a * b
//   sum    out = r, u = a + r
enum class Row { plain, add, madd, sum, sum_kept };

template <Row R, class V>
SIMD_INLINE void flip_put(V r, double* o, const double* a, const double* b, double* u, std::size_t t)
{
    if constexpr (R == Row::add) r = load<V>(a + t) + r;
    if constexpr (R == Row::madd) r = r + cmul(load<V>(a + t), load<V>(b + t));
    if constexpr (R == Row::sum_kept) stream(o + t, r);
    else store(o + t, r);
    if constexpr (R == Row::sum || R == Row::sum_kept) store(u + t, load<V>(a + t) + r);
}

// One row of nx samples: sample 0 stays, sample i goes to nx - i. a, b and u
// are read and written at the samples of the result.
template <Row R>
SIMD_INLINE void flip_row(std::size_t nx, const double* m, const double* s, double* o, const double* a,
                             const double* b, double* u)
{
    mirror_walk(nx, [=](auto v, std::size_t q, std::size_t t) SIMD_LINLINE {
        using V = decltype(v);
        flip_put<R>(reversed(cmul(load<V>(m + q), load<V>(s + q))), o, a, b, u, t);
    });
}

SIMD_CLONES
void flip_row_plain(std::size_t nx, const double* m, const double* s, double* o)
{
    flip_row<Row::plain>(nx, m, s, o, nullptr, nullptr, nullptr);
}
SIMD_CLONES
void flip_row_add(std::size_t nx, const double* m, const double* s, double* o, const double* a)
{
    flip_row<Row::add>(nx, m, s, o, a, nullptr, nullptr);
}
SIMD_CLONES
void flip_row_madd(std::size_t nx, const double* m, const double* s, double* o, const double* a, const double* b)
{
    flip_row<Row::madd>(nx, m, s, o, a, b, nullptr);
}
SIMD_CLONES
void flip_row_sum(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u)
{
    flip_row<Row::sum>(nx, m, s, o, a, nullptr, u);
}
SIMD_CLONES
void flip_row_sum_kept(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u)
{
    flip_row<Row::sum_kept>(nx, m, s, o, a, nullptr, u);
}

// Sample-wise product and sum of n samples.
enum class Op { mul, add };
template <Op P, class V>
SIMD_INLINE V apply(V x, V y)
{
    if constexpr (P == Op::mul) return cmul(x, y);
    else return x + y;
}
template <Op P>
SIMD_INLINE void samples(std::size_t n, const double* x, const double* y, double* o)
{
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) store(o + 2 * q, apply<P>(load<v8d>(x + 2 * q), load<v8d>(y + 2 * q)));
    for (; q < n; ++q) store(o + 2 * q, apply<P>(load<v2d>(x + 2 * q), load<v2d>(y + 2 * q)));
}
SIMD_CLONES
void mul_samples(std::size_t n, const double* x, const double* y, double* o) { samples<Op::mul>(n, x, y, o); }
SIMD_CLONES
void add_samples(std::size_t n, const double* x, const double* y, double* o) { samples<Op::add>(n, x, y, o); }

const double* dbl(const field& f, std::size_t q) { return reinterpret_cast<const double*>(f.data() + q); }
double* dbl(field& f, std::size_t q) { return reinterpret_cast<double*>(f.data() + q); }

// The map row starting at sample `row`, or the row of zeros where the row lies
// outside the aperture b.
const double* mrow(const Aperture* b, const field& m, std::size_t row)
{
    return b ? b->row(m, row / static_cast<std::size_t>(init::ndimx), row) : dbl(m, row);
}

// fn(j0, j1) over the rows [j0, j1) of the grid, rows shared out over the
// threads: every sample of a mirror product is computed on its own, so the
// result does not depend on how the rows are cut.
template <class Fn>
void over_rows(Fn&& fn)
{
    const int nx = init::ndimx, ny = init::ndimy;
    parallel::for_chunks(0, ny, static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny),
                         [&fn](int j0, int j1) { fn(static_cast<std::size_t>(j0), static_cast<std::size_t>(j1)); });
}

// fn(q0, q1) over sample ranges [q0, q1) of a field of n samples, cut at whole
// rows of the grid (a field of another size stays on one thread).
template <class Fn>
void over_samples(std::size_t n, Fn&& fn)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    const std::size_t ny = static_cast<std::size_t>(init::ndimy);
    if (n != nx * ny || n == 0) {
        fn(std::size_t{0}, n);
        return;
    }
    parallel::for_chunks(0, static_cast<int>(ny), n,
                         [&fn, nx](int j0, int j1) { fn(static_cast<std::size_t>(j0) * nx, static_cast<std::size_t>(j1) * nx); });
}

}  // namespace

void flipmul(const field& map, const field& in, field& out, const field* add)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx) {
            if (add) flip_row_add(nx, dbl(map, row), dbl(in, row), dbl(out, row), dbl(*add, row));
            else flip_row_plain(nx, dbl(map, row), dbl(in, row), dbl(out, row));
        }
    });
}

void flipmul_madd(const field& map, const field& in, const field& a, const field& b, field& out)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
            flip_row_madd(nx, dbl(map, row), dbl(in, row), dbl(out, row), dbl(a, row), dbl(b, row));
    });
}

void flipmul_sum(const field& map, const field& in, field& out, const field& add, field& sum)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    sum.resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
            flip_row_sum(nx, dbl(map, row), dbl(in, row), dbl(out, row), dbl(add, row), dbl(sum, row));
    });
}

void mul_into(const field& a, const field& b, field& out)
{
    out.resize(a.size());
    over_samples(a.size(), [&](std::size_t q0, std::size_t q1) { mul_samples(q1 - q0, dbl(a, q0), dbl(b, q0), dbl(out, q0)); });
}

void add_into(const field& a, const field& b, field& out)
{
    out.resize(a.size());
    over_samples(a.size(), [&](std::size_t q0, std::size_t q1) { add_samples(q1 - q0, dbl(a, q0), dbl(b, q0), dbl(out, q0)); });
}

void rt_into(int k, const field& rin, const field& rend, const field& x, field& out,
             field& s1, field& s2, const field* add)
{
    diffract(k, x, s1);            // out to the end mirror
    flipmul(rend, s1, s2);         // reflect on its coated face, mirror in x
    diffract(k, s2, s1);           // back to the input mirror
    flipmul(rin, s1, out, add);    // reflect on its coated face, mirror in x
}

namespace {

// The step from the sums of the inner products (weighted here by dx dy).
MrStep mr_solve(double s11, double s22, double r12, double i12, double r1t, double i1t, double r2t, double i2t,
                cplx& x1, cplx& x2)
{
    const double dx = init::dx, dy = init::dy;
    const double a11 = s11 * dx * dy, a22 = s22 * dx * dy;
    const cplx a12(r12 * dx * dy, i12 * dx * dy);
    const cplx b1(r1t * dx * dy, i1t * dx * dy), b2(r2t * dx * dy, i2t * dx * dy);

    if (!(a11 > 0) || !std::isfinite(a11)) {
        x1 = cplx(0, 0);
        x2 = cplx(1, 0);
        return MrStep::plain;
    }
    const double det = a11 * a22 - (a12.real() * a12.real() + a12.imag() * a12.imag());
    if (det > 1e-12 * a11 * a22) {
        const cplx y1 = (a22 * b1 - a12 * b2) / det;
        const cplx y2 = (a11 * b2 - std::conj(a12) * b1) / det;
        x1 = y1 - y2;
        x2 = y2;
        return MrStep::two_d;
    }
    x1 = b1 / a11;
    x2 = cplx(0, 0);
    return MrStep::one_d;
}

}  // namespace

MrStep mr_coefficients(const field& d1, const field& d2, const field& t, cplx& x1, cplx& x2)
{
    // The inner products <D1,D1>, <D1,Delta>, <Delta,Delta>, <D1,T>, <Delta,T>
    // (sums as in hilbert::hprod, then weighted by dx dy) in one sweep, with
    // Delta = D2 - D1 formed sample by sample.
    double s11 = 0, s22 = 0, r12 = 0, i12 = 0, r1t = 0, i1t = 0, r2t = 0, i2t = 0;
    const std::size_t n = d1.size();
    for (std::size_t q = 0; q < n; ++q) {
        const cplx a = d1[q];
        const cplx b = d2[q] - a;
        const cplx c = t[q];
        s11 += a.real() * a.real() + a.imag() * a.imag();
        s22 += b.real() * b.real() + b.imag() * b.imag();
        r12 += a.real() * b.real() + a.imag() * b.imag();
        i12 += a.real() * b.imag() - a.imag() * b.real();
        r1t += a.real() * c.real() + a.imag() * c.imag();
        i1t += a.real() * c.imag() - a.imag() * c.real();
        r2t += b.real() * c.real() + b.imag() * c.imag();
        i2t += b.real() * c.imag() - b.imag() * c.real();
    }
    return mr_solve(s11, s22, r12, i12, r1t, i1t, r2t, i2t, x1, x2);
}

void ArmWork::alloc()
{
    const std::size_t n = static_cast<std::size_t>(init::ndimx) * static_cast<std::size_t>(init::ndimy);
    for (field* f : {&T, &R, &D1, &D2, &s1, &s2}) f->assign(n, cplx(0, 0));
}

namespace {

// True when every bit of row j of m is zero (a -0 part is not: the product
// with it may differ in the sign of zero).
bool zero_row(const field& m, std::size_t j, std::size_t nx)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(m.data() + j * nx);
    for (std::size_t i = 0; i < nx * sizeof(cplx); ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

Aperture::Aperture(std::initializer_list<const field*> maps) : maps_(maps)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx), ny = static_cast<std::size_t>(init::ndimy);
    for (const field* m : maps)
        if (m->size() != nx * ny) return;
    outside_.assign(ny, 1);
    for (const field* m : maps)
        for (std::size_t j = 0; j < ny; ++j)
            if (outside_[j] && !zero_row(*m, j, nx)) outside_[j] = 0;
    zeros_.assign(nx, cplx(0, 0));
}

void Aperture::cover(const field& m)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (std::size_t j = 0; j < outside_.size(); ++j)
        if (outside_[j] && (m.size() != nx * outside_.size() || !zero_row(m, j, nx)))
            textio::fatal(" error in the aperture of a mirror: a map read through it is not zero outside it");
    maps_.push_back(&m);
}

std::size_t Aperture::rows_outside() const
{
    std::size_t k = 0;
    for (char o : outside_) k += o != 0;
    return k;
}

bool Aperture::covers(const field& m) const
{
    for (const field* p : maps_)
        if (p == &m) return true;
    return false;
}

void Aperture::check_covers(const field& m) const
{
    if (covers(m)) return;
    std::fputs("sulvo: a map was read through an aperture not made for it\n", stderr);
    std::abort();
}

MrStep mr_step(int k, const field& rin, const field& rend, const field& E, ArmWork& w,
               field& F, cplx& x1, cplx& x2)
{
    rt_into(k, rin, rend, E, w.R, w.s1, w.s2);
    const std::size_t n = E.size();
    F.resize(n);
    over_samples(n, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) {
            F[q] = w.T[q] + w.R[q];
            w.D1[q] = E[q] - w.R[q];
        }
    });
    rt_into(k, rin, rend, F, w.D2, w.s1, w.s2);
    over_samples(n, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) w.D2[q] = F[q] - w.D2[q];
    });
    return mr_coefficients(w.D1, w.D2, w.T, x1, x2);
}

void combine(field& e, cplx x1, cplx x2, const field& f)
{
    over_samples(e.size(), [&](std::size_t q0, std::size_t q1) {
        for (std::size_t k = q0; k < q1; ++k) e[k] = x1 * e[k] + x2 * f[k];
    });
}

double relerr(const field& old, const field& next, double pold)
{
    return hilbert::disth(old, next) / std::sqrt(pold);
}

// The sums of hilbert::disth and hilbert::power, sample for sample.
double relerr(const field& old, const field& next, double pold, double& pnext)
{
    double sd = 0, sn = 0;
    const std::size_t n = old.size();
    for (std::size_t k = 0; k < n; ++k) {
        const cplx d = old[k] - next[k];
        sd += d.real() * d.real() + d.imag() * d.imag();
        sn += next[k].real() * next[k].real() + next[k].imag() * next[k].imag();
    }
    pnext = sn * init::dx * init::dy;
    return std::sqrt(sd * init::dx * init::dy) / std::sqrt(pold);
}

double combine_power(field& e, cplx x1, cplx x2, const field& f)
{
    double s = 0;
    const std::size_t n = e.size();
    for (std::size_t k = 0; k < n; ++k) {
        const cplx z = x1 * e[k] + x2 * f[k];
        e[k] = z;
        s += z.real() * z.real() + z.imag() * z.imag();
    }
    return s * init::dx * init::dy;
}

namespace {

// Samples t of the crossing outputs, from the mirrored samples s (a vector of
// samples reversed) and the samples t themselves.
template <class V>
SIMD_INLINE void cross_put(const double* m1, const double* x, const double* a1, const double* y, double* o1,
                              const double* m2, const double* a2, double* o2, std::size_t s, std::size_t t)
{
    store(o1 + t, reversed(cmul(load<V>(m1 + s), load<V>(x + s))) + cmul(load<V>(a1 + t), load<V>(y + t)));
    store(o2 + t, reversed(cmul(load<V>(m2 + s), load<V>(y + s))) + cmul(load<V>(a2 + t), load<V>(x + t)));
}

SIMD_CLONES
void cross_row(std::size_t nx, const double* m1, const double* x, const double* a1, const double* y, double* o1,
               const double* m2, const double* a2, double* o2)
{
    mirror_walk(nx, [=](auto v, std::size_t q, std::size_t t) SIMD_LINLINE {
        cross_put<decltype(v)>(m1, x, a1, y, o1, m2, a2, o2, q, t);
    });
}

// The same with a2 = hflip(a1): its samples t are those of a1 at the
// mirrored samples s, reversed, which the row reads from the cache in any
// case (one map fewer streamed from memory). When k2 is given, o2 is also
// streamed into it.
SIMD_CLONES
void cross_row_mirrored(std::size_t nx, const double* m1, const double* x, const double* a1, const double* y,
                        double* o1, const double* m2, double* o2, double* k2)
{
    mirror_walk(nx, [=](auto v, std::size_t s, std::size_t t) SIMD_LINLINE {
        using V = decltype(v);
        store(o1 + t, reversed(cmul(load<V>(m1 + s), load<V>(x + s))) + cmul(load<V>(a1 + t), load<V>(y + t)));
        const V r2 = reversed(cmul(load<V>(m2 + s), load<V>(y + s))) + cmul(reversed(load<V>(a1 + s)), load<V>(x + t));
        store(o2 + t, r2);
        if (k2) stream(k2 + t, r2);
    });
}

template <class V>
SIMD_INLINE void split_put(const double* mn, const double* tw, const double* tn, const double* mw,
                              const double* n, const double* w, double* dn, double* dw, double* rn, double* rw,
                              double* d, double* r, std::size_t s, std::size_t t)
{
    const V vdn = reversed(cmul(load<V>(mn + s), load<V>(n + s)));
    const V vrw = reversed(cmul(load<V>(mw + s), load<V>(w + s)));
    const V vdw = cmul(load<V>(tw + t), load<V>(w + t));
    const V vrn = cmul(load<V>(tn + t), load<V>(n + t));
    stream(dn + t, vdn);
    stream(dw + t, vdw);
    stream(rn + t, vrn);
    stream(rw + t, vrw);
    store(d + t, vdn - vdw);
    store(r + t, vrn - vrw);
}

SIMD_CLONES
void split_row(std::size_t nx, const double* mn, const double* tw, const double* tn, const double* mw,
               const double* n, const double* w, double* dn, double* dw, double* rn, double* rw, double* d, double* r)
{
    mirror_walk(nx, [=](auto v, std::size_t q, std::size_t t) SIMD_LINLINE {
        split_put<decltype(v)>(mn, tw, tn, mw, n, w, dn, dw, rn, rw, d, r, q, t);
    });
}

// One row in place: sample t becomes m * x at its mirror image nx - t
// (sample 0 stays). The samples are taken in pairs of groups that are each
// other's mirror images, four samples from each end of the row while they
// do not meet, then sample by sample; both products of a pair are formed
// before either is stored, so a group that overlaps its own image (the
// middle of the row) reads its samples before they change. Each product is
// the one flip_row forms, so the bits are the same.
SIMD_CLONES
void flip_row_in_place(std::size_t nx, const double* m, double* x)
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

}  // namespace

void flipmul_in_place(int nc, const field* const* map, field* const* x, const Aperture* ap)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = nc - 1; k >= 0; --k)
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                flip_row_in_place(nx, mrow(ap, *map[k], row), dbl(*x[k], row));
        });
}

void flipmul_cross(int nc, const field* const* m1, const field* const* x, const field* const* a1, const field* const* y,
                   field* const* o1, const field* const* m2, const field* const* a2, field* const* o2,
                   const Aperture* ap)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = 0; k < nc; ++k) {
        o1[k]->resize(x[k]->size());
        o2[k]->resize(y[k]->size());
    }
    for (int k = nc - 1; k >= 0; --k)
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                cross_row(nx, mrow(ap, *m1[k], row), dbl(*x[k], row), mrow(ap, *a1[k], row), dbl(*y[k], row),
                          dbl(*o1[k], row), mrow(ap, *m2[k], row), mrow(ap, *a2[k], row), dbl(*o2[k], row));
        });
}

void split_returns(int nc, const field* const* mn, const field* const* tw, const field* const* tn,
                   const field* const* mw, const field* const* n, const field* const* w, field* const* dn,
                   field* const* dw, field* const* rn, field* const* rw, field* const* d, field* const* r,
                   const Aperture* ap)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = 0; k < nc; ++k)
        for (field* f : {dn[k], dw[k], rn[k], rw[k], d[k], r[k]}) f->resize(n[k]->size());
    for (int k = nc - 1; k >= 0; --k)
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                split_row(nx, mrow(ap, *mn[k], row), mrow(ap, *tw[k], row), mrow(ap, *tn[k], row),
                          mrow(ap, *mw[k], row), dbl(*n[k], row), dbl(*w[k], row), dbl(*dn[k], row), dbl(*dw[k], row),
                          dbl(*rn[k], row), dbl(*rw[k], row), dbl(*d[k], row), dbl(*r[k], row));
            stream_fence();
        });
}

namespace {

template <class V>
SIMD_INLINE void mf_put(const double* t, const double* m, const double* x, double* o1, double* o2, double* o3,
                           std::size_t s, std::size_t u)
{
    const V r = reversed(cmul(load<V>(m + s), load<V>(x + s)));
    store(o1 + u, cmul(load<V>(t + u), load<V>(x + u)));
    if (o3) {
        stream(o2 + u, r);
        stream(o3 + u, r);
    } else {
        store(o2 + u, r);
    }
}

SIMD_CLONES
void mf_row(std::size_t nx, const double* t, const double* m, const double* x, double* o1, double* o2, double* o3)
{
    mirror_walk(nx, [=](auto v, std::size_t q, std::size_t u) SIMD_LINLINE {
        mf_put<decltype(v)>(t, m, x, o1, o2, o3, q, u);
    });
}

}  // namespace

void mul_flipmul(int nc, const field* const* t, const field* const* m, const field* const* x, field* const* o1,
                 field* const* o2, field* const* o3, const Aperture* ap)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = 0; k < nc; ++k) {
        o1[k]->resize(x[k]->size());
        o2[k]->resize(x[k]->size());
        if (o3) o3[k]->resize(x[k]->size());
    }
    for (int k = nc - 1; k >= 0; --k)
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                mf_row(nx, mrow(ap, *t[k], row), mrow(ap, *m[k], row), dbl(*x[k], row), dbl(*o1[k], row),
                       dbl(*o2[k], row), o3 ? dbl(*o3[k], row) : nullptr);
            stream_fence();
        });
}

namespace {

// Samples of NP pairs (a from x[p], b from y[p]): the terms {|a - b|^2,
// |b|^2} of each sample, each the sum of the squares of its real and
// imaginary parts, added to sd[p] and sp[p] sample by sample in order; b
// replaced by a and, with Copy, a streamed into o[p] as well.
template <int NP, bool Copy>
SIMD_CLONES void change_rows(std::size_t n, const double* const* x, double* const* y, double* const* o, double* sd,
                              double* sp)
{
    v2d s[NP];
    for (int p = 0; p < NP; ++p) s[p] = v2d{sd[p], sp[p]};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4)
        for (int p = 0; p < NP; ++p) {
            const v8d a = load<v8d>(x[p] + 2 * q);
            add_terms(s[p], change_terms(a, load<v8d>(y[p] + 2 * q)));
            store(y[p] + 2 * q, a);
            if constexpr (Copy) stream(o[p] + 2 * q, a);
        }
    for (; q < n; ++q)
        for (int p = 0; p < NP; ++p) {
            const v2d a = load<v2d>(x[p] + 2 * q);
            add_terms(s[p], change_terms(a, load<v2d>(y[p] + 2 * q)));
            store(y[p] + 2 * q, a);
            if constexpr (Copy) stream(o[p] + 2 * q, a);
        }
    for (int p = 0; p < NP; ++p) {
        sd[p] = s[p][0];
        sp[p] = s[p][1];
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
// On one thread the components go last first (as the other sweeps between
// two propagations), each row formed in a scratch row in the first-level
// cache, summed against `before` there (rows in order, so every sum keeps its
// sample order), copied into `before` and streamed into `kept`, which the
// pass keeps but does not read again: `kept` is written without being
// fetched, and read only once. On several threads the rows are shared out
// and formed in `kept`, and the sums and the replacement follow in one sweep.
template <class Produce>
void replacing_sweep(int nc, field* const* kept, field* const* before, double* sd, double* sp, Produce produce)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    const std::size_t n = static_cast<std::size_t>(init::ndimx) * static_cast<std::size_t>(init::ndimy);
    for (int k = 0; k < nc; ++k) {
        kept[k]->resize(n);
        before[k]->resize(n);
    }
    const bool rowwise = parallel::threads() == 1 && nx <= scratch_row && n > 0;
    if (!rowwise) {
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                for (int k = 0; k < nc; ++k) produce(row, k, dbl(*kept[k], row));
            stream_fence();
        });
        change_sums(nc, kept, before, sd, sp);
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
            change_rows<1, true>(nx, x, y, o, sd + k, sp + k);
        }
    }
    stream_fence();
}

}  // namespace

void change_sums(int np, const field* const* now, field* const* before, double* sd, double* sp)
{
    // Groups of at most nine pairs of one size, one sweep each.
    constexpr int most = 9;
    for (int p0 = 0; p0 < np;) {
        const std::size_t n = now[p0]->size();
        const double* x[most];
        double* y[most];
        int m = 0;
        for (; m < most && p0 + m < np && now[p0 + m]->size() == n; ++m) {
            before[p0 + m]->resize(n);
            x[m] = dbl(*now[p0 + m], 0);
            y[m] = dbl(*before[p0 + m], 0);
            sd[p0 + m] = sp[p0 + m] = 0;
        }
        double* d = sd + p0;
        double* s = sp + p0;
        switch (m) {
        case 1: change_rows<1, false>(n, x, y, nullptr, d, s); break;
        case 2: change_rows<2, false>(n, x, y, nullptr, d, s); break;
        case 3: change_rows<3, false>(n, x, y, nullptr, d, s); break;
        case 4: change_rows<4, false>(n, x, y, nullptr, d, s); break;
        case 5: change_rows<5, false>(n, x, y, nullptr, d, s); break;
        case 6: change_rows<6, false>(n, x, y, nullptr, d, s); break;
        case 7: change_rows<7, false>(n, x, y, nullptr, d, s); break;
        case 8: change_rows<8, false>(n, x, y, nullptr, d, s); break;
        default: change_rows<9, false>(n, x, y, nullptr, d, s); break;
        }
        p0 += m;
    }
}

void flipmul_cross_change(int nc, const field* const* m1, const field* const* x, const field* const* a1,
                          const field* const* y, field* const* o1, const field* const* m2, field* const* o2,
                          field* const* before, double* sd, double* sp, field* const* kept2, const Aperture* ap)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = 0; k < nc; ++k) {
        o2[k]->resize(y[k]->size());
        if (kept2) kept2[k]->resize(y[k]->size());
    }
    replacing_sweep(nc, o1, before, sd, sp, [&](std::size_t row, int k, double* out) {
        cross_row_mirrored(nx, mrow(ap, *m1[k], row), dbl(*x[k], row), mrow(ap, *a1[k], row), dbl(*y[k], row), out,
                           mrow(ap, *m2[k], row), dbl(*o2[k], row), kept2 ? dbl(*kept2[k], row) : nullptr);
    });
}

void flipmul_sum_change(int nc, const field* const* map, const field* const* in, field* const* out,
                        const field* const* add, field* const* sum, field* const* before, double* sd, double* sp,
                        const Aperture* ap)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = 0; k < nc; ++k) out[k]->resize(in[k]->size());
    replacing_sweep(nc, sum, before, sd, sp, [&](std::size_t row, int k, double* u) {
        flip_row_sum_kept(nx, mrow(ap, *map[k], row), dbl(*in[k], row), dbl(*out[k], row), dbl(*add[k], row), u);
    });
}

}  // namespace propag

namespace propag {

namespace {

// The sums of mr_coefficients over n samples: the products of each sample
// formed four samples at a time, every sum still added sample by sample in
// the order of the plain loop. The samples are added to s11, s22, r12, i12,
// r1t, i1t, r2t, i2t held in s (so that a field may be summed row by row).
SIMD_CLONES
void coefficient_sums(std::size_t n, const double* d1, const double* d2, const double* t, double* s)
{
    double s11 = s[0], s22 = s[1], r12 = s[2], i12 = s[3], r1t = s[4], i1t = s[5], r2t = s[6], i2t = s[7];
    const v8i swap = {1, 0, 3, 2, 5, 4, 7, 6};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) {
        const v8d a = load<v8d>(d1 + 2 * q);
        const v8d b = load<v8d>(d2 + 2 * q) - a;
        const v8d c = load<v8d>(t + 2 * q);
        const v8d sb = __builtin_shuffle(b, swap), sc = __builtin_shuffle(c, swap);
        const v8d aa = a * a, bb = b * b, ab = a * b, asb = a * sb;
        const v8d ac = a * c, asc = a * sc, bc = b * c, bsc = b * sc;
        for (int j = 0; j < 8; j += 2) {
            s11 += aa[j] + aa[j + 1];
            s22 += bb[j] + bb[j + 1];
            r12 += ab[j] + ab[j + 1];
            i12 += asb[j] - asb[j + 1];
            r1t += ac[j] + ac[j + 1];
            i1t += asc[j] - asc[j + 1];
            r2t += bc[j] + bc[j + 1];
            i2t += bsc[j] - bsc[j + 1];
        }
    }
    for (; q < n; ++q) {
        const double ar = d1[2 * q], ai = d1[2 * q + 1];
        const double br = d2[2 * q] - ar, bi = d2[2 * q + 1] - ai;
        const double cr = t[2 * q], ci = t[2 * q + 1];
        s11 += ar * ar + ai * ai;
        s22 += br * br + bi * bi;
        r12 += ar * br + ai * bi;
        i12 += ar * bi - ai * br;
        r1t += ar * cr + ai * ci;
        i1t += ar * ci - ai * cr;
        r2t += br * cr + bi * ci;
        i2t += br * ci - bi * cr;
    }
    s[0] = s11, s[1] = s22, s[2] = r12, s[3] = i12, s[4] = r1t, s[5] = i1t, s[6] = r2t, s[7] = i2t;
}

// The sums of hilbert::disth(old, next) and hilbert::power(old) over n
// samples added to s[0] and s[1], products four samples at a time, sums in
// sample order.
SIMD_CLONES
void change_sums(std::size_t n, const double* o, const double* x, double* s)
{
    v2d sum = {s[0], s[1]};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) add_terms(sum, change_terms(load<v8d>(x + 2 * q), load<v8d>(o + 2 * q)));
    for (; q < n; ++q) add_terms(sum, change_terms(load<v2d>(x + 2 * q), load<v2d>(o + 2 * q)));
    s[0] = sum[0], s[1] = sum[1];
}

// e = x1 e + x2 f over n samples (x1, x2 as {re, im}).
SIMD_CLONES
void combine_samples(std::size_t n, const double* x1, const double* x2, double* e, const double* f)
{
    const v8d a = {x1[0], x1[1], x1[0], x1[1], x1[0], x1[1], x1[0], x1[1]};
    const v8d b = {x2[0], x2[1], x2[0], x2[1], x2[0], x2[1], x2[0], x2[1]};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) store(e + 2 * q, cmul(a, load<v8d>(e + 2 * q)) + cmul(b, load<v8d>(f + 2 * q)));
    const v2d a2 = {x1[0], x1[1]}, b2 = {x2[0], x2[1]};
    for (; q < n; ++q) store(e + 2 * q, cmul(a2, load<v2d>(e + 2 * q)) + cmul(b2, load<v2d>(f + 2 * q)));
}

}  // namespace

double relerr_power(const field& old, const field& next)
{
    double s[2] = {0, 0};
    change_sums(old.size(), dbl(old, 0), dbl(next, 0), s);
    const double pold = s[1] * init::dx * init::dy;
    return std::sqrt(s[0] * init::dx * init::dy) / std::sqrt(pold);
}

void combine_fast(field& e, cplx x1, cplx x2, const field& f)
{
    const double a[2] = {x1.real(), x1.imag()}, b[2] = {x2.real(), x2.imag()};
    over_samples(e.size(), [&](std::size_t q0, std::size_t q1) { combine_samples(q1 - q0, a, b, dbl(e, q0), dbl(f, q0)); });
}

}  // namespace propag

namespace propag {

namespace {

// Mirrored rows with every vector access on whole cache lines. The rows of a
// field start on a cache line, and a line holds four samples: output group j
// (samples 4j..4j+3) takes the products at the mirrored samples 0 (j = 0) or
// nx - 4j, then nx - 4j - 1, nx - 4j - 2, nx - 4j - 3, which are the first
// sample of source group G - j and the last three of group G - j - 1 (G = nx/4
// groups, group G being group 0). The source groups are read in ascending
// order (the output groups written descending, which keeps the reads in the
// direction the prefetchers follow best), each product formed once, and every
// output vector is put together from two neighbouring products by one shuffle. Each product is the same
// operation on the same samples as in flip_row, so the bits are the same.
// A row whose length is not a multiple of four goes sample by sample.
//
// `put(r, t)` receives the NP mirrored products r[p] = hflip(m[p] * s[p]) at
// the samples starting at double offset t of the row, as v8d (four samples)
// or v2d (one).
template <int NP, class Put>
SIMD_INLINE void mirrored_row(std::size_t nx, const double* const* m, const double* const* s, Put& put)
{
    if (nx % 4 != 0) {
        for (std::size_t t = 0; t < nx; ++t) {
            const std::size_t q = t == 0 ? 0 : nx - t;
            v2d r[NP];
            for (int p = 0; p < NP; ++p) r[p] = cmul(load<v2d>(m[p] + 2 * q), load<v2d>(s[p] + 2 * q));
            put(r, 2 * t);
        }
        return;
    }
    // Source groups in ascending order (output groups descending): group g
    // and group g + 1 make output group G - 1 - g.
    const std::size_t groups = nx / 4;
    const v8i join = {0, 1, 14, 15, 12, 13, 10, 11};
    v8d first[NP], cur[NP], r[NP];
    for (int p = 0; p < NP; ++p) first[p] = cur[p] = cmul(load<v8d>(m[p]), load<v8d>(s[p]));
    for (std::size_t g = 0; g + 1 < groups; ++g) {
        for (int p = 0; p < NP; ++p) {
            const v8d next = cmul(load<v8d>(m[p] + 8 * (g + 1)), load<v8d>(s[p] + 8 * (g + 1)));
            r[p] = __builtin_shuffle(next, cur[p], join);
            cur[p] = next;
        }
        put(r, 8 * (groups - 1 - g));
    }
    for (int p = 0; p < NP; ++p) r[p] = __builtin_shuffle(first[p], cur[p], join);
    put(r, 0);
}

// The outputs of the aligned rows.
struct PutPlain {  // o = r
    double* o;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t) { store(o + t, r[0]); }
};
struct PutUpdate {  // o = a + r, u = b - r
    double* o;
    const double* a;
    const double* b;
    double* u;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        store(o + t, load<V>(a + t) + r[0]);
        store(u + t, load<V>(b + t) - r[0]);
    }
};
struct PutRsub {  // o = a - r
    double* o;
    const double* a;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t) { store(o + t, load<V>(a + t) - r[0]); }
};
struct PutSum {  // o = r, u = a + r
    double* o;
    const double* a;
    double* u;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        store(o + t, r[0]);
        store(u + t, load<V>(a + t) + r[0]);
    }
};
struct PutInputMirror {  // ec = t + r0, eref = r1 + tf * a
    double* ec;
    const double* t;
    double* eref;
    const double* tf;
    const double* a;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t u)
    {
        store(ec + u, load<V>(t + u) + r[0]);
        store(eref + u, r[1] + cmul(load<V>(tf + u), load<V>(a + u)));
    }
};
struct PutCross {  // o1 = r0 + a1 * y, o2 = r1 + a2 * x
    double* o1;
    const double* a1;
    const double* y;
    double* o2;
    const double* a2;
    const double* x;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t u)
    {
        store(o1 + u, r[0] + cmul(load<V>(a1 + u), load<V>(y + u)));
        store(o2 + u, r[1] + cmul(load<V>(a2 + u), load<V>(x + u)));
    }
};
// fo = r, o = m * x and, with Copy, fo2 = r.
template <bool Copy>
struct PutSplit {
    double* fo;
    double* fo2;
    const double* m;
    const double* x;
    double* o;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t u)
    {
        store(fo + u, r[0]);
        if constexpr (Copy) store(fo2 + u, r[0]);
        store(o + u, cmul(load<V>(m + u), load<V>(x + u)));
    }
};
SIMD_CLONES
void lined_plain(std::size_t nx, const double* m, const double* s, double* o)
{
    PutPlain put{o};
    mirrored_row<1>(nx, &m, &s, put);
}
SIMD_CLONES
void lined_update(std::size_t nx, const double* m, const double* s, double* o, const double* a, const double* b,
                  double* u)
{
    PutUpdate put{o, a, b, u};
    mirrored_row<1>(nx, &m, &s, put);
}
SIMD_CLONES
void lined_rsub(std::size_t nx, const double* m, const double* s, double* o, const double* a)
{
    PutRsub put{o, a};
    mirrored_row<1>(nx, &m, &s, put);
}
SIMD_CLONES
void lined_sum(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u)
{
    PutSum put{o, a, u};
    mirrored_row<1>(nx, &m, &s, put);
}
SIMD_CLONES
void lined_input_mirror(std::size_t nx, const double* mc, const double* a, const double* t, double* ec,
                        const double* ma, const double* etr, const double* tf, double* eref)
{
    const double* m[2] = {mc, ma};
    const double* s[2] = {a, etr};
    PutInputMirror put{ec, t, eref, tf, a};
    mirrored_row<2>(nx, m, s, put);
}
SIMD_CLONES
void lined_cross(std::size_t nx, const double* m1, const double* x, const double* a1, const double* y, double* o1,
                 const double* m2, const double* a2, double* o2)
{
    const double* m[2] = {m1, m2};
    const double* s[2] = {x, y};
    PutCross put{o1, a1, y, o2, a2, x};
    mirrored_row<2>(nx, m, s, put);
}
// dn = r0, rw = r1, dw = tw * w, rn = tn * n, d = dn - dw, r = rn - rw; without
// Parts only d and r are stored.
template <bool Parts>
struct PutReturns {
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
            store(dn + u, f[0]);
            store(dw + u, vdw);
            store(rn + u, vrn);
            store(rw + u, f[1]);
        }
        store(d + u, f[0] - vdw);
        store(r + u, vrn - f[1]);
    }
};
SIMD_CLONES
void lined_returns(std::size_t nx, const double* mn, const double* tw, const double* tn, const double* mw,
                   const double* n, const double* w, double* dn, double* dw, double* rn, double* rw, double* d,
                   double* r)
{
    const double* m[2] = {mn, mw};
    const double* s[2] = {n, w};
    if (dn) {
        PutReturns<true> put{tw, tn, n, w, dn, dw, rn, rw, d, r};
        mirrored_row<2>(nx, m, s, put);
    } else {
        PutReturns<false> put{tw, tn, n, w, dn, dw, rn, rw, d, r};
        mirrored_row<2>(nx, m, s, put);
    }
}

template <bool Copy>
SIMD_INLINE void split_mode_row(std::size_t nx, const double* t, const double* fm, const double* x, double* o,
                                   double* fo, double* fo2)
{
    PutSplit<Copy> put{fo, fo2, t, x, o};
    mirrored_row<1>(nx, &fm, &x, put);
}
SIMD_CLONES
void lined_split(std::size_t nx, const double* t, const double* fm, const double* x, double* o, double* fo,
                 double* fo2)
{
    if (fo2) split_mode_row<true>(nx, t, fm, x, o, fo, fo2);
    else split_mode_row<false>(nx, t, fm, x, o, fo, fo2);
}

// The sums of coefficient_sums: the two-term sums of each sample (the real
// and imaginary parts of its eight products) formed four samples at a time in
// vectors and set down in a small block, then added to the eight sums from
// there sample by sample in order.
SIMD_CLONES
void block_coefficient_sums(std::size_t n, const double* d1, const double* d2, const double* t, double* s)
{
    double s11 = s[0], s22 = s[1], r12 = s[2], i12 = s[3], r1t = s[4], i1t = s[5], r2t = s[6], i2t = s[7];
    const v8i swap = {1, 0, 3, 2, 5, 4, 7, 6};
    const v8d minus = {-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
    constexpr std::size_t block = 32;
    double h[8][2 * block];
    std::size_t q = 0;
    while (q + 4 <= n) {
        const std::size_t m = (n - q) / 4 * 4 < block ? (n - q) / 4 * 4 : block;
        for (std::size_t k = 0; k < m; k += 4) {
            const v8d a = load<v8d>(d1 + 2 * (q + k));
            const v8d b = load<v8d>(d2 + 2 * (q + k)) - a;
            const v8d c = load<v8d>(t + 2 * (q + k));
            const v8d sb = __builtin_shuffle(b, swap), sc = __builtin_shuffle(c, swap);
            const v8d aa = a * a, bb = b * b, ab = a * b, asb = a * sb;
            const v8d ac = a * c, asc = a * sc, bc = b * c, bsc = b * sc;
            // Even lanes: x[2j] + x[2j + 1], or x[2j] + (-1) x[2j + 1].
            store(h[0] + 2 * k, aa + __builtin_shuffle(aa, swap));
            store(h[1] + 2 * k, bb + __builtin_shuffle(bb, swap));
            store(h[2] + 2 * k, ab + __builtin_shuffle(ab, swap));
            store(h[3] + 2 * k, asb + __builtin_shuffle(asb, swap) * minus);
            store(h[4] + 2 * k, ac + __builtin_shuffle(ac, swap));
            store(h[5] + 2 * k, asc + __builtin_shuffle(asc, swap) * minus);
            store(h[6] + 2 * k, bc + __builtin_shuffle(bc, swap));
            store(h[7] + 2 * k, bsc + __builtin_shuffle(bsc, swap) * minus);
        }
        for (std::size_t k = 0; k < 2 * m; k += 2) {
            s11 += h[0][k];
            s22 += h[1][k];
            r12 += h[2][k];
            i12 += h[3][k];
            r1t += h[4][k];
            i1t += h[5][k];
            r2t += h[6][k];
            i2t += h[7][k];
        }
        q += m;
    }
    s[0] = s11, s[1] = s22, s[2] = r12, s[3] = i12, s[4] = r1t, s[5] = i1t, s[6] = r2t, s[7] = i2t;
    if (q < n) coefficient_sums(n - q, d1 + 2 * q, d2 + 2 * q, t + 2 * q, s);
}

// Serial sums carried along the walk of another row. The sums of a row are
// added sample by sample in order: a chain of dependent additions whose
// latency, not their arithmetic, sets the pace. Walking the next row in the
// same loop gives the core that row's loads, products and stores to do while
// each addition waits on the one before. step<V>() adds the next four samples
// (V = v8d) or one (V = v2d) of the summed row; the walk of a row of nx
// samples steps it over exactly nx samples.

// The sums of change_sums(o, x), o then taking the values of x when `copy`.
template <bool Copy>
struct ChangeChain {
    std::conditional_t<Copy, double*, const double*> o;
    const double* x;
    v2d sum;  // {sd, so}
    template <class V>
    SIMD_INLINE void step()
    {
        const V y = load<V>(x);
        add_terms(sum, change_terms(y, load<V>(o)));
        if constexpr (Copy) store(o, y);
        o += sizeof(V) / sizeof(double);
        x += sizeof(V) / sizeof(double);
    }
};

// The sums of coefficient_sums(d1, d2, t), each in sample order.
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

// A row's outputs, then the chain carried one step further.
template <class Put, class Chain>
struct PutChained {
    Put put;
    Chain& chain;
    template <class V>
    SIMD_INLINE void operator()(const V* r, std::size_t t)
    {
        put(r, t);
        chain.template step<V>();
    }
};

// lined_update of one row with the change sums of (o, x) over the row before.
SIMD_CLONES
void lined_update_changed(std::size_t nx, const double* m, const double* s, double* o, const double* a,
                          const double* b, double* u, const double* co, const double* cx, double* c)
{
    ChangeChain<false> chain{co, cx, v2d{c[0], c[1]}};
    PutChained<PutUpdate, ChangeChain<false>> put{{o, a, b, u}, chain};
    mirrored_row<1>(nx, &m, &s, put);
    c[0] = chain.sum[0], c[1] = chain.sum[1];
}

// lined_sum of one row with the change sums of (before, x) over the row
// before, which then takes the values of x.
SIMD_CLONES
void lined_sum_changed(std::size_t nx, const double* m, const double* s, double* o, const double* a, double* u,
                       double* before, const double* x, double* c)
{
    ChangeChain<true> chain{before, x, v2d{c[0], c[1]}};
    PutChained<PutSum, ChangeChain<true>> put{{o, a, u}, chain};
    mirrored_row<1>(nx, &m, &s, put);
    c[0] = chain.sum[0], c[1] = chain.sum[1];
}

// lined_rsub of one row with the coefficient sums of (d1, d2, t) over the row
// before.
SIMD_CLONES
void lined_rsub_summed(std::size_t nx, const double* m, const double* s, double* o, const double* a,
                       const double* d1, const double* d2, const double* t, double* c)
{
    CoefficientChain chain{d1, d2, t, load<v8d>(c)};
    PutChained<PutRsub, CoefficientChain> put{{o, a}, chain};
    mirrored_row<1>(nx, &m, &s, put);
    store(c, chain.sum);
}

}  // namespace

void input_mirror(const field& mc, const field& a, const field& T, field& ec, const field& ma, const field& etr,
                  const field& tflip, field& eref, const Aperture* blank)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    ec.resize(a.size());
    eref.resize(a.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
            lined_input_mirror(nx, mrow(blank, mc, row), dbl(a, row), dbl(T, row), dbl(ec, row),
                               mrow(blank, ma, row), dbl(etr, row), mrow(blank, tflip, row), dbl(eref, row));
    });
}

void flipmul_sum_change(const field& map, const field& in, field& out, const field& add, field& sum, field& before,
                        double& sd, double& sp, const Aperture* blank)
{
    const std::size_t n = in.size();
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(n);
    sum.resize(n);
    before.resize(n);
    const bool rowwise = parallel::threads() == 1 && n == nx * static_cast<std::size_t>(init::ndimy);
    double c[2] = {0, 0};
    if (!rowwise) {
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                lined_sum(nx, mrow(blank, map, row), dbl(in, row), dbl(out, row), dbl(add, row), dbl(sum, row));
        });
        change_sums(n, dbl(before, 0), dbl(sum, 0), c);
        std::copy(sum.begin(), sum.end(), before.begin());
    } else if (n != 0) {
        // Rows in order, so that both sums keep their sample order: the sums
        // of each row, and its replacement, ride on the sweep of the next.
        lined_sum(nx, mrow(blank, map, 0), dbl(in, 0), dbl(out, 0), dbl(add, 0), dbl(sum, 0));
        for (std::size_t row = nx; row < n; row += nx)
            lined_sum_changed(nx, mrow(blank, map, row), dbl(in, row), dbl(out, row), dbl(add, row), dbl(sum, row),
                              dbl(before, row - nx), dbl(sum, row - nx), c);
        const std::size_t last = n - nx;
        change_sums(nx, dbl(before, last), dbl(sum, last), c);
        std::copy(sum.begin() + static_cast<std::ptrdiff_t>(last), sum.end(),
                  before.begin() + static_cast<std::ptrdiff_t>(last));
    }
    sd = c[0];
    sp = c[1];
}

namespace lined {

void flipmul(const field& map, const field& in, field& out, const Aperture* blank)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
            lined_plain(nx, mrow(blank, map, row), dbl(in, row), dbl(out, row));
    });
}

void flipmul_cross(const field& m1, const field& x, const field& a1, const field& y, field& o1, const field& m2,
                   const field& a2, field& o2, const Aperture* blank)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    o1.resize(x.size());
    o2.resize(y.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
            lined_cross(nx, mrow(blank, m1, row), dbl(x, row), mrow(blank, a1, row), dbl(y, row), dbl(o1, row),
                        mrow(blank, m2, row), mrow(blank, a2, row), dbl(o2, row));
    });
}

void mul_flipmul(const field& map, const field& fmap, const field& in, field& out, field& fout, field* fout2,
                 const Aperture* blank)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    fout.resize(in.size());
    if (fout2) fout2->resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
            lined_split(nx, mrow(blank, map, row), mrow(blank, fmap, row), dbl(in, row), dbl(out, row), dbl(fout, row),
                        fout2 ? dbl(*fout2, row) : nullptr);
    });
}

namespace {

// split_returns with the four parts stored when `parts` holds them (dn, dw,
// rn, rw), else only d and r.
void returns_rows(const field& mn, const field& tw, const field& tn, const field& mw, const field& n, const field& w,
                  field* const* parts, field& d, field& r, const Aperture* blank)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    d.resize(n.size());
    r.resize(n.size());
    if (parts)
        for (int p = 0; p < 4; ++p) parts[p]->resize(n.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t row = j0 * nx; row < j1 * nx; row += nx) {
            double* q[4] = {};
            if (parts)
                for (int p = 0; p < 4; ++p) q[p] = dbl(*parts[p], row);
            lined_returns(nx, mrow(blank, mn, row), mrow(blank, tw, row), mrow(blank, tn, row), mrow(blank, mw, row),
                          dbl(n, row), dbl(w, row), q[0], q[1], q[2], q[3], dbl(d, row), dbl(r, row));
        }
    });
}

}  // namespace

void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n, const field& w,
                   field& dn, field& dw, field& rn, field& rw, field& d, field& r, const Aperture* blank)
{
    field* const parts[4] = {&dn, &dw, &rn, &rw};
    returns_rows(mn, tw, tn, mw, n, w, parts, d, r, blank);
}

void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n,
                   const field& w, field& d, field& r, const Aperture* blank)
{
    returns_rows(mn, tw, tn, mw, n, w, nullptr, d, r, blank);
}

MrStep mr_step_err(int k, const field& rin, const field& rend, const field& E, ArmWork& w, field& F, cplx& x1,
                   cplx& x2, double& err, const Aperture* bin, const Aperture* bend)
{
    diffract(k, E, w.s1);
    flipmul(rend, w.s1, w.s2, bend);
    diffract(k, w.s2, w.s1);
    const std::size_t n = E.size();
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    F.resize(n);
    w.D1.resize(n);
    w.D2.resize(n);
    // On one thread the sums follow each mirrored row while it is still in the
    // cache (rows in order, so every sum keeps its sample order); on several
    // the rows are shared out and the sums made after them.
    const bool rowwise = parallel::threads() == 1 && n == nx * static_cast<std::size_t>(init::ndimy);
    const std::size_t step = rowwise ? nx : (n == 0 ? 1 : n);
    double c[2] = {0, 0};
    if (!rowwise) {
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                lined_update(nx, mrow(bin, rin, row), dbl(w.s1, row), dbl(F, row), dbl(w.T, row), dbl(E, row),
                             dbl(w.D1, row));
        });
        for (std::size_t row = 0; row < n; row += step) change_sums(step, dbl(E, row), dbl(F, row), c);
    } else if (n != 0) {
        // The change sums of each row ride on the update of the next.
        lined_update(nx, mrow(bin, rin, 0), dbl(w.s1, 0), dbl(F, 0), dbl(w.T, 0), dbl(E, 0), dbl(w.D1, 0));
        for (std::size_t row = nx; row < n; row += nx)
            lined_update_changed(nx, mrow(bin, rin, row), dbl(w.s1, row), dbl(F, row), dbl(w.T, row), dbl(E, row),
                                 dbl(w.D1, row), dbl(E, row - nx), dbl(F, row - nx), c);
        change_sums(nx, dbl(E, n - nx), dbl(F, n - nx), c);
    }
    err = std::sqrt(c[0] * init::dx * init::dy) / std::sqrt(c[1] * init::dx * init::dy);
    diffract(k, F, w.s1);
    flipmul(rend, w.s1, w.s2, bend);
    diffract(k, w.s2, w.s1);
    double s[8] = {};
    if (!rowwise) {
        over_rows([&](std::size_t j0, std::size_t j1) {
            for (std::size_t row = j0 * nx; row < j1 * nx; row += nx)
                lined_rsub(nx, mrow(bin, rin, row), dbl(w.s1, row), dbl(w.D2, row), dbl(F, row));
        });
        for (std::size_t row = 0; row < n; row += step)
            block_coefficient_sums(step, dbl(w.D1, row), dbl(w.D2, row), dbl(w.T, row), s);
    } else if (n != 0) {
        // The coefficient sums of each row ride on the residual of the next.
        lined_rsub(nx, mrow(bin, rin, 0), dbl(w.s1, 0), dbl(w.D2, 0), dbl(F, 0));
        for (std::size_t row = nx; row < n; row += nx)
            lined_rsub_summed(nx, mrow(bin, rin, row), dbl(w.s1, row), dbl(w.D2, row), dbl(F, row), dbl(w.D1, row - nx),
                              dbl(w.D2, row - nx), dbl(w.T, row - nx), s);
        block_coefficient_sums(nx, dbl(w.D1, n - nx), dbl(w.D2, n - nx), dbl(w.T, n - nx), s);
    }
    return mr_solve(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], x1, x2);
}

}  // namespace lined

}  // namespace propag
