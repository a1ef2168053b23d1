// The shot-noise strain of the full detector with audio sidebands against a
// plane-wave model of its carrier and sidebands (tests/support/asb_planewave):
// the detector of examples/main-asb without its ETM map, its SR1 matched to
// the arm mode, so that a single mode carries the light and the plane-wave
// model applies.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "driver/fulldetector.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemlop_as.hpp"
#include "support/asb_planewave.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"

namespace {

using testenv::Detector;

// examples/main-asb on the files of examples/fp: the input beam carried back
// from the arm mode through PR3, PR2 and PR1, PR1 matched to the arm mode, the
// output mode cleaner fitted to the dark-port beam; no map; SR1 matched too.
Detector matched(int grid)
{
    Detector d;
    const std::string g = std::to_string(grid);
    d.param("ndimx", g).param("ndimy", g);
    d.param("w0", "0.00149716").param("posit", "8.586042").param("distomc", "3.5").param("womc", "0.00049");
    d.mirror("raycprm1", "-19.85").mirror("raycsrm1", "-8.8358");
    return d;
}

struct Witness {
    double strain = 0;       // the program's, before the cleaner
    planewave::Layout layout;  // the model's detector
    planewave::Solution model;
    planewave::SrTuning tuning;
    double gain = 0;         // the program's recycling gain
    double argdf = 0;
};

// The program locked at signal frequency nug, and the plane-wave model of the
// same detector with the tuning its built kernels give the arm modes.
Witness run(Detector d, double nug)
{
    d.load();
    d.recycling_beam();
    init::nug = nug;
    Detector::fulldetector_kernels();
    const field k4 = propag::kernel(4), k5 = propag::kernel(5);
    Witness w;
    double s2 = 0;
    ::testing::internal::CaptureStdout();
    operators::pemlop_as(init::e0, "lock", w.strain, s2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("No convergence"), std::string::npos) << out;
    w.gain = hilbert::power(propag::erecc) / hilbert::power(init::e0);
    w.argdf = propag::argdf;
    w.tuning = planewave::sr_tuning(propag::enc, propag::ewc, k4, k5);
    w.layout = planewave::Layout::from_program();
    w.layout.srx = w.tuning.srx;
    w.layout.sry = w.tuning.sry;
    w.layout.dc = operators::asdetector::dc_offset();
    w.model = planewave::solve(w.layout);
    Detector::release();
    return w;
}

}  // namespace

// The program's strain before the output mode cleaner against the plane-wave
// model at 25 and 200 Hz, on either side of the pole of the signal-recycled
// arms (the strain rises 3.9 times between them). Set-up: input mirrors of
// power transmission 0.1 (arm finesse about 60 instead of 450, so that the
// sidebands settle in a few thousand passes); the window narrowed to 0.24 m,
// so that 32 x 32 samples of 7.5 mm resolve the arm modes (radius 4.3 cm at
// the input mirrors, 4.9 cm at the end mirrors: the recycling gain is the
// plane-wave one to 0.2 %); a tight stop (eps_rec 1e-8): the stop test of the
// joint passes (sideband change below 1e-4 a pass) leaves the strain up to
// 0.8 % off its fixed point at the shipped eps_rec, 0.1 % here. (The shipped
// finesse on 64 x 64 over 0.4 m at the shipped stop: 0.56 %, 0.001 % and
// 0.34 % at 25, 100 and 200 Hz, in 15000 passes.) The model's
// signal-recycling tuning is the one the built kernels give the arm modes,
// its dark fringe the one nearest it: the program must settle on that
// operating point and give its strain.
class AsbPlaneWave : public ::testing::TestWithParam<double> {};

TEST_P(AsbPlaneWave, StrainOfTheSignalRecycledDetector)
{
    testenv::ScratchDir dir;
    Detector d = matched(32);
    d.param("fenx", "0.24").param("feny", "0.24").param("eps_rec", "1e-8");
    d.mirror("t11", "0.1").mirror("t21", "0.1");
    const Witness w = run(d, GetParam());
    // The arm modes go round the signal-recycling cavity and come back in
    // them: SR1 matched.
    EXPECT_NEAR(w.tuning.couplex, 1.0, 1e-3);
    EXPECT_NEAR(w.tuning.coupley, 1.0, 1e-3);
    EXPECT_NEAR(w.tuning.srx, w.tuning.sry, 1e-5);
    EXPECT_NEAR(w.gain / w.model.recycling_gain, 1.0, 5e-3) << w.gain << " " << w.model.recycling_gain;
    // The model's dark fringe, within the dark-fringe lock's tolerance
    // (2e-3 sqrt(1 - g_rec), 2e-4 here). The fringe repeats when the turn
    // grows by pi; whether the signal-recycling cavity kept its tuning then is
    // the strain's to tell.
    EXPECT_NEAR(std::remainder(w.argdf - w.model.dark_turn, std::numbers::pi), 0.0, 1e-4)
        << w.argdf << " " << w.model.dark_turn;
    EXPECT_NEAR(w.strain / w.model.strain, 1.0, 5e-3) << w.strain << " " << w.model.strain;
    // The other dark fringe (both returns turned by pi, the signal-recycling
    // cavity moved by half a free spectral range) is another detector.
    planewave::Layout flipped = w.layout;
    flipped.srx += std::numbers::pi;
    flipped.sry += std::numbers::pi;
    EXPECT_GT(std::abs(planewave::solve(flipped).strain / w.strain - 1), 0.3);
}

INSTANTIATE_TEST_SUITE_P(SignalFrequency, AsbPlaneWave, ::testing::Values(25.0, 200.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "Hz"; });
