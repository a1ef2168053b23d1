/*
 * Plain form of the arm-cavity step. rt_into gives one round trip, mr_step runs it on E and then
 * on F = T + RT(E) to form D1 and D2, and mr_coefficients solves the 2x2 normal equations for x1,
 * x2. combine or combine_power then forms x1 E + x2 F, and relerr measures the change between
 * passes. ArmWork::alloc must come before mr_step, which writes D1 by index, and T must be filled
 * after it, since alloc zeroes it.
 */
#include "propagation/armstep.hpp"

#include <cmath>

#include "propagation/propag.hpp"
#include "propagation/sweep_engine.hpp"
#include "beams/init.hpp"

namespace propag {

using sweep::over_samples;

void rt_into(int k, const field& rin, const field& rend, const field& x, field& out,
             field& s1, field& s2, const field* add)
{
    diffract(k, x, s1);            // out to the end mirror
    flipmul(rend, s1, s2);         // reflect on its coated face, mirror in x
    diffract(k, s2, s1);           // back to the input mirror
    // When add is given it is summed in at the last reflection, so out = add + RT(x).
    flipmul(rin, s1, out, add);    // reflect on its coated face, mirror in x
}

MrStep mr_coefficients(const double* s, cplx& x1, cplx& x2)
{
    // The sums weighted by dx dy.
    const double s11 = s[0], s22 = s[1], r12 = s[2], i12 = s[3], r1t = s[4], i1t = s[5], r2t = s[6], i2t = s[7];
    const double dx = init::dx, dy = init::dy;
    const double a11 = s11 * dx * dy, a22 = s22 * dx * dy;
    const cplx a12(r12 * dx * dy, i12 * dx * dy);
    const cplx b1(r1t * dx * dy, i1t * dx * dy), b2(r2t * dx * dy, i2t * dx * dy);

    // A zero, negative or NaN <D1,D1> leaves nothing to solve, so the step falls back to taking F.
    if (!(a11 > 0) || !std::isfinite(a11)) {
        x1 = cplx(0, 0);
        x2 = cplx(1, 0);
        return MrStep::plain;
    }
    const double det = a11 * a22 - (a12.real() * a12.real() + a12.imag() * a12.imag());
    // Relative test: with a11 = a22 = 1 and |a12|^2 = 1 - 1e-13, det = 1e-13 is not above 1e-12,
    // so the step is one_d.
    if (det > 1e-12 * a11 * a22) {
        // Cramer's rule on the Hermitian system [[a11, a12], [conj a12, a22]] y = (b1, b2), where
        // a12 = <D1,Delta> = sum conj(D1) Delta.
        const cplx y1 = (a22 * b1 - a12 * b2) / det;
        const cplx y2 = (a11 * b2 - std::conj(a12) * b1) / det;
        // y1 D1 + y2 (D2 - D1) = (y1 - y2) D1 + y2 D2.
        x1 = y1 - y2;
        x2 = y2;
        return MrStep::two_d;
    }
    x1 = b1 / a11;
    x2 = cplx(0, 0);
    return MrStep::one_d;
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
    const double s[8] = {s11, s22, r12, i12, r1t, i1t, r2t, i2t};
    return mr_coefficients(s, x1, x2);
}

void ArmWork::alloc()
{
    const std::size_t n = static_cast<std::size_t>(init::ndimx) * static_cast<std::size_t>(init::ndimy);
    for (field* f : {&T, &R, &D1, &D2, &s1, &s2}) f->assign(n, cplx(0, 0));
}

MrStep mr_step(int k, const field& rin, const field& rend, const field& E, ArmWork& w,
               field& F, cplx& x1, cplx& x2)
{
    // w.R becomes RT(E).
    rt_into(k, rin, rend, E, w.R, w.s1, w.s2);
    const std::size_t n = E.size();
    F.resize(n);
    over_samples(n, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) {
            // F = T + RT(E) and D1 = E - RT(E) come from the same pass over R.
            F[q] = w.T[q] + w.R[q];
            w.D1[q] = E[q] - w.R[q];
        }
    });
    // D2 first holds RT(F); the next pass turns it into F - RT(F).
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
    // pnext is power(next), taken from the same loop, so no second pass over next is needed.
    pnext = sn * init::dx * init::dy;
    return std::sqrt(sd * init::dx * init::dy) / std::sqrt(pold);
}

double combine_power(field& e, cplx x1, cplx x2, const field& f)
{
    double s = 0;
    const std::size_t n = e.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Unlike combine, this runs serially, so the power sum keeps its sample order.
        const cplx z = x1 * e[k] + x2 * f[k];
        e[k] = z;
        s += z.real() * z.real() + z.imag() * z.imag();
    }
    return s * init::dx * init::dy;
}

}  // namespace propag
