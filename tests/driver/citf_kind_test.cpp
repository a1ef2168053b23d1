// The kind "CITF" as the user drives it: the central interferometer of the
// shipped example (power- and signal-recycling cavities, beam splitter, input
// mirrors as reflectors), first run, y/n question, variation dialogue, data
// and field files; its kernels at "lock" and "unlock" points; its tables.
//
// Set-up: the files of examples/citf on a 64 x 64 grid with a PR1 of power
// transmission 0.3 (recycling gain about 10), so that a run converges in
// about 60 passes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "driver/dialogue.hpp"
#include "driver/kinds.hpp"
#include "interferometers/citf.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

using namespace transcript;

const std::map<std::string, std::string> kParams = {{"ndimx", "64"}, {"ndimy", "64"}};
const std::map<std::string, std::string> kMirrors = {{"tr1", "0.3"}};

void write_setup() { testenv::write_example("citf", kParams, kMirrors); }

Result run_script(const Lines& answers)
{
    std::string input;
    for (const auto& a : answers) input += a + "\n";
    return run_sulvo(input);
}

const std::string kPrec = "P.Recycled beam power  P(erec)=";
const std::string kPdf = "Dark fringe power P(edf)=";

// ---------------------------------------------------------------------------
// The terminal texts of the kind "CITF".
// ---------------------------------------------------------------------------

const std::string kLock = " ->System 'lock':1 or 'unlock':2 ?";

const Lines kInputMenu = join({
    {" ->Choice of the input variable:"},
    beam_items(45),
    {
        " Power Recycling detuning PRM1-PRM2 (rad):   8",
        " BS-ITMx detuning (rad):                     9",
        " BS-ITMy detuning (rad):                    10",
        " Signal Recycling detuning SRM1-SRM2 (rad): 11",
        " ->Number of the variable ?",
    },
});
const Lines kMirrorMenu = {" ->Which mirror ?", " PRM1: 1", " PRM2: 2", " PRM3: 3", " BS:   4", " ITMx: 5",
                           " ITMy: 6",          " SRM1: 7", " SRM2: 8", " SRM3: 9"};
const Lines kItmyMenu = variable_menu(" ->Choice of the ITMy variable:", kInputItemsWide);
const Lines kResults = {
    " ->Choice of the results to plot:",
    " Recycling Cavity Power",
    " Recycling Cavity Coupling with TEM00",
    " Recycling Cavity Field",
    " Dark Fringe Power",
    " Dark Fringe Field",
    "",
    " ->How many values to plot (4 max) ?",
};
const Lines kPlotMenu = {
    " ->Choice of the plot:",
    " Recycling Cavity Power (W):              1",
    " Recycling Cavity and TEM00 Matching (%): 2",
    " Recycling Cavity Field:                  3",
    " Dark Fringe Power (W):                   4",
    " Dark Fringe Field:                       5",
};

// ---------------------------------------------------------------------------
// First run
// ---------------------------------------------------------------------------

