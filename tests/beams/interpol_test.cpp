#include "beams/interpol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

using namespace interpol;

namespace {

// Lays a small real table on the table grid: n1 x n2 samples from (x0, y0)
// with steps (h1, h2), values f(x, y).
template <class F>
void settable(int n1, int n2, double x0, double y0, double h1, double h2, F f)
{
    map.allocate(n1, n2);
    nx = n1;
    ny = n2;
    xinf = x0;
    yinf = y0;
    dxi = h1;
    dyi = h2;
    xsup = x0 + (n1 - 1) * h1;
    ysup = y0 + (n2 - 1) * h2;
    for (int j = 1; j <= n2; ++j)
        for (int i = 1; i <= n1; ++i) map(i, j) = f(x0 + (i - 1) * h1, y0 + (j - 1) * h2);
}

template <class F>
ctable ctab(F f)
{
    ctable t;
    t.allocate(nx, ny);
    for (int j = 1; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i) t(i, j) = f(xinf + (i - 1) * dxi, yinf + (j - 1) * dyi);
    return t;
}

int fatal_status(const std::function<void()>& fn, std::string* msg = nullptr)
{
    try {
        fn();
    } catch (const textio::RunError& e) {
        if (msg) *msg = e.what();
        return e.status;
    }
    return 0;
}

double biquad(double x, double y)
{
    return 0.7 - 1.3 * x + 2.1 * y + 0.9 * x * x - 1.7 * x * y + 0.4 * y * y + 1.1 * x * x * y - 0.6 * x * y * y
           + 0.8 * x * x * y * y;
}

}  // namespace

TEST(Interpolation, SampleValueInEveryKind)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1, 1);
    settable(5, 4, -0.3, 0.2, 0.125, 0.0625, [&](double, double) { return u(gen); });
    for (int kind = 0; kind <= 2; ++kind)
        for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i)
                EXPECT_NEAR(finter(xinf + (i - 1) * dxi, yinf + (j - 1) * dyi, kind), map(i, j), 1e-13)
                    << kind << " " << i << " " << j;
}

// The bicubic kind has quadratic precision in each direction (end parabolas
// and Catmull-Rom alike), so it reproduces any biquadratic surface over the
// whole span, including the extrapolated step before the first sample; the
// bilinear kind reproduces bilinear surfaces, the triangle kind planes.
TEST(Interpolation, PolynomialPrecisionOverTheSpan)
{
    for (int n : {3, 4, 7}) {
        settable(n, n + 1, -0.4, -0.25, 0.15, 0.1, biquad);
        const ctable ct = ctab([](double x, double y) { return cplx(biquad(x, y), -2.0 * biquad(y, x)); });
        for (double fx = -0.9; fx <= n - 1; fx += 0.23)
            for (double fy = -0.8; fy <= n; fy += 0.19) {
                const double x = xinf + fx * dxi, y = yinf + fy * dyi;
                EXPECT_NEAR(finter(x, y, 2), biquad(x, y), 1e-12) << n << " " << fx << " " << fy;
                const cplx c = cfinter(x, y, ct, 2);
                EXPECT_NEAR(c.real(), biquad(x, y), 1e-12);
                EXPECT_NEAR(c.imag(), -2.0 * biquad(y, x), 1e-12);
            }
    }
    auto bil = [](double x, double y) { return 0.3 + 2.0 * x - 1.5 * y + 4.0 * x * y; };
    auto plane = [](double x, double y) { return -0.2 + 1.25 * x + 3.5 * y; };
    for (double fx = 0; fx <= 4; fx += 0.17)
        for (double fy = 0; fy <= 3; fy += 0.13) {
            settable(5, 4, 1.0, -2.0, 0.5, 0.25, bil);
            const double x = xinf + fx * dxi, y = yinf + fy * dyi;
            EXPECT_NEAR(finter(x, y, 1), bil(x, y), 1e-12);
            settable(5, 4, 1.0, -2.0, 0.5, 0.25, plane);
            EXPECT_NEAR(finter(x, y, 0), plane(x, y), 1e-12);
            EXPECT_NEAR(finter(x, y, 1), plane(x, y), 1e-12);
        }
}

