// Simulation grid and field algebra.
#include "beams/field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/testenv.hpp"
#include "beams/init.hpp"

using namespace hilbert;

namespace {

field random_field(unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    field e = newfield();
    for (auto& z : e) z = cplx(u(gen), u(gen));
    return e;
}

// Unit-power fundamental Gaussian of radius w centred at (x0, y0).
field gaussian(double w, double x0, double y0)
{
    field e = newfield();
    const double a = std::sqrt(2.0 / (M_PI * w * w));
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = xcoord(i) - x0, y = ycoord(j) - y0;
            e[idx(i, j)] = a * std::exp(-(x * x + y * y) / (w * w));
        }
    return e;
}

field scaled(const field& e, cplx c)
{
    field r(e);
    for (auto& z : r) z *= c;
    return r;
}

}  // namespace

TEST(Grid, CoordinatesAndStorage)
{
    testenv::set_grid(16, 8, 0.4, 0.2);
    EXPECT_EQ(gridsize(), 128u);
    EXPECT_EQ(newfield(), field(128, cplx(0, 0)));
    EXPECT_EQ(idx(1, 1), 0u);
    EXPECT_EQ(idx(2, 1), 1u);   // x index fastest
    EXPECT_EQ(idx(1, 2), 16u);
    EXPECT_EQ(xcoord(1), -0.2);
    EXPECT_EQ(xcoord(9), 0.0);  // centre sample ndimx/2 + 1
    EXPECT_EQ(ycoord(5), 0.0);
    EXPECT_DOUBLE_EQ(xcoord(16), 0.2 - 0.4 / 16);
    field e = newfield();
    release(e);
    EXPECT_TRUE(e.empty());
}

TEST(Grid, SingleSampleAxis)
{
    testenv::set_grid(1, 8, 0.3, 0.4);
    EXPECT_EQ(init::dx, 1.0);
    EXPECT_EQ(xcoord(1), 0.0);
    const field e = random_field(7);
    EXPECT_EQ(hflip(e), e);
    // Power with the unit step in x: dy times the plain sum.
    double s = 0;
    for (const auto& z : e) s += std::norm(z);
    EXPECT_DOUBLE_EQ(power(e), s * 0.05);
}

TEST(FieldAlgebra, GaussianHasUnitPower)
{
    // A Gaussian well inside the window: the sampled sum is the integral.
    testenv::set_grid(64, 64, 0.2, 0.2);
    EXPECT_NEAR(power(gaussian(0.02, 0.0, 0.0)), 1.0, 1e-12);
    EXPECT_NEAR(power(scaled(gaussian(0.02, 0.01, -0.005), 3.0)), 9.0, 1e-11);
}

TEST(FieldAlgebra, InnerProductIdentities)
{
    testenv::set_grid(16, 32, 0.3, 0.5);
    const field a = random_field(1), b = random_field(2);

    const cplx aa = hprod(a, a);
    EXPECT_EQ(aa.imag(), 0.0);
    EXPECT_EQ(aa.real(), power(a));

    const cplx ab = hprod(a, b), ba = hprod(b, a);
    EXPECT_EQ(ba, std::conj(ab));

    // The first argument is conjugated: the phase is that of b relative to a.
    const double phi = 0.7;
    const cplx abp = hprod(a, scaled(b, std::polar(1.0, phi)));
    EXPECT_NEAR(std::remainder(std::arg(abp) - std::arg(ab) - phi, 2 * M_PI), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(hprod(scaled(a, cplx(0, 2)), b) - cplx(0, -2) * ab), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(hprod(a, scaled(a, cplx(0, 1)))- cplx(0, power(a))), 0.0, 1e-12);
}

TEST(FieldAlgebra, Coupling)
{
    testenv::set_grid(16, 16, 0.3, 0.3);
    const field a = random_field(3), b = random_field(4);
    for (cplx c : {cplx(1, 0), cplx(-2.5, 0.3), cplx(0, 1e-3), cplx(1e4, -7e3)})
        EXPECT_NEAR(coupl(a, scaled(a, c)), 1.0, 1e-13) << c;
    const double k = coupl(a, b);
    EXPECT_GT(k, 0.0);
    EXPECT_LT(k, 1.0);
    EXPECT_EQ(coupl(b, a), k);

    // Fields on disjoint samples do not couple.
    field left = newfield(), right = newfield();
    for (int j = 1; j <= 16; ++j)
        for (int i = 1; i <= 16; ++i) (i <= 8 ? left : right)[idx(i, j)] = a[idx(i, j)];
    EXPECT_EQ(coupl(left, right), 0.0);
}

