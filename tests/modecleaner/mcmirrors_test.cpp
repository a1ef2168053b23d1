// The mode-cleaner mirror builds: the summary as a golden text, the outlines
// (ellipses of the flat mirrors seen at 45 degrees, circles of the end
// mirror), the end mirror's astigmatic curvature phase, heights of a linear
// coating map on each mirror in both forms, the refusal of a second build on
// converted transmissions or over allocated maps, a missing results file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "modecleaner/imcsetup.hpp"
#include "modecleaner/mcmirrors.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using imctest::Geometry;

class McMirrorsTest : public ::testing::Test {
protected:
    void TearDown() override { imctest::teardown(); }
    testenv::ScratchDir dir;
};

// Grid of 64 samples over 1/16 m: the step 2^-10 m and every coordinate are
// exact binary numbers, so samples fall exactly on chosen radii.
Geometry exact_grid()
{
    Geometry g;
    g.fen = 0.0625;
    g.R = 3.0;
    g.w0 = 0.001;
    return g;
}

bool inside(const field& m, int i, int j) { return m[hilbert::idx(i, j)] != cplx(0, 0); }

// Wrapped phase difference.
double wrapped(double a) { return std::remainder(a, 2 * std::numbers::pi); }

// The summary for T_in = 0.01 given on entry: the build turns it into the
// amplitude 0.1 and reports the power fractions 0.99 and 0.01; radii and
// names as set, input, end, output mirror.
TEST_F(McMirrorsTest, SummaryIsTheGoldenText)
{
    Geometry g;
    g.n = 8;
    g.tin = 0.01;
    g.tout = 0.05;
    g.tend = 1e-5;
    g.pin = 1e-6;
    g.pout = 2e-6;
    g.pend = 3e-6;
    g.rmin = 0.02;
    g.rmout = 0.025;
    g.rmend = 0.03;
    g.R = 1.5;
    imctest::setup(g);
    const auto l = imctest::results();
    const std::string pad(75, ' ');
    const std::vector<std::string> golden = {
        "  ",
        "  ",
        " *************** Mirror parameters ***************",
        "Filename of the Input mirror HR coating map=nomap" + pad,
        "Input mirror HR coating reflectivity  RMCin= 9.899990E-01",
        "Input mirror HR coating transmission  TMCin= 1.000000E-02",
        "Input mirror HR coating losses pMCin= 1.000000E-06",
        "Input mirror radius rmMCin= 2.000000E-02",
        "Filename of the End mirror HR coating map=nomap" + pad,
        "End mirror HR coating reflectivity  RMCend= 9.999870E-01",
        "End mirror HR coating transmission  TMCend= 1.000000E-05",
        "End mirror HR coating losses pMCend= 3.000000E-06",
        "End mirror radius rmMCend= 3.000000E-02",
        "End mirror curvature radius raycMCend= 1.500000E+00",
        "Filename of the Output mirror HR coating map=nomap" + pad,
        "Output mirror HR coating reflectivity  RMCout= 9.499980E-01",
        "Output mirror HR coating transmission  TMCout= 5.000000E-02",
        "Output mirror HR coating losses pMCout= 2.000000E-06",
        "Output mirror radius rmMCout= 2.500000E-02",
    };
    ASSERT_GE(l.size(), golden.size());
    const std::vector<std::string> tail(l.end() - static_cast<long>(golden.size()), l.end());
    EXPECT_EQ(tail, golden);
    EXPECT_DOUBLE_EQ(mirrors::tmcin, 0.1);
    EXPECT_DOUBLE_EQ(mirrors::rmcin, std::sqrt(1 - 0.01 - 1e-6));
    EXPECT_EQ(mirrors::mcin.tmap[hilbert::idx(4, 4)], cplx(0.1, 0));
}

