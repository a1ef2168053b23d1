// The minimal-residual arm step: least-squares coefficients that stay sound
// when the two step directions become parallel (near convergence, or a beam in
// a single mode), and an arm cavity on a one-sample grid.
#include "propagation/armstep.hpp"
#include "propagation/carrier_sweeps.hpp"
#include "propagation/sideband_sweeps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace {

field random_field(std::mt19937& g)
{
    std::normal_distribution<double> d;
    field f = hilbert::newfield();
    for (cplx& z : f) z = cplx(d(g), d(g));
    return f;
}

// |T - x1 D1 - x2 D2|^2 and the residual itself.
field residual(const field& t, const field& d1, const field& d2, cplx x1, cplx x2)
{
    field r(t.size());
    for (std::size_t q = 0; q < t.size(); ++q) r[q] = t[q] - x1 * d1[q] - x2 * d2[q];
    return r;
}

// propag::flipmul_cross on one component: o1 = hflip(m1 * x) + a1 * y,
// o2 = hflip(m2 * y) + a2 * x.
void cross_one(const field& m1, const field& x, const field& a1, const field& y, field& o1, const field& m2,
               const field& a2, field& o2, const propag::Aperture* ap = nullptr)
{
    const field* const in[6] = {&m1, &x, &a1, &y, &m2, &a2};
    field* const o1s[1] = {&o1};
    field* const o2s[1] = {&o2};
    propag::flipmul_cross(1, in, in + 1, in + 2, in + 3, o1s, in + 4, in + 5, o2s, ap);
}

}  // namespace

// In general position the step is the least-squares solution: the residual is
// orthogonal to both directions.
TEST(MinimalResidual, ResidualOrthogonalToBothDirections)
{
    testenv::set_grid(8, 8, 0.1, 0.1);
    std::mt19937 g(7);
    const field d1 = random_field(g), d2 = random_field(g), t = random_field(g);
    cplx x1, x2;
    ASSERT_EQ(propag::mr_coefficients(d1, d2, t, x1, x2), propag::MrStep::two_d);
    const field r = residual(t, d1, d2, x1, x2);
    const double scale = std::sqrt(hilbert::power(t));
    EXPECT_LT(std::abs(hilbert::hprod(d1, r)), 1e-12 * scale * std::sqrt(hilbert::power(d1)));
    EXPECT_LT(std::abs(hilbert::hprod(d2, r)), 1e-12 * scale * std::sqrt(hilbert::power(d2)));
}

// Near convergence D2 = D1 + a small difference. The normal equations in D1,
// D2 cancel to rounding noise there; in the basis D1, D2 - D1 the step still
// reaches the least-squares residual.
TEST(MinimalResidual, NearlyParallelDirectionsKeepTheOptimalResidual)
{
    testenv::set_grid(8, 8, 0.1, 0.1);
    std::mt19937 g(11);
    const field d1 = random_field(g), delta = random_field(g), t0 = random_field(g);
    for (double eps : {1e-4, 1e-6, 1e-7}) {
        field d2(d1.size()), t(d1.size());
        for (std::size_t q = 0; q < d1.size(); ++q) {
            d2[q] = d1[q] + eps * delta[q];
            // A target inside the span, plus a part outside it.
            t[q] = cplx(0.3, -1.2) * d1[q] + cplx(2.0, 0.5) * eps * delta[q] + 1e-3 * t0[q];
        }
        cplx x1, x2;
        ASSERT_EQ(propag::mr_coefficients(d1, d2, t, x1, x2), propag::MrStep::two_d) << eps;
        // Exact optimum in the well-conditioned basis d1, delta (independent solve).
        const field r = residual(t, d1, d2, x1, x2);
        EXPECT_LT(std::abs(hilbert::hprod(d1, r)), 1e-9 * std::sqrt(hilbert::power(d1) * hilbert::power(t))) << eps;
        EXPECT_LT(std::abs(hilbert::hprod(delta, r)), 1e-6 * std::sqrt(hilbert::power(delta) * hilbert::power(t)))
            << eps;
    }
}

