/*
 * Builds transverse beam modes on the simulation grid and evaluates them point by point. deftem
 * walks the grid column by column, calling tem for Hermite-Gauss or Laguerre-Gauss samples or psi
 * for flat-top ones, then scales the field to unit power. tem uses beam_at for the shared Gaussian
 * geometry and hermite, laguerre, fact, factlg, lgazimuth and lgfactor for the mode shape.
 * BeamName and VanishingModesAllowed are scoped objects that change deftem's failure path through
 * file-level state: the current beam name, which tem_cause also reads, and a per-thread counter
 * that lets zero power through.
 */
#include "beams/modes.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "beams/init.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace hilbert {

namespace {

constexpr double pi = 3.141592653589793;
// sqrt(2) as the single-precision literal 1.4142135 (1.4142135381698608).
constexpr double sqrt2_single = static_cast<double>(1.4142135f);

[[noreturn]] void basis_error() { textio::fatal(" error in the TEM basis"); }

// Number of VanishingModesAllowed objects alive on this thread.
thread_local int vanishing_allowed = 0;

// Geometry shared by every mode of waist w0 at distance z past the waist.
struct Beam {
    double w2;     // beam radius squared
    double z;      // distance past the waist
    double den;    // lambda (z^2 + zR^2), denominator of the curvature phase
    double gouy;   // atan(z / zR)
    // Curvature phase pi rho^2 z / (lambda (z^2 + zR^2)), evaluated in that order.
    double phic(double rho2) const { return pi * rho2 * z / den; }
};

// Example: at z = 0, q = 0, so w2 = w0^2 and gouy = 0; at z = zR, w2 = 2 w0^2 and gouy = pi/4.
Beam beam_at(double w0, double z)
{
    const double lambda = init::lambda;
    const double zr = pi * (w0 * w0) / lambda;
    const double q = z / zr;
    Beam b;
    b.w2 = w0 * w0 * (q * q + 1.0);
    b.z = z;
    b.den = lambda * (z * z + zr * zr);
    b.gouy = std::atan(z / zr);
    return b;
}

cplx unit_phase(double theta) { return {std::cos(theta), std::sin(theta)}; }

}  // namespace

// ---------------------------------------------------------------------------
// Polynomials and factors
// ---------------------------------------------------------------------------

double hermite(int n, double x)
{
    if (n <= 0) return 1.0;
    double hm2 = 1.0, hm1 = 2.0 * x;
    for (int k = 2; k <= n; ++k) {
        // Recurrence H_k = 2x H_(k-1) - 2(k-1) H_(k-2) from H_0 = 1 and H_1 = 2x; e.g. H_2(1) =
        // 2*1*2 - 2*1*1 = 2, matching 4x^2 - 2.
        const double h = 2.0 * x * hm1 - 2.0 * (k - 1) * hm2;
        hm2 = hm1;
        hm1 = h;
    }
    return hm1;
}

double laguerre(int p, int l, double x)
{
    if (p <= 0) return 1.0;
    double lm2 = 1.0, lm1 = l + 1.0 - x;
    for (int k = 2; k <= p; ++k) {
        // Three-term recurrence from L_0 = 1 and L_1 = l + 1 - x; p of 0 or less returns 1 at
        // once.
        const double v = ((2.0 * k - 1.0 + l - x) * lm1 - (k - 1.0 + l) * lm2) / k;
        lm2 = lm1;
        lm1 = v;
    }
    return lm1;
}

double fact(int n)
{
    if (n == 0) return 1.0;
    double r = 2.0;
    // r starts at 2 for the factor k = 1, and each later k multiplies by 2k: fact(2) = 2*4 = 8 =
    // 2^2 * 2!.
    for (int k = 2; k <= n; ++k) r *= 2.0 * k;
    return r;
}

