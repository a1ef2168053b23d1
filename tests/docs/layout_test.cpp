// The worked matching of docs/layout.md against the shipped examples: the input
// beam of examples/fp is the X arm's eigenmode seen through the ITMx substrate
// (a thin lens of focal length -R/(n - 1)), that of examples/dc the same mode
// carried on through PR3, PR2 and the PR1 substrate; and the figures of its
// grid section (where fast light lands on the periodic window, the laboratory
// sizes of the folded cavities' apertures). The beam parameters are formed
// here in closed form from the examples' own records (two-mirror eigenmode,
// thin lenses, free propagation), not by the program's code.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>

#include "support/testenv.hpp"
#include "support/transcript.hpp"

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

// The X arm's eigenmode at ITMx, x1 past its waist.
cplx arm_mode_at_itm(const std::string& ex)
{
    const double l = record(ex, "params.in", "brasn"), r1 = record(ex, "mirrors.in", "rayc11"),
                 r2 = record(ex, "mirrors.in", "rayc1");
    const double x1 = (r2 - l) * l / (r1 + r2 - 2 * l), x2 = l - x1;
    return {x1, -std::sqrt((r2 - x2) * x2)};
}

// That mode leaving ITMx outward through its substrate.
cplx arm_mode_behind_itm(const std::string& ex)
{
    return lens(arm_mode_at_itm(ex), -record(ex, "mirrors.in", "rayc11") / (record(ex, "mirrors.in", "nni") - 1));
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

// The grid's section of the guide: over the 3 km arm of examples/fp, light of
// spatial frequency f moves lambda f L across the window. It leaves the 0.17 m
// aperture past 53.3 m^-1, the half window past fenx/(2 lambda L) = 62.7 m^-1,
// comes back inside the aperture (at x - fenx) past 72.1 m^-1 and onto the axis
// at 125.3 m^-1; the grid holds frequencies up to 160 m^-1. The arm mode's
// angular spectrum, exp(-pi^2 w0^2 f^2) with its 11.44 mm waist, is 6.3e-3 of
// its peak at 62.7 m^-1.
TEST(LayoutGuide, WhereTheArmsFastLightLandsOnThePeriodicWindow)
{
    const std::string ex = "fp";
    auto p = [&](const char* name) { return record(ex, "params.in", name); };
    const double fen = p("fenx"), l = p("brasn"), rm = record(ex, "mirrors.in", "rm12"), ll = lambda * l;
    EXPECT_EQ(fen, p("feny"));
    EXPECT_EQ(rm, record(ex, "mirrors.in", "rm11"));
    EXPECT_NEAR(rm / ll, 53.3, 0.05);
    EXPECT_NEAR(fen / (2 * ll), 62.7, 0.05);
    EXPECT_NEAR((fen - rm) / ll, 72.1, 0.05);
    EXPECT_NEAR(fen / ll, 125.3, 0.05);
    EXPECT_NEAR(p("ndimx") / (2 * fen), 160.0, 1e-9);
    EXPECT_NEAR(ll * 160.0 - fen, 0.11, 0.005);  // the grid's highest frequency lands 0.11 m off the axis
    const double w0 = waist(arm_mode_at_itm(ex));
    EXPECT_NEAR(w0, 11.44e-3, 0.005e-3);
    EXPECT_NEAR(std::exp(-std::pow(pi * w0 * fen / (2 * ll), 2)), 6.3e-3, 0.05e-3);
}

// The guide's rule for the step: the grid's last spatial frequency,
// ndimx/(2 fenx), at least 3.5/(pi w0) for the narrowest waist w0 on a long
// path (the 11.44 mm waist of the arm mode, whose angular spectrum is
// exp(-(pi w0 f)^2)). Checked on the program against the plane-wave gain
// T1/(1 - r1 r2)^2 of the arm's mirrors: at the rule's limit on 128 samples
// (0.657 m) and on the shipped grid the gain is right to the six digits the
// report prints; 32 x 32 over 0.4 m, which the other rules of the guide let
// through (3.4 samples per beam radius at ITMx, ndimx <= fenx^2/(lambda L)),
// fails this one and loses 4.2 % a round trip.
TEST(LayoutGuide, GridRuleOnTheArmWaistHoldsAtItsLimit)
{
    const std::string ex = "fp";
    auto m = [&](const char* name) { return record(ex, "mirrors.in", name); };
    const double t1 = m("t11"), r1 = std::sqrt(1 - t1 - m("p11c")), r2 = std::sqrt(1 - m("t12") - m("p12"));
    const double gain = t1 / ((1 - r1 * r2) * (1 - r1 * r2));
    EXPECT_NEAR(gain, 281.507, 5e-4);
    const double w0 = waist(arm_mode_at_itm(ex)), l = record(ex, "params.in", "brasn");
    auto accepted = [&](int n, double fen) { return pi * w0 * n / (2 * fen) >= 3.5; };
    struct Grid {
        int n;
        const char* fen;
    };
    for (const Grid& g : {Grid{128, "0.657"}, Grid{128, "0.4"}, Grid{32, "0.4"}}) {
        SCOPED_TRACE(std::to_string(g.n) + " over " + g.fen);
        const double fen = std::stod(g.fen);
        testenv::ScratchDir dir;
        const std::string n = std::to_string(g.n);
        testenv::write_example(ex, {{"ndimx", n}, {"ndimy", n}, {"fenx", g.fen}, {"feny", g.fen}}, {});
        const transcript::Result res = transcript::run_sulvo("n\n");
        ASSERT_EQ(res.status, 0) << res.out;
        const double q = transcript::report_value("Power enhancement Q=");
        if (accepted(g.n, fen)) {
            EXPECT_NEAR(q, gain, 5e-4);
            EXPECT_LT(transcript::report_value("Losses during a round trip (mirror losses not included)="), 1e-9);
        } else {
            // What the guide's other rules ask of it, met: the beam at ITMx
            // over three samples a radius, the arm's light kept in the window.
            const cplx at_itm = arm_mode_at_itm(ex);
            EXPECT_GT(std::sqrt(lambda / (pi * (1.0 / at_itm).imag())) / (fen / g.n), 3.4);
            EXPECT_LE(g.n, fen * fen / (lambda * l));
            EXPECT_LT(q, 0.1 * gain);
            EXPECT_GT(transcript::report_value("Losses during a round trip (mirror losses not included)="), 0.04);
        }
    }
    EXPECT_FALSE(accepted(128, 0.66));  // 0.657 m is the widest window that 128 samples allow
}

// CITF has no arms: the narrowest waist on its paths is the 8.04 mm one of the
// arm mode leaving an input mirror through its substrate, toward PR3 and SR3,
// and the guide's rule takes it there: the grid reaches 3.5/(pi w0), 128
// samples over at most 0.46190 m. At 0.4618 m, the widest window of four
// digits within that limit, the recycling gain is that of the shipped finer
// grid; 64 and 32 samples over 0.4 m, which the rule read on the 43.8 mm beams
// of the folded recycling paths would let through, lose light at every round
// trip and lower the gain.
TEST(LayoutGuide, CitfGridRuleOnTheWaistBehindTheInputMirrors)
{
    const std::string ex = "citf";
    const double w0 = waist(arm_mode_behind_itm(ex));
    EXPECT_NEAR(w0, 8.04e-3, 0.005e-3);
    auto reach = [&](double w, int n, double fen) { return pi * w * n / (2 * fen); };
    EXPECT_NEAR(pi * w0 * 128 / (2 * 3.5), 0.46190, 5e-6);  // the widest window that 128 samples allow
    EXPECT_GE(reach(w0, 128, 0.4618), 3.5);
    EXPECT_LT(reach(w0, 128, 0.4625), 3.5);
    struct Grid {
        int n;
        const char* fen;
    };
    auto run = [&](const Grid& g) {
        testenv::ScratchDir dir;
        const std::string n = std::to_string(g.n);
        testenv::write_example(ex, {{"ndimx", n}, {"ndimy", n}, {"fenx", g.fen}, {"feny", g.fen}}, {});
        const transcript::Result res = transcript::run_sulvo("n\n");
        EXPECT_EQ(res.status, 0) << res.out;
        return std::pair{transcript::report_value("P.Recycling gain  P(erec)/P(ein)="),
                         transcript::report_value("Losses during a round trip (losses of the mirrors not included)=")};
    };
    const auto [shipped_gain, shipped_loss] = run({128, "0.4"});
    EXPECT_NEAR(shipped_gain, 59.6488, 5e-4);
    EXPECT_LT(shipped_loss, 1e-7);
    {
        SCOPED_TRACE("128 over 0.4618, the rule's limit");
        const auto [gain, loss] = run({128, "0.4618"});
        EXPECT_NEAR(gain, shipped_gain, 1e-5 * shipped_gain);
        EXPECT_LT(loss, 1e-7);
    }
    for (const Grid& g : {Grid{64, "0.4"}, Grid{32, "0.4"}}) {
        SCOPED_TRACE(std::to_string(g.n) + " over " + g.fen);
        // Fine by a rule on the folded paths' beams, coarse for the 8.04 mm waist.
        EXPECT_GT(reach(43.8e-3, g.n, 0.4), 5.0);
        EXPECT_LE(reach(w0, g.n, 0.4), 2.05);
        const auto [gain, loss] = run(g);
        EXPECT_GT(loss, 1e-6);
        EXPECT_LT(gain, shipped_gain - 2e-3);
    }
}

// The apertures of PR1, PR2, SR1 and SR2 are radii in the straight telescope's
// frame, whose scale is PR3's (SR3's): in the laboratory the records of
// examples/dc (0.13 m) are 7.28, 14.99, 6.76 and 20.00 mm, each 3.0 times the
// arm mode's width there, as PR3's and SR3's 0.13 m are on its 43.8 mm.
TEST(LayoutGuide, FoldedCavityAperturesAtTheirLaboratorySize)
{
    const std::string ex = "dc";
    auto m = [&](const char* name) { return record(ex, "mirrors.in", name); };
    auto p = [&](const char* name) { return record(ex, "params.in", name); };
    struct Side {
        const char *itm, *n, *l1, *l2, *m3, *l23, *m2, *l12, *rm1, *rm2, *rm3;
        double lab1, lab2;  // mm
    };
    const Side sides[] = {
        {"rayc11", "nni", "pr3bs", "bsni", "raycprm3", "pr2pr3", "raycprm2", "pr1pr2", "rmprm1", "rmprm2", "rmprm3",
         7.28, 14.99},
        {"rayc21", "nwi", "sr3bs", "bswi", "raycsrm3", "sr2sr3", "raycsrm2", "sr1sr2", "rmsrm1", "rmsrm2", "rmsrm3",
         6.76, 20.00},
    };
    const cplx q0 = arm_mode_at_itm(ex);
    auto width = [](cplx q) { return std::sqrt(lambda / (pi * (1.0 / q).imag())); };
    for (const Side& s : sides) {
        SCOPED_TRACE(s.rm1);
        const cplx q2 = lens(lens(q0, -m(s.itm) / (m(s.n) - 1)) + p(s.l1) + p(s.l2), m(s.m3) / 2);  // leaving SR3/PR3
        const cplx q3 = q2 + p(s.l23), q5 = lens(q3, m(s.m2) / 2) + p(s.l12);                      // at PR2, at PR1
        const double w_3 = width(q2), w_2 = width(q3), w_1 = width(q5);
        const double alpha = w_2 / w_3, alphabeta = w_1 / w_3;
        EXPECT_NEAR(w_3, 43.8e-3, 0.05e-3);
        EXPECT_NEAR(m(s.rm1) * alphabeta * 1e3, s.lab1, 0.005);
        EXPECT_NEAR(m(s.rm2) * alpha * 1e3, s.lab2, 0.005);
        for (double widths : {m(s.rm1) * alphabeta / w_1, m(s.rm2) * alpha / w_2, m(s.rm3) / w_3})
            EXPECT_NEAR(widths, 3.0, 0.05);
    }
}
