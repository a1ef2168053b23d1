#include "beams/modes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

using namespace hilbert;

namespace {

constexpr double pi = 3.141592653589793;

// Sets the mode basis and the optical constants; restores nothing (every test
// sets what it uses).
void set_beam(const char* base, const char* lgtype = "cos", double lambda = 1.064e-6)
{
    init::base = textio::fixed(base, 2);
    init::lgtype = textio::fixed(lgtype, 3);
    init::lambda = lambda;
}

// Status and message of the RunError thrown by `f`.
template <class F>
std::pair<int, std::string> run_error(F f)
{
    try {
        f();
    } catch (const textio::RunError& e) {
        return {e.status, e.what()};
    }
    return {0, ""};
}

// Independent reference for exp(-z) I_nu(z): the ascending series summed in
// long double (converges for every z; fine for the moderate |z| used here).
std::complex<long double> besseli_ref(int nu, std::complex<long double> z)
{
    std::complex<long double> half = z / 2.0L, t = 1.0L;
    for (int k = 1; k <= nu; ++k) t *= half / static_cast<long double>(k);
    std::complex<long double> sum = t;
    for (int k = 1; k < 400; ++k) {
        t *= half * half / static_cast<long double>(k * (k + nu));
        sum += t;
    }
    return std::exp(-z) * sum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Polynomials, factors, helpers
// ---------------------------------------------------------------------------

TEST(ModeHelpers, PolynomialsAndFactors)
{
    EXPECT_EQ(fact(0), 1.0);
    EXPECT_EQ(fact(1), 2.0);
    EXPECT_EQ(fact(3), 48.0);
    EXPECT_EQ(fact(5), 32.0 * 120.0);
    EXPECT_EQ(fact(-1), 2.0);  // empty product after the first factor
    EXPECT_DOUBLE_EQ(factlg(0, 0), 0.3183098861837907);
    EXPECT_DOUBLE_EQ(factlg(2, 3), 2.0 / (120.0 * pi));
    for (double x : {-1.7, 0.0, 0.3, 2.5}) {
        EXPECT_EQ(hermite(0, x), 1.0);
        EXPECT_DOUBLE_EQ(hermite(1, x), 2 * x);
        EXPECT_NEAR(hermite(2, x), 4 * x * x - 2, 1e-13);
        EXPECT_NEAR(hermite(3, x), 8 * x * x * x - 12 * x, 1e-12);
        EXPECT_NEAR(hermite(4, x), 16 * x * x * x * x - 48 * x * x + 12, 1e-11);
        for (int l : {0, 1, 3}) {
            EXPECT_EQ(laguerre(0, l, x), 1.0);
            EXPECT_DOUBLE_EQ(laguerre(1, l, x), l + 1 - x);
            EXPECT_NEAR(laguerre(2, l, x), (l + 1.0) * (l + 2) / 2 - (l + 2) * x + x * x / 2, 1e-13);
        }
    }
    EXPECT_EQ(sqmod({3.0, -4.0}), 25.0);
}

TEST(ModeHelpers, Argument)
{
    EXPECT_EQ(argument({0.0, 0.0}), 1.5707963267948966);
    EXPECT_EQ(argument({0.0, -1.0}), -1.5707963267948966);
    EXPECT_EQ(argument({0.0, 2.0}), 1.5707963267948966);
    EXPECT_EQ(argument({-1.0, 0.0}), pi);
    EXPECT_EQ(argument({1.0, 1.0}), std::atan2(1.0, 1.0));
    EXPECT_EQ(argument({-1.0, -1e-300}), std::atan2(-1e-300, -1.0));
}

TEST(ModeHelpers, SqmaIsIntensityOfEachSample)
{
    testenv::set_grid(4, 2, 1.0, 1.0);
    field e = newfield();
    for (std::size_t k = 0; k < e.size(); ++k) e[k] = cplx(k, -2.0 * k);
    rgrid r = sqma(e);
    ASSERT_EQ(r.size(), e.size());
    for (std::size_t k = 0; k < e.size(); ++k) EXPECT_EQ(r[k], 5.0 * k * k);
}

// ---------------------------------------------------------------------------
// deftem on the grid
// ---------------------------------------------------------------------------

TEST(Deftem, UnitPowerForEveryBasisAlsoWhenClipped)
{
    struct Case { const char* base; const char* lg; int m, n; double w0, z, x0, y0; };
    const Case cases[] = {
        {"HG", "cos", 0, 0, 0.005, 0.0, 0.0, 0.0},
        {"HG", "cos", 2, 1, 0.004, 30.0, 0.001, -0.002},
        {"HG", "cos", 3, 0, 0.02, 0.0, 0.0, 0.0},       // far wider than the window
        {"LG", "cos", 1, 2, 0.004, 10.0, 0.0, 0.0},
        {"LG", "sin", 0, 3, 0.004, -10.0, 0.0, 0.0},
        {"LG", "R&I", 2, 1, 0.004, 0.0, 0.002, 0.0},
        {"LG", "cos", 1, 0, 0.004, 0.0, 0.0, 0.0},
        {"LG", "R&I", 0, 2, 0.03, 5.0, 0.01, 0.0},      // clipped and off centre
        {"FM", "cos", 7, 7, 99.0, 0.0, 0.0, 0.0},       // m, n, w0 unused
        {"FM", "cos", 0, 0, 0.0, 40.0, 0.003, 0.0},
    };
    testenv::set_grid(32, 32, 0.04, 0.04);
    init::w0 = 0.003;
    init::rflat = 0.008;
    for (const Case& c : cases) {
        set_beam(c.base, c.lg);
        field e = deftem(c.m, c.n, c.w0, c.z, c.x0, c.y0);
        ASSERT_EQ(e.size(), 32u * 32u);
        EXPECT_NEAR(power(e), 1.0, 1e-13) << c.base << " " << c.lg << " " << c.m << c.n << " w0=" << c.w0;
    }
    // A grid whose steps differ in x and y.
    testenv::set_grid(16, 64, 0.02, 0.07);
    set_beam("HG");
    EXPECT_NEAR(power(deftem(1, 1, 0.01, 0.0, 0.0, 0.0)), 1.0, 1e-13);
}

TEST(Deftem, LgWithoutAzimuthalIndexIsFiniteAtTheCentreAndEqualForCosAndRI)
{
    testenv::set_grid(16, 16, 0.04, 0.04);
    for (int p : {0, 1, 2}) {
        set_beam("LG", "cos");
        field c = deftem(p, 0, 0.006, 20.0, 0.0, 0.0);
        set_beam("LG", "R&I");
        field r = deftem(p, 0, 0.006, 20.0, 0.0, 0.0);
        const cplx centre = c[idx(9, 9)];  // x = y = 0 exactly
        EXPECT_TRUE(std::isfinite(centre.real()) && std::isfinite(centre.imag())) << p;
        EXPECT_GT(std::abs(centre), 0.0);
        for (std::size_t k = 0; k < c.size(); ++k) ASSERT_EQ(c[k], r[k]) << p << " " << k;
    }
}

TEST(Deftem, ModesAtTheWaistAreReal)
{
    testenv::set_grid(16, 16, 0.04, 0.04);
    const std::pair<const char*, const char*> kinds[] = {{"HG", "cos"}, {"LG", "cos"}, {"LG", "sin"}};
    for (auto [b, t] : kinds) {
        set_beam(b, t);
        field e = deftem(1, 2, 0.006, 0.0, 0.001, 0.0);
        for (const cplx& v : e) ASSERT_EQ(v.imag(), 0.0) << b << " " << t;
    }
}

TEST(Deftem, OneColumnGridSamplesTheModeAtXZero)
{
    testenv::set_grid(1, 32, 0.04, 0.04);
    set_beam("HG");
    field a = deftem(0, 1, 0.005, 10.0, 0.0, 0.001);
    field b = deftem(0, 1, 0.005, 10.0, 0.0123, 0.001);
    EXPECT_EQ(a, b);
    // Along y it is the sampled mode: HG01 changes sign across y0.
    EXPECT_LT(a[idx(1, 12)].real() * a[idx(1, 22)].real(), 0.0);
    EXPECT_NEAR(power(a), 1.0, 1e-13);
}

TEST(Deftem, ModeIsCentredOnItsOffset)
{
    // A displaced Gaussian equals the centred one shifted by whole samples.
    testenv::set_grid(32, 32, 0.064, 0.064);  // step 2 mm
    set_beam("HG");
    field c = deftem(1, 0, 0.006, 15.0, 0.0, 0.0);
    field s = deftem(1, 0, 0.006, 15.0, 0.006, -0.004);
    for (int i = 6; i <= 29; ++i)
        for (int j = 6; j <= 29; ++j)
            EXPECT_NEAR(std::abs(s[idx(i + 3, j - 2)] - c[idx(i, j)]), 0.0, 1e-12);
}

TEST(Deftem, HermiteAndLaguerreModesAreOrthogonal)
{
    // A fine grid that holds the modes entirely: distinct modes do not couple.
    testenv::set_grid(64, 64, 0.06, 0.06);
    set_beam("HG");
    const std::pair<int, int> hg[] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}, {3, 1}};
    std::vector<field> modes;
    for (auto [m, n] : hg) modes.push_back(deftem(m, n, 0.005, 30.0, 0.0, 0.0));
    for (std::size_t a = 0; a < modes.size(); ++a)
        for (std::size_t b = 0; b < modes.size(); ++b) {
            const double c = coupl(modes[a], modes[b]);
            if (a == b)
                EXPECT_NEAR(c, 1.0, 1e-13);
            else
                EXPECT_LT(c, 1e-20) << a << " " << b;
        }

