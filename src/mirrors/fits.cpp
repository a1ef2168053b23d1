/*
 * Fits tilts, unwrapped phases and a wavefront curvature on the simulation grid. The helper
 * planefit is a weighted least-squares plane solver. mirtilt feeds it a mirror map weighted by a
 * Gaussian beam, and tilt feeds it a field's wrapped phase weighted by intensity; both then write
 * tteta and tpsy. refphase makes every phase relative to the centre sample, and smoothphase2 and
 * smoothphase unwrap that phase in two different ways. fitphase runs smoothphase2 and fits raycurv
 * to the result, while paraboloid only writes a map file.
 */
#include "mirrors/fits.hpp"

#include <cmath>
#include <string>

#include "mirrors/mirrors.hpp"
#include "beams/cavparam.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace utilities {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double halfpi = 1.5707963267948966;
constexpr double twopi = 6.283185307179586;

// Weighted least-squares plane V = v0 + gx (X - xm) + gy (Y - ym) over the
// grid, with weights w summing to 1 (or all 0); gives the gradient. When the
// weights lie on a line (D = 0, e.g. a one-row grid) the gradient is taken
// along that line only, the least-squares solution of smallest norm; with no
// spread at all it is 0.
void planefit(const rgrid& v, const rgrid& w, double& gx, double& gy)
{
    const int nx = init::ndimx, ny = init::ndimy;
    double xm = 0, ym = 0, vm = 0;
    for (int j = 1; j <= ny; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= nx; ++i) {
            const std::size_t k = hilbert::idx(i, j);
            xm += w[k] * hilbert::xcoord(i);
            ym += w[k] * y;
            vm += w[k] * v[k];
        }
    }
    double sxx = 0, syy = 0, sxy = 0, svx = 0, svy = 0;
    for (int j = 1; j <= ny; ++j) {
        const double dyv = hilbert::ycoord(j) - ym;
        for (int i = 1; i <= nx; ++i) {
            const std::size_t k = hilbert::idx(i, j);
            const double dxv = hilbert::xcoord(i) - xm;
            const double dv = v[k] - vm;
            sxx += w[k] * (dxv * dxv);
            syy += w[k] * (dyv * dyv);
            sxy += w[k] * dxv * dyv;
            svx += w[k] * dv * dxv;
            svy += w[k] * dv * dyv;
        }
    }
    // d is the determinant of the normal equations [sxx sxy; sxy syy](gx, gy) = (svx, svy), which
    // are solved by Cramer's rule. On a one-row grid, syy = sxy = svy = 0, so gx = svx/sxx and gy
    // = 0.
    const double d = sxx * syy - sxy * sxy;
    if (d != 0.0) {
        gx = (syy * svx - sxy * svy) / d;
        gy = (sxx * svy - sxy * svx) / d;
    } else if (sxx + syy > 0.0) {
        gx = svx / (sxx + syy);
        gy = svy / (sxx + syy);
    } else {
        gx = 0.0;
        gy = 0.0;
    }
}

// Phase of every sample relative to the centre sample, in (-pi, pi].
rgrid refphase(const field& e, const char* who)
{
    // The centre sample is (ndimx/2+1, ndimy/2+1), e.g. (65, 65) on a 128 x 128 grid. Dividing
    // every sample by it subtracts its phase.
    const int mx = init::ndimx / 2, my = init::ndimy / 2;
    const cplx ec = e[hilbert::idx(mx + 1, my + 1)];
    if (ec == cplx(0.0, 0.0))
        textio::fatal(std::string(" ") + who + ": the field is zero at the centre sample, its phase has no reference");
    rgrid p(e.size());
    for (std::size_t k = 0; k < e.size(); ++k) p[k] = hilbert::argument(smithdiv(e[k], ec));
    return p;
}

// Places the raw phase phi within the 2 pi band of the prediction l.
double place(double phi, double l)
{
    // A phase within ±pi/2 is moved to the nearest 2 pi multiple of l. Any other phase is first
    // moved into [0, 2 pi) and then gets the truncated multiple. For phi = 3.0 and l = 9:
    // trunc(9/6.283) = 1, giving 9.283.
    if (-halfpi < phi && phi < halfpi) return phi + twopi * std::round(l / twopi);
    const double ph = phi < 0.0 ? phi + twopi : phi;
    return ph + twopi * std::trunc(l / twopi);
}

}  // namespace