// The first run locks the dark fringe and the recycling cavity on the scaled
// input beam: the dark port holds only the residue of the two input mirrors'
// slightly different AR losses, and the recycling gain is that of a
// plane-wave cavity closed by PR1 and the Michelson (a mismatched beam or a
// wrong kernel distance shows as a lower gain).
TEST(CitfFirstRun, LocksTheDarkFringeAndTheRecyclingCavity)
{
    testenv::ScratchDir dir;
    write_setup();
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = after_results_dir(r);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], " Simulation of the Central Interferometer in progress...");
    EXPECT_EQ(l[2], "");
    EXPECT_TRUE(contains(r.out, "\n Done\nElapsed CPU time= ")) << r.out;
    EXPECT_EQ(after_first_run(r), T().b(kAsk)(" Exit")("").l);

    const double prec = report_value(kPrec);
    EXPECT_LT(report_value(kPdf), 1e-8 * prec);
    // Gain tr1^2 / (1 - rprm1 r)^2, r the amplitude round trip: PR2 and PR3
    // twice, the Michelson's reflectivity as reported, and the round-trip
    // losses beyond the mirrors as reported.
    const double rmich = report_value("Michelson reflectivity  ts\xC2\xB2*r11a+rs\xC2\xB2*r21a=");
    const double rtl = report_value("Losses during a round trip (losses of the mirrors not included)=");
    // Beyond the reflectivities (PR2 and PR3 met twice) only diffraction on
    // the 13 cm mirrors remains: a few ppm on this coarse grid, where counting
    // PR2 and PR3 once would add 1 - R2 R3 = 2.75e-4.
    EXPECT_LT(rtl, 1e-5);
    const double rrt = (1 - 2e-5 - 2.3e-4) * (1 - 2e-5 - 5e-6) * rmich * std::sqrt(1 - rtl);
    const double g = 1 - std::sqrt(1 - 2e-5 - 0.3) * rrt;
    EXPECT_NEAR(report_value("P.Recycling gain  P(erec)/P(ein)="), 0.3 / (g * g), 0.01 * 0.3 / (g * g));
    for (const char* f : {"story", "erec", "esrec", "edf", "etr1", "etr2", "eRrec"})
        EXPECT_TRUE(fs::exists(results_file(f))) << f;
}

// ---------------------------------------------------------------------------
// The end of terminal input
// ---------------------------------------------------------------------------

// Every prompt of the dialogue, re-asks included, ends the run with the
// terminal's end-of-input message and status 2 when the input stops there.
TEST(CitfDialogue, EndOfInputAtEveryPrompt)
{
    // A mirror variation through every prompt with a wrong answer at the y/n
    // question and at the lock question; the input menu by a second path.
    const Lines mirror_path = {"x", "y", "2", "4", "3", "0.45", "0.55", "2", "1", "4", "0", "2", "bs.dat"};
    const Lines input_path = {"y", "1"};
    const EndCase cases[] = {
        {&mirror_path, 0, kAsk},
        {&mirror_path, 1, kAsk},  // after "Wrong answer"
        {&mirror_path, 2, kClass},
        {&mirror_path, 3, " SRM3: 9", "->Which mirror ?"},
        {&mirror_path, 4, " ->Number of the variable ?"},
        {&mirror_path, 5, " ->Min value ?"},
        {&mirror_path, 6, " ->Max value ?"},
        {&mirror_path, 7, " ->How many points ?"},
        {&mirror_path, 8, " ->How many values to plot (4 max) ?"},
        {&mirror_path, 9, "->Number of the 1st value to plot ?"},
        {&mirror_path, 10, kLock},
        {&mirror_path, 11, kLock},  // after "Wrong choice"
        {&mirror_path, 12, " ->Data file name ?"},
        {&input_path, 2, " ->Number of the variable ?"},
    };
    testenv::ScratchDir dir;
    write_setup();
    expect_end_of_input(cases);
    // The wrong y/n answer of the first case is "Wrong answer".
    const Result r = run_script({"x"});
    EXPECT_EQ(after_first_run(r), T().b(kAsk).wrong(" Wrong answer").b(kAsk)(kEofAtAsk)("").l);
}

// ---------------------------------------------------------------------------
// Variations through the program
// ---------------------------------------------------------------------------

