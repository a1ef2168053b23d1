// The shape of the shot-noise strain of examples/main-asb against the signal
// frequency, explained: the signal-recycling cavity is detuned by the phases
// its kernels and the arm mode's Gouy phase give it (no lock sets it), and
// with the arms it makes a resonance of the signal sidebands. Checked here by
// two comparisons whose sides share no arithmetic: the tuning measured on the
// program's own arm modes against its closed form from the lengths, radii and
// input waist; the plane-wave model of the dual-recycled detector
// (tests/support/asb_planewave) against the closed form of the
// signal-recycled arms (tests/support/asb_shipped).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/asb_planewave.hpp"
#include "support/asb_shipped.hpp"
#include "support/testenv.hpp"

namespace {

const double pi = std::numbers::pi;

// The shipped detector on 64 x 64 samples, SR1 as shipped or matched to the
// arm mode (its curvature the mode's wavefront at SR1, -8.8358 m).
const planewave::Shipped& detector(bool matched)
{
    static planewave::Shipped d[2];
    static bool made[2] = {false, false};
    if (!made[matched]) {
        testenv::ScratchDir dir;
        d[matched] = planewave::shipped(64, matched ? "-8.8358" : "");
        made[matched] = true;
    }
    return d[matched];
}

}  // namespace

// The lengths set the tuning: the round trip of the arm mode through the
// signal-recycling cavity, measured on the program's kernels and mirror maps,
// is turned as the closed form says (kernel phases, Gouy phase, and for the
// shipped SR1 the phase of its overlap with the mode), and SR1 returns the
// fraction of the mode that the overlap gives.
TEST(StrainShape, TuningSetByTheLengths)
{
    for (bool matched : {true, false}) {
        SCOPED_TRACE(matched ? "SR1 matched" : "SR1 as shipped");
        const planewave::Shipped& d = detector(matched);
        EXPECT_NEAR(std::remainder(d.tuning.srx - d.lengths.srx, 2 * pi), 0.0, 0.02)
            << d.tuning.srx << " " << d.lengths.srx;
        EXPECT_NEAR(std::remainder(d.tuning.sry - d.tuning.srx, 2 * pi), 0.0, 0.02);
        EXPECT_NEAR(d.tuning.couplex, d.lengths.coupling, 0.02);
    }
    // Matched, SR1 returns the whole mode; as shipped, 52 % of its power.
    EXPECT_NEAR(detector(true).lengths.coupling, 1.0, 1e-3);
    EXPECT_NEAR(detector(false).lengths.coupling * detector(false).lengths.coupling, 0.52, 0.01);
}

// The plane-wave model of the whole dual-recycled detector (carrier locked,
// both sidebands through both recycling cavities) against the closed form of
// the signal-recycled arms: the strain's shape from 10 to 500 Hz, SR1 as
// its record gives it and SR1 returning only the part of the mode that the
// shipped curvature gives back (the model then loses the rest).
TEST(StrainShape, PlaneWaveModelAgainstTheSignalCavity)
{
    const planewave::Shipped& d = detector(false);
    // The closed form has one arm: the model's west arm is given the north
    // arm's mirrors (the shipped ETMy loses 3.2e-5 instead of 3e-5, and the
    // carrier that this difference sends to the dark port beside the DC
    // offset's turns the readout by a few degrees: 3 % on the shape).
    auto one_arm = [](planewave::Layout l) {
        l.r21c = l.r11c, l.r21a = l.r11a, l.t21 = l.t11, l.r22 = l.r12;
        return l;
    };
    for (const planewave::Layout& layout : {one_arm(d.layout), one_arm(planewave::arm_mode_layout(d))}) {
        SCOPED_TRACE(layout.rsrm1 == d.layout.rsrm1 ? "SR1 as recorded" : "SR1 times the mode's return");
        const planewave::Solution op = planewave::solve(layout);
        const planewave::SignalCavity c = planewave::signal_cavity(layout, op.dark_turn);
        auto model = [&](double f) {
            planewave::Layout l = layout;
            l.nug = f;
            return planewave::solve(l).strain;
        };
        const double h25 = model(25);
        for (double f : {10.0, 15.0, 20.0, 50.0, 75.0, 100.0, 200.0, 500.0})
            EXPECT_NEAR(model(f) / h25 / c.strain_ratio(f, 25), 1.0, 0.01) << f << " Hz";
        // One pole gives at most twice the strain per octave; the cavity's
        // resonance below 25 Hz gives more from 25 to 50 Hz.
        EXPECT_GT(model(50) / h25, 2.0);
        // Far above the resonance and the arms' pole the strain grows in
        // proportion to the frequency.
        EXPECT_NEAR(model(500) / model(250), 2.0, 0.03);
    }
    // SR1 as recorded: the sideband resonance of the cavity (the real part of
    // its pole, 14.5 Hz, half width 6.7 Hz) is where the strain is least.
    const planewave::Layout& layout = d.layout;
    const planewave::SignalCavity c = planewave::signal_cavity(layout, planewave::solve(layout).dark_turn);
    double fmin = 0, hmin = 1;
    for (double f = 1; f <= 60; f += 0.25) {
        planewave::Layout l = layout;
        l.nug = f;
        const double h = planewave::solve(l).strain;
        if (h < hmin) hmin = h, fmin = f;
    }
    EXPECT_NEAR(fmin, std::abs(c.frequency), 0.25 * c.half_width) << c.frequency << " " << c.half_width;
    EXPECT_GT(std::abs(c.frequency), 10.0);
    EXPECT_LT(std::abs(c.frequency), 20.0);
}
