// Reference modes, beam analysis lines, moments, width fits and slices.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/refmodes.hpp"
#include "files/textio.hpp"

namespace {

constexpr double pi = 3.141592653589793;

class RefmodesTest : public testing::Test {
protected:
    void SetUp() override
    {
        testenv::set_grid(64, 64, 0.12, 0.12);
        init::lambda = 1.064e-6;
        init::base = "HG";
        init::lgtype = "cos";
        testenv::use_results_file("results.out");
    }
    std::string results() const { return dir.results() + "/results.out"; }
    testenv::ScratchDir dir;
};

field sampled(double (*f)(double, double))
{
    field e = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) e[hilbert::idx(i, j)] = f(hilbert::xcoord(i), hilbert::ycoord(j));
    return e;
}

TEST_F(RefmodesTest, DefmodeBuildsBothBasesAndWritesItsLine)
{
    testenv::write_file(results(), "summary\n");
    utilities::defmode(0.0123, 123.4567, 0.002, -0.001);
    EXPECT_EQ(textio::trim(init::base), "LG");
    const auto lines = testenv::read_lines(results());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Perfect modes = TEM(m,n,z=    123.457m) of width       0.012m in z=0");

    struct Mode { const field* f; int m, n; const char* basis; };
    const Mode modes[] = {{&utilities::e00, 0, 0, "HG"},   {&utilities::e01hg, 0, 1, "HG"}, {&utilities::e10hg, 1, 0, "HG"},
                          {&utilities::e02hg, 0, 2, "HG"}, {&utilities::e20hg, 2, 0, "HG"}, {&utilities::e11hg, 1, 1, "HG"},
                          {&utilities::e01lg, 0, 1, "LG"}, {&utilities::e10lg, 1, 0, "LG"}, {&utilities::e02lg, 0, 2, "LG"},
                          {&utilities::e20lg, 2, 0, "LG"}, {&utilities::e11lg, 1, 1, "LG"}};
    for (const Mode& md : modes) {
        init::base = md.basis;
        EXPECT_EQ(*md.f, hilbert::deftem(md.m, md.n, 0.0123, 123.4567, 0.002, -0.001)) << md.basis << md.m << md.n;
    }
    // Distinct modes of one basis are orthogonal.
    EXPECT_LT(hilbert::coupl(utilities::e00, utilities::e10hg), 1e-20);
    EXPECT_LT(hilbert::coupl(utilities::e10lg, utilities::e00), 1e-20);
}

TEST_F(RefmodesTest, AnalyzbeamBlock)
{
    testenv::write_file(results(), "");
    utilities::defmode(0.01, 0.0, 0.0, 0.0);
    utilities::analyzbeam(utilities::e10hg);
    const auto l = testenv::read_lines(results());
    ASSERT_EQ(l.size(), 12u);
    EXPECT_EQ(l[1], " ***Coupling with perfect modes***");
    EXPECT_EQ(l[2].substr(0, 19), "Coupling with TEM00");
    EXPECT_EQ(l[3], "Coupling with HG10 1.000000E+00");
    const char* labels[] = {"Coupling with HG01", "Coupling with HG20", "Coupling with HG11", "Coupling with HG02"};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(l[4 + k].substr(0, 18), labels[k]);
        EXPECT_EQ(l[4 + k].size(), 18u + 13u);
    }
    EXPECT_EQ(l[8], "  ");
    EXPECT_EQ(l[9], " ***Mean positions in x, y***");
    EXPECT_EQ(l[10].substr(0, 5), "xmoy=");
    EXPECT_EQ(l[11].size(), 5u + 13u);

    // The fundamental mode off centre: coupling 1 and its mean position.
    init::base = "HG";
    const field e = hilbert::deftem(0, 0, 0.01, 0.0, 0.006, -0.004);
    utilities::defmode(0.01, 0.0, 0.006, -0.004);
    utilities::analyzbeam(e);
    const auto m = testenv::read_lines(results());
    ASSERT_EQ(m.size(), 24u);
    EXPECT_EQ(m[14], "Coupling with TEM00 1.000000E+00");
    EXPECT_EQ(m[22], "xmoy= 6.000000E-03");
    EXPECT_EQ(m[23], "ymoy=-4.000000E-03");
}

