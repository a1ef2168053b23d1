#include "beams/refmodes.hpp"

#include <cmath>
#include <string>

#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace utilities {

namespace {

// Squared modulus |z|^2, computed without a square root.
double intensity(cplx z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Index int(n/2 + pos/step + 1) of a row or column, which must lie in 1..n.
int lineindex(int n, double pos, double step, const char* what)
{
    // n/2 is integer division, so the centre sample is n/2 + 1: with n = 64 and pos = 0, v = 33;
    // with pos = -32*step, v = 1, the first sample.
    const double v = static_cast<double>(n / 2) + pos / step + 1.0;
    // Written as a negated range test so that a NaN position also fails and is fatal.
    if (!(v >= 1.0 && v < static_cast<double>(n) + 1.0))
        textio::fatal(std::string(" the ") + what + " at " + textio::free_real(pos) +
                      " m lies outside the simulation window");
    return static_cast<int>(v);
}

struct Fit {
    double a, b, w, dev;
};

// Intensity-weighted least-squares line ln I = a u + b over the samples
// (intens[k], u[k]); k_norm scales the normalised residual.
Fit fitwidth(const std::vector<double>& intens, const std::vector<double>& u, double k_norm, const char* who,
            Dark dark = Dark::refuse)
{
    // Weighted sums: s0 = Σq, s1 = Σq·u, s2 = Σq·u², t0 = Σq·ln q, t1 = Σq·u·ln q.
    double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
    for (std::size_t k = 0; k < intens.size(); ++k) {
        const double q = intens[k];
        s0 += q;
        s1 += q * u[k];
        s2 += q * (u[k] * u[k]);
        // Dark samples are skipped because ln 0 is minus infinity; with weight 0 they would add
        // nothing anyway.
        if (q != 0.0) {
            const double l = std::log(q);
            t0 += q * l;
            t1 += q * u[k] * l;
        }
    }
    // With Dark::undefined the run goes on and every quotient by s0 below becomes NaN.
    if (s0 == 0.0 && dark == Dark::refuse) textio::fatal(std::string(" ") + who + ": no light to fit a width to");
    Fit f;
    const double ub = s1 / s0;
    f.a = (t1 / s0 - ub * t0 / s0) / (s2 / s0 - ub * ub);
    f.b = t0 / s0 - ub * f.a;
    // A Gaussian I ∝ exp(-2u/w²) has slope a = -2/w²; a = -2e6 gives w = 1e-3.
    f.w = f.a < 0.0 ? std::sqrt(-2.0 / f.a) : 0.0;
    double r = 0, q2 = 0;
    for (std::size_t k = 0; k < intens.size(); ++k) {
        if (intens[k] == 0.0) continue;
        const double l = std::log(intens[k]);
        const double d = l - f.a * u[k] - f.b;
        r += d * d;
        q2 += l * l;
    }
    // The residual is the squared misfit relative to Σ(ln I)², scaled by k_norm; dark samples are
    // excluded, as in the fit.
    f.dev = std::sqrt(r / (k_norm * q2));
    return f;
}

}  // namespace

int rowindex(double y) { return lineindex(init::ndimy, y, init::dy, "row"); }
int colindex(double x) { return lineindex(init::ndimx, x, init::dx, "column"); }

void defmode(double w, double z, double x0, double y0)
{
    const hilbert::BeamName name("reference mode of the beam analysis");
    // The same deftem arguments give Hermite-Gauss or Laguerre-Gauss modes depending on
    // init::base, so each group must follow its own assignment.
    init::base = "HG";
    e00 = hilbert::deftem(0, 0, w, z, x0, y0);
    e01hg = hilbert::deftem(0, 1, w, z, x0, y0);
    e10hg = hilbert::deftem(1, 0, w, z, x0, y0);
    e02hg = hilbert::deftem(0, 2, w, z, x0, y0);
    e20hg = hilbert::deftem(2, 0, w, z, x0, y0);
    e11hg = hilbert::deftem(1, 1, w, z, x0, y0);
    init::base = "LG";
    e01lg = hilbert::deftem(0, 1, w, z, x0, y0);
    e10lg = hilbert::deftem(1, 0, w, z, x0, y0);
    e02lg = hilbert::deftem(0, 2, w, z, x0, y0);
    e20lg = hilbert::deftem(2, 0, w, z, x0, y0);
    e11lg = hilbert::deftem(1, 1, w, z, x0, y0);
    init::Results f;
    f.line("Perfect modes = TEM(m,n,z=" + textio::F(z, 11, 3) + "m) of width " + textio::F(w, 11, 3) + "m in z=0");
    f.flush();
}

void analyzbeam(const field& e, Dark dark)
{
    init::Results f;
    f.line((textio::Rec() << "***Coupling with perfect modes***").str());
    f.line("Coupling with TEM00" + textio::ES(hilbert::coupl(e, e00), 13, 6));
    f.line("Coupling with HG10" + textio::ES(hilbert::coupl(e, e10hg), 13, 6));
    f.line("Coupling with HG01" + textio::ES(hilbert::coupl(e, e01hg), 13, 6));
    f.line("Coupling with HG20" + textio::ES(hilbert::coupl(e, e20hg), 13, 6));
    f.line("Coupling with HG11" + textio::ES(hilbert::coupl(e, e11hg), 13, 6));
    f.line("Coupling with HG02" + textio::ES(hilbert::coupl(e, e02hg), 13, 6));
    f.line((textio::Rec() << " ").str());
    f.line((textio::Rec() << "***Mean positions in x, y***").str());
    // gdaxe must run first, because it is what sets xmoy and ymoy before they are written.
    gdaxe(e, dark);
    f.line("xmoy=" + textio::ES(xmoy, 13, 6));
    f.line("ymoy=" + textio::ES(ymoy, 13, 6));
    f.flush();
}

void gdaxe(const field& e, Dark dark)
{
    const int nx = init::ndimx, ny = init::ndimy;
    double p = 0, sx = 0, sy = 0, sr = 0, sxy = 0, sxx = 0, syy = 0;
    for (int j = 1; j <= ny; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= nx; ++i) {
            const double x = hilbert::xcoord(i);
            const double q = intensity(e[hilbert::idx(i, j)]);
            p += q;
            sx += x * q;
            sy += y * q;
            sr += std::sqrt(x * x + y * y) * q;
            sxy += x * y * q;
            sxx += x * x * q;
            syy += y * y * q;
        }
    }
    // With Dark::undefined, p = 0 makes every moment NaN.
    if (p == 0.0 && dark == Dark::refuse) textio::fatal(" gdaxe: the field is zero everywhere, it has no mean position");
    const double mx = sx / p, my = sy / p;
    rmoy = sr / p;
    // c is minus the x-y covariance and d is var(y) - var(x); t is the root of c·t² + d·t - c = 0
    // taken by the formula. With no covariance, c = 0 gives t = 0 and ateta = 0.
    const double c = mx * my - sxy / p;
    const double d = mx * mx + (syy / p - my * my) - sxx / p;
    const double t = c != 0.0 ? (std::sqrt(d * d + 4.0 * (c * c)) - d) / (2.0 * c) : 0.0;
    ateta = std::atan(t);
    xmoy = mx;
    ymoy = my;
}

