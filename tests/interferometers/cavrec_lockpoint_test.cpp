// Where the locks of the power-recycled X arm leave it: the recycling gain of
// the layout of examples/dc (the arm eigenmode matched through the folded
// recycling cavity, 128 x 128 samples over 0.4 m) against the plane-wave gain
// written here with the program's own mirror amplitudes.
//
// At the lock point the arm is resonant and the recycling cavity is resonant
// for the injected mode. Every reflection of this program carries the factor
// i and every transmission is real, so the arm seen from PR3 reflects
//   i r11a - i t11^2 r12 / (1 - r11c r12) = -i r_arm,
//   r_arm = t11^2 r12 / (1 - r11c r12) - r11a
// (positive: the arm is over-coupled), and the field inside PR1 meets, per
// round trip, PR1's coated face once and PR2 and PR3 twice each:
//   rho = r1 R2 R3 r_arm,  R2 = r2^2, R3 = r3^2,
//   P(erec) / P(e) = T1 / (1 - rho)^2,
// a resonant recycling cavity making the round trip real and positive. The
// amplitudes are the moduli of the built mirror maps at the grid centre; the
// formula holds for the beam of the run because the beam is the arm's
// eigenmode carried back through the telescope (its coupling to the recycled
// field is 1) and every mirror is far larger than the beam (no clipping).
// Those two premises are checked too, so that a failure of the gain is the
// lock's.
#include "interferometers/cavrec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/plainfield.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"

namespace {

using testenv::Detector;

// Modulus of a map at the grid centre (x = y = 0).
double centre(const field& m) { return std::abs(m[hilbert::idx(init::ndimx / 2 + 1, init::ndimy / 2 + 1)]); }

// Fraction of the power of e that lies outside the disc of radius r.
double outside(const field& e, double r)
{
    double out = 0, all = 0;
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            const double p = std::norm(e[hilbert::idx(i, j)]);
            all += p;
            if (x * x + y * y > r * r) out += p;
        }
    return out / all;
}

class CavrecLockPoint : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }
    testenv::ScratchDir dir;
};

}  // namespace

TEST_F(CavrecLockPoint, RecyclingGainIsThePlaneWaveGainOfTheResonantCavities)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> mirrors;
        double tolerance;  // relative, on the recycling gain
        double expect;     // the plane-wave gain of these mirrors, as a guard on the amplitudes
    } cases[] = {
        {"shipped mirrors", {}, 3e-4, 56.6707},
        // A lossless arm reflects everything (r_arm = 1): the recycling
        // finesse, and with it the cost of a lock off resonance, is higher.
        {"lossless arm mirrors", {{"p11c", "0.0"}, {"p11a", "0.0"}, {"p12", "0.0"}, {"t12", "0.0"}}, 1e-3, 126.58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Detector d;
        // The layout of examples/dc.
        d.param("ndimx", "128").param("ndimy", "128").param("eps_cav", "1.0e-7").param("eps_rec", "1.0e-6");
        d.param("w0", "0.00149716").param("posit", "8.586042").mirror("raycprm1", "-19.85");
        for (const auto& [k, v] : c.mirrors) d.mirror(k, v);
        d.load();
        d.recycling_beam();
        Detector::dc_kernels();

        using namespace mirrors;
        const double t11m = centre(m11.tmap), r11cm = centre(m11.rmapc), r11am = centre(m11.rmapa);
        const double r12m = centre(m12.rmapa);
        const double r_arm = t11m * t11m * r12m / (1 - r11cm * r12m) - r11am;
        const double r1 = centre(prm1.rmapc), r2 = centre(prm2.rmapa), r3 = centre(prm3.rmapc);
        const double T1 = centre(prm1.tmap) * centre(prm1.tmap);
        const double rho = r1 * (r2 * r2) * (r3 * r3) * r_arm;
        const double gain = T1 / ((1 - rho) * (1 - rho));
        ASSERT_NEAR(gain, c.expect, 1e-4 * c.expect);

        double x = 0;
        ::testing::internal::CaptureStdout();
        propag::cavrec(1, "lock", "lock", init::e0, x);
        const std::string out = ::testing::internal::GetCapturedStdout();

        // The premises of the plane-wave formula.
        const field etr = plainf::mul(prm1.tmap, init::e0);
        EXPECT_GT(hilbert::coupl(etr, propag::erecc), 1 - 1e-5) << "the recycled field is not the injected mode";
        EXPECT_LT(outside(propag::enc, rm11), 1e-8) << "the arm beam is clipped at its input mirror";
        EXPECT_LT(outside(propag::diffract(1, propag::enc), rm12), 1e-8) << "the arm beam is clipped at its end mirror";
        EXPECT_LT(outside(propag::erecc, rmprm1), 1e-8) << "the recycled beam is clipped";

        const double got = hilbert::power(propag::erecc) / hilbert::power(init::e0);
        EXPECT_NEAR(got, gain, c.tolerance * gain) << "recycling gain " << got << " against the plane-wave " << gain
                                                   << " (relative " << (got - gain) / gain << ")\n"
                                                   << out;
        Detector::release();
    }
}