TEST_F(RefmodesTest, MomentsOfAnEllipticalBeam)
{
    // Intensity exp(-2 (u^2/a^2 + v^2/b^2)), long axis u at 0.3 rad from x:
    // the moment angle is that of the short axis, 0.3 - pi/2; the mean radius
    // of a round Gaussian of radius w is w sqrt(pi/8).
    const field ell = sampled([](double x, double y) {
        const double t = 0.3, u = x * std::cos(t) + y * std::sin(t), v = -x * std::sin(t) + y * std::cos(t);
        return std::exp(-(u * u / (0.015 * 0.015) + v * v / (0.006 * 0.006)));
    });
    utilities::gdaxe(ell);
    EXPECT_NEAR(utilities::ateta, 0.3 - pi / 2, 1e-9);
    EXPECT_NEAR(utilities::xmoy, 0.0, 1e-15);
    EXPECT_NEAR(utilities::ymoy, 0.0, 1e-15);
    const field round = hilbert::deftem(0, 0, 0.015, 0.0, 0.0, 0.0);
    utilities::gdaxe(round);
    EXPECT_NEAR(utilities::rmoy, 0.015 * std::sqrt(pi / 8), 1e-3 * 0.015);  // sampling of the kink of r at 0

    // One column: every x is 0.
    testenv::set_grid(1, 64, 0.12, 0.12);
    utilities::gdaxe(hilbert::deftem(0, 0, 0.015, 0.0, 0.03, 0.01));
    EXPECT_EQ(utilities::xmoy, 0.0);
    EXPECT_NEAR(utilities::ymoy, 0.01, 1e-9);
    EXPECT_THROW(utilities::gdaxe(hilbert::newfield()), textio::RunError);
    // Asked to, the moments of a field without light come out undefined.
    utilities::gdaxe(hilbert::newfield(), utilities::Dark::undefined);
    EXPECT_TRUE(std::isnan(utilities::xmoy) && std::isnan(utilities::ymoy) && std::isnan(utilities::rmoy));
    EXPECT_TRUE(std::isnan(utilities::ateta));
}

TEST_F(RefmodesTest, WidthFitsOfAGaussianReturnItsRadius)
{
    const double w0 = 0.02;
    const field e = hilbert::deftem(0, 0, w0, 0.0, 0.0, 0.0);
    utilities::hwidth(e, 0.0);
    utilities::vwidth(e, 0.0);
    utilities::rwidth(e);
    EXPECT_NEAR(utilities::wx, w0, 1e-12);
    EXPECT_NEAR(utilities::wy, w0, 1e-12);
    EXPECT_NEAR(utilities::wr, w0, 1e-12);
    EXPECT_NEAR(utilities::acx, -2 / (w0 * w0), 1e-6);
    EXPECT_LT(utilities::ecartcx, 1e-12);
    EXPECT_LT(utilities::ecartcy, 1e-12);
    EXPECT_LT(utilities::ecartcr, 1e-12);
    // Off the axis the row is still a Gaussian of the same radius; away from
    // the waist the radius is w(z) = w0 sqrt(1 + (z/zR)^2).
    const double z = 1500.0, zr = pi * w0 * w0 / init::lambda;
    const field ez = hilbert::deftem(0, 0, w0, z, 0.0, 0.0);
    utilities::hwidth(ez, 0.011);
    utilities::vwidth(ez, -0.02);
    EXPECT_NEAR(utilities::wx, w0 * std::sqrt(1 + (z / zr) * (z / zr)), 1e-12);
    EXPECT_NEAR(utilities::wy, w0 * std::sqrt(1 + (z / zr) * (z / zr)), 1e-12);
    // An intensity that grows away from the centre has no Gaussian radius.
    const field grow = sampled([](double x, double y) { return std::exp(200.0 * (x * x + y * y)); });
    utilities::hwidth(grow, 0.0);
    utilities::rwidth(grow);
    EXPECT_GE(utilities::acx, 0.0);
    EXPECT_EQ(utilities::wx, 0.0);
    EXPECT_EQ(utilities::wr, 0.0);
    // A row without light has no fit: refused, or, asked to, a slope,
    // intercept and residual that are not numbers and the width 0.
    field top = hilbert::newfield();
    for (int i = 1; i <= init::ndimx; ++i) top[hilbert::idx(i, init::ndimy)] = 1.0;
    EXPECT_THROW(utilities::hwidth(top, 0.0), textio::RunError);
    utilities::hwidth(top, 0.0, utilities::Dark::undefined);
    utilities::vwidth(hilbert::newfield(), 0.0, utilities::Dark::undefined);
    EXPECT_TRUE(std::isnan(utilities::acx) && std::isnan(utilities::bcx) && std::isnan(utilities::ecartcx));
    EXPECT_EQ(utilities::wx, 0.0);
    EXPECT_TRUE(std::isnan(utilities::acy));
    EXPECT_EQ(utilities::wy, 0.0);
}

