// Plane fits, paraboloid dump, phase unwrappers and the curvature fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mirrors/mirrors.hpp"
#include "support/testenv.hpp"
#include "mirrors/fits.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace {

constexpr double pi = 3.141592653589793;

class FitsTest : public testing::Test {
protected:
    void SetUp() override
    {
        testenv::set_grid(64, 64, 0.12, 0.12);
        init::lambda = 1.064e-6;
        init::base = "HG";
        init::lgtype = "cos";
        init::brasn = 3000.0;
        mirrors::rayc1 = 3600.0;
    }
    testenv::ScratchDir dir;
};

// Amplitude a(x, y) times exp(i ph(x, y)) on the grid.
template <class A, class P>
field sample(A amp, P ph)
{
    field e = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            e[hilbert::idx(i, j)] = std::polar(amp(x, y), ph(x, y));
        }
    return e;
}

double gauss(double x, double y) { return std::exp(-(x * x + y * y) / (0.012 * 0.012)); }
double flat(double, double) { return 1.0; }

double reread(const std::string& line)
{
    double v = 0;
    EXPECT_TRUE(textio::parse_real(textio::trim(line).substr(1), v)) << line;
    return v;
}

TEST_F(FitsTest, TiltOfAFieldRecoversItsPlane)
{
    const double k = 2 * pi / init::lambda;
    for (double psi : {0.0, 0.6, -2.5, pi / 2}) {
        const double th = 5e-6;
        const field e = sample(gauss, [&](double x, double y) { return k * th * (std::cos(psi) * x + std::sin(psi) * y); });
        utilities::tilt(e);
        EXPECT_NEAR(utilities::tteta, th, 1e-12 * th) << psi;
        EXPECT_NEAR(utilities::tpsy, psi, 1e-10) << psi;
    }
    // A single row: the tilt along the row alone.
    testenv::set_grid(64, 1, 0.12, 0.12);
    const field row = sample(gauss, [&](double x, double) { return -k * 4e-6 * x; });
    utilities::tilt(row);
    EXPECT_NEAR(utilities::tteta, 4e-6, 1e-17);
    EXPECT_NEAR(utilities::tpsy, pi, 1e-12);
    // No light: no tilt.
    utilities::tilt(hilbert::newfield());
    EXPECT_EQ(utilities::tteta, 0.0);
}

TEST_F(FitsTest, MirtiltRecoversAPlaneWhateverItsOffset)
{
    const double gx = 2e-6, gy = -1.5e-6;
    for (double c : {0.0, 3.7e-3}) {
        rgrid a = hilbert::newrgrid();
        for (int j = 1; j <= 64; ++j)
            for (int i = 1; i <= 64; ++i) a[hilbert::idx(i, j)] = c + gx * hilbert::xcoord(i) + gy * hilbert::ycoord(j);
        utilities::mirtilt(a);
        EXPECT_NEAR(utilities::tteta, std::sqrt(gx * gx + gy * gy), 1e-12 * gx) << c;
        EXPECT_NEAR(utilities::tpsy, std::atan2(gy, gx), 1e-10) << c;
    }
    // No stable beam on the end mirror without rayc1 > brasn.
    mirrors::rayc1 = 2000.0;
    EXPECT_THROW(utilities::mirtilt(hilbert::newrgrid()), textio::RunError);
}

TEST_F(FitsTest, ParaboloidDump)
{
    for (double rad : {0.0, 0.03, 1.0}) {
        utilities::paraboloid(-25.0, rad);
        const auto l = testenv::read_lines(dir.results() + "/parab.map");
        ASSERT_EQ(l.size(), 6u + 65u * 65u);
        EXPECT_EQ(l[0], " 65");
        EXPECT_EQ(l[1], " 65");
        EXPECT_EQ(l[2], " -0.06");
        EXPECT_EQ(l[3], " 0.06");
        EXPECT_EQ(l[5], " 0.06");
        for (int i = 1; i <= 65; ++i)
            for (int j = 1; j <= 65; ++j) {
                const int ii = i == 65 ? 1 : i, jj = j == 65 ? 1 : j;
                const double x = hilbert::xcoord(ii), y = hilbert::ycoord(jj), r2 = x * x + y * y;
                const double want = r2 <= rad * rad ? -r2 / 50.0 : 0.0;
                EXPECT_NEAR(reread(l[6 + (i - 1) * 65 + (j - 1)]), want, 1e-18) << i << "," << j;
            }
    }
}