    set_beam("LG", "R&I");
    const std::pair<int, int> lg[] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}};
    modes.clear();
    for (auto [p, l] : lg) modes.push_back(deftem(p, l, 0.005, -20.0, 0.0, 0.0));
    for (std::size_t a = 0; a < modes.size(); ++a)
        for (std::size_t b = a + 1; b < modes.size(); ++b)
            EXPECT_LT(coupl(modes[a], modes[b]), 1e-20) << a << " " << b;
}

TEST(Deftem, LgSinAndCosFormsAreTheRotatedRealAndImaginaryParts)
{
    // cos and sin forms are orthogonal; sqrt2*(cos + i sin)/2 rebuilds R&I.
    testenv::set_grid(32, 32, 0.05, 0.05);
    set_beam("LG", "cos");
    field c = deftem(1, 2, 0.006, 0.0, 0.0, 0.0);
    set_beam("LG", "sin");
    field s = deftem(1, 2, 0.006, 0.0, 0.0, 0.0);
    set_beam("LG", "R&I");
    field r = deftem(1, 2, 0.006, 0.0, 0.0, 0.0);
    EXPECT_LT(coupl(c, s), 1e-24);
    for (std::size_t k = 0; k < c.size(); ++k)
        EXPECT_NEAR(std::abs((c[k] + cplx(0, 1) * s[k]) / std::sqrt(2.0) - r[k]), 0.0, 1e-10 * std::abs(r[idx(17, 25)]));
}