TEST_F(RefmodesTest, WidthFitSumsInTheOrderOfItsFormulas)
{
    // The fitted widths are printed by their callers: every sum must come out
    // to the last bit, S2 accumulating I * (u^2). A noisy row with a dark
    // sample (left out of the logarithmic sums).
    field e = hilbert::newfield();
    for (int i = 1; i <= init::ndimx; ++i) {
        const double x = hilbert::xcoord(i);
        e[hilbert::idx(i, 33)] = cplx(std::exp(-x * x / 4e-4) * (1.0 + 0.3 * std::sin(7.0 * i)), 1e-6 * i);
    }
    e[hilbert::idx(5, 33)] = 0.0;
    double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
    for (int i = 1; i <= init::ndimx; ++i) {
        const cplx z = e[hilbert::idx(i, 33)];
        const double q = z.real() * z.real() + z.imag() * z.imag(), x = hilbert::xcoord(i), u = x * x, u2 = u * u;
        s0 += q;
        s1 += q * u;
        s2 += q * u2;
        if (q != 0.0) {
            t0 += q * std::log(q);
            t1 += q * u * std::log(q);
        }
    }
    const double ub = s1 / s0, a = (t1 / s0 - ub * t0 / s0) / (s2 / s0 - ub * ub), b = t0 / s0 - ub * a;
    double r = 0, qq = 0;
    for (int i = 1; i <= init::ndimx; ++i) {
        const cplx z = e[hilbert::idx(i, 33)];
        const double q = z.real() * z.real() + z.imag() * z.imag(), x = hilbert::xcoord(i);
        if (q == 0.0) continue;
        const double dv = std::log(q) - a * (x * x) - b;
        r += dv * dv;
        qq += std::log(q) * std::log(q);
    }
    utilities::hwidth(e, 0.0);
    EXPECT_EQ(utilities::acx, a);
    EXPECT_EQ(utilities::bcx, b);
    EXPECT_EQ(utilities::wx, std::sqrt(-2.0 / a));
    EXPECT_EQ(utilities::ecartcx, std::sqrt(r / (2.0 * init::ndimx * qq)));
    EXPECT_NEAR(utilities::wx, 0.02, 0.1 * 0.02);  // amplitude exp(-x^2/w^2), w = 2 cm
}

TEST_F(RefmodesTest, RowAndColumnChoiceAndSlices)
{
    const double d = init::dx;  // 64 samples: centre index 33
    EXPECT_EQ(utilities::rowindex(0.0), 33);
    EXPECT_EQ(utilities::rowindex(2.7 * d), 35);
    EXPECT_EQ(utilities::rowindex(-2.7 * d), 30);  // truncation of 30.3
    EXPECT_EQ(utilities::colindex(-0.06), 1);
    EXPECT_EQ(utilities::colindex(0.06 - 0.5 * d), 64);
    EXPECT_THROW(utilities::colindex(0.06), textio::RunError);
    EXPECT_THROW(utilities::rowindex(-0.0605), textio::RunError);
    EXPECT_THROW(utilities::hwidth(hilbert::newfield(), 1.0), textio::RunError);

    rgrid a = hilbert::newrgrid();
    field e = hilbert::newfield();
    for (int j = 1; j <= 64; ++j)
        for (int i = 1; i <= 64; ++i) {
            a[hilbert::idx(i, j)] = i + 100.0 * j;
            e[hilbert::idx(i, j)] = cplx(i, j);
        }
    const auto h = utilities::hslice(a, 2.7 * d);
    const auto v = utilities::vslice(a, -2.7 * d);
    const auto ch = utilities::chslice(e, 0.0);
    const auto cv = utilities::cvslice(e, 0.0);
    ASSERT_EQ(h.size(), 64u);
    ASSERT_EQ(cv.size(), 64u);
    for (int k = 1; k <= 64; ++k) {
        EXPECT_EQ(h[k - 1], k + 3500.0);
        EXPECT_EQ(v[k - 1], 30 + 100.0 * k);
        EXPECT_EQ(ch[k - 1], k * k + 33.0 * 33.0);
        EXPECT_EQ(cv[k - 1], 33.0 * 33.0 + k * k);
    }
}

}  // namespace
