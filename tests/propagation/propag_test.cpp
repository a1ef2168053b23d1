// Propagation kernels, the kernel table and free-space propagation.
#include "propagation/propag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "propagation/plainfft.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace {

using namespace propag;
constexpr double pi = std::numbers::pi;

field random_field(unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    field f = hilbert::newfield();
    for (cplx& z : f) z = cplx(u(gen), u(gen));
    return f;
}

// exp(-r^2/w^2) about the grid centre: a Gaussian beam at its waist.
field gaussian(double w)
{
    field f = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            f[hilbert::idx(i, j)] = std::exp(-(x * x + y * y) / (w * w));
        }
    return f;
}

double maxdiff(const field& a, const field& b)
{
    double m = 0;
    for (std::size_t k = 0; k < a.size(); ++k) m = std::max(m, std::abs(a[k] - b[k]));
    return m;
}

// Runs f and returns the message of the fatal error it must raise.
template <class F>
std::string fatal_message(F f)
{
    try {
        f();
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        return e.what();
    }
    ADD_FAILURE() << "no fatal error";
    return "";
}

class Propag : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv::set_grid(64, 64, 0.6, 0.6);
        init::lambda = 1.064e-6;
        init::kindfft = textio::fixed("fft2d", 80);
    }
    void TearDown() override
    {
        for (int k = 0; k < nslots; ++k) releaseprop(k);
        releasekerncopy();
    }
};

// The worked example: a waist of 5 cm carried over 3 km on a 64 x 64 grid of
// 0.6 m, with and without the driver's constant phase.
TEST_F(Propag, GaussianBeamOnAxisAmplitudeAndGouyPhase)
{
    const double w = 0.05, d = 3000.0;
    const field e = gaussian(w);
    const std::size_t centre = hilbert::idx(33, 33);
    ASSERT_EQ(e[centre], cplx(1.0, 0.0));

    buildprop(1, d, 0.0);
    const field out = diffract(1, e);
    EXPECT_NEAR(std::abs(out[centre]), 0.92641, 5e-6);
    EXPECT_NEAR(std::arg(out[centre]), -0.38603, 5e-6);
    // Analytic values 1/sqrt(1 + (lambda d / (pi w^2))^2) and -atan(lambda d / (pi w^2)).
    const double zr = init::lambda * d / (pi * w * w);
    EXPECT_NEAR(std::abs(out[centre]), 1.0 / std::sqrt(1.0 + zr * zr), 1e-6);
    EXPECT_NEAR(std::arg(out[centre]), -std::atan(zr), 1e-6);

    // The driver's phase puts the on-axis phase at -pi/2 for any distance.
    for (double dist : {3000.0, 500.0, 12.0}) {
        buildprop(2, dist, std::atan(init::lambda * dist / (pi * w * w)) - pi / 2);
        EXPECT_NEAR(std::arg(diffract(2, e)[centre]), -pi / 2, 2e-6) << dist;
    }
}

TEST_F(Propag, DiffractIsBitIdenticalToPlainTransformsAndProduct)
{
    const std::pair<int, int> shapes[] = {{64, 64}, {1, 32}, {32, 1}, {16, 64}};
    for (auto [nx, ny] : shapes) {
        testenv::set_grid(nx, ny, 0.6, 0.3);
        buildprop(3, 1234.5, 0.7);
        const field e = random_field(nx + 3 * ny);
        field t = plainfft::plain_fft2d(e, +1, nx, ny);
        for (std::size_t k = 0; k < t.size(); ++k) t[k] = t[k] * prop_r3[k];
        const field ref = plainfft::plain_fft2d(t, -1, nx, ny);
        const field out = diffract(3, e);
        ASSERT_EQ(out.size(), ref.size());
        EXPECT_EQ(std::memcmp(out.data(), ref.data(), out.size() * sizeof(cplx)), 0) << nx << " x " << ny;
        // In-place form, output storage reused.
        field same = e;
        const cplx* before = same.data();
        diffract(3, same, same);
        EXPECT_EQ(same.data(), before);
        EXPECT_EQ(std::memcmp(same.data(), ref.data(), out.size() * sizeof(cplx)), 0);
    }
}

