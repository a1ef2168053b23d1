// The tilt records of the arm mirrors, seen through the physics of a
// misaligned Fabry-Perot cavity: tilting one mirror of an arm moves the
// cavity's optical axis, and the converged intracavity beam follows it.
//
// Geometry. A spherical mirror of radius R whose height, in the frame of the
// beam it reflects (x, y transverse, z along that beam), is
// r^2/(2R) - theta (x cos psi + y sin psi) is the untilted sphere with its
// centre of curvature moved sideways by R theta toward the azimuth psi. The
// optical axis of a two-mirror cavity is the line through the two centres of
// curvature. In the frame of the beam travelling from the input mirror (z = 0)
// to the end mirror (z = L), the input mirror's coated face reflects into that
// frame, so its centre sits at a1 = R1 theta1 (cos psi1, sin psi1), at
// z = R1; the end mirror reflects into the returning beam, whose x is mirrored
// (x' = -x, y' = y), so its centre sits at a2 = R2 theta2 (-cos psi2, sin psi2),
// at z = L - R2. The line through them crosses the mirrors at
//   at the input mirror  p1 = a1 + (a2 - a1) R1 / (R1 + R2 - L),
//   at the end mirror    p2 = a1 + (a2 - a1) (R1 - L) / (R1 + R2 - L).
// With g_i = 1 - L/R_i these are the familiar misaligned-resonator results:
// an end-mirror tilt gives |p1| = L theta2 / (1 - g1 g2), p2 = g1 p1; an
// input-mirror tilt |p2| = L theta1 / (1 - g1 g2), p1 = g2 p2.
//
// Wave optics. The centred input beam is the aligned mode; on the tilted
// axis it holds the shifted fundamental mode, resonant, and a first-order
// mode of relative amplitude |p|/w, off resonance: its share of the
// intracavity field is reduced by (1 - r1 r2) / |1 - r1 r2 exp(i Gouy)|,
// under 1 % in these arms, so the centroid of the intracavity field at the
// input mirror and of the field leaving the end mirror sit at p1 and p2 to a
// few per cent. The tilts are small enough for a linear response
// (|p| / w about 0.03) and the shifts many times the grid's rounding.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

struct Point {
    double x, y;
};

// Power-weighted centre of a field on the grid.
Point centroid(const field& f)
{
    double s = 0, sx = 0, sy = 0;
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double p = std::norm(f[hilbert::idx(i, j)]);
            s += p;
            sx += p * hilbert::xcoord(i);
            sy += p * hilbert::ycoord(j);
        }
    return {sx / s, sy / s};
}

// One tilted mirror of one arm: its tilt records and whether it is the
// input mirror.
struct Case {
    const char* name;
    int arm;
    bool input;
    const char* tet;
    const char* phi;
    double theta, psi;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each mirror with its own azimuth, so that both components of the tilt
// count, and a sign of either record, a cosine taken for a sine or another
// mirror's record all change the axis.
const Case kCases[] = {
    {"NorthInput", 1, true, "tet11", "phi11", 1.0e-7, 0.5},
    {"NorthEnd", 1, false, "tet12", "phi12", 1.0e-7, 2.2},
    {"WestInput", 2, true, "tet21", "phi21", -1.0e-7, -1.1},
    {"WestEnd", 2, false, "tet22", "phi22", 1.0e-7, 4.0},
};

class TiltAxis : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { Detector::release(); }
    testenv::ScratchDir dir;
};

TEST_P(TiltAxis, IntracavityBeamFollowsTheTiltedAxis)
{
    const Case c = GetParam();
    Detector d;
    d.param("ndimx", "64").param("ndimy", "64").param("eps_cav", "1e-9");
    d.mirror(c.tet, (textio::Rec() << c.theta).str()).mirror(c.phi, (textio::Rec() << c.psi).str());
    d.load();
    const bool north = c.arm == 1;
    const double L = north ? init::brasn : init::brasw;
    const double R1 = north ? mirrors::rayc11 : mirrors::rayc21;
    const double R2 = north ? mirrors::rayc1 : mirrors::rayc2;
    Detector::kernel(c.arm, L);

    ::testing::internal::CaptureStdout();
    propag::cav(c.arm, "lock", init::e0);
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Centres of curvature in the frame of the beam running toward the end mirror.
    const double t1 = c.input ? c.theta : 0, t2 = c.input ? 0 : c.theta;
    const Point a1{R1 * t1 * std::cos(c.psi), R1 * t1 * std::sin(c.psi)};
    const Point a2{-R2 * t2 * std::cos(c.psi), R2 * t2 * std::sin(c.psi)};
    const double den = R1 + R2 - L;
    const Point p1{a1.x + (a2.x - a1.x) * R1 / den, a1.y + (a2.y - a1.y) * R1 / den};
    const Point p2{a1.x + (a2.x - a1.x) * (R1 - L) / den, a1.y + (a2.y - a1.y) * (R1 - L) / den};

    const field& inside = north ? propag::enc : propag::ewc;
    const field& leaving = north ? propag::entrc : propag::ewtrc;
    const Point m1 = centroid(inside), m2 = centroid(leaving);
    // The shift is well above the grid's rounding and well inside the beam.
    const double size1 = std::hypot(p1.x, p1.y), size2 = std::hypot(p2.x, p2.y);
    ASSERT_GT(size1, 5e-4);
    ASSERT_GT(size2, 5e-4);
    ASSERT_LT(size1, 2e-3);
    EXPECT_LT(std::hypot(m1.x - p1.x, m1.y - p1.y), 0.03 * size1)
        << "input mirror: measured (" << m1.x << ", " << m1.y << "), axis (" << p1.x << ", " << p1.y << ")";
    EXPECT_LT(std::hypot(m2.x - p2.x, m2.y - p2.y), 0.03 * size2)
        << "end mirror: measured (" << m2.x << ", " << m2.y << "), axis (" << p2.x << ", " << p2.y << ")";
    // The arm is resonant: nearly all of the matched input builds up.
    const double gain = hilbert::power(inside) / hilbert::power(init::e0);
    EXPECT_GT(gain, 200) << out;
}

INSTANTIATE_TEST_SUITE_P(EveryArmMirror, TiltAxis, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
