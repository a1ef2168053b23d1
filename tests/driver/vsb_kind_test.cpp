// The kind "Main&VSB" (the whole detector with the carrier and video
// sideband pairs) as the user drives it: its first run and the sidebands'
// resonance in the recycling cavity, the results and plot menus in groups
// that follow the first two modulation frequencies (the four combinations,
// each with a variation, its data file and field files), the variable menus
// with their wrong answers and refused ranges, a point at which a pair's
// frequency is 0, the end of terminal input at every prompt and a missing
// results file.
//
// Set-up: the files of examples/main-vsb without the ETM map, with input
// mirrors and PR1 of power transmission 0.1 (arm finesse about 60). The
// dialogue runs on a 32 x 32 grid (a model run takes about a tenth of a
// second), the physics on 64 x 64.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;
using namespace transcript;

namespace {

// Modulation frequencies against the 57.3 m recycling cavity of the example
// (free spectral range c / 114.6 m = 2.61599 MHz): 3.5 ranges, where a
// sideband that the arms reflect with the sign opposite to the carrier's
// resonates, and 3 ranges, where it is anti-resonant.
const std::string kResonant = "9.1582e6";
const std::string kAntiResonant = "7.84797e6";

void write_setup(const std::string& grid, const std::string& fm, const std::string& fm2,
                 std::map<std::string, std::string> params = {})
{
    for (const auto& kv : std::map<std::string, std::string>{
             {"ndimx", grid}, {"ndimy", grid}, {"fm", fm}, {"fm2", fm2}, {"fm3", "0"}})
        params.emplace(kv);
    testenv::write_example("main-vsb", params,
                           {{"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"ndefich12", "nomap"}});
}

// ---------------------------------------------------------------------------
// The terminal texts of the kind.
// ---------------------------------------------------------------------------

const Lines kInputMenu = join({
    {" ->Choice of the input variable:"},
    beam_items(45),
    {
        " fm1 (Hz):                                   8",
        " fm2 (Hz):                                   9",
        " X Arm detuning (rad):                      10",
        " Y Arm detuning (rad):                      11",
        " Power Recycling detuning PRM1-PRM2 (rad):  12",
        " BS-ITMx detuning (rad):                    13",
        " BS-ITMy detuning (rad):                    14",
        " Signal Recycling detuning SRM1-SRM2 (rad): 15",
        " ->Number of the variable ?",
    },
});
const Lines& kMirrorMenu = kDetectorMirrors;
// The eight-item mirrors, PRM1 with its offset lines without their unit.
const Lines kPrm1Menu = variable_menu(" ->Choice of the PRM1 variable:",
                                      eight_items(" Tilt angle (rad):          4", " Mirror offset in x:        6",
                                                  " Mirror offset in y:        7"));
const Lines kEtmxMenu = variable_menu(" ->Choice of the ETMx mirror variable:", eight_items());
const Lines kSrm3Menu = variable_menu(" ->Choice of the SRM3 variable:", eight_items());

const Lines kCarrierResults = join({{" ->Choice of the results to plot:", " ---CARRIER---"}, kDetectorResults});
Lines pair_results(const std::string& heading, const std::string& lower, const std::string& upper)
{
    Lines v = {"", heading};
    for (const std::string& s : {lower, upper})
        for (const char* r : {"Recycling Cavity Power (W)", "Recycling Cavity and TEM00 Matching (%)",
                              "Recycling Cavity Field", "Dark Fringe Power (W)", "Dark Fringe Field"})
            v.push_back(" " + s + " " + r);
    return v;
}
// The first pair's results end with one more empty record.
const Lines kPair1Results = [] {
    Lines v = pair_results(" ---LSB & USB---", "LSB", "USB");
    v.push_back("");
    return v;
}();
const Lines kPair2Results = pair_results(" ---LSB2 & USB2---", "LSB2", "USB2");

const Lines kCarrierPlots = {
    " ->Choice of the plot:",
    " ---CARRIER---",
    " CAR Recycling Cavity Power (W):              1",
    " CAR Recycling Cavity and TEM00 Matching (%): 2",
    " CAR Recycling Cavity Field:                  3",
    " CAR X Arm Cavity Power (W):                  4",
    " CAR X Arm Cavity Field:                      5",
    " CAR X Cavity Round Trip Losses (ppm):        6",
    " CAR Y Arm Cavity Power (W):                  7",
    " CAR Y Arm Cavity Field:                      8",
    " CAR Y Cavity Round Trip Losses (ppm):        9",
    " CAR Dark Fringe Power (W):                  10",
    " CAR Dark Fringe Field:                      11",
};
const Lines kPair1Plots = {
    "",
    " ---LSB & USB---",
    " LSB Recycling Cavity Power (W):              12",
    " LSB Recycling Cavity and TEM00 Matching (%): 13",
    " LSB Recycling Cavity Field:                  14",
    " LSB Dark Fringe Power (W):                   15",
    " LSB Dark Fringe Field:                       16",
    " USB Recycling Cavity Power (W):              17",
    " USB Recycling Cavity and TEM00 Matching (%): 18",
    " USB Recycling Cavity Field:                  19",
    " USB Dark Fringe Power (W):                   20",
    " USB Dark Fringe Field:                       21",
};
const Lines kPair2Plots = {
    "",
    " ---LSB2 & USB2---",
    " LSB2 Recycling Cavity Power (W):              22",
    " LSB2 Recycling Cavity and TEM00 Matching (%): 23",
    " LSB2 Recycling Cavity Field:                  24",
    " LSB2 Dark Fringe Power (W):                   25",
    " LSB2 Dark Fringe Field:                       26",
    " USB2 Recycling Cavity Power (W):              27",
    " USB2 Recycling Cavity and TEM00 Matching (%): 28",
    " USB2 Recycling Cavity Field:                  29",
    " USB2 Dark Fringe Power (W):                   30",
    " USB2 Dark Fringe Field:                       31",
};
const Lines kLock = {" ->System 'lock':1 or 'unlock':2 ?"};

// Appends the results list or the plot menu of the groups shown.
void append(T& t, const Lines& car, const Lines& p1, const Lines& p2, bool pair1, bool pair2)
{
    t.b(car);
    if (pair1) t.l.insert(t.l.end(), p1.begin(), p1.end());
    if (pair2) t.l.insert(t.l.end(), p2.begin(), p2.end());
}

// ---------------------------------------------------------------------------
// First run
// ---------------------------------------------------------------------------

// The first run: its progress lines, the carrier locked as in "Main", and
// each sideband converged on the carrier's kernels. In one run, pair 1 sits
// at 3 free spectral ranges of the recycling cavity and pair 2 at 3.5: the
// arms, off resonance for both, reflect them with the sign opposite to the
// locked carrier's, so pair 2 resonates in the recycling cavity and pair 1
// is rejected. Lower and upper sidebands of a symmetric, undetuned detector
// see the same cavity. Each component writes its report block, field files
// and history.
TEST(VsbFirstRun, SidebandsResonateInTheRecyclingCavityAtHalfIntegerRanges)
{
    testenv::ScratchDir dir;
    write_setup("64", kAntiResonant, kResonant);
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = after_results_dir(r);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], " Simulation of PEMLO with Video SideBands in progress...");
    EXPECT_EQ(l[2], "");
    EXPECT_TRUE(contains(r.out, "\n Done\nElapsed CPU time= ")) << r.out;
    EXPECT_EQ(after_first_run(r), T().b(kAsk)(" Exit")("").l);

    EXPECT_GT(report_value("Recycling gain  P(erecC)/P(ein)="), 2.0);
    const double g_lsb = report_value("Recycling gain  P(erecLSB)/P(ein)=");
    const double g_usb = report_value("Recycling gain  P(erecUSB)/P(ein)=");
    const double g_lsb2 = report_value("Recycling gain  P(erecLSB2)/P(ein)=");
    const double g_usb2 = report_value("Recycling gain  P(erecUSB2)/P(ein)=");
    // Nearly lossless arms reflect the sidebands whole, so the recycling cavity
    // is PR1 (power transmission 0.1) in front of a mirror of reflectivity
    // about 1: gain t^2 / (1 - r)^2 = 38 on resonance (less, as the arms'
    // reflection phase shifts the resonance a little), t^2 / (1 + r)^2 = 0.026
    // half-way between resonances.
    EXPECT_GT(g_lsb2, 10.0);
    EXPECT_LT(g_lsb, 0.1);
    EXPECT_NEAR(g_lsb, g_usb, 0.02 * g_usb);
    EXPECT_NEAR(g_lsb2, g_usb2, 0.02 * g_usb2);
    for (const char* f : {"erecC", "erecLSB", "erecUSB", "erecLSB2", "edfUSB2", "eXLSB", "storyLSB", "storyUSB2"})
        EXPECT_TRUE(fs::exists(results_file(f))) << f;
    // Pair 3 (fm3 0) is not computed: its files hold zero fields and no record.
    int nonzero = -1;
    EXPECT_EQ(field_file_power("erecLSB3", 64, &nonzero), 0.0);
    EXPECT_EQ(nonzero, 0);
    EXPECT_EQ(testenv::read_file(results_file("storyUSB3")), "");
}

// A pair switched off after a run that computed it: every one of its 26 files
// is this run's (12 field files of zeros a sideband, each history file
// without a record), none the earlier run's fields; in a single run, and at
// a point of a scan, where its field files are as the point's own file of
// the same field (written by the same writer). Pair 1 and the carrier are
// written as ever.
TEST(VsbFirstRun, APairSwitchedOffLeavesNoEarlierRunsFiles)
{
    struct Case {
        const char* name;
        std::string second_fm2;  // fm2 of the second run
        std::string answers;     // of the second run
        const char* point_file;  // a point file of pair 2's recycled field, of the second run
    };
    const Case cases[] = {
        {"a whole run with fm2 0", "0", "n\n", nullptr},
        {"a one-point scan of fm2 at 0", kResonant, "y\n1\n9\n0\n0\n1\n1\n24\n1\nd2.dat\n", "erecLSB2_  0"},
    };
    std::vector<std::string> pair2;
    for (const char* s : {"LSB2", "USB2"})
        for (const char* f : {"erec", "esrec", "edf", "etr1", "etr2", "eRrec", "eX", "eY", "eXtr", "eYtr", "eXref",
                              "eYref"})
            pair2.push_back(f + std::string(s));
    ASSERT_EQ(pair2.size(), 24u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::ScratchDir dir;
        // The earlier run: pair 2 on, its files hold its fields and records.
        write_setup("16", kAntiResonant, kResonant, {{"pbl", "0.01"}, {"pbl2", "0.005"}});
        ASSERT_EQ(run_sulvo("n\n").status, 0);
        for (const std::string& f : pair2) EXPECT_GT(field_file_power(f, 16), 0.0) << f;
        EXPECT_NE(testenv::read_file(results_file("storyLSB2")), "");
        EXPECT_NE(testenv::read_file(results_file("storyUSB2")), "");

        write_setup("16", kAntiResonant, c.second_fm2, {{"pbl", "0.01"}, {"pbl2", "0.005"}});
        const Result r = run_sulvo(c.answers);
        ASSERT_EQ(r.status, 0) << r.out;
        for (const std::string& f : pair2) {
            int nonzero = -1;
            EXPECT_EQ(field_file_power(f, 16, &nonzero), 0.0) << f;
            EXPECT_EQ(nonzero, 0) << f;
            if (c.point_file) {
                EXPECT_EQ(testenv::read_file(results_file(f)), testenv::read_file(results_file(c.point_file))) << f;
            }
        }
        EXPECT_EQ(testenv::read_file(results_file("storyLSB2")), "");
        EXPECT_EQ(testenv::read_file(results_file("storyUSB2")), "");
        EXPECT_GT(field_file_power("erecLSB", 16), 0.0);
        EXPECT_NE(testenv::read_file(results_file("storyUSB")), "");
    }
}

// ---------------------------------------------------------------------------
// Menus in groups: the four combinations of the first two frequencies
// ---------------------------------------------------------------------------

// For each combination, a variation of two points whose first plot slot is
// first answered with the number of an item that the combination leaves out
// (refused, the grouped plot menu shown again), then the four slots: the
// terminal transcript from the results list to the data file's name, the data
// file's header with item 10's label as the groups decide it, one record per
// point, the field files of the field item, and one value or field of the
// last point equal to the model's own report of that point. After every
// point all 91 result fields are released: the next point's model run
// allocates them again.
TEST(VsbVariation, MenusFollowTheModulationFrequencies)
{
    struct Case {
        std::string fm, fm2;
        std::string variable;  // answers up to the variable
        std::string label;     // variable label
        std::string range;     // min and max
        int refused;
        std::array<int, 4> slots;
        std::array<std::string, 4> labels;
        std::string field;     // field file of point index 1
        std::string report;    // report row of the last point
        int checked;           // slot (1..4) holding that row's value; the field file when 0
    };
    const Case cases[] = {
        {"0", "0", "1\n10\n", "X Arm detuning (rad)", "0\n0.01\n", 12, {10, 3, 2, 6},
         {"Dark Fringe Power (W)", "", "CAR Recy&TEM00 Match. (%)", "CAR X Arm RTL (ppm)"}, "erecC_  1",
         "Dark fringe power  P(edfC)=", 1},
        {"6.5e6", "0", "1\n8\n", "fm1 (Hz)", "6e6\n7e6\n", 22, {12, 16, 10, 18},
         {"LSB Recy. Cavity Power (W)", "", "CAR Dark Fringe Power (W)", "USB Recy&TEM00 Match. (%)"},
         "edfLSB_  1", "Recycled beam power  P(erecLSB)=", 1},
        {"0", "9e6", "1\n9\n", "fm2 (Hz)", "9e6\n9.2e6\n", 12, {22, 29, 10, 28},
         {"LSB2 Recy. Cavity Power (W)", "", "CAR Dark Fringe Power (W)", "USB2 Recy&TEM00 Match.(%)"},
         "erecUS2B_  1", "Recycled beam power  P(erecLSB2)=", 1},
        {"6.5e6", "9e6", "2\n5\n5\n", "ITMx Tilt angle (rad)", "0\n1e-7\n", 32, {31, 19, 23, 10},
         {"", "", "LSB2 Recy&TEM00 Match.(%)", "CAR Dark Fringe Power (W)"}, "erecUSB_  1",
         "Recycled beam power  P(erecUSB)=", 0},
    };
    testenv::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("fm=" + c.fm + " fm2=" + c.fm2);
        write_setup("32", c.fm, c.fm2, {{"pbl", "0.01"}, {"pbl2", "0.005"}});
        const bool pair1 = c.fm != "0", pair2 = c.fm2 != "0";
        std::string input = "y\n" + c.variable + c.range + "2\n4\n" + std::to_string(c.refused) + "\n";
        for (int s : c.slots) input += std::to_string(s) + "\n";
        input += "2\nd.dat\n";
        const Result r = run_sulvo(input);
        ASSERT_EQ(r.status, 0) << r.out;

        T t;
        append(t, kCarrierResults, kPair1Results, kPair2Results, pair1, pair2);
        t.b(" ->How many values to plot (4 max) ?");
        append(t, kCarrierPlots, kPair1Plots, kPair2Plots, pair1, pair2);
        t.slot(1).wrong();
        append(t, kCarrierPlots, kPair1Plots, kPair2Plots, pair1, pair2);
        t.slot(1).slot(2).slot(3).slot(4).b(kLock).b(" ->Data file name ?").b("Point number     1");
        const Lines got = after_first_run(r, "Remaining Time");
        const auto from = std::find(got.begin(), got.end(), " ->Choice of the results to plot:");
        ASSERT_NE(from, got.end()) << r.out;
        EXPECT_EQ(Lines(from - 1, got.end()), t.l) << r.out;

        const Lines data = testenv::read_lines(results_file("d.dat"));
        ASSERT_EQ(data.size(), 4u);
        std::string header = " " + pad(c.label);
        for (const auto& lab : c.labels) header += pad(lab);
        EXPECT_EQ(data[0], header);
        EXPECT_EQ(data[1], "");
        const auto recs = numeric_records(data, 2);
        ASSERT_EQ(recs.size(), 2u);
        for (const auto& rec : recs) ASSERT_EQ(rec.size(), 5u);
        for (int j = 0; j < 4; ++j) {
            if (!c.labels[j].empty()) continue;
            for (const auto& rec : recs) EXPECT_EQ(rec[1 + j], 0.0) << j;
        }
        EXPECT_TRUE(fs::exists(results_file(c.field)));
        const double reported = report_value(c.report);
        const double got_value = c.checked ? recs[1][c.checked] : field_file_power(c.field, 32);
        EXPECT_NEAR(got_value, reported, 1e-6 * reported + 1e-15);
        // Every point, in "unlock" mode too, appends its variation header.
        const std::string res = testenv::read_file(results_file("results.out"));
        EXPECT_TRUE(contains(res, " =>Parameter Variation: " + pad(c.label) + "=")) << res;
    }
}

// ---------------------------------------------------------------------------
// Variable menus, wrong answers and refused ranges
// ---------------------------------------------------------------------------

// The variable menus with a wrong answer at each: the input menu with the two
// frequencies, the mirror menu, PRM1's offsets without their unit, ETMx's
// "mirror variable" title, SRM3's tilt line at the common width; the present
// values (a frequency as read, a detuning 0); a frequency range whose |Min|
// exceeds |Max|, or that is not a finite real, refused and the present value
// shown again. K = 0: no plot menu and no data file; the points still run.
TEST(VsbDialogue, VariableMenusAndRefusedRanges)
{
    struct Case {
        std::string answers;  // up to the variable
        Lines menus;          // after the class question
        std::string present;
        std::string refused;  // a refused range
        std::string message;
        std::string range;    // the accepted range
    };
    const Case cases[] = {
        {"1\n16\n8\n", T().b(kInputMenu).wrong().b(kInputMenu).l, " 6500000.000000", "-7e6\n6e6\n",
         " Wrong choice, |Min| must be < to |Max|", "6e6\n7e6\n"},
        {"1\n9\n", T().b(kInputMenu).l, " 9000000.000000", "NaN\nNaN\n", " Wrong choice, fm2 (Hz) must be a finite real",
         "9e6\n9e6\n"},
        {"1\n15\n", T().b(kInputMenu).l, "       0.000000", "1\n-0.5\n", " Wrong choice, |Min| must be < to |Max|",
         "0\n0\n"},
        {"2\n12\n1\n9\n6\n", T().b(kMirrorMenu).wrong().b(kMirrorMenu).b(kPrm1Menu).wrong().b(kPrm1Menu).l,
         "       0.000000", "0.01\n0.001\n", " Wrong choice, |Min| must be < to |Max|", "0\n0\n"},
        {"2\n7\n1\n", T().b(kMirrorMenu).b(kEtmxMenu).l, "       0.000030", "3e-5\n-1e-5\n",
         " Wrong choice, |Min| must be < to |Max|", "3e-5\n3e-5\n"},
        {"2\n11\n4\n", T().b(kMirrorMenu).b(kSrm3Menu).l, "       0.000000", "1\n0.5\n",
         " Wrong choice, |Min| must be < to |Max|", "0\n0\n"},
    };
    testenv::ScratchDir dir;
    write_setup("32", "6.5e6", "9e6", {{"pbl", "0.01"}, {"pbl2", "0.005"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        const Result r = run_sulvo("y\n" + c.answers + c.refused + c.range + "1\n0\n2\n");
        ASSERT_EQ(r.status, 0) << r.out;
        T t;
        t.b(kAsk).b(kClass);
        t.l.insert(t.l.end(), c.menus.begin(), c.menus.end());
        t.present(c.present).range().wrong(c.message).present(c.present).range().b(" ->How many points ?");
        append(t, kCarrierResults, kPair1Results, kPair2Results, true, true);
        t.b(" ->How many values to plot (4 max) ?").b(kLock).b("Point number     1");
        EXPECT_EQ(after_first_run(r, "Remaining Time"), t.l) << r.out;
        EXPECT_TRUE(contains(r.out, "\n End\n\n")) << r.out;
    }
}

// Every prompt of the dialogue, re-asks included, ends the run with the
// terminal's end-of-input message and status 2 when the input stops there.
TEST(VsbDialogue, EndOfInputAtEveryPrompt)
{
    const Lines mirror_path = {"x", "y",     "2",    "0", "1", "0", "6",  "0.3", "0.2", "-1e-3",
                               "1e-3", "0", "1", "5", "1", "12", "11", "3", "1",   "m.dat"};
    const Lines input_path = {"y", "1", "16", "8", "-7e6", "6e6"};
    const EndCase cases[] = {
        {&mirror_path, 0, kAsk},
        {&mirror_path, 1, kAsk},  // after "Wrong answer"
        {&mirror_path, 2, kClass},
        {&mirror_path, 3, " SRM3: 11", "->Which mirror ?"},
        {&mirror_path, 4, " SRM3: 11", "->Which mirror ?"},  // after "Wrong choice"
        {&mirror_path, 5, " ->Number of the variable ?"},
        {&mirror_path, 6, " ->Number of the variable ?"},  // after "Wrong choice"
        {&mirror_path, 7, " ->Min value ?"},
        {&mirror_path, 8, " ->Max value ?"},
        {&mirror_path, 9, " ->Min value ?"},  // after the refused range
        {&mirror_path, 10, " ->Max value ?"},
        {&mirror_path, 11, " ->How many points ?"},
        {&mirror_path, 12, " ->How many points ?"},  // after "must be a number >0"
        {&mirror_path, 13, " ->How many values to plot (4 max) ?"},
        {&mirror_path, 14, " ->How many values to plot (4 max) ?"},  // after "only 4 max"
        {&mirror_path, 15, "->Number of the 1st value to plot ?"},
        {&mirror_path, 16, "->Number of the 1st value to plot ?"},  // after a refused item
        {&mirror_path, 17, " ->System 'lock':1 or 'unlock':2 ?"},
        {&mirror_path, 18, " ->System 'lock':1 or 'unlock':2 ?"},  // after "Wrong choice"
        {&mirror_path, 19, " ->Data file name ?"},
        {&input_path, 2, " ->Number of the variable ?"},
        {&input_path, 3, " ->Number of the variable ?"},  // after "Wrong choice"
        {&input_path, 4, " ->Min value ?"},
        {&input_path, 6, " ->Min value ?"},  // after the refused frequency range
    };
    // No sideband pair: item 12 is refused, and each first run is short.
    testenv::ScratchDir dir;
    write_setup("32", "0", "0");
    expect_end_of_input(cases);
}

// ---------------------------------------------------------------------------
// A point at which the first pair's frequency is 0
// ---------------------------------------------------------------------------

// fm1 varied from 0: the first point computes no first pair, so its fields
// stay 0: the LSB recycled power is 0, its field file holds zeros, and its
// matching, which has no field to match, is NaN with a warning. The second
// point computes the pair again.
TEST(VsbVariation, PairAtFrequencyZeroGivesZeroFieldsAndNoMatching)
{
    testenv::ScratchDir dir;
    write_setup("32", "6.5e6", "0", {{"pbl", "0.01"}});
    const Result r = run_sulvo("y\n1\n8\n0\n6.5e6\n2\n3\n12\n13\n14\n2\nz.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "\n warning: matching of the LSB recycled field with the input beam, undefined: "
                                "the field carries no power (value NaN)\n"))
        << r.out;
    const auto recs = numeric_records(testenv::read_lines(results_file("z.dat")), 2);
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_EQ(recs[0].size(), 4u);
    ASSERT_EQ(recs[1].size(), 4u);
    EXPECT_EQ(recs[0][0], 0.0);
    EXPECT_EQ(recs[0][1], 0.0);
    EXPECT_TRUE(std::isnan(recs[0][2]));
    EXPECT_GT(recs[1][1], 0.0);
    EXPECT_TRUE(std::isfinite(recs[1][2]));
    EXPECT_GT(recs[1][2], 0.0);
    EXPECT_LE(recs[1][2], 100.0 + 1e-9);
    int nonzero = -1;
    EXPECT_EQ(field_file_power("erecLSB_  0", 32, &nonzero), 0.0);
    EXPECT_EQ(nonzero, 0);
    EXPECT_NEAR(field_file_power("erecLSB_  1", 32), recs[1][1], 1e-9 * recs[1][1]);
}

// ---------------------------------------------------------------------------
// In-process: a missing results file
// ---------------------------------------------------------------------------

// The results file gone before the first run: the model's report cannot be
// appended and the run ends with status 2, naming the file, before any
// question is asked.
TEST(VsbFirstRun, MissingResultsFileEndsTheFirstRun)
{
    testenv::ScratchDir dir;
    write_setup("16", "6.5e6", "9e6");
    init::filene0 = textio::fixed("params.in", 80);
    init::filenmir = textio::fixed("mirrors.in", 80);
    init::filenout = textio::fixed("results.out", 80);
    init::readparam();
    init::setgrid();
    mirrors::readmirror();
    mirrors::defmir();
    fs::remove(init::results_path());

    const transcript::InProcess r = transcript::run_in_process(sulvo::kind_vsb);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.what, "results.out")) << r.what;
    EXPECT_FALSE(contains(r.out, "->Do you want")) << r.out;
    EXPECT_FALSE(fs::exists(init::results_path()));

    sulvo::fulldetector::release_kernels();
    propag::reset_results();
    mirrors::release_maps();
    hilbert::release(init::e0);
}

}  // namespace