TEST(FieldAlgebra, DistanceIsAMetric)
{
    testenv::set_grid(16, 16, 0.3, 0.3);
    const field a = random_field(5), b = random_field(6), c = random_field(7);
    EXPECT_EQ(disth(a, a), 0.0);
    EXPECT_EQ(disth(a, b), disth(b, a));
    EXPECT_GT(disth(a, b), 0.0);
    EXPECT_LE(disth(a, c), disth(a, b) + disth(b, c));
    // The distance itself, not its square: |a - 2a| = |a|.
    EXPECT_NEAR(disth(a, scaled(a, 2.0)), std::sqrt(power(a)), 1e-13);
    EXPECT_NEAR(disth(a, newfield()), std::sqrt(power(a)), 1e-13);
}

TEST(FieldAlgebra, FlipIndexMaps)
{
    testenv::set_grid(4, 4, 1.0, 1.0);
    field e = newfield();
    for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i) e[idx(i, j)] = cplx(i, j);

    const field h = hflip(e), v = vflip(e), hv = hvflip(e);
    const int mirror[5] = {0, 1, 4, 3, 2};  // 1-based: 1 stays, i -> 6 - i
    for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(h[idx(i, j)], cplx(mirror[i], j));
            EXPECT_EQ(v[idx(i, j)], cplx(i, mirror[j]));
            // hvflip reflects both indices but keeps the first row and column.
            const cplx want = (i == 1 || j == 1) ? cplx(i, j) : cplx(mirror[i], mirror[j]);
            EXPECT_EQ(hv[idx(i, j)], want) << i << "," << j;
        }
    // Unlike hflip followed by vflip on the first row and column.
    const field hthenv = vflip(hflip(e));
    EXPECT_NE(hv[idx(2, 1)], hthenv[idx(2, 1)]);
    EXPECT_NE(hv[idx(1, 2)], hthenv[idx(1, 2)]);
    EXPECT_EQ(hv[idx(2, 3)], hthenv[idx(2, 3)]);
}

TEST(FieldAlgebra, FlipsAreInvolutionsAndKeepPower)
{
    testenv::set_grid(8, 16, 0.2, 0.4);
    const field e = random_field(8);
    for (auto flip : {hflip, vflip, hvflip}) {
        const field f = flip(e);
        EXPECT_NE(f, e);
        EXPECT_EQ(flip(f), e);
        EXPECT_NEAR(power(f), power(e), 1e-13 * power(e));
    }
}

TEST(FieldAlgebra, HflipMirrorsABeamAboutTheCentre)
{
    testenv::set_grid(32, 32, 0.2, 0.2);
    // A narrow beam: its tails are negligible at the window edge x = -fenx/2,
    // the one sample that the flip keeps in place.
    const double s = 5 * init::dx;
    // Even about the centre sample: unchanged.
    const field g = gaussian(0.01, 0.0, 0.01);
    const field hg = hflip(g);
    for (std::size_t k = 0; k < g.size(); ++k) EXPECT_NEAR(std::abs(hg[k] - g[k]), 0.0, 1e-10);
    // Displaced by +s in x: comes back displaced by -s.
    const field plus = hflip(gaussian(0.01, s, 0.01)), minus = gaussian(0.01, -s, 0.01);
    EXPECT_LT(disth(plus, minus), 1e-10);
    EXPECT_GT(disth(plus, gaussian(0.01, s, 0.01)), 0.1);
}

TEST(FieldAlgebra, MatrixProduct)
{
    testenv::set_grid(8, 8, 1.0, 1.0);
    const field a = random_field(9);
    field one = newfield();
    for (int i = 1; i <= 8; ++i) one[idx(i, i)] = 1.0;
    const field r = hprodmat(a, one);  // conj(a) times the identity, no dx dy
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(r[k], std::conj(a[k]));
    // conj(a) b for a diagonal a = diag(i): row i of b times -i.
    field d = newfield();
    for (int i = 1; i <= 8; ++i) d[idx(i, i)] = cplx(0, 1);
    const field b = random_field(10);
    const field db = hprodmat(d, b);
    for (std::size_t k = 0; k < b.size(); ++k) EXPECT_EQ(db[k], cplx(0, -1) * b[k]);
}
