/*
 * Checks the beam-parameter helpers against worked numbers and identities: q built by qdef from a
 * curvature radius and a width, the measures read back from q, reflection by qref, and width and
 * rayc measured from sampled fields. Each test sets init::lambda itself, and the grid too where it
 * samples, because both are globals shared between tests.
 */
#include "beams/beamparam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "support/testenv.hpp"
#include "beams/init.hpp"

using namespace hilbert;

namespace {
constexpr double pi = std::numbers::pi;
}

TEST(BeamParameter, WorkedExample)
{
    init::lambda = 1e-6;
    // 1/q = 1/R + i*lambda/(pi*w^2) = 1e-3 + 1.2732e-4 i, so q = 984.047 - 125.293i, giving z =
    // 984.047 and zR = 125.293.
    const cplx q = qdef(1000.0, 0.05);
    EXPECT_NEAR(q.real(), 984.0472272, 1e-6);
    EXPECT_NEAR(q.imag(), -125.2927844, 1e-6);
    EXPECT_NEAR(qz(q), 984.0472272, 1e-6);
    EXPECT_NEAR(qabs(q), -984.0472272, 1e-6);
    // sqrt(1e-6 * 125.293 / pi) = 0.0063152.
    EXPECT_NEAR(qwai(q), 0.0063152143, 1e-10);
    // Both checks give atan(z/zR) = atan(7.854) = 1.44415, the same ratio as pi*w^2/(lambda*R).
    EXPECT_NEAR(qgou(q), 1.4441538, 1e-7);
    EXPECT_NEAR(qgou(q), std::atan(pi * 0.0025 / 1e-6 / 1000.0), 1e-14);
}

TEST(BeamParameter, RoundTripsAndReflection)
{
    init::lambda = 1.064e-6;
    for (double R : {3000.0, -1500.0, 0.7, -2.2e5})
        for (double w : {1e-3, 0.02, 0.06}) {
            const cplx q = qdef(R, w);
            // The imaginary part stays negative for either sign of R.
            EXPECT_LT(q.imag(), 0.0);
            EXPECT_NEAR(qroc(q), R, 1e-9 * std::abs(R));
            EXPECT_NEAR(qwid(q), w, 1e-12 * w);
            EXPECT_EQ(qabs(q), -qz(q));
            // A mirror matching the wavefront sends the beam back on itself.
            const cplx qr = qref(q, qroc(q));
            EXPECT_NEAR(qroc(qr), -R, 1e-9 * std::abs(R));
            EXPECT_NEAR(qwid(qr), w, 1e-12 * w);
        }
    const cplx q = qdef(500.0, 0.01);
    // A flat mirror leaves q as it is; the expected value is written as 1.0/(1.0/q) and compared
    // exactly.
    EXPECT_EQ(qref(q, std::numeric_limits<double>::infinity()), 1.0 / (1.0 / q));  // flat mirror
}

TEST(BeamParameter, DistanceAndRayleighRange)
{
    // q = z - i*zR: the measures give z, -z, atan(z/zR) and sqrt(lambda*zR/pi).
    init::lambda = 1e-6;
    struct Case { double z, zr; } cases[] = {{100.0, 400.0}, {-250.0, 30.0}, {1.0, 1e4}, {3000.0, 1200.0}};
    for (const auto& c : cases) {
        const cplx q(c.z, -c.zr);
        EXPECT_NEAR(qz(q), c.z, 1e-10 * (std::abs(c.z) + c.zr));
        EXPECT_NEAR(qabs(q), -c.z, 1e-10 * (std::abs(c.z) + c.zr));
        EXPECT_NEAR(qgou(q), std::atan(c.z / c.zr), 1e-12);
        EXPECT_NEAR(qwai(q), std::sqrt(1e-6 * c.zr / pi), 1e-15);
        // Free propagation over d adds d to q; the beam radius grows as
        // w0*sqrt(1 + (z/zR)^2).
        const double w0 = std::sqrt(1e-6 * c.zr / pi);
        EXPECT_NEAR(qwid(q), w0 * std::sqrt(1 + (c.z / c.zr) * (c.z / c.zr)), 1e-12 * w0);
    }
    // At the waist (flat wavefront) the measures take their limits.
    const cplx qw = qdef(std::numeric_limits<double>::infinity(), 0.02);
    EXPECT_EQ(qw.real(), 0.0);
    // -pi*w^2/lambda = -pi*4e-4/1e-6 = -1256.6.
    EXPECT_NEAR(qw.imag(), -pi * 4e-4 / 1e-6, 1e-9);
    EXPECT_TRUE(std::isinf(qroc(qw)));
    EXPECT_EQ(qz(qw), 0.0);
    EXPECT_EQ(qgou(qw), 0.0);
    EXPECT_NEAR(qwai(qw), 0.02, 1e-15);
}

TEST(BeamMeasures, WidthOfSampledGaussian)
{
    testenv::set_grid(64, 64, 0.2, 0.2);
    init::lambda = 1e-6;
    for (double w : {0.02, 0.035}) {
        field e = newfield();
        for (int j = 1; j <= 64; ++j)
            for (int i = 1; i <= 64; ++i) {
                const double x = xcoord(i) - 0.0, y = ycoord(j);
                e[idx(i, j)] = std::exp(-(x * x + y * y) / (w * w));
            }
        EXPECT_NEAR(width(e), w, 1e-6 * w);
        // Multiplying by one complex constant scales the intensity uniformly, so the width must
        // not change.
        for (auto& z : e) z *= cplx(-2.0, 3.5);
        EXPECT_NEAR(width(e), w, 1e-6 * w);
    }
}

TEST(BeamMeasures, CurvatureFittedToPhase)
{
    testenv::set_grid(64, 64, 0.2, 0.2);
    init::lambda = 1e-6;
    const double w = 0.03;
    for (double rho : {1500.0, -800.0}) {
        field e = newfield();
        for (int j = 1; j <= 64; ++j)
            for (int i = 1; i <= 64; ++i) {
                const double x = xcoord(i), y = ycoord(j), r2 = x * x + y * y;
                // The constant offset 0.3 must not affect the fitted radius, and rho is tried with
                // both signs.
                const double ph = 0.3 + pi * r2 / (1e-6 * rho);
                e[idx(i, j)] = std::exp(-r2 / (w * w)) * std::polar(1.0, ph);
            }
        EXPECT_NEAR(rayc(e), rho, 1e-8 * std::abs(rho));
    }
    field flat = newfield();
    for (int j = 1; j <= 64; ++j)
        for (int i = 1; i <= 64; ++i) {
            const double x = xcoord(i), y = ycoord(j);
            flat[idx(i, j)] = std::exp(-(x * x + y * y) / (w * w)) * std::polar(1.0, 0.4);
        }
    // A flat phase may fit as an infinite radius or just a very large one, so both pass.
    EXPECT_TRUE(std::isinf(rayc(flat)) || std::abs(rayc(flat)) > 1e12);
}