// A mirror variable in "unlock" mode: the ITMy power transmission (shown as a
// power fraction, though the build holds its amplitude), both field items and
// both power items, wrong answers in every menu. The point at the file value
// runs on the kernels of the first run and reproduces it; raising the ITMy
// transmission unbalances the Michelson and lights the dark port. The field
// files of a point hold the fields whose powers the data file gives.
TEST(CitfVariation, MirrorVariableUnlocked)
{
    testenv::ScratchDir dir;
    write_setup();
    ASSERT_EQ(run_sulvo("n\n").status, 0);
    const double prec0 = report_value(kPrec), pdf0 = report_value(kPdf);

    const Result r = run_script({"y", "2", "0", "6", "10", "3", "0.014", "0.1", "2", "5", "4", "6", "4", "5", "1",
                                 "3", "0", "2", "itmy.dat"});
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines expect = T()
                             .b(kAsk)
                             .b(kClass)
                             .b(kMirrorMenu)
                             .wrong()
                             .b(kMirrorMenu)
                             .b(kItmyMenu)
                             .wrong()
                             .b(kItmyMenu)
                             .present("       0.014000")
                             .range()
                             .b(" ->How many points ?")
                             .b(kResults)
                             .wrong(" Wrong choice, only 4 max")
                             .b(kResults)
                             .b(kPlotMenu)
                             .slot(1)
                             .wrong()
                             .b(kPlotMenu)
                             .slot(1)
                             .slot(2)
                             .slot(3)
                             .slot(4)
                             .b(kLock)
                             .wrong()
                             .b(kLock)
                             .b(" ->Data file name ?")
                             .b("Point number     1")
                             .l;
    EXPECT_EQ(after_first_run(r, "Remaining Time"), expect) << r.out;
    EXPECT_TRUE(contains(r.out, "\n End\n\n")) << r.out;

    const Lines data = testenv::read_lines(results_file("itmy.dat"));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0], " " + pad("ITMy Transmission") + pad("Dark Fringe Power (W)") + pad("") +
                           pad("Recycling Cavity Power (W)") + pad(""));
    EXPECT_EQ(data[1], "");
    const auto recs = numeric_records(data, 2);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& rec : recs) ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(recs[0][0], 0.014);
    EXPECT_EQ(recs[1][0], 0.1);
    EXPECT_EQ(recs[0][2], 0.0);
    EXPECT_EQ(recs[0][4], 0.0);
    EXPECT_NEAR(recs[0][1], pdf0, 1e-5 * pdf0);
    EXPECT_NEAR(recs[0][3], prec0, 1e-5 * prec0);
    // ITMy reflectivity 0.949 against ITMx's 0.993: a dark-port residue
    // of order (r11 - r21)^2 / 4 of the recycled power, far above the first run's.
    EXPECT_GT(recs[1][1], 1e-5 * recs[1][3]);
    EXPECT_GT(recs[1][1], 1e3 * pdf0);
    EXPECT_LT(recs[1][3], prec0);
    for (int i = 0; i < 2; ++i) {
        const std::string n = "  " + std::to_string(i);
        EXPECT_NEAR(field_file_power("edfC_" + n), recs[i][1], 1e-5 * recs[i][1]) << i;
        EXPECT_NEAR(field_file_power("erecC_" + n), recs[i][3], 1e-5 * recs[i][3]) << i;
    }
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, " =>Parameter Variation: " + pad("ITMy Transmission") + "= 0.1\n")) << res;
}

// An input variable in "lock" mode: the waist of the input beam, scaled into
// the recycling cavity at every point. The matching of the recycled field
// with the beam through PR1 is 100 % at the file value and falls as the
// waist departs from it.
TEST(CitfVariation, InputWaistLocked)
{
    testenv::ScratchDir dir;
    write_setup();
    // Waists 1.2 mm, 1.49716 mm (the example's value), 1.79432 mm.
    const Result r = run_script({"y", "1", "12", "1", "0.0012", "0.00179432", "3", "3", "2", "1", "4", "1",
                                 "'waist scan.dat'"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(after_first_run(r, "Remaining Time"),
              T().b(kAsk).b(kClass).b(kInputMenu).wrong().b(kInputMenu).present("       0.001497").range()
                  .b(" ->How many points ?").b(kResults).b(kPlotMenu).slot(1).slot(2).slot(3).b(kLock)
                  .b(" ->Data file name ?").b("Point number     1").l)
        << r.out;
    const Lines data = testenv::read_lines(results_file("waist scan.dat"));
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0], " " + pad("Beam Waist (m)") + pad("Recy.Cav.&TEM00 Match. (%)") +
                           pad("Recycling Cavity Power (W)") + pad("Dark Fringe Power (W)") + pad(""));
    const auto recs = numeric_records(data, 2);
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& rec : recs) ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(recs[0][0], 0.0012);
    EXPECT_NEAR(recs[1][0], 0.00149716, 1e-18);
    EXPECT_GT(recs[1][1], 99.99);
    EXPECT_LT(recs[0][1], 99.0);
    EXPECT_LT(recs[2][1], 99.0);
    // The mismatched beams are partly reflected; the dark fringe is locked
    // again at every point.
    EXPECT_LT(recs[0][2], recs[1][2]);
    EXPECT_LT(recs[2][2], recs[1][2]);
    for (const auto& rec : recs) EXPECT_LT(rec[3], 1e-6 * rec[2]);
    EXPECT_FALSE(fs::exists(results_file("erecC_  0")));
}