void hwidth(const field& e, double y, Dark dark)
{
    const int nx = init::ndimx;
    const int j = rowindex(y);
    std::vector<double> q(nx), u(nx);
    for (int i = 1; i <= nx; ++i) {
        const double x = hilbert::xcoord(i);
        q[i - 1] = intensity(e[hilbert::idx(i, j)]);
        // Fitting against x² makes the slope -2/wx² for a Gaussian row.
        u[i - 1] = x * x;
    }
    const Fit f = fitwidth(q, u, 2.0 * nx, "hwidth", dark);
    acx = f.a;
    bcx = f.b;
    wx = f.w;
    ecartcx = f.dev;
}

void vwidth(const field& e, double x, Dark dark)
{
    const int ny = init::ndimy;
    const int i = colindex(x);
    std::vector<double> q(ny), u(ny);
    for (int j = 1; j <= ny; ++j) {
        const double y = hilbert::ycoord(j);
        q[j - 1] = intensity(e[hilbert::idx(i, j)]);
        u[j - 1] = y * y;
    }
    const Fit f = fitwidth(q, u, 2.0 * ny, "vwidth", dark);
    acy = f.a;
    bcy = f.b;
    wy = f.w;
    ecartcy = f.dev;
}

void rwidth(const field& e)
{
    const int nx = init::ndimx, ny = init::ndimy;
    // The samples are stored at their grid index, so any entries past the grid stay zero and are
    // ignored by the fit.
    std::vector<double> q(e.size()), u(e.size());
    for (int j = 1; j <= ny; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= nx; ++i) {
            const double x = hilbert::xcoord(i);
            const std::size_t k = hilbert::idx(i, j);
            q[k] = intensity(e[k]);
            u[k] = x * x + y * y;
        }
    }
    // rwidth always uses fitwidth's default Dark::refuse, so a dark field is fatal.
    const Fit f = fitwidth(q, u, static_cast<double>(nx + ny), "rwidth");
    acr = f.a;
    bcr = f.b;
    wr = f.w;
    ecartcr = f.dev;
}

std::vector<double> chslice(const field& e, double y)
{
    // A row outside the window is fatal in rowindex, before any sample is read.
    const int j = rowindex(y);
    std::vector<double> r(init::ndimx);
    for (int i = 1; i <= init::ndimx; ++i) r[i - 1] = intensity(e[hilbert::idx(i, j)]);
    return r;
}

std::vector<double> cvslice(const field& e, double x)
{
    const int i = colindex(x);
    std::vector<double> r(init::ndimy);
    for (int j = 1; j <= init::ndimy; ++j) r[j - 1] = intensity(e[hilbert::idx(i, j)]);
    return r;
}

std::vector<double> hslice(const rgrid& a, double y)
{
    // Same row cut as chslice, but it copies the real values unchanged rather than taking an
    // intensity.
    const int j = rowindex(y);
    std::vector<double> r(init::ndimx);
    for (int i = 1; i <= init::ndimx; ++i) r[i - 1] = a[hilbert::idx(i, j)];
    return r;
}

std::vector<double> vslice(const rgrid& a, double x)
{
    const int i = colindex(x);
    std::vector<double> r(init::ndimy);
    for (int j = 1; j <= init::ndimy; ++j) r[j - 1] = a[hilbert::idx(i, j)];
    return r;
}

}  // namespace utilities