// Outlines: the flat mirrors keep the samples with (x/(r/sqrt 2))^2 +
// (y/r)^2 <= 1 (an ellipse narrower in x), the end mirror those with
// x^2 + y^2 <= r^2 (first form) or <= 0.0364^2 m^2 (second form, whatever
// its radius). Samples exactly on the boundary are inside. r = 16 steps.
TEST_F(McMirrorsTest, OutlinesAreTheEllipsesAndCircles)
{
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "defmirimc2" : "defmirimc");
        Geometry g = exact_grid();
        const double h = 1.0 / 1024;
        g.rmin = g.rmout = 16 * h;
        g.rmend = 16 * h;
        g.second = second;
        imctest::setup(g);
        const int c = 33;  // the grid centre, x = y = 0
        struct Probe {
            int di, dj;
            bool flat, end;
        };
        // Flat: half-width 16 h / sqrt 2 = 11.3 h in x, 16 h in y.
        const Probe probes[] = {{0, 16, true, true},   {0, 17, false, false}, {11, 0, true, true},
                                {12, 0, false, true},  {16, 0, false, true},  {-16, 0, false, true},
                                {17, 0, false, false}, {8, 11, true, true},   {8, 12, false, true}};
        for (const Probe& p : probes) {
            SCOPED_TRACE(std::to_string(p.di) + "," + std::to_string(p.dj));
            const int i = c + p.di, j = c + p.dj;
            EXPECT_EQ(inside(mirrors::mcin.rmapa, i, j), p.flat);
            EXPECT_EQ(inside(mirrors::mcin.tmap, i, j), p.flat);
            EXPECT_EQ(inside(mirrors::mcout.rmapc, i, j), p.flat);
            if (!second) {
                EXPECT_EQ(inside(mirrors::mcend.rmapc, i, j), p.end);
            }
        }
        // Sample counts against the ellipse and the circles written out here.
        long flat = 0, end = 0, fixed = 0, nin = 0, nend = 0;
        const double r = 16 * h, rfix2 = 0.0013249601089143775;
        EXPECT_EQ(static_cast<double>(0.0364f) * static_cast<double>(0.0364f), rfix2);
        for (int j = 1; j <= g.n; ++j)
            for (int i = 1; i <= g.n; ++i) {
                const double x = (i - c) * h, y = (j - c) * h;
                flat += (x * x / (r * r / 2) + y * y / (r * r) <= 1.0 + 1e-12) ? 1 : 0;
                end += (x * x + y * y <= r * r) ? 1 : 0;
                fixed += (x * x + y * y <= rfix2) ? 1 : 0;
                nin += inside(mirrors::mcin.tmap, i, j) ? 1 : 0;
                nend += inside(mirrors::mcend.rmapc, i, j) ? 1 : 0;
            }
        EXPECT_EQ(nin, flat);
        EXPECT_EQ(nend, second ? fixed : end);
        EXPECT_LT(flat, end);
        imctest::teardown();
    }
}

// With no maps the flat mirrors reflect i r on both faces (the cavity face
// mirrored in x), and the end mirror's phase is 4 pi C / lambda with the sag
// C = x^2 / (2 R cos a) + y^2 / (2 R cos^3 a) of its incidence a =
// asin(0.04325 / limc); its other face carries the opposite phase, mirrored.
TEST_F(McMirrorsTest, EndMirrorPhaseIsTheAstigmaticSag)
{
    for (const double limc : {100.0, 0.1, 0.05}) {
        SCOPED_TRACE(limc);
        Geometry g = exact_grid();
        g.n = 32;
        g.limc = limc;
        g.R = 2.0;
        g.rmend = 0.025;
        g.tend = 0.01;
        imctest::setup(g);
        const double a = std::asin(0.04324999824166298 / limc), ca = std::cos(a);
        const double r = std::sqrt(0.99), k = 4 * std::numbers::pi / g.lambda;
        const field fa = hilbert::hflip(mirrors::mcend.rmapa);
        long n = 0;
        double worst = 0;
        for (int j = 1; j <= g.n; ++j)
            for (int i = 1; i <= g.n; ++i) {
                const std::size_t s = hilbert::idx(i, j);
                const cplx m = mirrors::mcend.rmapc[s];
                if (m == cplx(0, 0)) continue;
                ++n;
                const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
                const double sag = x * x / (2 * g.R * ca) + y * y / (2 * g.R * ca * ca * ca);
                worst = std::max(worst, std::abs(wrapped(std::arg(m) - k * sag)));
                EXPECT_NEAR(std::abs(m), r, 1e-15);
                EXPECT_NEAR(std::abs(fa[s] - std::conj(m)), 0.0, 1e-15);
                EXPECT_EQ(mirrors::mcend.tmap[s], cplx(0.1, 0));
                EXPECT_NEAR(mirutils::cfinal[s], sag, 1e-12 * sag + 1e-18);
            }
        EXPECT_GT(n, 100);
        EXPECT_LT(worst, 1e-6);
        // The flat mirrors: i r everywhere inside.
        const cplx ir(0, std::sqrt(0.9));
        EXPECT_EQ(mirrors::mcin.rmapa[hilbert::idx(17, 17)], ir);
        EXPECT_EQ(mirrors::mcin.rmapc[hilbert::idx(17, 17)], ir);
        EXPECT_EQ(mirrors::mcout.rmapa[hilbert::idx(20, 17)], ir);
        imctest::teardown();
    }
}