void mirtilt(const rgrid& a)
{
    const double rc = mirrors::rayc1, l = init::brasn;
    const double s2 = init::lambda * rc * std::sqrt(l / (rc - l)) / pi;
    // Writing the test as !(s2 > 0) also catches the NaN from sqrt when rc < l.
    if (!(s2 > 0.0) || !std::isfinite(s2))
        textio::fatal(" mirtilt: no beam on the north end mirror (its curvature radius rayc1 must exceed the arm length)");
    const int nx = init::ndimx, ny = init::ndimy;
    rgrid w = hilbert::newrgrid();
    double sum = 0;
    for (int j = 1; j <= ny; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= nx; ++i) {
            const double x = hilbert::xcoord(i);
            const double q = std::exp(-2.0 * (x * x + y * y) / s2);
            w[hilbert::idx(i, j)] = q;
            sum += q;
        }
    }
    // Normalising makes the weights sum to 1, which planefit expects.
    for (double& q : w) q = q / sum;
    double gx, gy;
    planefit(a, w, gx, gy);
    // The gradient is in map units per metre; tpsy is its direction measured from the x axis.
    tteta = std::sqrt(gx * gx + gy * gy);
    tpsy = std::atan2(gy, gx);
}

void tilt(const field& e)
{
    rgrid v(e.size()), w(e.size());
    double sum = 0;
    for (std::size_t k = 0; k < e.size(); ++k) {
        v[k] = hilbert::argument(e[k]);
        w[k] = e[k].real() * e[k].real() + e[k].imag() * e[k].imag();
        sum += w[k];
    }
    // A field that is zero everywhere gives all-zero weights. planefit then takes its last branch
    // and returns a gradient of 0.
    for (double& q : w) q = sum > 0.0 ? q / sum : 0.0;
    double gx, gy;
    planefit(v, w, gx, gy);
    // The phase gradient in rad/m times lambda/(2 pi) gives the tilt angle. For example, 1000
    // rad/m at lambda = 1e-6 m gives 1.59e-4 rad.
    tteta = std::sqrt(gx * gx + gy * gy) * init::lambda / twopi;
    tpsy = std::atan2(gy, gx);
}

void paraboloid(double rcurv, double rad)
{
    const int nx = init::ndimx, ny = init::ndimy;
    textio::OutFile f(init::get_tmp_filename("parab.map"), textio::OutFile::create);
    // The header holds the point counts, then the x and y window edges.
    f.line((textio::Rec() << nx + 1).str());
    f.line((textio::Rec() << ny + 1).str());
    f.line((textio::Rec() << -init::fenx / 2).str());
    f.line((textio::Rec() << init::fenx / 2).str());
    f.line((textio::Rec() << -init::feny / 2).str());
    f.line((textio::Rec() << init::feny / 2).str());
    // With rcurv = 2000 m, a sample at r = 0.1 m gets 0.01/4000 = 2.5e-6.
    const double k = 1.0 / (2.0 * rcurv);
    // The extra last point in each direction reuses the coordinate of point 1, which closes the
    // grid. Values are written with x in the outer loop.
    for (int i = 1; i <= nx + 1; ++i) {
        const double x = hilbert::xcoord(i <= nx ? i : 1);
        for (int j = 1; j <= ny + 1; ++j) {
            const double y = hilbert::ycoord(j <= ny ? j : 1);
            const double r2 = x * x + y * y;
            f.line((textio::Rec() << (r2 <= rad * rad ? r2 * k : 0.0)).str());
        }
    }
    f.flush();
}

rgrid smoothphase2(const field& e)
{
    const int nx = init::ndimx, ny = init::ndimy;
    const int mx = nx / 2, my = ny / 2;
    const rgrid p = refphase(e, "smoothphase2");
    rgrid u = p;
    auto U = [&](int i, int j) -> double& { return u[hilbert::idx(i, j)]; };
    auto P = [&](int i, int j) { return p[hilbert::idx(i, j)]; };
    // Columns through the seed region first (skipping any that fall outside
    // a narrow grid), then every row.
    for (int i = mx - 1; i <= mx + 3; ++i) {
        if (i < 1 || i > nx) continue;
        // Each guard holds exactly when its loop has a step. The weights 2.5, -2 and 0.5 sum to 1,
        // so a constant phase predicts itself, and a ramp 0, 1, 2 predicts 3 exactly. Rows my-1 to
        // my+3 keep their raw phase as the seed.
        if (my >= 4)
            for (int k = my + 1; k <= 2 * my - 3; ++k)
                U(i, k + 3) = place(P(i, k + 3), 2.5 * U(i, k + 2) - 2.0 * U(i, k + 1) + 0.5 * U(i, k));
        if (my >= 3)
            for (int k = my + 1; k >= 4; --k)
                U(i, k - 3) = place(P(i, k - 3), 2.5 * U(i, k - 2) - 2.0 * U(i, k - 1) + 0.5 * U(i, k));
    }
    // The column pass must come first, because each row starts from columns mx-1 to mx+3, which
    // that pass has already unwrapped.
    for (int j = 1; j <= ny; ++j) {
        if (mx >= 4)
            for (int k = mx + 1; k <= 2 * mx - 3; ++k)
                U(k + 3, j) = place(P(k + 3, j), 2.5 * U(k + 2, j) - 2.0 * U(k + 1, j) + 0.5 * U(k, j));
        if (mx >= 3)
            for (int k = mx + 1; k >= 4; --k)
                U(k - 3, j) = place(P(k - 3, j), 2.5 * U(k - 2, j) - 2.0 * U(k - 1, j) + 0.5 * U(k, j));
    }
    return u;
}