// A "lock" variation of the input waist away from the cavity's mode, on the
// example's own recycling cavity (PR1 3 %, gain 59.6) on a grid that resolves
// its mode: every point locks while it iterates, so the cavity's mode stays
// resonant and the recycled power is the matched one times the power
// fraction eta = (2 k / (1 + k^2))^2 that a waist k times the mode's, in the
// same place, couples into it (the closed-form overlap of two coaxial
// Gaussian beams). Measured within 1.3e-4 (the rest of the input builds up
// off resonance). A lock read once
// on the injected beam before the build-up gave 52.2 W and 7.36 W at 1.1 and
// 1.3 in examples/citf (59.1 W and 55.7 W expected).
TEST(CitfVariation, MismatchedWaistsKeepTheCavityModeResonant)
{
    testenv::ScratchDir dir;
    testenv::write_example("citf", kParams, {});
    ASSERT_EQ(run_sulvo("n\n").status, 0);
    const double matched = report_value(kPrec);
    const double w0 = 0.00149716;
    const Result r = run_script({"y", "1", "1", textio::free_real(1.1 * w0), textio::free_real(1.3 * w0), "3", "3",
                                 "2", "1", "4", "1", "waists.dat"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "did not converge")) << r.out;
    const auto recs = numeric_records(testenv::read_lines(results_file("waists.dat")), 2);
    ASSERT_EQ(recs.size(), 3u);
    for (std::size_t i = 0; i < recs.size(); ++i) {
        ASSERT_EQ(recs[i].size(), 4u);
        const double k = recs[i][0] / w0;
        EXPECT_NEAR(k, 1.1 + 0.1 * static_cast<double>(i), 1e-12);
        const double eta = (2 * k / (1 + k * k)) * (2 * k / (1 + k * k));
        EXPECT_NEAR(recs[i][2] / matched, eta, 3e-4) << k << " " << recs[i][2];
        EXPECT_LT(recs[i][3], 1e-9 * recs[i][2]);  // the dark fringe locked again
    }
}