// ---------------------------------------------------------------------------
// Point values against the complex beam parameter
// ---------------------------------------------------------------------------

TEST(Tem, GaussianMatchesTheComplexBeamParameter)
{
    // u00 = sqrt(2/pi)/w0 * (q0/q) * exp(i k rho^2 / (2 q)), q = z - i zR, q0 = -i zR.
    const double lambda = 1.064e-6, w0 = 0.002;
    set_beam("LG", "R&I", lambda);
    const double zr = pi * w0 * w0 / lambda, k = 2 * pi / lambda;
    for (double z : {0.0, 3.0, 11.8, -7.0, 200.0}) {
        const cplx q(z, -zr), q0(0.0, -zr);
        for (auto [x, y] : {std::pair{0.0, 0.0}, {0.001, 0.0}, {-0.0007, 0.0021}, {0.003, -0.004}}) {
            const cplx ref = std::sqrt(2.0 / pi) / w0 * (q0 / q) * std::exp(cplx(0, 1) * k * (x * x + y * y) / (2.0 * q));
            const cplx u = tem00(w0, x, y, z);
            EXPECT_NEAR(std::abs(u - ref), 0.0, 1e-9 * std::abs(ref) + 1e-12) << z << " " << x << " " << y;
            // The LG (0,0) mode of either form is the same Gaussian.
            EXPECT_NEAR(std::abs(tem(0, 0, w0, x, y, z) - u), 0.0, 1e-7 * std::abs(u) + 1e-12);
        }
    }
    set_beam("HG");
    EXPECT_EQ(tem(0, 0, w0, 0.001, 0.002, 5.0), tem00(w0, 0.001, 0.002, 5.0));
}