TEST_F(Propag, KernelValuesAndSymmetries)
{
    const field k0 = defprop(0.0, 0.0);
    for (cplx z : k0) ASSERT_EQ(z, cplx(1.0, 0.0));
    setprop(4, k0);
    const field e = random_field(1);
    EXPECT_LT(maxdiff(diffract(4, e), e), 1e-14);

    const double d = 800.0, phi = 1.3;
    const field a = defprop(d, 0.0), b = defprop(d, phi);
    EXPECT_EQ(b[0], std::polar(1.0, phi));   // zero frequency: exp(i phi)
    EXPECT_LT(maxdiff(b, [&] {
                  field r = a;
                  for (cplx& z : r) z *= std::polar(1.0, phi);
                  return r;
              }()),
              1e-12);

    // Value at signed frequency (ci, cj): exp(-i 2 pi lambda d f^2 / (1 + sqrt(1 - lambda^2 f^2))),
    // f^2 = (ci^2 + cj^2) / L^2 on this square window of L = 0.6 m; the same at (-ci, -cj).
    const double l = init::lambda, area = 0.6 * 0.6;
    for (auto [ci, cj] : {std::pair{3, 0}, {-5, 7}, {32, 32}, {-31, -1}}) {
        const double f2 = (ci * ci + cj * cj) / area;
        const cplx want = std::polar(1.0, -2 * pi * l * d * f2 / (1 + std::sqrt(1 - l * l * f2)));
        const int i = ci >= 0 ? ci + 1 : ci + 65, j = cj >= 0 ? cj + 1 : cj + 65;
        EXPECT_LT(std::abs(a[hilbert::idx(i, j)] - want), 1e-12) << ci << "," << cj;
        if (ci != 32 && cj != 32) {
            const int im = -ci >= 0 ? -ci + 1 : -ci + 65, jm = -cj >= 0 ? -cj + 1 : -cj + 65;
            EXPECT_EQ(a[hilbert::idx(i, j)], a[hilbert::idx(im, jm)]);
        }
    }

    // A plane wave of integer frequency (p, q) is an eigenfunction of the
    // propagation, with the kernel value at (-p, -q) as eigenvalue.
    buildprop(5, d, 0.4);
    const int p = 3, q = -2;
    field wave = hilbert::newfield();
    for (int j = 1; j <= 64; ++j)
        for (int i = 1; i <= 64; ++i)
            wave[hilbert::idx(i, j)] = std::polar(1.0, 2 * pi * (p * (i - 1) / 64.0 + q * (j - 1) / 64.0));
    const cplx eig = prop_5[hilbert::idx(-p + 65, -q + 1)];
    field want = wave;
    for (cplx& z : want) z *= eig;
    EXPECT_LT(maxdiff(diffract(5, wave), want), 1e-12);

    // The symmetric kernel commutes with the mirror image in x.
    EXPECT_LT(maxdiff(diffract(5, hilbert::hflip(e)), hilbert::hflip(diffract(5, e))), 1e-13);
}

TEST_F(Propag, PowerIsConserved)
{
    for (double d : {10.0, 3000.0, 1e5}) {
        buildprop(6, d, -0.2);
        const field e = random_field(17);
        EXPECT_NEAR(hilbert::power(diffract(6, e)) / hilbert::power(e), 1.0, 1e-13) << d;
    }
}

TEST_F(Propag, CorrectPropPhasesAdd)
{
    buildprop(1, 3000.0, 0.1);
    const field e = gaussian(0.05);
    const field before = diffract(1, e);
    const double phi1 = 0.37, phi2 = -1.91;
    correct_prop(1, phi1);
    correct_prop(1, phi2);
    field want = before;
    for (cplx& z : want) z *= std::polar(1.0, phi1 + phi2);
    EXPECT_LT(maxdiff(diffract(1, e), want), 1e-13);

    // A full turn leaves the propagation unchanged to rounding.
    buildprop(1, 3000.0, 0.1);
    correct_prop(1, 2 * pi);
    EXPECT_LT(maxdiff(diffract(1, e), before), 1e-13);

    // The element formula (c Re K - s Im K) + i (s Re K + c Im K), bit for bit.
    const field k = prop_1;
    correct_prop(1, 0.5);
    const double c = std::cos(0.5), s = std::sin(0.5);
    for (std::size_t n = 0; n < k.size(); n += 97)
        EXPECT_EQ(prop_1[n], cplx(c * k[n].real() - s * k[n].imag(), s * k[n].real() + c * k[n].imag()));

    // Indices outside the table change nothing.
    const field keep = prop_1;
    correct_prop(51, 1.0);
    correct_prop(-1, 1.0);
    EXPECT_EQ(prop_1, keep);
}