// The four detunings in both lock modes. A locked point rebuilds the kernels
// and locks the dark fringe (the Michelson difference, half on kernel 5 and
// half the other way on kernel 4) and the recycling cavity (kernel 6) again,
// which takes back a detuning of kernel 6 and the differential half of a
// detuning of kernel 4 or 5; an unlocked point runs on the kernels of the
// locked first run with the detuning added. The signal-recycling cavity is
// never locked: its detuning (kernel 8) and the common half of a detuning of
// either Michelson arm (which the recycling lock takes back for the
// power-recycling cavity) stay in both modes; the two arms act alike. Two
// points of the same detuning give the same record: detunings do not pile up
// from point to point.
TEST(CitfVariation, DetuningsInBothModes)
{
    enum Effect { none, recycling_lost, fringe_lost, signal_cavity_moved };
    struct Case {
        int item;  // 8 kernel 6, 9 kernel 4, 10 kernel 5, 11 kernel 8
        int mode;  // 1 lock, 2 unlock
        const char* detuning;
        Effect effect;
    };
    const Case cases[] = {
        {8, 1, "0.3", none},           {8, 2, "0.3", recycling_lost},
        {9, 1, "0.3", signal_cavity_moved}, {9, 2, "0.3", fringe_lost},
        {10, 1, "0.3", signal_cavity_moved}, {10, 2, "0.3", fringe_lost},
        {11, 1, "0.3", signal_cavity_moved}, {11, 2, "0.3", signal_cavity_moved},
        {9, 2, "0", none},
    };
    testenv::ScratchDir dir;
    write_setup();
    ASSERT_EQ(run_sulvo("n\n").status, 0);
    const double prec0 = report_value(kPrec), pdf0 = report_value(kPdf);
    std::map<int, std::vector<double>> locked_arm;  // the locked records of items 9 and 10
    for (const Case& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item) + ", mode " + std::to_string(c.mode) + ", " + c.detuning);
        const Result r = run_script({"y", "1", std::to_string(c.item), c.detuning, c.detuning, "2", "2", "1", "4",
                                     std::to_string(c.mode), "det.dat"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "Present Value=       0.000000\n")) << r.out;
        const auto recs = numeric_records(testenv::read_lines(results_file("det.dat")), 2);
        ASSERT_EQ(recs.size(), 2u);
        ASSERT_EQ(recs[0].size(), 3u);
        EXPECT_EQ(recs[1], recs[0]);
        const double prec = recs[0][1], pdf = recs[0][2];
        if (c.mode == 1 && (c.item == 9 || c.item == 10)) locked_arm[c.item] = recs[0];
        switch (c.effect) {
        case none:
            EXPECT_NEAR(prec, prec0, 1e-5 * prec0);
            EXPECT_NEAR(pdf, pdf0, 1e-3 * pdf0);
            break;
        case recycling_lost:
            EXPECT_LT(prec, 0.5 * prec0);
            break;
        case fringe_lost:
            // One-way phase 0.3 on one arm: the Michelson sends sin^2(0.3)
            // of the light at the splitter toward the dark port (the
            // signal-recycling cavity then shapes what leaves it).
            EXPECT_LT(prec, 0.5 * prec0);
            EXPECT_GT(pdf, 1e-2 * prec);
            break;
        case signal_cavity_moved:
            EXPECT_NEAR(prec, prec0, 1e-5 * prec0);
            EXPECT_LT(pdf, 1e-8 * prec);
            EXPECT_GT(std::fabs(pdf - pdf0), 0.1 * pdf0);
            break;
        }
    }
    // Locked, either arm's detuning leaves the same detector: the dark fringe
    // takes back the difference, the common half stays in both.
    ASSERT_EQ(locked_arm.size(), 2u);
    EXPECT_NEAR(locked_arm[10][1], locked_arm[9][1], 1e-6 * locked_arm[9][1]);
    EXPECT_NEAR(locked_arm[10][2], locked_arm[9][2], 1e-4 * locked_arm[9][2]);
}

// ---------------------------------------------------------------------------
// In-process checks: kernels, tables, the results file
// ---------------------------------------------------------------------------

// Reads the set-up's files as start-up does.
void load_setup()
{
    write_setup();
    init::filene0 = textio::fixed("params.in", 80);
    init::filenmir = textio::fixed("mirrors.in", 80);
    init::filenout = textio::fixed("results.out", 80);
    init::readparam();
    init::setgrid();
    mirrors::readmirror();
    mirrors::defmir();
}

double max_diff(const field& a, const field& b)
{
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (std::size_t q = 0; q < a.size() && q < b.size(); ++q) m = std::max(m, std::abs(a[q] - b[q]));
    return m;
}

// The kernel of the driver's rule for distance d with the current run parameters.
field expected_kernel(double d)
{
    const double pi = std::numbers::pi;
    return propag::defprop(d, std::atan((init::lambda * d) / (pi * (init::w0 * init::w0))) - pi / 2);
}

