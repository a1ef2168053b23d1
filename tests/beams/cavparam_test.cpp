// Plane-wave cavity reflectivity and gain, and the effective-mirror search.
#include <gtest/gtest.h>

#include <cmath>

#include "beams/cavparam.hpp"

namespace {

TEST(Cavparam, LosslessCavityReflectsEverythingAtEveryPhase)
{
    for (double t : {0.014, 0.1, 0.5, 1.0}) {
        for (double phi : {0.0, 0.3, 1.5707963267948966, 3.141592653589793, -2.0}) {
            double r = 0, g = 0;
            utilities::cavparam(t, 0.0, 0.0, phi, r, g);
            EXPECT_NEAR(r, 1.0, 1e-13) << "T=" << t << " phi=" << phi;
        }
    }
}

TEST(Cavparam, GainOnAndOffResonance)
{
    double r = 0, g = 0;
    // Resonant gain of an arm with a 1.4 % input mirror: T/(1 - sqrt(1 - T))^2.
    utilities::cavparam(0.014, 0.0, 0.0, 0.0, r, g);
    EXPECT_NEAR(g, 283.71076, 1e-4);
    // Anti-resonance: T/(1 + r1 r2)^2 with losses.
    const double t = 0.05, l1 = 1e-3, l2 = 2e-3;
    const double gg = std::sqrt(1 - t - l1) * std::sqrt(1 - l2);
    utilities::cavparam(t, l1, l2, 3.141592653589793, r, g);
    EXPECT_NEAR(g, t / ((1 + gg) * (1 + gg)), 1e-12);
    // A closed input mirror lets nothing in.
    utilities::cavparam(0.0, 0.0, 0.3, 0.2, r, g);
    EXPECT_EQ(g, 0.0);
    // Energy balance of a cavity whose only loss is the end mirror's:
    // reflected + lost in the cavity = 1, the loss being L2 times the
    // circulating power (gain) per round trip.
    utilities::cavparam(0.02, 0.0, 1e-3, 0.01, r, g);
    EXPECT_NEAR(r + g * 1e-3, 1.0, 1e-12);
}

TEST(Effmirror, RecoversTheMirrorsOfAKnownCavity)
{
    struct Case { double t, l1, l2, phi, t0, l20; };
    const Case cases[] = {
        {0.014, 0.0, 1e-4, 0.0, 0.012, 3e-4},
        {0.014, 5e-5, 2e-4, 0.01, 0.016, 1e-4},
        {0.3, 1e-3, 0.05, -0.2, 0.25, 0.06},
    };
    for (const Case& c : cases) {
        double r0, g0;
        utilities::cavparam(c.t, c.l1, c.l2, c.phi, r0, g0);
        double t = -1, l2 = -1;
        int flag = -1;
        utilities::effmirror(g0, r0, c.phi, c.t0, c.l20, c.l1, t, l2, flag);
        EXPECT_EQ(flag, 0);
        EXPECT_NEAR(t, c.t, 1e-9 * (1 + c.t));
        EXPECT_NEAR(l2, c.l2, 1e-9);
        double r, g;
        utilities::cavparam(t, c.l1, l2, c.phi, r, g);
        EXPECT_NEAR(r, r0, 1e-10);
        EXPECT_NEAR(g, g0, 1e-7 * g0);
    }
}

TEST(Effmirror, TransmissionBeyondOneIsSetToPlusOne)
{
    // With a negative input loss the cavity is defined up to T = 1.5; a target
    // that needs T = 1.2 (or -1.2) keeps pushing T past 1 in magnitude, which
    // sets it to +1 at every step: the search never meets its tolerance.
    for (double tstar : {1.2, -1.2}) {
        const double l1 = -0.5, l2star = 0.1, phi = 0.4;
        double r0, g0;
        utilities::cavparam(tstar, l1, l2star, phi, r0, g0);
        double t = 0, l2 = 0;
        int flag = -1;
        utilities::effmirror(g0, r0, phi, 0.95 * (tstar > 0 ? 1 : -1), l2star, l1, t, l2, flag);
        EXPECT_EQ(flag, 1) << tstar;
        EXPECT_EQ(t, 1.0) << tstar;
    }
}

TEST(Effmirror, CorrectionsThatAreNotNumbersReportFailure)
{
    // A target that is not a number, or start values outside the cavity's
    // domain (T + L1 > 1 with no room to step), give non-number corrections:
    // the search runs out of steps and reports failure, never success.
    double t = 0, l2 = 0;
    int flag = 0;
    utilities::effmirror(std::nan(""), 0.9, 0.0, 0.014, 1e-4, 0.0, t, l2, flag);
    EXPECT_EQ(flag, 1);
    flag = 0;
    utilities::effmirror(100.0, 0.9, 0.0, 1.0, 1e-4, 0.0, t, l2, flag);
    EXPECT_EQ(flag, 1);
}

}  // namespace