TEST_F(FitsTest, Smoothphase2FollowsSmoothPhasesAcrossTheWrap)
{
    // Slow phase within (-pi/2, pi/2): the referenced phase unchanged.
    const field slow = sample(flat, [](double x, double y) { return 0.9 + 100.0 * (x * x - 0.5 * y * y); });
    const rgrid us = utilities::smoothphase2(slow);
    const cplx ec = slow[hilbert::idx(33, 33)];
    for (std::size_t k = 0; k < slow.size(); ++k) EXPECT_EQ(us[k], hilbert::argument(slow[k] / ec));

    // A phase that grows away from the centre up to 3 pi: continued.
    auto ph = [](double x, double y) { return 1200.0 * ((x + 0.03) * (x + 0.03) - 0.0009) + 500.0 * y * y; };
    const field e = sample(flat, ph);
    const rgrid u = utilities::smoothphase2(e);
    int wrapped = 0;
    for (int j = 1; j <= 64; ++j)
        for (int i = 1; i <= 64; ++i) {
            const double want = ph(hilbert::xcoord(i), hilbert::ycoord(j));
            EXPECT_NEAR(u[hilbert::idx(i, j)], want, 1e-9) << i << "," << j;
            if (want > pi) ++wrapped;
        }
    EXPECT_GT(wrapped, 500);

    // 4 x 4: no pass at all; a narrow 4 x 16 grid stays inside its columns.
    testenv::set_grid(4, 4, 0.12, 0.12);
    const field small = sample(flat, [](double x, double y) { return 60.0 * x + 40.0 * y; });
    const rgrid u4 = utilities::smoothphase2(small);
    for (std::size_t k = 0; k < small.size(); ++k) EXPECT_EQ(u4[k], hilbert::argument(small[k] / small[hilbert::idx(3, 3)]));
    testenv::set_grid(4, 16, 0.12, 0.12);
    const field narrow = sample(flat, [](double, double y) { return 20.0 * y; });
    const rgrid un = utilities::smoothphase2(narrow);
    EXPECT_NEAR(un[hilbert::idx(2, 16)], 20.0 * hilbert::ycoord(16), 1e-12);
    EXPECT_NEAR(un[hilbert::idx(2, 1)], 20.0 * hilbert::ycoord(1), 1e-12);
}

TEST_F(FitsTest, SmoothphaseContinuesRampsBothWays)
{
    // A ramp of 3.5 pi over half the window in x, going above pi on one side
    // and below -pi on the other (the rows start from a centre column that
    // stays within (-pi, pi)).
    auto ph = [](double x, double y) { return 183.0 * x - 40.0 * y; };
    const field e = sample(gauss, ph);
    const rgrid u = utilities::smoothphase(e);
    double lo = 0, hi = 0;
    for (int j = 1; j <= 64; ++j)
        for (int i = 1; i <= 64; ++i) {
            const double want = ph(hilbert::xcoord(i), hilbert::ycoord(j));
            EXPECT_NEAR(u[hilbert::idx(i, j)], want, 1e-9) << i << "," << j;
            lo = std::min(lo, want);
            hi = std::max(hi, want);
        }
    EXPECT_LT(lo, -3 * pi);
    EXPECT_GT(hi, 3 * pi);
    // The centre sample is the reference: a field that is 0 there stops.
    field dark = e;
    dark[hilbert::idx(33, 33)] = 0;
    EXPECT_THROW(utilities::smoothphase(dark), textio::RunError);
    EXPECT_THROW(utilities::smoothphase2(dark), textio::RunError);
}

TEST_F(FitsTest, FitphaseGivesTheCurvatureRadiusAndDumpsThePhase)
{
    // Phase c r^2 is the wavefront of radius pi/(c lambda); c = 1500 wraps
    // the phase inside the fitting disc.
    for (double c : {150.0, 1500.0, -150.0}) {
        const field e = sample(gauss, [c](double x, double y) { return 0.4 + c * (x * x + y * y); });
        utilities::fitphase(e, 0.05);
        EXPECT_NEAR(utilities::raycurv, pi / (c * init::lambda), 1e-8 * std::fabs(utilities::raycurv)) << c;
    }
    const auto l = testenv::read_lines(dir.results() + "/tmp");
    ASSERT_EQ(l.size(), 6u + 65u * 65u);
    EXPECT_EQ(l[0], " 65");
    // Record of sample (33, 35): the unwrapped phase -150 y^2 there.
    const double y = hilbert::ycoord(35);
    EXPECT_NEAR(reread(l[6 + 32 * 65 + 34]), -150.0 * y * y, 1e-12);
    // No light inside the radius: nothing to fit.
    const field e = sample(gauss, [](double x, double y) { return x * y; });
    EXPECT_THROW(utilities::fitphase(e, 0.0), textio::RunError);
}

}  // namespace