// Each kernel of the central interferometer with its distance in the
// equivalent telescope of the folded cavities.
struct Path {
    int slot;
    double (*distance)();
};
const Path kPaths[] = {
    {3, [] { return init::pr3bs; }},
    {4, [] { return init::bsni; }},
    {5, [] { return init::bswi; }},
    {6, [] { return init::pr1pr2 / (mirrors::alphar * mirrors::alphar * mirrors::betar); }},
    {7, [] { return init::pr2pr3 / mirrors::alphar; }},
    {8, [] { return init::sr1sr2 / (mirrors::alphas * mirrors::alphas * mirrors::betas); }},
    {9, [] { return init::sr2sr3 / mirrors::alphas; }},
    {10, [] { return init::sr3bs; }},
};

// A "lock" point builds all eight kernels anew from the current wavelength;
// an "unlock" point restores the four kept kernels (6, 8, 4, 5: the locked
// model's turns included) and leaves the other four as the first run had
// them, whatever the wavelength is now.
TEST(CitfKernels, LockRebuildsAllUnlockRestoresFourAndLeavesFour)
{
    testenv::ScratchDir dir;
    load_setup();
    // The folded cavities are scaled: the equivalent distances differ from
    // the physical ones.
    ASSERT_NE(mirrors::alphar, 1.0);
    ASSERT_NE(mirrors::alphas, 1.0);
    sulvo::citf_kernels();
    for (const Path& p : kPaths) {
        SCOPED_TRACE(p.slot);
        EXPECT_LT(max_diff(propag::kernel(p.slot), expected_kernel(p.distance())), 1e-13);
    }
    // The first run's turns of kernels 5 and 6, then the kept copy.
    propag::correct_prop(5, 0.7);
    propag::correct_prop(6, -0.4);
    for (int k : {6, 8, 4, 5}) propag::keepkernel(k);
    std::map<int, field> first;
    for (const Path& p : kPaths) first[p.slot] = propag::kernel(p.slot);
    // A previous point's detunings, and a new wavelength.
    for (int k : {4, 5, 6, 8}) propag::correct_prop(k, 0.25);
    init::lambda *= 1.05;

    sulvo::citf_point_kernels(2);
    for (const Path& p : kPaths) {
        SCOPED_TRACE(p.slot);
        EXPECT_EQ(max_diff(propag::kernel(p.slot), first[p.slot]), 0.0);
    }

    sulvo::citf_point_kernels(1);
    for (const Path& p : kPaths) {
        SCOPED_TRACE(p.slot);
        EXPECT_GT(max_diff(propag::kernel(p.slot), first[p.slot]), 1e-3);
        EXPECT_LT(max_diff(propag::kernel(p.slot), expected_kernel(p.distance())), 1e-13);
    }
    testenv::Detector::release();
}