double factlg(int p, int l)
{
    // Both products start at 1 and multiply from 2, so p = 0, or p + l of 0 or 1, contributes 1.
    double fp = 1.0, fpl = 1.0;
    for (int k = 2; k <= p; ++k) fp *= k;
    for (int k = 2; k <= p + l; ++k) fpl *= k;
    return fp / (fpl * pi);
}

// ---------------------------------------------------------------------------
// Laguerre-Gauss azimuthal forms
// ---------------------------------------------------------------------------

cplx lgazimuth(int l, double x, double y, const std::string& lgtype)
{
    // (x + iy)^l by repeated multiplication: exact 1 at the grid centre for l = 0.
    cplx pw(1.0, 0.0);
    const cplx z(x, y);
    for (int k = 1; k <= l; ++k) pw = pw * z;
    if (textio::same(lgtype, "cos")) return {pw.real(), 0.0};
    if (textio::same(lgtype, "sin")) return {pw.imag(), 0.0};
    if (textio::same(lgtype, "R&I")) return pw;
    textio::fatal(" error in the type of the LG mode");
}

double lgfactor(int l, const std::string& lgtype)
{
    if (l != 0 && (textio::same(lgtype, "cos") || textio::same(lgtype, "sin"))) return 2.0;
    return sqrt2_single;
}

// ---------------------------------------------------------------------------
// Point values of the modes
// ---------------------------------------------------------------------------

cplx tem(int m, int n, double w0, double x, double y, double z)
{
    const bool hg = textio::same(init::base, "HG");
    const bool lg = textio::same(init::base, "LG");
    // The basis is checked before the indices, and both before any computation, so a wrong basis
    // is reported even when the indices are negative.
    if (!hg && !lg) basis_error();
    if (m < 0 || n < 0) textio::fatal(" error in the TEM indices: a mode index is negative");

    const Beam b = beam_at(w0, z);
    const double rho2 = x * x + y * y;
    // s = sqrt(2)/w scales the Hermite arguments and, raised to the power l, gives the
    // Laguerre-Gauss radial factor.
    const double s = std::sqrt(2.0 / b.w2);
    const double gauss = std::exp(-rho2 / b.w2);
    const double phic = b.phic(rho2);

    if (hg) {
        // The Hermite-Gauss amplitude divides by sqrt(2^m m! 2^n n!), and the Gouy phase is
        // multiplied by the order m + n + 1.
        const double amp = std::sqrt(2.0 / (pi * b.w2)) * gauss * hermite(m, s * x) * hermite(n, s * y) /
                           std::sqrt(fact(m) * fact(n));
        return amp * unit_phase(phic - (m + n + 1) * b.gouy);
    }

    // Laguerre-Gauss, radial index p = m, azimuthal index l = n.
    const int p = m, l = n;
    const cplx a = lgazimuth(l, x, y, init::lgtype);  // type checked before anything else
    double sl = 1.0;
    // s^l by repeated multiplication, so l = 0 gives exactly 1.
    for (int k = 1; k <= l; ++k) sl *= s;
    const double amp = lgfactor(l, init::lgtype) / std::sqrt(b.w2) * std::sqrt(factlg(p, l)) * sl * gauss *
                       laguerre(p, l, 2.0 * rho2 / b.w2);
    // The Gouy phase is multiplied by 2p + l + 1, and the Laguerre argument is 2 rho^2 / w^2.
    return amp * a * unit_phase(phic - (2 * p + l + 1) * b.gouy);
}

cplx tem00(double w0, double x, double y, double z)
{
    const Beam b = beam_at(w0, z);
    const double rho2 = x * x + y * y;
    // Gives the same value as tem in the Hermite-Gauss basis with m = n = 0, where both Hermite
    // factors and fact are 1, without reading init::base.
    const double amp = std::sqrt(2.0 / (pi * b.w2)) * std::exp(-rho2 / b.w2);
    return amp * unit_phase(b.phic(rho2) - b.gouy);
}

// ---------------------------------------------------------------------------
// Beam on the grid
// ---------------------------------------------------------------------------