// A 5 x 5 coating map of the plane h = alpha X over +-half (m), one value a
// record, x outer.
void planemap(const std::string& name, double alpha, double half)
{
    std::string t = " 5\n 5\n" + textio::free_real(-half) + "\n" + textio::free_real(half) + "\n" +
                    textio::free_real(-half) + "\n" + textio::free_real(half) + "\n";
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) t += textio::free_real(alpha * (-half + i * half / 2)) + "\n";
    testenv::write_file(name, t);
}

// Reflection phase of a flat mirror's unmirrored face i r e^(+i phi): phi.
double flatphase(const field& rmapa, int i, int j) { return std::arg(rmapa[hilbert::idx(i, j)] / cplx(0, 1)); }

// A linear coating map is reproduced exactly by the bicubic reading (its
// end quadratics too), so the heights are those of the plane: on the flat
// mirrors 0.70710677 alpha 1.4142135 x (the map read at sqrt 2 x, heights
// projected by 1/sqrt 2), exactly doubled in the second form; on the end
// mirror alpha (x cos 0.2967 + y sin 0.2967) + C. The faces toward the cavity
// carry the opposite phase of the sample mirrored in x. A loaded map sets the
// mirror radius to its smallest absolute limit.
TEST_F(McMirrorsTest, LinearMapGivesThePlaneHeights)
{
    const double alpha = 1e-6, k = 4 * std::numbers::pi / 1.064e-6;
    EXPECT_EQ(static_cast<double>(1.4142135f), 2 * static_cast<double>(0.70710677f));
    std::vector<double> first;
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "defmirimc2" : "defmirimc");
        planemap("plane.map", alpha, 0.05);
        Geometry g = exact_grid();
        g.R = 2.0;
        g.mapin = g.mapout = g.mapend = "plane.map";
        g.rmin = g.rmout = g.rmend = 0.01;
        g.second = second;
        imctest::setup(g);
        EXPECT_EQ(mirrors::rmmcin, 0.05);
        EXPECT_EQ(mirrors::rmmcout, 0.05);
        EXPECT_EQ(mirrors::rmmcend, 0.05);
        const double fx = static_cast<double>(0.70710677f) * static_cast<double>(1.4142135f);
        const double th = static_cast<double>(0.2967f);
        const double a = std::asin(0.04324999824166298 / g.limc), ca = std::cos(a);
        std::vector<double> phases;
        for (const int i : {5, 20, 33, 40, 60})
            for (const int j : {10, 33, 50}) {
                SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
                const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
                const double hflat = (second ? 2 : 1) * fx * alpha * x;
                const double p = flatphase(mirrors::mcin.rmapa, i, j);
                EXPECT_NEAR(wrapped(p - k * hflat), 0.0, 1e-8);
                EXPECT_NEAR(wrapped(flatphase(mirrors::mcout.rmapc, i, j) - k * hflat), 0.0, 1e-8);
                phases.push_back(p);
                const double sag = x * x / (2 * g.R * ca) + y * y / (2 * g.R * ca * ca * ca);
                EXPECT_NEAR(mirutils::cfinal[hilbert::idx(i, j)], alpha * (x * std::cos(th) + y * std::sin(th)) + sag,
                            1e-15);
                // The faces toward the cavity (rmapc of MCin, rmapa of MCout
                // and MCend) see the tilted plane from the other side: the
                // phase -phi of the sample mirrored in x, x -> -x.
                const int im = i == 1 ? 1 : g.n + 2 - i;
                const double hm = (second ? 2 : 1) * fx * alpha * hilbert::xcoord(im);
                EXPECT_NEAR(wrapped(flatphase(mirrors::mcin.rmapc, i, j) + k * hm), 0.0, 1e-8);
                EXPECT_NEAR(wrapped(flatphase(mirrors::mcout.rmapa, i, j) + k * hm), 0.0, 1e-8);
                const double hend = mirutils::cfinal[hilbert::idx(im, j)];
                EXPECT_NEAR(wrapped(std::arg(mirrors::mcend.rmapa[hilbert::idx(i, j)]) + k * hend), 0.0, 1e-8);
                EXPECT_NEAR(wrapped(std::arg(mirrors::mcend.rmapc[hilbert::idx(i, j)]) -
                                    k * mirutils::cfinal[hilbert::idx(i, j)]),
                            0.0, 1e-8);
            }
        if (!second) first = phases;
        else
            for (std::size_t q = 0; q < phases.size(); ++q) EXPECT_NEAR(wrapped(phases[q] - 2 * first[q]), 0.0, 1e-12);
        imctest::teardown();
    }
}