TEST(Interpolation, TrianglesCentreAndDiagonals)
{
    // Corners a, b, c, d of the single cell; the centre is their mean.
    settable(2, 2, 0.0, 0.0, 1.0, 1.0, [](double x, double y) {
        return x == 0 ? (y == 0 ? 1.0 : 7.0) : (y == 0 ? 2.0 : -3.0);
    });
    EXPECT_DOUBLE_EQ(finter(0.5, 0.5, 0), (1.0 + 2.0 + 7.0 - 3.0) / 4);
    // On the diagonals the value is linear from a corner to the centre.
    EXPECT_NEAR(finter(0.25, 0.25, 0), 0.5 * 1.0 + 0.5 * 1.75, 1e-15);
    EXPECT_NEAR(finter(0.75, 0.25, 0), 0.5 * 2.0 + 0.5 * 1.75, 1e-15);
    // A point inside the lower triangle (corners a, b and the centre).
    EXPECT_NEAR(finter(0.5, 0.2, 0), 0.6 * 1.5 + 0.4 * 1.75, 1e-15);
    // Bilinear at the same point, for comparison: the two kinds differ there.
    EXPECT_NEAR(finter(0.5, 0.2, 1), 0.8 * 1.5 + 0.2 * 2.0, 1e-15);
}

TEST(Interpolation, EdgeRules)
{
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1, 1);
    settable(6, 5, -1.0, -0.5, 0.4, 0.25, [&](double, double) { return u(gen); });
    const double xlast = xinf + (nx - 1) * dxi, ylast = yinf + (ny - 1) * dyi;
    const double yq = yinf + 1.4 * dyi;  // between rows 2 and 3
    for (int kind = 0; kind <= 2; ++kind) {
        // Cell nx + 1 (from xinf + nx*dxi to one step further): column nx,
        // interpolated in y.
        const double col = finter(xlast, yq, kind);
        EXPECT_NEAR(finter(xinf + nx * dxi, yq, kind), col, 1e-13) << kind;
        EXPECT_NEAR(finter(xinf + (nx + 0.6) * dxi, yq, kind), col, 1e-13) << kind;
        // Likewise in y, and in both.
        const double row = finter(xinf + 2.3 * dxi, ylast, kind);
        EXPECT_NEAR(finter(xinf + 2.3 * dxi, yinf + ny * dyi, kind), row, 1e-13) << kind;
        EXPECT_NEAR(finter(xinf + nx * dxi, yinf + ny * dyi, kind), map(nx, ny), 1e-13) << kind;
        // Far outside the data the nearest edge sample is held.
        EXPECT_EQ(finter(1e6, 1e6, kind), map(nx, ny));
        EXPECT_EQ(finter(-1e6, -1e6, kind), map(1, 1));
        EXPECT_EQ(finter(1e300, -1e300, kind), map(nx, 1));
    }
    // Exactly on the last sample in x: column nx alone, interpolated in y.
    const double t = 0.4;
    EXPECT_NEAR(finter(xlast, yinf + (1 + t) * dyi, 1), map(nx, 2) + t * (map(nx, 3) - map(nx, 2)), 1e-15);
    EXPECT_EQ(finter(xlast, ylast, 2), map(nx, ny));
    // Less than one step before the first sample: the first cell's formula.
    auto lin = [](double x, double y) { return 2.0 * x - y; };
    settable(4, 4, 0.0, 0.0, 1.0, 1.0, lin);
    for (int kind = 0; kind <= 2; ++kind) EXPECT_NEAR(finter(-0.5, -0.25, kind), lin(-0.5, -0.25), 1e-14);
}

TEST(Interpolation, FewSamplesPerDirection)
{
    // One sample in y: constant along y; two samples in x: linear for kind 2.
    settable(2, 1, 0.0, 0.0, 1.0, 0.0, [](double x, double) { return 1.0 + 3.0 * x; });
    for (int kind = 0; kind <= 2; ++kind) {
        EXPECT_NEAR(finter(0.25, 5.0, kind), 1.75, 1e-15) << kind;
        EXPECT_NEAR(finter(1.0, -3.0, kind), 4.0, 1e-15) << kind;
    }
}

TEST(Interpolation, BadKindAndMissingTable)
{
    settable(3, 3, 0, 0, 1, 1, [](double, double) { return 1.0; });
    std::string msg;
    EXPECT_EQ(fatal_status([] { finter(0.5, 0.5, 3); }, &msg), 1);
    EXPECT_EQ(msg, " impossible interpolation");
    ctable small;
    small.allocate(2, 3);
    EXPECT_EQ(fatal_status([&] { cfinter(0.5, 0.5, small, 3); }, &msg), 1);
    EXPECT_EQ(msg, " impossible interpolation");
    EXPECT_EQ(fatal_status([&] { cfinter(0.5, 0.5, small, 2); }), 1);  // table smaller than the grid
    map.release();
    EXPECT_EQ(fatal_status([] { finter(0.5, 0.5, 2); }), 1);
}