// Parallel directions (one left) and a vanishing first direction.
TEST(MinimalResidual, DegenerateSystemsGiveFiniteSteps)
{
    testenv::set_grid(4, 4, 0.1, 0.1);
    std::mt19937 g(3);
    const field d1 = random_field(g);
    field d2 = d1, t = d1;
    for (std::size_t q = 0; q < d1.size(); ++q) {
        d2[q] = cplx(2, 1) * d1[q];
        t[q] = cplx(0.5, 0.25) * d1[q];
    }
    cplx x1, x2;
    ASSERT_EQ(propag::mr_coefficients(d1, d2, t, x1, x2), propag::MrStep::one_d);
    EXPECT_NEAR(std::abs(x1 - cplx(0.5, 0.25)), 0.0, 1e-15);
    EXPECT_EQ(x2, cplx(0, 0));

    const field zero = hilbert::newfield();
    ASSERT_EQ(propag::mr_coefficients(zero, d2, t, x1, x2), propag::MrStep::plain);
    EXPECT_EQ(x1, cplx(0, 0));
    EXPECT_EQ(x2, cplx(1, 0));
}

// A one-sample grid is a scalar arm: E = t e / (1 - r1 r2 K^2). Locked, the
// arm converges, without NaN, to the resonant gain t^2 / (1 - r1 r2)^2.
TEST(MinimalResidual, ScalarArmLocksToTheResonantGain)
{
    testenv::ScratchDir dir;
    testenv::set_grid(1, 1, 0.1, 0.1);
    testenv::use_results_file("results.out");
    init::kindfft = textio::fixed("fft2d", 80);
    init::lambda = 1.064e-6;
    init::eps_cav = 1e-12;
    const double t1 = std::sqrt(0.014), r1 = std::sqrt(1 - 0.014), r2 = std::sqrt(1 - 5e-6);
    mirrors::m11.tmap = {cplx(t1, 0)};
    mirrors::m11.rmapc = {cplx(r1, 0)};
    mirrors::m11.rmapa = {cplx(-r1, 0)};
    mirrors::m12.rmapa = {cplx(r2, 0)};
    mirrors::m12.tmap = {cplx(std::sqrt(5e-6), 0)};
    mirrors::mi = mirrors::m11;
    mirrors::mf = mirrors::m12;
    mirrors::r11c = r1;
    mirrors::r12 = r2;
    mirrors::sic1 = t1 / (1 - r1 * r2);
    propag::setprop(1, {std::polar(1.0, 0.7)});
    propag::reset_results();

    ::testing::internal::CaptureStdout();
    propag::cav(1, "lock", {cplx(1, 0)});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const double gain = hilbert::power(propag::enc) / (t1 * t1);
    const double ideal = (t1 * t1) / ((1 - r1 * r2) * (1 - r1 * r2)) / (t1 * t1);
    EXPECT_TRUE(std::isfinite(gain));
    EXPECT_NEAR(gain, ideal, 1e-9 * ideal);
    EXPECT_NE(out.find(" Signal locked "), std::string::npos) << out;
    propag::reset_results();
    propag::releaseprop(1);
}