namespace {

// Beam name written into the fatal line for a beam without power; BeamName replaces it for as long
// as the object lives.
std::string g_beam_name = "beam";
std::function<void(std::string_view)> g_on_beam;  // the tests' seam

// A real value in free format with its blanks trimmed, for use in messages.
std::string num(double v) { return std::string(textio::trim(textio::free_real(v))); }

}  // namespace

// The previous name is saved before it is replaced, so nested BeamName objects restore names in
// reverse order. The hook is called after the new name is set, so it sees that name.
BeamName::BeamName(std::string_view name) : before_(g_beam_name)
{
    g_beam_name = name;
    if (g_on_beam) g_on_beam(name);
}
BeamName::~BeamName() { g_beam_name = before_; }

namespace seam {
void on_beam(std::function<void(std::string_view)> hook) { g_on_beam = std::move(hook); }
}  // namespace seam

std::string tem_cause(int m, int n, double w0, double z, double x0, double y0)
{
    const bool fm = textio::same(init::base, "FM");
    std::string s = "the " + g_beam_name + ": ";
    const std::string values = "waist w0= " + num(w0) + " m, position z= " + num(z) + " m, offset (" + num(x0) +
                               ", " + num(y0) + ") m";
    // The checks run in a fixed order and the first match words the cause: values that are not
    // finite, a non-positive flat-top radius or waist, an offset outside the window, a radius
    // below the grid step, an amplitude out of range, and last a mode that vanishes.
    if (!std::isfinite(w0) || !std::isfinite(z) || !std::isfinite(x0) || !std::isfinite(y0))
        return s + "its " + values + " are not all finite (the beam parameter of the cavity it is matched to is "
                   "undefined, or a value overflowed)";
    if (fm && !(init::rflat > 0.0)) return s + "its flat-top radius rflat= " + num(init::rflat) + " m is not positive";
    const double wb = fm ? init::rflat : w0;
    if (!(wb > 0.0)) return s + "its waist w0= " + num(w0) + " m is not positive";
    const double w = fm ? init::rflat : std::sqrt(beam_at(w0, z).w2);
    const std::string window = "the window fenx= " + num(init::fenx) + " m, feny= " + num(init::feny) + " m (" +
                               textio::free_int(init::ndimx) + " x " + textio::free_int(init::ndimy) + " samples)";
    // substr(4) removes the leading "its " when this phrase is reused after "puts the beam (".
    const std::string radius = (fm ? "its flat-top radius rflat= " : "its radius on the grid w= ") + num(w) + " m";
    // The beam counts as outside when its centre is more than 5 radii past half the window; for
    // fenx = 0.4 m and w = 0.01 m, that means |x0| above 0.25 m.
    if (std::fabs(x0) > init::fenx / 2 + 5 * w || std::fabs(y0) > init::feny / 2 + 5 * w)
        return s + "its offset (" + num(x0) + ", " + num(y0) + ") m puts the beam (" + radius.substr(4) +
               ") outside " + window;
    if (w < 0.5 * std::min(init::dx, init::dy))
        return s + radius + (fm ? "" : " (waist w0= " + num(w0) + " m, position z= " + num(z) + " m)") +
               " is far below the grid step of " + window;
    // Tests the peak amplitude of a unit-power Gaussian of radius w, which must be positive and
    // finite.
    if (!(std::sqrt(2.0 / (pi * w * w)) > 0.0) || !std::isfinite(std::sqrt(2.0 / (pi * w * w))))
        return s + radius + " is out of scale for " + window;
    return s + "the mode (" + textio::free_int(m) + ", " + textio::free_int(n) + ") vanishes on every sample of " +
           window + " (" + values + ")";
}