TEST(Interpolation, RadialProfile)
{
    // Samples of a quadratic profile, P(k) at radius k*dr: every scheme of
    // the radial interpolation has quadratic precision.
    auto f = [](double r) { return cplx(1.0 - 40.0 * r + 300.0 * r * r, 5.0 * r); };
    nr = 9;
    rmin = 0.0;
    rmax = 0.09;
    dr = (rmax - rmin) / nr;
    rprofile p(nr);
    for (int k = 1; k <= nr; ++k) p[k - 1] = f(k * dr);
    for (double r = 0; r < nr * dr * 0.9999; r += 0.0007) {
        const cplx v = cfinter_r(r * 0.6, r * 0.8, p);
        EXPECT_NEAR(v.real(), f(r).real(), 1e-11) << r;
        EXPECT_NEAR(v.imag(), f(r).imag(), 1e-12) << r;
    }
    EXPECT_EQ(cfinter_r(0.0, nr * dr, p), cplx(0, 0));
    EXPECT_EQ(cfinter_r(1.0, 1.0, p), cplx(0, 0));
    rprofile shortp(3);
    EXPECT_EQ(fatal_status([&] { cfinter_r(0.0, 0.0, shortp); }), 1);
}

TEST(Rotation, IdentityAndQuarterTurn)
{
    testenv::set_grid(8, 8, 0.08, 0.08);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1, 1);
    field e = hilbert::newfield();
    for (auto& z : e) z = cplx(u(gen), u(gen));
    const field r0 = rotate(e, 0.0);
    for (std::size_t k = 0; k < e.size(); ++k) EXPECT_NEAR(std::abs(r0[k] - e[k]), 0.0, 1e-13);
    // A quarter turn: the result at (x, y) is the field at (y, -x); the
    // point -x of the first column lies on the upper window edge and takes
    // the last sample.
    const field r = rotate(e, std::numbers::pi / 2);
    const int n = init::ndimx;
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) {
            const int jsrc = i == 1 ? n : n + 2 - i;
            EXPECT_NEAR(std::abs(r[hilbert::idx(i, j)] - e[hilbert::idx(j, jsrc)]), 0.0, 1e-12) << i << " " << j;
        }
}

TEST(Rotation, PatternTurnsFromXTowardY)
{
    testenv::set_grid(32, 32, 0.032, 0.032);
    // A spot displaced to +x turns to +y for a positive angle.
    field e = hilbert::newfield();
    for (int j = 1; j <= 32; ++j)
        for (int i = 1; i <= 32; ++i) {
            const double x = hilbert::xcoord(i) - 0.006, y = hilbert::ycoord(j);
            e[hilbert::idx(i, j)] = std::exp(-(x * x + y * y) / (0.003 * 0.003));
        }
    const field r = rotate(e, std::numbers::pi / 2);
    std::size_t best = 0;
    for (std::size_t k = 0; k < r.size(); ++k)
        if (std::abs(r[k]) > std::abs(r[best])) best = k;
    EXPECT_EQ(best, hilbert::idx(17, 23));  // x = 0, y = +0.006
    // Every turned point is finite, also where it leaves the window.
    const field r2 = rotate(e, 0.7);
    for (const auto& z : r2) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
}

// The field is a biquadratic surface, which the bicubic scheme reproduces
// exactly over its span, so every turned point can be checked against the
// surface at the point the clamping rules give: less than one step below the
// lower window edge the first cell is extrapolated, further below the first
// sample's coordinate is taken, at the upper edge or past it the last one's.
TEST(Rotation, ClampingAndExtrapolationAtTheWindowEdges)
{
    const int n = 16;
    testenv::set_grid(n, n, 0.032, 0.032);
    const double h = init::dx, lo = -init::fenx / 2;
    auto f = [&](double x, double y) { return cplx(biquad(x / 0.016, y / 0.016), -biquad(y / 0.016, x / 0.016)); };
    field e = hilbert::newfield();
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) e[hilbert::idx(i, j)] = f(hilbert::xcoord(i), hilbert::ycoord(j));
    int extrapolated = 0, below = 0, above = 0, checked = 0;
    for (double theta : {0.3, -0.45, 2.0}) {
        const field r = rotate(e, theta);
        for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= n; ++i) {
                const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
                double p[2] = {std::cos(theta) * x + std::sin(theta) * y, -std::sin(theta) * x + std::cos(theta) * y};
                bool opencell = false;
                for (double& c : p) {
                    const double q = (c - lo) / h;
                    if (q <= -1.0) c = lo, ++below;
                    else if (q >= n) c = lo + (n - 1) * h, ++above;
                    else if (q < 0.0) ++extrapolated;
                    else if (q > n - 1) opencell = true;  // between the last sample and the edge
                }
                if (opencell) continue;
                ++checked;
                const cplx want = f(p[0], p[1]);
                EXPECT_NEAR(std::abs(r[hilbert::idx(i, j)] - want), 0.0, 1e-12 * (1 + std::abs(want)))
                    << theta << " " << i << " " << j;
            }
    }
    EXPECT_GT(extrapolated, 0);
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
    EXPECT_GT(checked, 3 * n * n / 2);
}
