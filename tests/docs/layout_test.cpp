// The worked matching of docs/layout.md against the shipped examples: the input
// beam of examples/fp is the X arm's eigenmode seen through the ITMx substrate
// (a thin lens of focal length -R/(n - 1)), that of examples/dc the same mode
// carried on through PR3, PR2 and the PR1 substrate. The beam parameters are
// formed here in closed form from the examples' own records (two-mirror
// eigenmode, thin lenses, free propagation), not by the program's code.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>
#include <string>

#include "support/testenv.hpp"

namespace {

using cplx = std::complex<double>;
constexpr double pi = std::numbers::pi;
constexpr double lambda = 1.064e-6;

// The value of the record of example `ex`'s file `file` whose comment begins
// with `name` followed by ":" or a blank.
double record(const std::string& ex, const std::string& file, const std::string& name)
{
    for (const std::string& line : testenv::read_lines(std::string(SULVO_SOURCE_DIR) + "/examples/" + ex + "/" + file)) {
        const std::size_t bang = line.find('!');
        if (bang == std::string::npos) continue;
        const std::string comment = line.substr(line.find_first_not_of(' ', bang + 1));
        if (comment.rfind(name, 0) != 0 || comment.size() == name.size()) continue;
        const char after = comment[name.size()];
        if (after != ':' && after != ' ') continue;
        std::istringstream in(line);
        double v = 0;
        in >> v;
        return v;
    }
    ADD_FAILURE() << "no record " << name << " in examples/" << ex << "/" << file;
    return NAN;
}

// q = z - i zR of a beam z past its waist. A thin lens of focal length f.
cplx lens(cplx q, double f) { return 1.0 / (1.0 / q - 1.0 / f); }
double waist(cplx q) { return std::sqrt(lambda * -q.imag() / pi); }

// The X arm's eigenmode leaving ITMx outward through its substrate.
cplx arm_mode_behind_itm(const std::string& ex)
{
    const double l = record(ex, "params.in", "brasn"), r1 = record(ex, "mirrors.in", "rayc11"),
                 r2 = record(ex, "mirrors.in", "rayc1"), n = record(ex, "mirrors.in", "nni");
    const double x1 = (r2 - l) * l / (r1 + r2 - 2 * l), x2 = l - x1;
    const cplx q(x1, -std::sqrt((r2 - x2) * x2));
    return lens(q, -r1 / (n - 1));
}

}  // namespace

TEST(LayoutGuide, FabryPerotInputBeamIsTheArmModeThroughTheItmSubstrate)
{
    const cplx q = arm_mode_behind_itm("fp");
    // The worked numbers of the guide: 8.04 mm, a waist 997.97 m ahead.
    EXPECT_NEAR(waist(q), 8.0405e-3, 1e-7);
    EXPECT_NEAR(-q.real(), -997.97, 0.005);
    // The shipped records, rounded: w0 0.008041, posit -997.98.
    EXPECT_NEAR(record("fp", "params.in", "w0"), waist(q), 1e-4 * waist(q));
    EXPECT_NEAR(record("fp", "params.in", "posit"), -q.real(), 0.02);
}

TEST(LayoutGuide, RecycledInputBeamIsTheArmModeCarriedToPr1)
{
    const std::string ex = "dc";
    auto m = [&](const char* name) { return record(ex, "mirrors.in", name); };
    auto p = [&](const char* name) { return record(ex, "params.in", name); };
    cplx q = arm_mode_behind_itm(ex);
    q += p("pr3bs") + p("bsni");
    q = lens(q, m("raycprm3") / 2);  // a mirror of radius R: a lens of focal length R/2
    q += p("pr2pr3");
    q = lens(q, m("raycprm2") / 2);
    q += p("pr1pr2");
    q = lens(q, -m("raycprm1") / (m("nprm1") - 1));
    EXPECT_NEAR(p("w0"), waist(q), 5e-6 * waist(q));
    EXPECT_NEAR(p("posit"), -q.real(), 1e-5);
    // PR1's radius is the wavefront radius of that mode arriving at PR1
    // (1/R = Re 1/q; a mirror of that radius sends the mode back onto
    // itself), so the recycling cavity is matched to the arm.
    cplx at_pr1 = arm_mode_behind_itm(ex) + p("pr3bs") + p("bsni");
    at_pr1 = lens(lens(at_pr1, m("raycprm3") / 2) + p("pr2pr3"), m("raycprm2") / 2) + p("pr1pr2");
    EXPECT_NEAR(1.0 / (1.0 / at_pr1).real(), m("raycprm1"), 0.01);
}
