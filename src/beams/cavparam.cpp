/*
 * Computes the power reflectivity and gain of an ideal two-mirror cavity and inverts that map.
 * effmirror calls cavparam three times per Newton step: once at the current (t, l2) and once with
 * each of them raised by h, which gives a 2 x 2 Jacobian. cavparam does its complex quotients
 * through smithdiv.
 */
#include "beams/cavparam.hpp"

#include <cmath>

#include "beams/numguard.hpp"

namespace utilities {

cplx smithdiv(cplx a, cplx b)
{
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    // Dividing by the larger part keeps ratio within [-1, 1]. For example, 1/(1+2i) gives ratio
    // 0.5 and div 2.5, so the result is 0.2 - 0.4i.
    if (std::fabs(br) < std::fabs(bi)) {
        const double ratio = br / bi;
        const double div = br * ratio + bi;
        return {(ar * ratio + ai) / div, (ai * ratio - ar) / div};
    }
    const double ratio = bi / br;
    const double div = bi * ratio + br;
    return {(ai * ratio + ar) / div, (ai - ar * ratio) / div};
}

void cavparam(double t, double l1, double l2, double phi, double& r, double& g)
{
    const double r1 = numguard::amplitude(1.0 - t - l1);
    const double r2 = numguard::amplitude(1.0 - l2);
    const double gg = r1 * r2;
    const double c = std::cos(phi), s = std::sin(phi);
    // (1 - l1) is the input mirror's power reflectivity plus transmission.
    const double k = (1.0 - l1) * r2;
    const cplx num(r1 - k * c, -(k * s));
    const cplx den(1.0 - gg * c, -(gg * s));
    const cplx rho = smithdiv(num, den);
    r = rho.real() * rho.real() + rho.imag() * rho.imag();
    // For phi = 0 the denominator is real, so g = t/(1 - r1 r2)^2, which grows without bound as r1
    // r2 nears 1.
    const cplx inv = smithdiv(cplx(1.0, 0.0), den);
    g = t * (inv.real() * inv.real() + inv.imag() * inv.imag());
}

void effmirror(double g0, double r0, double phi, double t0, double l20, double l1,
               double& t, double& l2, int& flag)
{
    const double h = static_cast<double>(1e-7f);
    const double tol = static_cast<double>(1e-8f);
    t = t0;
    l2 = l20;
    double dt = 1.0, dl = 1.0;
    int n = 0;
    flag = 0;
    for (;;) {
        ++n;
        if (n == 30) {
            flag = 1;
            return;
        }
        // This tests the corrections of the previous step, which are already added to t and l2.
        // Starting with dt = dl = 1 makes at least one step run.
        if (std::fabs(dt) <= tol && std::fabs(dl) <= tol) {
            flag = 0;
            return;
        }
        double r, g, r1, g1, r2, g2;
        cavparam(t, l1, l2, phi, r, g);
        const double fr = r0 - r, fg = g0 - g;
        // Derivatives by forward differences; the step is taken back by
        // subtraction, which need not restore the value to the last bit.
        t = t + h;
        cavparam(t, l1, l2, phi, r1, g1);
        const double a = (r1 - r) / h, b = (g1 - g) / h;
        t = t - h;
        l2 = l2 + h;
        cavparam(t, l1, l2, phi, r2, g2);
        const double c = (r2 - r) / h, d = (g2 - g) / h;
        l2 = l2 - h;
        // Cramer's rule for J (dt, dl) = (fr, fg) with J = [[a, c], [b, d]]. A zero det gives
        // non-numbers, which fail every later tolerance test and so end the search with flag 1.
        const double det = a * d - b * c;
        dt = (d * fr - c * fg) / det;
        dl = (a * fg - b * fr) / det;
        t = t + dt;
        l2 = l2 + dl;
        if (std::fabs(t) > 1.0) t = 1.0;
        if (std::fabs(l2) > 1.0) l2 = 1.0;
        flag = 0;
    }
}

}  // namespace utilities