// The fused sweeps of the carrier passes against the plain sequence of mirror
// products, sums and differences they replace: the same bits, on one thread
// and with the rows shared out over several, on grids with whole vectors of
// samples and a remainder, with rows of one cache line and with rows too
// small for a vector.
TEST(FusedSweeps, BitIdenticalToThePlainForms)
{
    const auto same = [](const field& a, const field& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
    };
    const int threads0 = parallel::threads();
    const std::size_t work0 = parallel::set_min_work(0);
    init::kindfft = textio::fixed("fft2d", 80);
    for (const auto& grid : {std::pair{16, 8}, std::pair{4, 4}, std::pair{2, 2}}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << grid.first << "x" << grid.second << ", threads " << threads);
            parallel::set_threads(threads);
            testenv::set_grid(grid.first, grid.second, 0.1, 0.1);
            std::mt19937 g(5);
            const field rin = random_field(g), rend = random_field(g), kern = random_field(g);
            const field E = random_field(g), T = random_field(g), m = random_field(g), a = random_field(g),
                        b = random_field(g);
            propag::setprop(1, kern);

            // The minimal-residual step and its relative change.
            propag::ArmWork w, wl;
            w.alloc();
            wl.alloc();
            w.T = wl.T = T;
            field F, Fl;
            cplx x1, x2, y1, y2;
            const propag::MrStep st = propag::mr_step(1, rin, rend, E, w, F, x1, x2);
            const double err0 = propag::relerr(E, F, hilbert::power(E));
            EXPECT_EQ(propag::carrier::relerr(E, F), err0);
            double errl = 0;
            EXPECT_EQ(propag::carrier::mr_step_err(1, rin, rend, E, wl, Fl, y1, y2, errl), st);
            EXPECT_TRUE(same(F, Fl) && same(w.D1, wl.D1) && same(w.D2, wl.D2));
            EXPECT_TRUE(x1 == y1 && x2 == y2);
            EXPECT_EQ(std::memcmp(&errl, &err0, sizeof errl), 0);

            // The two beams of a field at a mirror, transmitted and reflected
            // (the reflection kept once, and twice).
            field out, fout, pout, pfout;
            propag::carrier::mul_flipmul(m, rin, a, out, fout);
            propag::mul_into(m, a, pout);
            propag::flipmul(rin, a, pfout);
            EXPECT_TRUE(same(out, pout) && same(fout, pfout));
            field lout, lfout, lfout2;
            propag::carrier::mul_flipmul(m, rin, a, lout, lfout, &lfout2);
            EXPECT_TRUE(same(lout, pout) && same(lfout, pfout) && same(lfout2, pfout));
            propag::carrier::flipmul(rin, a, lfout);
            EXPECT_TRUE(same(lfout, pfout));
            // The sample-wise difference of two fields, as the plain complex
            // operation of the build.
            const auto minus = [](const field& x, const field& y) {
                field d(x.size());
                for (std::size_t q = 0; q < x.size(); ++q) d[q] = x[q] - y[q];
                return d;
            };
            // Two returns at a beam splitter, split and recombined.
            field rdn, rdw, rrn, rrw, rd, rr;
            propag::carrier::split_returns(rin, m, T, rend, a, b, rdn, rdw, rrn, rrw, rd, rr);
            field pdw, prw;
            propag::mul_into(m, b, pdw);
            propag::flipmul(rend, b, prw);
            const field prd = minus(pfout, pdw);
            propag::mul_into(T, a, pout);
            const field prr = minus(pout, prw);
            EXPECT_TRUE(same(rdn, pfout) && same(rdw, pdw) && same(rrn, pout) && same(rrw, prw) && same(rd, prd) &&
                        same(rr, prr));
            // The beams subtracted while their rows are in the cache: the
            // plain differences of the parts stored.
            EXPECT_TRUE(same(rd, minus(rdn, rdw)) && same(rr, minus(rrn, rrw)));
            field qd, qr;
            propag::carrier::split_returns(rin, m, T, rend, a, b, qd, qr);
            EXPECT_TRUE(same(qd, prd) && same(qr, prr));

            // Two beams crossing a mirror (the multi-component sweep on one
            // component).
            field o1, o2, po1, po2;
            cross_one(rin, a, m, b, o1, rend, T, o2);
            propag::flipmul_madd(rin, a, m, b, po1);
            propag::flipmul_madd(rend, b, T, a, po2);
            EXPECT_TRUE(same(o1, po1) && same(o2, po2));

            // The two beams leaving an input mirror, against their definition
            // sample by sample: ec = T + hflip(rin * a), eref = hflip(rend * b) + m * a.
            field ec, eref, pec(a.size()), peref(a.size());
            propag::flipmul(rin, a, ec, &T);
            propag::flipmul_madd(rend, b, m, a, eref);
            {
                const std::size_t nx = static_cast<std::size_t>(grid.first);
                for (std::size_t q = 0; q < a.size(); ++q) {
                    const std::size_t f = q - q % nx + (nx - q % nx) % nx;
                    pec[q] = T[q] + rin[f] * a[f];
                    peref[q] = rend[f] * b[f] + m[q] * a[q];
                }
            }
            EXPECT_TRUE(same(ec, pec) && same(eref, peref));

            // A returned field and the new field it makes with an injection,
            // which replaces the starting field in the sweep measuring its change.
            field ret, sum, before = E, pret, psum;
            double sd = 0, sp = 0;
            propag::carrier::flipmul_sum_change(rin, a, ret, T, sum, before, sd, sp);
            propag::flipmul_sum(rin, a, pret, T, psum);
            const double change = std::sqrt(sd * init::dx * init::dy) / std::sqrt(sp * init::dx * init::dy);
            const double pchange = propag::carrier::relerr(E, psum);
            EXPECT_TRUE(same(ret, pret) && same(sum, psum) && same(before, psum));
            EXPECT_EQ(std::memcmp(&change, &pchange, sizeof change), 0);

            // Maps zero outside an aperture: row 0 all +0 (outside), the last
            // row +0 but for one -0 part (inside: the sign of a zero product
            // may depend on it). The sweeps read a row of zeros in place of
            // row 0 and give the same bits, a NaN of the field included.
            {
                const std::size_t nx = static_cast<std::size_t>(grid.first), ny = static_cast<std::size_t>(grid.second);
                const auto cut = [&](field f) {
                    for (std::size_t i = 0; i < nx; ++i) f[i] = f[(ny - 1) * nx + i] = cplx(0, 0);
                    f[(ny - 1) * nx + nx / 2] = cplx(0, -0.0);
                    return f;
                };
                const field zr = cut(rin), ze = cut(rend), zm = cut(m), zt = cut(T);
                const propag::Aperture ap({&zr, &ze, &zm, &zt});
                EXPECT_EQ(ap.rows_outside(), 1u);
                field an = a;
                an[nx - 1] = cplx(std::nan(""), 1.0);
                field p1, p2, q1, q2, u1, u2, v1, v2, y1, y2, z1, z2;
                propag::carrier::flipmul(zr, an, p1);
                propag::carrier::flipmul(zr, an, p2, &ap);
                EXPECT_TRUE(same(p1, p2));
                cross_one(zr, an, zm, b, p1, ze, zt, q1);
                cross_one(zr, an, zm, b, p2, ze, zt, q2, &ap);
                EXPECT_TRUE(same(p1, p2) && same(q1, q2));
                propag::carrier::mul_flipmul(zm, zr, an, p1, q1, &u1);
                propag::carrier::mul_flipmul(zm, zr, an, p2, q2, &u2, &ap);
                EXPECT_TRUE(same(p1, p2) && same(q1, q2) && same(u1, u2));
                propag::carrier::split_returns(zr, zm, zt, ze, an, b, p1, q1, u1, v1, y1, z1);
                propag::carrier::split_returns(zr, zm, zt, ze, an, b, p2, q2, u2, v2, y2, z2, &ap);
                EXPECT_TRUE(same(p1, p2) && same(q1, q2) && same(u1, u2) && same(v1, v2) && same(y1, y2) &&
                            same(z1, z2));
                propag::carrier::split_returns(zr, zm, zt, ze, an, b, y2, z2, &ap);
                EXPECT_TRUE(same(y1, y2) && same(z1, z2));
                {
                    // An input mirror crossed both ways, one transmission map
                    // acting on one beam as it is and on the other mirrored,
                    // the new field replacing a stored one.
                    const field* mm1[1] = {&zr};
                    const field* xx[1] = {&an};
                    const field* tt[1] = {&zt};
                    const field* yy[1] = {&b};
                    const field* mm2[1] = {&ze};
                    field s1f = E, s2f = E;
                    field* pp[2][1] = {{&p1}, {&p2}};
                    field* qq[2][1] = {{&q1}, {&q2}};
                    field* ss[2][1] = {{&s1f}, {&s2f}};
                    double d[2], sq[2];
                    propag::flipmul_cross_change(1, mm1, xx, tt, yy, pp[0], mm2, qq[0], ss[0], d, sq);
                    propag::flipmul_cross_change(1, mm1, xx, tt, yy, pp[1], mm2, qq[1], ss[1], d + 1, sq + 1, nullptr,
                                                 &ap);
                    EXPECT_TRUE(same(s1f, s2f) && std::memcmp(d, d + 1, sizeof d[0]) == 0 &&
                                std::memcmp(sq, sq + 1, sizeof sq[0]) == 0);
                }
                EXPECT_TRUE(same(p1, p2) && same(q1, q2));
                field before1 = E, before2 = E;
                double d1 = 0, d2 = 0, s1 = 0, s2 = 0;
                propag::carrier::flipmul_sum_change(zr, an, p1, T, q1, before1, d1, s1);
                propag::carrier::flipmul_sum_change(zr, an, p2, T, q2, before2, d2, s2, &ap);
                EXPECT_TRUE(same(p1, p2) && same(q1, q2) && same(before1, before2));
                EXPECT_TRUE(std::memcmp(&d1, &d2, sizeof d1) == 0 && std::memcmp(&s1, &s2, sizeof s1) == 0);
                propag::ArmWork w1, w2;
                w1.alloc();
                w2.alloc();
                w1.T = w2.T = T;
                cplx c1, c2, c3, c4;
                double r1 = 0, r2 = 0;
                EXPECT_EQ(propag::carrier::mr_step_err(1, zr, ze, E, w1, p1, c1, c2, r1),
                          propag::carrier::mr_step_err(1, zr, ze, E, w2, p2, c3, c4, r2, &ap, &ap));
                EXPECT_TRUE(same(p1, p2) && same(w1.D1, w2.D1) && same(w1.D2, w2.D2) && c1 == c3 && c2 == c4);
                EXPECT_EQ(std::memcmp(&r1, &r2, sizeof r1), 0);
            }

            // The arm update.
            field e1 = a, e2 = a;
            propag::combine(e1, cplx(0.3, -1.1), cplx(-2.5, 0.7), b);
            propag::carrier::combine(e2, cplx(0.3, -1.1), cplx(-2.5, 0.7), b);
            EXPECT_TRUE(same(e1, e2));
            propag::releaseprop(1);
        }
    }
    parallel::set_threads(threads0);
    parallel::set_min_work(work0);
}

// An aperture covers the maps it was made for and copies that hold +0 in every
// row outside it; a map with light in such a row is refused, and in the
// sanitizer build a map read through an aperture that does not cover it stops
// the program.
TEST(Aperture, CoversOnlyMapsZeroOutsideIt)
{
    testenv::set_grid(4, 4, 0.1, 0.1);
    field made(16, cplx(1, 1)), copy, lit(16, cplx(1, 1)), x(16, cplx(0.5, 2)), out;
    for (std::size_t i = 0; i < 4; ++i) made[i] = lit[i] = cplx(0, 0);
    lit[2] = cplx(0, 1e-300);
    copy = made;
    propag::Aperture ap({&made});
    EXPECT_EQ(ap.rows_outside(), 1u);
    EXPECT_TRUE(ap.covers(made));
    EXPECT_FALSE(ap.covers(copy));
    ap.cover(copy);
    EXPECT_TRUE(ap.covers(copy));
    try {
        ap.cover(lit);
        ADD_FAILURE() << "a map with light outside the aperture was covered";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_FALSE(ap.covers(lit));
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(propag::carrier::flipmul(lit, x, out, &ap), "not made for it");
#endif
}