field deftem(int m, int n, double w0, double z, double x0, double y0)
{
    const bool fm = textio::same(init::base, "FM");
    if (!fm && !textio::same(init::base, "HG") && !textio::same(init::base, "LG")) basis_error();

    const int nx = init::ndimx, ny = init::ndimy;
    field e = newfield();
    // The flat-top profile depends on the radius only and is costly (201 Bessel
    // evaluations a sample): samples of the same radius share one evaluation.
    std::unordered_map<double, cplx> profile;

    for (int i = 1; i <= nx; ++i) {
        // A stop is looked for column by column: on a large grid the mode
        // takes a while (0.1 s and more at 1024 x 1024).
        if (stopsignal::pending()) stopsignal::stop("the building of the " + g_beam_name);
        // Sample coordinates start at -fenx/2 - x0 and advance by dx; a single column is placed at
        // x = 0 whatever x0 is.
        const double x = nx == 1 ? 0.0 : (i - 1) * init::dx - init::fenx / 2 - x0;
        for (int j = 1; j <= ny; ++j) {
            const double y = ny == 1 ? 0.0 : (j - 1) * init::dy - init::feny / 2 - y0;
            cplx v;
            if (fm) {
                const double r = std::sqrt(x * x + y * y);
                // Keys are exact double radii, so samples share an evaluation only when their r
                // values are bitwise equal.
                auto it = profile.find(r);
                if (it == profile.end()) it = profile.emplace(r, psi(r, z)).first;
                v = it->second;
            } else {
                v = tem(m, n, w0, x, y, z);
            }
            e[idx(i, j)] = v;
        }
    }

    // s is the grid sum of |e|^2; a single NaN sample makes s NaN, which fails the check below
    // unless vanishing modes are allowed.
    double s = 0.0;
    for (const cplx& v : e) s += sqmod(v);
    // A mode that vanishes on the whole grid ("sin" form with l = 0) or a profile
    // that is not defined (flat-top radius 0) cannot be brought to unit power.
    if ((!(s > 0.0) || !std::isfinite(s)) && vanishing_allowed == 0)
        textio::fatal(" error in the TEM mode: zero or undefined power on the grid: " + tem_cause(m, n, w0, z, x0, y0));
    // Dividing by sqrt(dx dy s) makes dx dy sum |e|^2 equal 1.
    const double norm = std::sqrt(init::dy * init::dx * s);
    for (cplx& v : e) v = v / norm;
    return e;
}

// A counter rather than a flag, so with nested objects the allowance lasts until the last one is
// destroyed.
VanishingModesAllowed::VanishingModesAllowed() { ++vanishing_allowed; }
VanishingModesAllowed::~VanishingModesAllowed() { --vanishing_allowed; }

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

double sqmod(cplx z) { return z.real() * z.real() + z.imag() * z.imag(); }

rgrid sqma(const field& e)
{
    rgrid r(e.size());
    for (std::size_t k = 0; k < e.size(); ++k) r[k] = sqmod(e[k]);
    return r;
}

double argument(cplx z)
{
    if (z.real() == 0.0) return z.imag() >= 0.0 ? 1.5707963267948966 : -1.5707963267948966;
    return std::atan2(z.imag(), z.real());
}

// ---------------------------------------------------------------------------
// Flat-top beam
// ---------------------------------------------------------------------------

cplx temfm(double r, double rho, double z)
{
    const double w0 = init::w0;
    const double zr = pi * (w0 * w0) / init::lambda;
    const double zeta = z / zr;
    // Here w is the squared beam radius w0^2 (1 + zeta^2), the same quantity as b.w2 in beam_at.
    const double w = w0 * w0 * (1.0 + zeta * zeta);
    const cplx c(1.0, -zeta);  // 1 - i zeta
    const cplx s = 2.0 * r * rho * c / w;
    const double d = r - rho;
    return 0.7978845608028654 * c / w0 * rho * std::exp(-(d * d) * c / w) * besseli(0, s);
}