// Every mirror variable of the tables: its menu line, its label, the mirror
// scalar that a point sets, and its present value (power fractions that the
// build holds as amplitudes shown squared).
TEST(CitfTables, MirrorVariablesSetTheirMirrorScalars)
{
    testenv::ScratchDir dir;
    load_setup();
    const field erec, edf;
    const sulvo::KindTables t = sulvo::citf_tables(erec, edf);
    namespace mr = mirrors;
    const Lines recycling_lines = {"HR coating losses:         1", "Transmission:              2",
                                   "Curvature radius (m):      3", "Tilt angle (rad):          4",
                                   "Tilt orientation (0->2pi): 5", "Mirror offset in x (m):    6",
                                   "Mirror offset in y (m):    7", "Mirror radius (m):         8"};
    const Lines recycling_labels = {"coating losses",   "Transmission",    "Curvature radius (m)",
                                    "Tilt angle (rad)", "Tilt orient. (rad) ", "offset in x (m)",
                                    "offset in y (m)",  "radius (m)"};
    const Lines input_lines = {"HR coating losses:            1", "AR coating losses:            2",
                               "Transmission:                 3", "Curvature radius (m):         4",
                               "Tilt angle (rad):             5", "Tilt orientation (0->2pi):    6",
                               "Mirror offset in x (m):       7", "Mirror offset in y (m):       8",
                               "Mirror radius (m):            9"};
    const Lines input_labels = {"HR coating losses", "AR coating losses", "Transmission",
                                "Curvature radius (m)", "Tilt angle (rad)", "Tilt orient. (rad) ",
                                "offset in x (m)", "offset in y (m)", "radius (m)"};
    struct Mirror {
        std::string name;
        const Lines* lines;
        const Lines* labels;
        std::vector<double*> vars;
        int squared;  // item shown squared (0: none)
    };
    const std::vector<Mirror> expect = {
        {"PRM1", &recycling_lines, &recycling_labels,
         {&mr::pr1, &mr::tr1, &mr::raycprm1, &mr::tetr1, &mr::phir1, &mr::txr1, &mr::tyr1, &mr::rmprm1}, 2},
        {"PRM2", &recycling_lines, &recycling_labels,
         {&mr::pr2, &mr::tr2, &mr::raycprm2, &mr::tetr2, &mr::phir2, &mr::txr2, &mr::tyr2, &mr::rmprm2}, 2},
        {"PRM3", &recycling_lines, &recycling_labels,
         {&mr::pr3, &mr::tr3, &mr::raycprm3, &mr::tetr3, &mr::phir3, &mr::txr3, &mr::tyr3, &mr::rmprm3}, 2},
        {"BS", nullptr, nullptr, {&mr::psc, &mr::psa, &mr::rsc, &mr::rms}, 3},
        {"ITMx", &input_lines, &input_labels,
         {&mr::p11c, &mr::p11a, &mr::t11, &mr::rayc11, &mr::tet11, &mr::phi11, &mr::tx11, &mr::ty11, &mr::rm11}, 3},
        {"ITMy", &input_lines, &input_labels,
         {&mr::p21c, &mr::p21a, &mr::t21, &mr::rayc21, &mr::tet21, &mr::phi21, &mr::tx21, &mr::ty21, &mr::rm21}, 3},
        {"SRM1", &recycling_lines, &recycling_labels,
         {&mr::pd1, &mr::td1, &mr::raycsrm1, &mr::tetd1, &mr::phid1, &mr::txd1, &mr::tyd1, &mr::rmsrm1}, 2},
        {"SRM2", &recycling_lines, &recycling_labels,
         {&mr::pd2, &mr::td2, &mr::raycsrm2, &mr::tetd2, &mr::phid2, &mr::txd2, &mr::tyd2, &mr::rmsrm2}, 2},
        {"SRM3", &recycling_lines, &recycling_labels,
         {&mr::pd3, &mr::td3, &mr::raycsrm3, &mr::tetd3, &mr::phid3, &mr::txd3, &mr::tyd3, &mr::rmsrm3}, 2},
    };
    const Lines bs_lines = {"HR coating losses:          1", "AR coating losses:          2",
                            "HR Reflection:              3", "Mirror radius (m):          4"};
    const Lines bs_labels = {"BS HR coating losses", "BS AR coating losses", "BS HR Reflection", "BS radius (m)"};

    ASSERT_EQ(t.mirrors.size(), expect.size());
    for (std::size_t m = 0; m < expect.size(); ++m) {
        const Mirror& e = expect[m];
        const sulvo::MirrorMenu& mm = t.mirrors[m];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(mm.title, "->Choice of the " + e.name + " variable:");
        ASSERT_EQ(mm.items.size(), e.vars.size());
        for (std::size_t k = 0; k < e.vars.size(); ++k) {
            SCOPED_TRACE(k + 1);
            const sulvo::VarItem& it = mm.items[k];
            EXPECT_EQ(it.menu_line, e.lines ? (*e.lines)[k] : bs_lines[k]);
            EXPECT_EQ(it.label, e.labels ? e.name + " " + (*e.labels)[k] : bs_labels[k]);
            double& v = *e.vars[k];
            const double held = v;
            const double shown = static_cast<int>(k + 1) == e.squared ? held * held : held;
            EXPECT_EQ(it.present(), shown);
            it.set(0.0123);
            EXPECT_EQ(v, 0.0123);
            v = held;
        }
    }
    // The menu lines of the mirror menu in order, "BS:" followed by three blanks.
    Lines menu;
    for (const auto& mm : t.mirrors) menu.push_back(" " + mm.menu_line);
    EXPECT_EQ(menu, Lines(kMirrorMenu.begin() + 1, kMirrorMenu.end()));
    // A range of the BS HR reflection that leaves no room for its HR loss is
    // outside the variable's domain.
    const sulvo::VarItem& rs = t.mirrors[3].items[2];
    EXPECT_TRUE(rs.domain().admits(0.5));
    EXPECT_FALSE(rs.domain().admits(1.0));
    testenv::Detector::release();
}