TEST_F(Propag, KernelTableNamesAndAllocation)
{
    EXPECT_EQ(propname(0), "prop_mc");
    EXPECT_EQ(propname(3), "prop_r3");
    EXPECT_EQ(propname(6), "prop_r1");
    EXPECT_EQ(propname(10), "prop_s3");
    EXPECT_EQ(propname(11), "prop_pp1");
    EXPECT_EQ(propname(20), "prop_pp10");
    EXPECT_EQ(propname(21), "prop_pm1");
    EXPECT_EQ(propname(35), "prop_qp5");
    EXPECT_EQ(propname(50), "prop_qm10");
    EXPECT_EQ(&kernels[26], &prop_pm6);

    EXPECT_FALSE(propallocated(11));
    allocprop(11);
    EXPECT_TRUE(propallocated(11));
    EXPECT_EQ(prop_pp1.size(), hilbert::gridsize());
    EXPECT_EQ(fatal_message([] { allocprop(11); }), " Array already allocated: prop_pp1");
    releaseprop(11);
    EXPECT_FALSE(propallocated(11));
    allocprop(11);   // allocatable again after the release
}

TEST_F(Propag, DriverKernelCopy)
{
    buildprop(1, 3000.0, 0.2);
    buildprop(6, 12.0, 0.1);
    keepkernel(1);
    keepkernel(6);
    EXPECT_TRUE(haskernelcopy(1));
    EXPECT_FALSE(haskernelcopy(2));
    const field k1 = prop_1, k6 = prop_r1;
    correct_prop(1, 0.3);
    correct_prop(6, -0.8);
    restorekernel(1);
    EXPECT_EQ(prop_1, k1);
    EXPECT_NE(prop_r1, k6);   // only the restored slot changes back
    restorekernel(6);
    EXPECT_EQ(prop_r1, k6);
    // The copy is not changed by the turns of the slot.
    correct_prop(1, 1.0);
    restorekernel(1);
    EXPECT_EQ(prop_1, k1);

    releasekerncopy();
    EXPECT_FALSE(haskernelcopy(1));
    EXPECT_NE(fatal_message([] { restorekernel(1); }).find("no copy kept of kernel 1"), std::string::npos);
    EXPECT_NE(fatal_message([] { keepkernel(2); }).find("used before it is built"), std::string::npos);
}

TEST_F(Propag, MisuseStopsTheRunWithAClearMessage)
{
    const field e = random_field(2);
    EXPECT_EQ(fatal_message([&] { diffract(2, e); }),
              " error in diffract: propagation kernel 2 (prop_2) used before it is built");
    EXPECT_EQ(fatal_message([&] { diffract(51, e); }), " error in diffract: kernel index 51 outside 0..50");
    EXPECT_EQ(fatal_message([] { correct_prop(0, 1.0); }),
              " error in correct_prop: propagation kernel 0 (prop_mc) used before it is built");

    // The kind of FFT is tested before the index.
    buildprop(1, 10.0, 0.0);
    init::kindfft = textio::fixed("fftw", 80);
    EXPECT_EQ(fatal_message([&] { diffract(1, e); }), " error in the kind of fft");
    EXPECT_EQ(fatal_message([&] { diffract(77, e); }), " error in the kind of fft");
    init::kindfft = textio::fixed("fft2d", 80);

    // A kernel built on another grid is refused.
    testenv::set_grid(32, 32, 0.6, 0.6);
    EXPECT_NE(fatal_message([&] { diffract(1, random_field(3)); }).find("built on another grid"), std::string::npos);

    // A count that is not a power of two.
    testenv::set_grid(48, 64, 0.6, 0.6);
    EXPECT_EQ(fatal_message([] { defprop(10.0, 0.0); }), " error in the grid: ndimx= 48 is not a power of two");
}