TEST(Tem, CurvatureAndGouyPhase)
{
    // Beyond the waist the wavefront phase rises as k rho^2/(2R), R = z(1 + (zR/z)^2),
    // and the Gouy phase of order N is -(N+1) atan(z/zR).
    const double lambda = 1.064e-6, w0 = 0.003, z = 20.0;
    const double zr = pi * w0 * w0 / lambda, k = 2 * pi / lambda;
    const double rc = z * (1 + (zr / z) * (zr / z));
    const double gouy = std::atan(z / zr);
    auto wrap = [](double a) { return std::remainder(a, 2 * pi); };
    struct Case { const char* base; const char* lg; int m, n; double x, y, extra; };
    const Case cases[] = {
        {"HG", "cos", 0, 0, 0.002, 0.001, 0.0},
        {"HG", "cos", 1, 0, 0.002, -0.001, 0.0},     // H1(sx) > 0 for x > 0
        {"HG", "cos", 1, 2, 0.001, 0.004, 0.0},      // H2(sy) > 0 far out
        {"LG", "R&I", 0, 1, 0.0, 0.002, pi / 2},      // azimuthal phase +l*phi
        {"LG", "R&I", 0, 2, -0.001, 0.001, 2 * 0.75 * pi},
        {"LG", "cos", 1, 1, 0.002, 0.0, 0.0},         // L_1^1(2 rho^2/w^2) > 0 near the axis
    };
    for (const Case& c : cases) {
        set_beam(c.base, c.lg, lambda);
        const int order = textio::same(c.base, "HG") ? c.m + c.n : 2 * c.m + c.n;
        const double rho2 = c.x * c.x + c.y * c.y;
        const double expect = k * rho2 / (2 * rc) - (order + 1) * gouy + c.extra;
        EXPECT_NEAR(wrap(std::arg(tem(c.m, c.n, w0, c.x, c.y, z)) - expect), 0.0, 1e-9)
            << c.base << c.lg << c.m << c.n;
        // Mirror image in z: the same mode before the waist is the complex conjugate
        // (up to the azimuthal phase of the R&I form).
        if (c.extra == 0.0) {
            EXPECT_NEAR(std::abs(tem(c.m, c.n, w0, c.x, c.y, -z) - std::conj(tem(c.m, c.n, w0, c.x, c.y, z))), 0.0,
                        1e-12);
        }
    }
    // The beam radius grows as w0 sqrt(1 + (z/zR)^2): the Gaussian's 1/e^2 point.
    set_beam("HG");
    const double w = w0 * std::sqrt(1 + (z / zr) * (z / zr));
    EXPECT_NEAR(std::abs(tem00(w0, w, 0.0, z)) / std::abs(tem00(w0, 0.0, 0.0, z)), std::exp(-1.0), 1e-12);
}

TEST(Tem, PointValuesAreNormalisedOnAnOpenPlane)
{
    // Summing |tem|^2 over a wide fine window gives 1 without renormalisation,
    // except that the factor sqrt(2) of the R&I forms and of l = 0 is the
    // single-precision 1.4142135, which leaves (1.4142135f)^2 / 2 = 1 - 3.4e-8.
    const double w0 = 0.004, z = 25.0, half = 0.03, h = 0.0002;
    struct Case { const char* base; const char* lg; int m, n; };
    const Case cases[] = {{"HG", "cos", 2, 3}, {"LG", "cos", 1, 2}, {"LG", "sin", 2, 1}, {"LG", "R&I", 1, 3},
                          {"LG", "cos", 2, 0}};
    for (const Case& c : cases) {
        set_beam(c.base, c.lg);
        double s = 0;
        for (double x = -half; x < half; x += h)
            for (double y = -half; y < half; y += h) s += std::norm(tem(c.m, c.n, w0, x, y, z));
        const bool single = textio::same(c.base, "LG") && (c.n == 0 || textio::same(c.lg, "R&I"));
        const double sq2 = static_cast<double>(1.4142135f);
        EXPECT_NEAR(s * h * h, single ? sq2 * sq2 / 2 : 1.0, 1e-10) << c.base << c.lg << c.m << c.n;
    }
}

// ---------------------------------------------------------------------------
// Fatal errors
// ---------------------------------------------------------------------------

TEST(Deftem, UnknownBasisOrLgTypeIsFatal)
{
    testenv::set_grid(8, 8, 0.04, 0.04);
    set_beam("XY");
    auto r = run_error([] { deftem(0, 0, 0.01, 0.0, 0.0, 0.0); });
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, " error in the TEM basis");
    set_beam("FM");  // the flat-top basis has no point value
    r = run_error([] { tem(0, 0, 0.01, 0.0, 0.0, 0.0); });
    EXPECT_EQ(r.second, " error in the TEM basis");
    for (const char* bad : {"co", "abc", "   ", "RI"}) {
        set_beam("LG", bad);
        r = run_error([] { deftem(0, 1, 0.01, 0.0, 0.0, 0.0); });
        EXPECT_EQ(r.first, 1);
        EXPECT_EQ(r.second, " error in the type of the LG mode");
    }
    // Texts compare without their trailing blanks.
    init::base = "LG";
    init::lgtype = "sin";
    EXPECT_NO_THROW(deftem(0, 1, 0.01, 0.0, 0.0, 0.0));
}

