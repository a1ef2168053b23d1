#include "propagation/armstep.hpp"

#include <cmath>

#include "propagation/parallel.hpp"
#include "propagation/propag.hpp"
#include "toolkit/init.hpp"

namespace propag {

// Sample (i, j) of the result is map * in at the mirrored sample (i = 1 stays,
// i -> ndimx + 2 - i). One complex sample is one pair of doubles, so a sample
// is carried whole in a two-lane vector and the mirroring costs nothing; the
// product is (ac - bd) + i(ad + bc) with the same operations as the complex
// product of the build (x - y computed as x + (-y), which is the same number).
namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));

inline v2d load2(const double* p)
{
    v2d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, v2d v) { __builtin_memcpy(p, &v, sizeof v); }

// (m * s) for one complex sample held as {re, im}.
inline v2d cmul(v2d m, v2d s)
{
    const v2d mr = __builtin_shuffle(m, v2i{0, 0});
    const v2d mi = __builtin_shuffle(m, v2i{1, 1});
    const v2d sw = __builtin_shuffle(s, v2i{1, 0});
    const v2d sign = {-1.0, 1.0};
    return mr * s + (mi * sw) * sign;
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
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t row = j * nx;
            const double* __restrict m = reinterpret_cast<const double*>(map.data() + row);
            const double* __restrict s = reinterpret_cast<const double*>(in.data() + row);
            double* __restrict o = reinterpret_cast<double*>(out.data() + row);
            // Sample i = 1 (offset 0) stays in place; offset i goes to offset nx - i.
            if (add) {
                const double* __restrict a = reinterpret_cast<const double*>(add->data() + row);
                store2(o, load2(a) + cmul(load2(m), load2(s)));
                for (std::size_t i = 1; i < nx; ++i) {
                    const std::size_t t = 2 * (nx - i);
                    store2(o + t, load2(a + t) + cmul(load2(m + 2 * i), load2(s + 2 * i)));
                }
            } else {
                store2(o, cmul(load2(m), load2(s)));
                for (std::size_t i = 1; i < nx; ++i)
                    store2(o + 2 * (nx - i), cmul(load2(m + 2 * i), load2(s + 2 * i)));
            }
        }
    });
}

void flipmul_madd(const field& map, const field& in, const field& a, const field& b, field& out)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t row = j * nx;
            const double* __restrict m = reinterpret_cast<const double*>(map.data() + row);
            const double* __restrict s = reinterpret_cast<const double*>(in.data() + row);
            const double* __restrict pa = reinterpret_cast<const double*>(a.data() + row);
            const double* __restrict pb = reinterpret_cast<const double*>(b.data() + row);
            double* __restrict o = reinterpret_cast<double*>(out.data() + row);
            store2(o, cmul(load2(m), load2(s)) + cmul(load2(pa), load2(pb)));
            for (std::size_t i = 1; i < nx; ++i) {
                const std::size_t t = 2 * (nx - i);
                store2(o + t, cmul(load2(m + 2 * i), load2(s + 2 * i)) + cmul(load2(pa + t), load2(pb + t)));
            }
        }
    });
}

void flipmul_sum(const field& map, const field& in, field& out, const field& add, field& sum)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    out.resize(in.size());
    sum.resize(in.size());
    over_rows([&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t row = j * nx;
            const double* __restrict m = reinterpret_cast<const double*>(map.data() + row);
            const double* __restrict s = reinterpret_cast<const double*>(in.data() + row);
            const double* __restrict a = reinterpret_cast<const double*>(add.data() + row);
            double* __restrict o = reinterpret_cast<double*>(out.data() + row);
            double* __restrict u = reinterpret_cast<double*>(sum.data() + row);
            v2d r = cmul(load2(m), load2(s));
            store2(o, r);
            store2(u, load2(a) + r);
            for (std::size_t i = 1; i < nx; ++i) {
                const std::size_t t = 2 * (nx - i);
                r = cmul(load2(m + 2 * i), load2(s + 2 * i));
                store2(o + t, r);
                store2(u + t, load2(a + t) + r);
            }
        }
    });
}

namespace {

// out = op(a, b) over whole samples, a sample carried in a two-lane vector.
template <class Op>
void samplewise(const field& a, const field& b, field& out, Op op)
{
    const std::size_t n = a.size();
    out.resize(n);
    over_samples(n, [&](std::size_t q0, std::size_t q1) {
        const double* pa = reinterpret_cast<const double*>(a.data());
        const double* pb = reinterpret_cast<const double*>(b.data());
        double* po = reinterpret_cast<double*>(out.data());
        for (std::size_t q = 2 * q0; q < 2 * q1; q += 2) store2(po + q, op(load2(pa + q), load2(pb + q)));
    });
}

}  // namespace

void mul_into(const field& a, const field& b, field& out)
{
    samplewise(a, b, out, [](v2d x, v2d y) { return cmul(x, y); });
}

void add_into(const field& a, const field& b, field& out)
{
    samplewise(a, b, out, [](v2d x, v2d y) { return x + y; });
}

void sub_into(const field& a, const field& b, field& out)
{
    samplewise(a, b, out, [](v2d x, v2d y) { return x - y; });
}

void rt_into(int k, const field& rin, const field& rend, const field& x, field& out,
             field& s1, field& s2, const field* add)
{
    diffract(k, x, s1);            // out to the end mirror
    flipmul(rend, s1, s2);         // reflect on its coated face, mirror in x
    diffract(k, s2, s1);           // back to the input mirror
    flipmul(rin, s1, out, add);    // reflect on its coated face, mirror in x
}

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

void ArmWork::alloc()
{
    const std::size_t n = static_cast<std::size_t>(init::ndimx) * static_cast<std::size_t>(init::ndimy);
    for (field* f : {&T, &R, &D1, &D2, &s1, &s2}) f->assign(n, cplx(0, 0));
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

}  // namespace propag