// Second form: beyond the radius of its map the end mirror takes the map
// value of the point on its own ray one step inside that radius, so two
// samples on one ray differ by the curvature term alone.
TEST_F(McMirrorsTest, SecondFormContinuesTheEndMapAlongItsRay)
{
    const double alpha = 1e-6, h = 1.0 / 1024;
    planemap("end.map", alpha, 0.02);
    Geometry g = exact_grid();
    g.R = 2.0;
    g.mapend = "end.map";
    g.second = true;
    imctest::setup(g);
    const double a = std::asin(0.04324999824166298 / g.limc), ca = std::cos(a);
    const double th = static_cast<double>(0.2967f);
    const double expected = alpha * (0.02 - h) * std::cos(th);
    for (const int di : {24, 28, 30}) {
        const double x = di * h;
        const double map = mirutils::cfinal[hilbert::idx(33 + di, 33)] - x * x / (2 * g.R * ca);
        EXPECT_NEAR(map, expected, 1e-15) << di;
    }
    // Inside the map's radius the map is read at the sample itself.
    EXPECT_NEAR(mirutils::cfinal[hilbert::idx(33 + 10, 33)] - (10 * h) * (10 * h) / (2 * g.R * ca),
                alpha * 10 * h * std::cos(th), 1e-15);
    // Outside the fixed circle of 0.0364 m: nothing.
    EXPECT_EQ(mirrors::mcend.rmapc[hilbert::idx(1, 1)], cplx(0, 0));
}

// The build turns the transmissions into amplitudes in place: a second build
// on the same setting is refused, and so is a build over maps still
// allocated (the caller releases them, and cfinal after the arm mirrors).
TEST_F(McMirrorsTest, SecondBuildWithoutResettingIsRefused)
{
    Geometry g = exact_grid();
    g.n = 8;
    imctest::setup(g);
    const double t = mirrors::tmcin;
    try {
        mirrors::defmirimc();
        ADD_FAILURE() << "second build accepted";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(std::string(e.what()).find("cannot be built twice"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mirrors::tmcin, t);  // not turned into a fourth root
    mirrors::setimc({0.1, 0, 0.02, "nomap"}, {0.1, 0, 0.02, "nomap"}, {0, 0, 0.02, "nomap"}, 3.0);
    try {
        mirrors::defmirimc2();
        ADD_FAILURE() << "build over allocated maps accepted";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(std::string(e.what()).find("allocation error"), std::string::npos) << e.what();
    }
    mirrors::release_imc();
    hilbert::release(mirutils::cfinal);
    mirrors::defmirimc2();
    EXPECT_DOUBLE_EQ(mirrors::tmcin, std::sqrt(0.1));
}

// A missing results file ends the build with a message naming it (status 2).
TEST_F(McMirrorsTest, MissingResultsFileIsReported)
{
    Geometry g = exact_grid();
    g.n = 8;
    imctest::setup(g);
    mirrors::release_imc();
    hilbert::release(mirutils::cfinal);
    std::filesystem::remove(init::results_path());
    mirrors::setimc({0.1, 0, 0.02, "nomap"}, {0.1, 0, 0.02, "nomap"}, {0, 0, 0.02, "nomap"}, 3.0);
    try {
        mirrors::defmirimc();
        ADD_FAILURE() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("results.out"), std::string::npos) << e.what();
    }
}

}  // namespace