cplx psi(double r, double z)
{
    const double rflat = init::rflat;
    // h = rflat/200 is the Simpson interval, giving 200 intervals over [0, rflat].
    const double h = rflat * 0.5 / 100.0;
    cplx s1(0.0, 0.0), s2(0.0, 0.0);
    // Odd nodes (2k-1)h get weight 4, interior even nodes 2kh get weight 2, and the end points 0
    // and rflat get weight 1.
    for (int k = 1; k <= 100; ++k) s1 += temfm(r, (2 * k - 1) * h, z);
    for (int k = 1; k <= 99; ++k) s2 += temfm(r, (2 * k) * h, z);
    return 2.0 / (rflat * rflat) * (h / 3.0) *
           (temfm(r, 0.0, z) + 4.0 * s1 + 2.0 * s2 + temfm(r, rflat, z));
}

cplx besseli(int nu, cplx z)
{
    const double az = std::abs(z);

    if (az < 1.0) {
        // Power series: I_nu(z) = (z/2)^nu / nu! * sum_k ((z/2)^2)^k / (k! (nu+1)_k).
        const cplx half = z / 2.0;
        cplx t0(1.0, 0.0);
        // t0 = (z/2)^nu / nu!, built one factor at a time.
        for (int k = 1; k <= nu; ++k) t0 = t0 * (half / static_cast<double>(k));
        const cplx q = half * half;
        cplx sum(1.0, 0.0), t(1.0, 0.0);
        // Each term is the previous one times (z/2)^2 / (k (nu + k)); the sum stops after 100
        // terms or once a term's modulus falls below 1e-15.
        for (int k = 1; k <= 100; ++k) {
            t = t * q / static_cast<double>(k * (nu + k));
            sum += t;
            if (std::abs(t) < 1e-15) break;
        }
        // The factor exp(-z) puts this branch on the same scale as the other two, which return
        // exp(-z) I_nu(z) directly.
        return std::exp(-z) * t0 * sum;
    }

    if (az > 50.0) {
        // Asymptotic expansion of exp(-z) I_nu(z) for large |z|.
        const double mu = (2.0 * nu) * (2.0 * nu);
        const cplx inv8z = 1.0 / (8.0 * z);
        cplx sum(1.0, 0.0), t(1.0, 0.0);
        for (int k = 1; k <= 100; ++k) {
            const double o = 2.0 * k - 1.0;
            // Term ratio -(mu - (2k-1)^2) / (8 z k), with mu = 4 nu^2.
            t = -t * inv8z * (mu - o * o) / static_cast<double>(k);
            sum += t;
            if (std::abs(t) < 1e-15) break;
        }
        return sum / std::sqrt(6.283185307179586 * z);
    }

    // Backward (Miller) recurrence I_(g) = I_(g+2) + 2(g+1)/z I_(g+1), stored in
    // single precision, normalised by exp(z) = I_0 + 2 sum_(k>=1) I_k.
    using fcplx = std::complex<float>;
    // The start lies 50 plus the integer part of |z| above nu. For nu = 0 and |z| = 3: top = 53,
    // the array holds 56 entries, b[54] = 1 and b[55] = 0.
    const int top = 50 + nu + static_cast<int>(az);
    static thread_local std::vector<fcplx> b;
    b.assign(static_cast<std::size_t>(top) + 3, fcplx(0.0f, 0.0f));
    b[top + 1] = fcplx(1.0f, 0.0f);
    for (int g = top; g >= 0; --g) {
        const cplx v = cplx(b[g + 2]) + (2.0 * (g + 1) / z) * cplx(b[g + 1]);
        b[g] = fcplx(v);
        // Dividing every entry by 1e6 keeps the single-precision values in range; the common
        // factor cancels in the final ratio.
        if (std::abs(cplx(b[g])) > 1e6)
            for (fcplx& bk : b) bk /= 1e6f;
    }
    cplx d(0.0, 0.0);
    for (const fcplx& bk : b) d += cplx(bk);
    // d = b0 + 2 times the sum of b_k for k >= 1, which is proportional to exp(z), so b[nu]/d is
    // exp(-z) I_nu(z).
    d = 2.0 * d - cplx(b[0]);
    return cplx(b[nu]) / d;
}

}  // namespace hilbert