rgrid smoothphase(const field& e)
{
    const int nx = init::ndimx, ny = init::ndimy;
    const int mx = nx / 2, my = ny / 2;
    const rgrid p = refphase(e, "smoothphase");
    rgrid u = p;
    // A jump of more than pi between prev and the sample at `cur` resets every
    // sample from `cur` to `last` (stepping by `step` storage places) from its
    // raw phase, moved by whole multiples of pi next to prev.
    auto jump = [&](double prev, std::size_t cur, std::size_t last, std::ptrdiff_t step) {
        if (!(std::fabs(u[cur] - prev) > pi)) return;
        // For prev = 4.0, t = 1 and the shift is 3 pi; for prev = -4.0 the shift is -3 pi.
        const double t = std::trunc(prev / pi);
        const double shift = pi * (prev > 0.0 ? t + 2.0 : t - 2.0);
        // cur and last must lie on the same line reached by step, because the loop stops only when
        // k equals last.
        for (std::size_t k = cur;; k += step) {
            u[k] = p[k] + shift;
            if (k == last) break;
        }
    };
    const std::ptrdiff_t col = nx;  // storage step between rows
    const int c = mx + 1;
    // The centre column is walked up from my+2 to 2*my and then down to 1. A reset changes every
    // sample still ahead, so later checks compare against the reset values.
    for (int k = 2; k <= my; ++k)
        jump(u[hilbert::idx(c, my + k - 1)], hilbert::idx(c, my + k), hilbert::idx(c, 2 * my), col);
    for (int k = 1; k <= my; ++k)
        jump(u[hilbert::idx(c, my + 2 - k)], hilbert::idx(c, my + 1 - k), hilbert::idx(c, 1), -col);
    for (int j = 1; j <= ny; ++j) {
        for (int k = 2; k <= mx; ++k)
            jump(u[hilbert::idx(mx + k - 1, j)], hilbert::idx(mx + k, j), hilbert::idx(2 * mx, j), 1);
        for (int k = 1; k <= mx; ++k)
            jump(u[hilbert::idx(mx + 2 - k, j)], hilbert::idx(mx + 1 - k, j), hilbert::idx(1, j), -1);
    }
    return u;
}

void fitphase(const field& e, double rad)
{
    const int nx = init::ndimx, ny = init::ndimy;
    const rgrid u = smoothphase2(e);
    // Fits u = c + a r^2 by weighted least squares. The slope a is the weighted covariance of r^2
    // and u divided by the variance of r^2.
    double s0 = 0, s1 = 0, s2 = 0, su = 0, sru = 0;
    for (int j = 1; j <= ny; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= nx; ++i) {
            const double x = hilbert::xcoord(i);
            const double r2 = x * x + y * y;
            if (!(r2 < rad * rad)) continue;
            const std::size_t k = hilbert::idx(i, j);
            const double q = e[k].real() * e[k].real() + e[k].imag() * e[k].imag();
            s0 += q;
            s1 += q * r2;
            s2 += q * (r2 * r2);
            su += q * u[k];
            sru += q * r2 * u[k];
        }
    }
    const double den = s2 / s0 - (s1 / s0) * (s1 / s0);
    // When s0 = 0, den is NaN and den == 0 is false, so the s0 test is what stops the run.
    if (s0 == 0.0 || den == 0.0)
        textio::fatal(" fitphase: no wavefront curvature can be fitted: the field has no spread of light inside the radius");
    const double a = (sru / s0 - (s1 / s0) * (su / s0)) / den;
    // A phase of (2 pi/lambda) r^2/(2R) has slope a = pi/(lambda R); solving gives R = 2 pi/(2 a
    // lambda).
    raycurv = twopi / (2.0 * a) / init::lambda;
    // The whole unwrapped grid is written out, not only the samples inside rad.
    interpol::outchreal(u, init::get_tmp_filename("tmp"));
}

}  // namespace utilities