TEST(Deftem, ModeWithoutPowerOnTheGridIsFatal)
{
    // The "sin" form of an l = 0 mode vanishes everywhere, a flat-top beam of
    // radius 0 is undefined: neither can be scaled to unit power.
    testenv::set_grid(8, 8, 0.04, 0.04);
    set_beam("LG", "sin");
    auto r = run_error([] { deftem(1, 0, 0.01, 0.0, 0.0, 0.0); });
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("error in the TEM mode"), std::string::npos);
    set_beam("FM");
    init::w0 = 0.003;
    init::rflat = 0.0;
    r = run_error([] { deftem(0, 0, 0.01, 0.0, 0.0, 0.0); });
    EXPECT_EQ(r.first, 1);
    set_beam("HG");
    r = run_error([] { deftem(-1, 0, 0.01, 0.0, 0.0, 0.0); });
    EXPECT_EQ(r.first, 1);
}

// ---------------------------------------------------------------------------
// Flat-top beam
// ---------------------------------------------------------------------------

TEST(Besseli, AgreesWithTheSeriesInEveryRange)
{
    struct Case { int nu; cplx z; double tol; };
    const Case cases[] = {
        {0, {0.5, 0.0}, 1e-15},   {0, {0.0, 0.9}, 1e-15},   {2, {0.3, -0.6}, 1e-15}, {0, {0.99999999, 0.0}, 1e-15},
        {0, {1.0, 0.0}, 1e-6},    {0, {10.0, 0.0}, 1e-6},   {0, {18.0, -9.0}, 1e-6}, {1, {3.0, 2.0}, 1e-6},
        {3, {25.0, 0.0}, 1e-6},   {0, {50.0, 0.0}, 1e-6},   {0, {0.0, 12.0}, 1e-6},
        {0, {50.0000001, 0.0}, 1e-14}, {0, {60.0, 0.0}, 1e-14}, {0, {70.0, -30.0}, 1e-13}, {2, {80.0, 5.0}, 1e-13},
    };
    for (const Case& c : cases) {
        const auto ref = besseli_ref(c.nu, {c.z.real(), c.z.imag()});
        const cplx r(static_cast<double>(ref.real()), static_cast<double>(ref.imag()));
        const cplx b = besseli(c.nu, c.z);
        EXPECT_NEAR(std::abs(b - r) / std::abs(r), 0.0, c.tol) << c.nu << " " << c.z;
    }
    EXPECT_EQ(besseli(0, {0.0, 0.0}), cplx(1.0, 0.0));
    EXPECT_EQ(besseli(2, {0.0, 0.0}), cplx(0.0, 0.0));
}

TEST(Psi, CentreValueInClosedForm)
{
    // At the waist on the axis: psi = (2/R^2) sqrt(2/pi)/w0 * w0^2/2 (1 - exp(-R^2/w0^2)).
    set_beam("FM");
    init::w0 = 0.002;
    init::rflat = 0.005;
    const double a = init::rflat / init::w0;
    const double ref = 2.0 / (init::rflat * init::rflat) * std::sqrt(2.0 / pi) * init::w0 / 2 * (1 - std::exp(-a * a));
    const cplx p = psi(0.0, 0.0);
    EXPECT_NEAR(p.real(), ref, 1e-8 * ref);  // Simpson's rule, 200 intervals
    EXPECT_EQ(p.imag(), 0.0);
}

TEST(Psi, IsTheDiscAverageOfPropagatedGaussians)
{
    // psi(r, z) = (1 + zeta^2) / (pi R^2) * integral over the disc of tem00(w0, r - a, z) d^2a,
    // checked against a brute-force polar integral; covers all three Bessel ranges
    // (2 r rho / w0^2 reaches 4.6, 29 and 81 in the cases below).
    set_beam("FM");
    init::w0 = 0.002;
    for (auto [rflat, z] : {std::pair{0.003, 0.0}, {0.006, 5.9}, {0.009, 0.0}, {0.009, -3.0}}) {
        init::rflat = rflat;
        const double zr = pi * init::w0 * init::w0 / init::lambda, zeta = z / zr;
        const double pmax = std::abs(psi(0.0, z));
        for (double r : {0.0, 0.5 * rflat, rflat, 1.5 * rflat}) {
            const int nr = 1200, nt = 256;
            cplx sum(0, 0);
            for (int a = 0; a < nr; ++a) {
                const double rho = (a + 0.5) * rflat / nr;
                for (int t = 0; t < nt; ++t) {
                    const double th = 2 * pi * t / nt;
                    sum += rho * tem00(init::w0, r - rho * std::cos(th), -rho * std::sin(th), z);
                }
            }
            const cplx ref = (1 + zeta * zeta) / (pi * rflat * rflat) * sum * (rflat / nr) * (2 * pi / nt);
            EXPECT_NEAR(std::abs(psi(r, z) - ref) / pmax, 0.0, 2e-6) << rflat << " " << z << " " << r;
        }
    }
}