TEST_F(Propag, GridStepTooFineForARealKernel)
{
    // The root 1 - lambda^2 ((ci/fenx)^2 + (cj/feny)^2) must stay >= 0 up to
    // ci = cj = N/2: equal steps of at least lambda / sqrt(2), or a step of
    // at least lambda / 2 along an axis whose other axis is coarse.
    const double l = init::lambda;
    const double s = 64 * l / std::sqrt(2.0);
    struct Case {
        double fenx, feny;
        bool real;
    };
    for (const Case& c : {Case{s * 1.001, s * 1.001, true}, Case{s * 0.999, s * 0.999, false},
                          Case{32 * l * 1.001, 0.4, true}, Case{32 * l * 0.999, 0.4, false},
                          Case{0.4, 32 * l * 0.999, false}, Case{1e-5, 0.4, false}}) {
        SCOPED_TRACE(std::to_string(c.fenx) + " x " + std::to_string(c.feny));
        testenv::set_grid(64, 64, c.fenx, c.feny);
        if (c.real) {
            EXPECT_NO_THROW(defprop(1.0, 0.0));
            continue;
        }
        const std::string msg = fatal_message([] { defprop(1.0, 0.0); });
        EXPECT_NE(msg.find("grid step too fine for the wavelength"), std::string::npos) << msg;
    }
    // A window of 1e-7 m fails at the first frequency off the origin, ci = 1:
    // (lambda/fenx)^2 = 10.64^2 = 113.2096, which the kernel forms as
    // 113.20960000000005; the message gives its six significant digits.
    testenv::set_grid(64, 64, 1e-7, 1e-7);
    EXPECT_EQ(fatal_message([] { defprop(1.0, 0.0); }),
              " error in the propagation kernel: grid step too fine for the wavelength,"
              " lambda**2*(ci**2/fenx**2+cj**2/feny**2)= 113.21 exceeds 1");
}

// The kernel of a window that is not square: each axis has its own frequency
// step 1/fenx, 1/feny, so the kernel at (ci, cj) is that of the closed form
// with f^2 = (ci/fenx)^2 + (cj/feny)^2, along x, along y and off the axes.
TEST_F(Propag, KernelOfANonSquareWindowOnBothAxes)
{
    const double l = init::lambda, d = 800.0;
    for (auto [ny, feny] : {std::pair{32, 0.25}, std::pair{64, 1.5}}) {
        testenv::set_grid(64, ny, 0.6, feny);
        const field k = defprop(d, 0.0);
        for (auto [ci, cj] : {std::pair{7, 0}, {0, 7}, {-5, 3}, {32, 0}, {0, ny / 2}, {32, ny / 2}, {-31, -1}}) {
            const double u = ci / 0.6, v = cj / feny, f2 = u * u + v * v;
            const cplx want = std::polar(1.0, -2 * pi * l * d * f2 / (1 + std::sqrt(1 - l * l * f2)));
            const int i = ci >= 0 ? ci + 1 : ci + 65, j = cj >= 0 ? cj + 1 : cj + ny + 1;
            EXPECT_LT(std::abs(k[hilbert::idx(i, j)] - want), 1e-12) << feny << ": " << ci << "," << cj;
        }
    }
}