// The branch appends to the results file through the shared appender only: a
// results file gone after start-up ends the run with status 2 when the first
// run's report is due, and nothing creates it again.
TEST(CitfResults, MissingResultsFileEndsWithStatus2)
{
    testenv::ScratchDir dir;
    load_setup();
    fs::remove(init::results_path());
    try {
        sulvo::kind_citf();
        ADD_FAILURE() << "the report was appended to a missing results file";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(contains(e.what(), "results.out")) << e.what();
    }
    EXPECT_FALSE(fs::exists(init::results_path()));
    testenv::Detector::release();
}

// A point whose locks have not settled at the pass limit goes into the list
// of points that did not converge, which the variation prints at its end,
// with each unsettled lock's error and tolerance as the terminal gave them.
// The point: the model as a "lock" point runs it, its Michelson turned off
// the dark fringe and its pass limit brought down to pass 0, so that both
// locks have just taken out large errors.
TEST(CitfResults, UnsettledLocksAreListedWithThePointsThatDidNotConverge)
{
    testenv::ScratchDir dir;
    load_setup();
    sulvo::recycling_beam();
    sulvo::citf_point_kernels(1);
    propag::correct_prop(5, 0.3);
    field erec = hilbert::newfield(), edf = hilbert::newfield();
    double x = 0;
    propag::unconverged.clear();
    ::testing::internal::CaptureStdout();
    propag::citf(init::e0, "lock", x, erec, edf, 0);
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(propag::unconverged.size(), 3u) << said;

    const std::vector<sulvo::UnconvergedPoint> points{{0.3, propag::unconverged}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sulvo::say_unconverged("BS-ITMy detuning (rad)", 2, points, "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string want = "1 of 2 points did not converge: BS-ITMy detuning (rad)= 0.3 (";
    for (std::size_t k = 0; k < propag::unconverged.size(); ++k) {
        const propag::StopError& e = propag::unconverged[k];
        if (k > 0) {
            // Each lock as the terminal named it.
            const std::string lock = e.what.substr(0, e.what.size() - 6);
            EXPECT_TRUE(contains(said, " No convergence of the " + lock + ". Lock error= " +
                                           textio::free_real(e.error) + " Tolerance= " + textio::free_real(e.threshold)))
                << said;
        }
        const std::string es = textio::ES(e.error, 12, 2), ts = textio::ES(e.threshold, 12, 2);
        want += (k ? "; " : "") + e.what + " " + es.substr(es.find_first_not_of(' ')) + ", threshold " +
                ts.substr(ts.find_first_not_of(' '));
    }
    want += ")";
    EXPECT_EQ(propag::unconverged[0].what, "recycling error");
    EXPECT_EQ(propag::unconverged[1].what, "dark-fringe lock error");
    EXPECT_EQ(propag::unconverged[2].what, "recycling cavity lock error");
    EXPECT_TRUE(contains(out, " " + want + "\n")) << out << "\n" << want;
    EXPECT_TRUE(contains(err, "sulvo: " + want + "\n")) << err;
    testenv::Detector::release();
}

}  // namespace