TEST(Deftem, FlatTopSamplesTheProfileByRadius)
{
    testenv::set_grid(16, 16, 0.032, 0.032);
    set_beam("FM");
    init::w0 = 0.002;
    init::rflat = 0.006;
    field e = deftem(3, 4, 0.5, 7.0, 0.004, 0.0);
    const cplx scale = e[idx(9, 9)] / psi(0.004, 7.0);  // sample at x = 0 is 4 mm from the centre
    for (int i = 1; i <= 16; ++i)
        for (int j = 1; j <= 16; ++j) {
            const double x = (i - 1) * init::dx - 0.016 - 0.004, y = (j - 1) * init::dy - 0.016;
            EXPECT_NEAR(std::abs(e[idx(i, j)] - scale * psi(std::sqrt(x * x + y * y), 7.0)), 0.0, 1e-12);
        }
    EXPECT_NEAR(scale.imag(), 0.0, 1e-12);
    EXPECT_GT(scale.real(), 0.0);
}

// ---------------------------------------------------------------------------
// Point values to the last bit: the input beam, the reference modes and the
// tuning modes are all built from these, so the evaluation order of the beam
// quantities is part of the results (zR = pi w0^2 / lambda with w0^2 formed
// first, phase pi rho^2 z / (lambda (z^2 + zR^2)) formed per point).
// ---------------------------------------------------------------------------

TEST(Tem, PointValuesFollowTheBeamFormulasToTheBit)
{
    const double lambda = 1.064e-6;
    const double sq2 = static_cast<double>(1.4142135f);
    int differs_from_factored_phase = 0;
    for (double w0 : {0.0021, 0.0173, 0.05}) {
        for (double z : {0.0, 3.7, -12.9, 1234.5}) {
            const double zr = pi * (w0 * w0) / lambda;
            const double w2 = w0 * w0 * ((z / zr) * (z / zr) + 1.0);
            const double psi = std::atan(z / zr);
            for (auto [x, y] : {std::pair{0.0013, -0.0007}, {-0.0191, 0.0044}, {0.0003, 0.0302}, {0.0, 0.0}}) {
                const double rho2 = x * x + y * y;
                const double phic = pi * rho2 * z / (lambda * (z * z + zr * zr));
                const double phic_factored = pi * z / (lambda * (z * z + zr * zr)) * rho2;
                differs_from_factored_phase += phic != phic_factored;
                const double g = std::exp(-rho2 / w2);
                const double s = std::sqrt(2.0 / w2);
                auto ph = [](double t) { return cplx(std::cos(t), std::sin(t)); };

                set_beam("HG", "cos", lambda);
                EXPECT_EQ(tem00(w0, x, y, z), std::sqrt(2.0 / (pi * w2)) * g * ph(phic - psi));
                const double h1 = 2.0 * (s * x), h2 = 2.0 * (s * y) * (2.0 * (s * y)) - 2.0;
                EXPECT_EQ(tem(1, 2, w0, x, y, z),
                          std::sqrt(2.0 / (pi * w2)) * g * h1 * h2 / std::sqrt(2.0 * 8.0) * ph(phic - 4 * psi));

                set_beam("LG", "R&I", lambda);
                const cplx a = cplx(x, y);
                const double lag = 1.0 + 1.0 - 2.0 * rho2 / w2;  // L_1^1
                const double amp = sq2 / std::sqrt(w2) * std::sqrt(1.0 / (2.0 * pi)) * s * g * lag;
                EXPECT_EQ(tem(1, 1, w0, x, y, z), amp * a * ph(phic - 4 * psi));
            }
        }
    }
    // The cases above do tell the per-point phase from a factored one.
    EXPECT_GT(differs_from_factored_phase, 0);
}
