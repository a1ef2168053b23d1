#include "beams/tilt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/textio.hpp"

using namespace utilities;
using hilbert::idx;

namespace {

field randomfield(unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    field e = hilbert::newfield();
    for (auto& z : e) z = cplx(u(gen), u(gen));
    return e;
}

// Phase added to sample (i, j) by a tilt, in (-pi, pi].
double addedphase(const field& r, const field& e, int i, int j) { return std::arg(r[idx(i, j)] / e[idx(i, j)]); }

}  // namespace

TEST(Tilt, PhaseRampAboutThePivot)
{
    testenv::set_grid(16, 8, 0.016, 0.008);
    init::lambda = 1e-6;
    const field e = randomfield(1);
    EXPECT_EQ(etilt(e, 0.0, 0.3, 1e-3, 2e-3), e);  // no tilt: exact copy

    const double tet = 2e-6, tx = 2e-3, ty = -1e-3;
    const double k = 2 * std::numbers::pi * tet / 1e-6;
    // phi = 0: the phase grows along +x only; phi = pi/2: along +y only.
    const field rx = etilt(e, tet, 0.0, tx, ty);
    const field ry = etilt(e, tet, std::numbers::pi / 2, tx, ty);
    for (int j = 1; j <= 8; ++j)
        for (int i = 1; i <= 16; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            EXPECT_NEAR(addedphase(rx, e, i, j), k * (x - tx), 1e-12);
            EXPECT_NEAR(addedphase(ry, e, i, j), k * (y - ty), 1e-12);
            EXPECT_NEAR(std::abs(rx[idx(i, j)]), std::abs(e[idx(i, j)]), 1e-15);
        }
    // Zero added phase at the pivot (sample 11, 4 lies at x = 2e-3, y = -1e-3).
    EXPECT_NEAR(addedphase(etilt(e, tet, 0.77, tx, ty), e, 11, 4), 0.0, 1e-15);
}

TEST(Tilt, OneSampleAxisIgnoresItsPart)
{
    testenv::set_grid(1, 8, 0.016, 0.008);
    init::lambda = 1e-6;
    const field e = randomfield(2);
    // phi = 0 tilts along x only, which has a single sample: no change at
    // all, even with the pivot off axis.
    EXPECT_EQ(etilt(e, 5e-6, 0.0, 3e-3, 0.0), e);
    const field r = etilt(e, 5e-6, std::numbers::pi / 2, 3e-3, 1e-3);
    const double k = 2 * std::numbers::pi * 5e-6 / 1e-6;
    for (int j = 1; j <= 8; ++j) EXPECT_NEAR(addedphase(r, e, 1, j), k * (hilbert::ycoord(j) - 1e-3), 1e-12);
}

TEST(Tilt, InputBeamTiltInPlace)
{
    testenv::set_grid(8, 8, 0.008, 0.008);
    init::lambda = 1.064e-6;
    init::tete0 = 1e-6;
    init::phie0 = 0.6;
    init::txe0 = 1e-3;
    init::tye0 = -2e-3;
    const field e = randomfield(3);
    const field expect = etilt(e, init::tete0, init::phie0, init::txe0, init::tye0);
    field copy = e, out;
    tilte0(copy, out);
    EXPECT_EQ(copy, e);  // ein left unchanged
    EXPECT_EQ(out, expect);
    tilte0(copy, copy);  // the same field twice: tilted in place
    EXPECT_EQ(copy, expect);
}

TEST(Shift, WholeSamplesWithWrap)
{
    testenv::set_grid(8, 4, 0.008, 0.004);
    const double dx = init::dx, dy = init::dy;
    const field e = randomfield(4);
    auto at = [](const field& f, int i, int j) { return f[idx(i, j)]; };
    struct Case { double d; int k; } cases[] = {
        {2.7, 2}, {-2.7, -2}, {1.0, 1}, {-1.0, -1}, {0.9, 0}, {-0.9, 0}, {8.0, 0}, {11.5, 3}, {-19.2, -3}, {80.0, 0},
    };
    for (const auto& c : cases) {
        const field r = htrans(e, c.d * dx);
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 8; ++i) {
                const int s = ((i - 1 - c.k) % 8 + 8) % 8 + 1;
                EXPECT_EQ(at(r, i, j), at(e, s, j)) << c.d << " " << i;
            }
        const field v = vtrans(e, c.d * dy);
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 8; ++i) {
                const int s = ((j - 1 - c.k) % 4 + 4) % 4 + 1;
                EXPECT_EQ(at(v, i, j), at(e, i, s)) << c.d << " " << j;
            }
    }
    // One sample toward +x: what leaves the right edge comes back at the left.
    const field r1 = htrans(e, dx);
    EXPECT_EQ(at(r1, 1, 2), at(e, 8, 2));
    const field rm1 = htrans(e, -dx);
    EXPECT_EQ(at(rm1, 8, 2), at(e, 1, 2));
    // A shift by the whole window is an exact copy.
    EXPECT_EQ(htrans(e, init::fenx), e);
    EXPECT_EQ(vtrans(e, init::feny), e);
    EXPECT_EQ(htrans(e, 0.5 * dx), e);
    try {
        (void)htrans(e, std::nan(""));
        ADD_FAILURE() << "a shift that is not a number must be refused";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 1);
    }
}

TEST(Shift, RotatedAndShiftedMap)
{
    testenv::set_grid(8, 8, 0.008, 0.008);
    const double dx = init::dx;
    // The map on the closed grid of the window: 9 x 9 samples from edge to
    // edge, value 100*i + j at the simulation sample (i, j).
    interpol::map.allocate(9, 9);
    interpol::nx = interpol::ny = 9;
    interpol::xinf = interpol::yinf = -0.004;
    interpol::xsup = interpol::ysup = 0.004;
    interpol::dxi = interpol::dyi = dx;
    for (int j = 1; j <= 9; ++j)
        for (int i = 1; i <= 9; ++i) interpol::map(i, j) = 100.0 * i + j;
    auto mapval = [](int i, int j) { return 100.0 * i + j; };

    const rgrid r0 = transrot(0, 0, 0);
    for (int j = 1; j <= 8; ++j)
        for (int i = 1; i <= 8; ++i) EXPECT_NEAR(r0[idx(i, j)], mapval(i, j), 1e-10);

    // Shift by (2, -1) samples, periodic.
    const rgrid rs = transrot(2.4 * dx, -1.2 * dx, 0);
    for (int j = 1; j <= 8; ++j)
        for (int i = 1; i <= 8; ++i) {
            const int si = (i - 2 + 7) % 8 + 1, sj = (j + 1 - 1) % 8 + 1;
            EXPECT_NEAR(rs[idx(i, j)], mapval(si, sj), 1e-10) << i << " " << j;
        }

    // A turn of 0.7 rad: the corner (1, 1) at (-4e-3, -4e-3) turns to
    // (-5.64e-3, -0.48e-3), left of the window, and takes column 1, row 4;
    // the sample (8, 8) at (3e-3, 3e-3) turns to (4.23e-3, 0.36e-3), beyond the
    // right edge, and takes column 8, row 5.
    const rgrid rt = transrot(0, 0, 0.7);
    EXPECT_NEAR(rt[idx(1, 1)], mapval(1, 4), 1e-10);
    EXPECT_NEAR(rt[idx(8, 8)], mapval(8, 5), 1e-10);

    interpol::map.release();
    try {
        (void)transrot(0, 0, 0);
        ADD_FAILURE() << "sampling the map before any map file is read must be refused";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 1);
    }
}