// A square window keeps the kernel it has always had, to the last bit: the
// formula (ci^2 + cj^2) / (fenx feny) in its own order of operations, for any
// sample counts (one-sample axes included), windows, distances and phases.
TEST_F(Propag, SquareWindowKernelIsBitIdenticalToItsFormula)
{
    struct Case {
        int nx, ny;
        double fen, d, phi;
    };
    for (const Case& c : {Case{64, 64, 0.6, 3000.0, 0.0}, Case{64, 32, 0.37, 16.6 / 3.3, -1.2},
                          Case{128, 128, 0.4, 997.98, std::atan(0.7) - pi / 2}, Case{32, 1, 0.2, 5.0, 0.3},
                          Case{1, 16, 1e-3, 19.5, 2.0}, Case{1, 1, 0.4, 3000.0, 0.5}}) {
        SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) + " over " + std::to_string(c.fen));
        testenv::set_grid(c.nx, c.ny, c.fen, c.fen);
        const field k = defprop(c.d, c.phi);
        const double l = init::lambda, a = init::fenx * init::feny;
        field want(k.size());
        for (int j = 1; j <= c.ny; ++j) {
            const int cj = j <= c.ny / 2 + 1 ? j - 1 : j - 1 - c.ny;
            for (int i = 1; i <= c.nx; ++i) {
                const int ci = i <= c.nx / 2 + 1 ? i - 1 : i - 1 - c.nx;
                const double h = static_cast<double>(ci) * ci + static_cast<double>(cj) * cj;
                const double root = 1.0 - l * l * h / a;
                const double theta = c.phi - 2.0 * pi * l * c.d * (h / a) / (1.0 + std::sqrt(root));
                want[hilbert::idx(i, j)] = cplx(std::cos(theta), std::sin(theta));
            }
        }
        EXPECT_EQ(std::memcmp(k.data(), want.data(), k.size() * sizeof(cplx)), 0);
    }
}

}  // namespace

// The propagation and the beam modes share one sign convention: a waist
// Gaussian carried over d by the kernel is the mode of the beam-mode builder
// at distance d, phase front and Gouy phase included, so their overlap has
// exactly the kernel's constant phase (0 without it; with the driver's phase
// atan(lambda d/(pi w^2)) - pi/2 the on-axis Gouy lag becomes -pi/2).
// The same holds on windows that are not square, with equal or unequal
// steps (the beam well inside every window).
TEST_F(Propag, PropagatedWaistGaussianIsTheModeAtThatDistance)
{
    struct Case {
        int nx, ny;
        double fenx, feny, w;
        std::vector<double> distances;
    };
    const std::vector<Case> cases = {
        {128, 128, 0.6, 0.6, 0.05, {500.0, 3000.0, 9000.0}},
        {128, 64, 0.6, 0.3, 0.02, {500.0, 1500.0}},   // equal steps
        {128, 128, 0.6, 0.3, 0.02, {500.0, 1500.0}},  // a finer step in y
        {64, 128, 0.3, 0.45, 0.02, {500.0, 1500.0}},  // a finer step in x
    };
    init::base = textio::fixed("HG", 2);
    for (const Case& c : cases) {
        testenv::set_grid(c.nx, c.ny, c.fenx, c.feny);
        const double w = c.w;
        const field e = hilbert::deftem(0, 0, w, 0.0, 0.0, 0.0);
        for (double d : c.distances) {
            SCOPED_TRACE(std::to_string(c.fenx) + " x " + std::to_string(c.feny) + ", d= " + std::to_string(d));
            const double driver_phi = std::atan((init::lambda * d) / (pi * (w * w))) - pi / 2;
            for (double phi : {0.0, driver_phi}) {
                buildprop(1, d, phi);
                const field p = diffract(1, e);
                const field mode = hilbert::deftem(0, 0, w, d, 0.0, 0.0);
                EXPECT_GT(hilbert::coupl(p, mode), 1 - 1e-10);
                const cplx h = hilbert::hprod(mode, p);
                EXPECT_NEAR(std::abs(h), 1.0, 1e-10);
                EXPECT_NEAR(std::arg(h), phi, 1e-9);
            }
        }
    }
}

// A long axis: the squared frequency index ci^2 at ci = 65536 (a 131072 x 1
// grid) is beyond a 32-bit integer; the kernel there is the formula's, with
// f = ci / fenx (the window of the one-sample axis plays no part).
TEST_F(Propag, KernelOfALongAxisHasItsHighestFrequency)
{
    const int n = 131072;
    const double l = init::lambda, fen = n * l;  // a step of lambda keeps the root positive
    testenv::set_grid(n, 1, fen, 1.0);
    const double d = 1.0;
    const field k = defprop(d, 0.0);
    const double ci = n / 2;
    const double f2 = (ci / fen) * (ci / fen);
    const cplx want = std::polar(1.0, -2 * pi * l * d * f2 / (1 + std::sqrt(1 - l * l * f2)));
    EXPECT_LT(std::abs(k[hilbert::idx(n / 2 + 1, 1)] - want), 1e-9);
}
