// The kind "Main" (carrier in the whole detector) and the kernels of the full
// detector: the program as the user drives it (first run, menus, variations
// in "lock" and "unlock" with their data and field files, end of input), the
// kernel table, the kernel copy and the detunings compared array by array,
// and the arm round-trip loss with its degenerate cases.
//
// Set-up: the files of examples/main without the ETM map, on a 32 x 32 or
// 64 x 64 grid, with input mirrors of power transmission 0.1 and a PR1 of 0.1
// (arm finesse about 60, a recycling gain of a few), so that a locked run
// converges in a few hundred cheap passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "driver/dialogue.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;
namespace fd = sulvo::fulldetector;

namespace {

using namespace transcript;

void write_setup(const std::string& grid = "32", std::map<std::string, std::string> mirrors = {})
{
    const std::map<std::string, std::string> params = {{"ndimx", grid}, {"ndimy", grid}};
    for (const auto& kv : std::map<std::string, std::string>{
             {"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"ndefich12", "nomap"}})
        mirrors.emplace(kv);
    testenv::write_example("main", params, mirrors);
}

// ---------------------------------------------------------------------------
// The terminal texts of the kind "Main".
// ---------------------------------------------------------------------------

const Lines kInputMenu = join({
    {" ->Choice of the input variable:"},
    beam_items(45),
    {
        " X Arm detuning (rad):                       8",
        " Y Arm detuning (rad):                       9",
        " Power Recycling detuning PRM1-PRM2 (rad):  10",
        " BS-ITMx detuning (rad):                    11",
        " BS-ITMy detuning (rad):                    12",
        " Signal Recycling detuning SRM1-SRM2 (rad): 13",
        " ->Number of the variable ?",
    },
});
const Lines& kMirrorMenu = kDetectorMirrors;
// SR3's tilt line is three blanks shorter than the others'.
const Lines kSrm3Menu = variable_menu(" ->Choice of the SRM3 variable:", eight_items(" Tilt angle (rad):       4"));
const Lines kItmxMenu = variable_menu(" ->Choice of the ITMx variable:", kInputItemsWide);
const Lines kBsMenu = {
    " ->Choice of the BS variable:",
    " HR coating losses:          1",
    " AR coating losses:          2",
    " HR Reflection:              3",
    " Mirror radius (m):          4",
    " ->Number of the variable ?",
};
const Lines kResults = join({{" ->Choice of the results to plot:"}, kDetectorResults,
                              {"", " ->How many values to plot (4 max) ?"}});
const Lines kPlotMenu = join({{" ->Choice of the plot:"}, kDetectorPlots});
const Lines kLock = {" ->System 'lock':1 or 'unlock':2 ?"};

// ---------------------------------------------------------------------------
// First run
// ---------------------------------------------------------------------------

// The first run locks the detector on the scaled input beam: the recycled
// field is the input beam's mode (a wrong beam scaling or a wrong recycling
// kernel shows as a coupling defect), both arms resonate, the dark port is
// dark, and the model's field and history files are written.
TEST(MainFirstRun, LocksTheDetectorOnTheScaledBeam)
{
    testenv::ScratchDir dir;
    write_setup("64");
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = after_results_dir(r);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], " Simulation of PEMLO in progress...");
    EXPECT_EQ(l[2], "");
    EXPECT_TRUE(contains(r.out, "\n Done\nElapsed CPU time= ")) << r.out;
    EXPECT_EQ(after_first_run(r), T().b(kAsk)(" Exit")("").l);

    EXPECT_LT(report_value("1-Coupling(erecC,e0tr)=", true), 1e-4);
    // Arm gain of a resonant arm: t11^2 / (1 - r11c r12)^2.
    const double r11c = std::sqrt(1 - 2e-5 - 0.1), r12 = std::sqrt(1 - 3e-5 - 5e-6);
    const double garm = 0.1 / ((1 - r11c * r12) * (1 - r11c * r12));
    EXPECT_NEAR(report_value("Power enhancement Qx=", true), garm, 0.01 * garm);
    EXPECT_NEAR(report_value("Power enhancement Qy=", true), garm, 0.01 * garm);
    EXPECT_GT(report_value("Recycling gain  P(erecC)/P(ein)=", true), 2.0);
    EXPECT_LT(report_value("Contrast defect  2P(edfC)/P(erecC)=", true), 1e-3);
    for (const char* f : {"erecC", "etr1C", "etr2C", "eRrecC", "edfC", "esrecC", "eXC", "eYC", "eXtrC", "eYtrC",
                          "eXrefC", "eYrefC", "storypow", "storyarg", "storyerr", "e0"})
        EXPECT_TRUE(fs::exists(results_file(f))) << f;
}

// ---------------------------------------------------------------------------
// Menus, wrong answers and the end of terminal input
// ---------------------------------------------------------------------------

// The mirror path through every menu of the dialogue, with a wrong answer at
// each question: the mirror menu, the SR3 menu with its short tilt line, the
// present value of a plain scalar, the range refused and asked again, the
// results list, the plot menu shown again after a wrong slot answer, the lock
// question. K = 0: no data file is asked for.
TEST(MainDialogue, MirrorPathThroughEveryMenu)
{
    testenv::ScratchDir dir;
    write_setup();
    const Result r = run_sulvo("y\n2\n12\n11\n0\n4\n-2\n1\n0\n0\n0\n1\n5\n0\n3\n1\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines expect = T()
                             .b(kAsk)
                             .b(kClass)
                             .b(kMirrorMenu)
                             .wrong()
                             .b(kMirrorMenu)
                             .b(kSrm3Menu)
                             .wrong()
                             .b(kSrm3Menu)
                             .present("       0.000000")
                             .range()
                             .wrong(" Wrong choice, |Min| must be < to |Max|")
                             .present("       0.000000")
                             .range()
                             .b(" ->How many points ?")
                             .wrong(" Wrong choice, must be a number >0")
                             .b(" ->How many points ?")
                             .b(kResults)
                             .wrong(" Wrong choice, only 4 max")
                             .b(kResults)
                             .b(kLock)
                             .wrong()
                             .b(kLock)
                             .b("Point number     1")
                             .l;
    EXPECT_EQ(after_first_run(r, "Remaining Time"), expect) << r.out;
    EXPECT_TRUE(contains(r.out, "\n End\n\n")) << r.out;
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, " =>Parameter Variation: " + pad("SRM3 Tilt angle (rad)") + "= 0.\n")) << res;
}

// The input menu, the ITMx and BS menus, and the present values: a run
// parameter as read, a detuning 0, a loss as read, a power transmission and
// the splitter's reflection as power fractions (the build holds amplitudes).
// A wrong slot answer shows the plot menu again before the same slot.
TEST(MainDialogue, MenusAndPresentValues)
{
    struct Case {
        std::string answers;  // up to the variable
        Lines menus;          // after the class question
        std::string present;
        std::string value;    // Min and Max: the file value
    };
    const Case cases[] = {
        {"1\n14\n1\n", T().b(kInputMenu).wrong().b(kInputMenu).l, "       0.001497", "0.00149716"},
        {"1\n8\n", T().b(kInputMenu).l, "       0.000000", "0"},
        {"1\n13\n", T().b(kInputMenu).l, "       0.000000", "0"},
        {"2\n5\n1\n", T().b(kMirrorMenu).b(kItmxMenu).l, "       0.000020", "2.0e-5"},
        {"2\n5\n10\n3\n", T().b(kMirrorMenu).b(kItmxMenu).wrong().b(kItmxMenu).l, "       0.100000", "0.1"},
        {"2\n4\n3\n", T().b(kMirrorMenu).b(kBsMenu).l, "       0.500000", "0.5"},
        {"2\n4\n2\n", T().b(kMirrorMenu).b(kBsMenu).l, "       0.000050", "5.0e-5"},
    };
    testenv::ScratchDir dir;
    write_setup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        // One point at the file value, one value with a wrong slot answer first.
        const Result r =
            run_sulvo("y\n" + c.answers + c.value + "\n" + c.value + "\n1\n1\n12\n4\n2\nv.dat\n");
        ASSERT_EQ(r.status, 0) << r.out;
        T t;
        t.b(kAsk).b(kClass);
        t.l.insert(t.l.end(), c.menus.begin(), c.menus.end());
        t.present(c.present).range().b(" ->How many points ?").b(kResults).b(kPlotMenu).slot(1);
        t.wrong().b(kPlotMenu).slot(1).b(kLock).b(" ->Data file name ?").b("Point number     1");
        EXPECT_EQ(after_first_run(r, "Remaining Time"), t.l) << r.out;
    }
}

// Every prompt of the dialogue, re-asks included, ends the run with the
// terminal's end-of-input message and status 2 when the input stops there.
TEST(MainDialogue, EndOfInputAtEveryPrompt)
{
    const Lines mirror_path = {"x", "y", "2", "0", "5", "0", "3", "0.2", "0.3", "2", "1", "0", "6", "3", "1", "m.dat"};
    const Lines input_path = {"y", "1", "0", "8"};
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
        {&mirror_path, 9, " ->How many points ?"},
        {&mirror_path, 10, " ->How many values to plot (4 max) ?"},
        {&mirror_path, 11, "->Number of the 1st value to plot ?"},
        {&mirror_path, 12, "->Number of the 1st value to plot ?"},  // after a wrong slot
        {&mirror_path, 13, " ->System 'lock':1 or 'unlock':2 ?"},
        {&mirror_path, 14, " ->System 'lock':1 or 'unlock':2 ?"},  // after "Wrong choice"
        {&mirror_path, 15, " ->Data file name ?"},
        {&input_path, 2, " ->Number of the variable ?"},
        {&input_path, 3, " ->Number of the variable ?"},  // after "Wrong choice"
        {&input_path, 4, " ->Min value ?"},
    };
    testenv::ScratchDir dir;
    write_setup();
    expect_end_of_input(cases);
}

// ---------------------------------------------------------------------------
// Variations
// ---------------------------------------------------------------------------

// The North-arm detuning in "unlock": every point starts from the locked
// first run's kernels, so the point at detuning 0 reproduces the first run,
// and a detuning of either sign takes the X arm off resonance and lets light
// through to the dark port. The label of item 8 names the North arm; the Y
// arm power in slot 3 carries its unit twice; a field item leaves its column
// 0 and its label blank and writes one field file per point.
TEST(MainVariation, NorthArmDetuningUnlocked)
{
    testenv::ScratchDir dir;
    write_setup("64");
    ASSERT_EQ(run_sulvo("n\n").status, 0);
    const double px0 = report_value("Intracavity beam power  P(eXC)=", true);
    const double py0 = report_value("Intracavity beam power  P(eYC)=", true);
    const double pdf0 = report_value("Dark fringe power  P(edfC)=", true);

    const Result r = run_sulvo("y\n1\n8\n-0.03\n0.03\n3\n4\n4\n10\n7\n5\n2\nxdet.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines data = testenv::read_lines(results_file("xdet.dat"));
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0], " " + pad("North Arm detuning (rad)") + pad("X Arm Cavity Power (W)") +
                           pad("Dark Fringe Power (W)") + pad("Y Arm Cavity Power (W) (W)") + std::string(27, ' '));
    EXPECT_EQ(data[1], "");
    const auto recs = numeric_records(data, 2);
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& rec : recs) ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(recs[0][0], -0.03);
    EXPECT_EQ(recs[1][0], 0.0);
    EXPECT_EQ(recs[2][0], 0.03);
    for (const auto& rec : recs) EXPECT_EQ(rec[4], 0.0);
    // Detuning 0: the first run's fields.
    EXPECT_NEAR(recs[1][1], px0, 1e-4 * px0);
    EXPECT_NEAR(recs[1][3], py0, 1e-4 * py0);
    EXPECT_NEAR(recs[1][2], pdf0, 1e-3 * pdf0 + 1e-12);
    for (int k : {0, 2}) {
        EXPECT_LT(recs[k][1], 0.9 * px0);
        EXPECT_GT(recs[k][2], 10 * pdf0);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(results_file("eXC_  " + std::to_string(i)))) << i;
    EXPECT_FALSE(fs::exists(results_file("eXC_  3")));
    // The field file of the last point holds the X arm power of its record.
    EXPECT_NEAR(field_file_power("eXC_  2", 64), recs[2][1], 1e-6 * recs[2][1]);
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, "\n\n\n =>Parameter Variation: " + pad("North Arm detuning (rad)") + "= 0.03\n"))
        << res;
}

// A mirror variable in "lock": the ETMx radius. Every point rebuilds the
// mirrors and the kernels and locks again. With 17 cm mirrors the arms lose
// nothing beyond their reflectivities; an 8 cm ETMx clips the X arm's beam
// (about 49 mm at the ETM) and the X round-trip loss rises to percents while
// the Y arm's stays small. The round-trip loss of a point is the model's own
// "Losses during a round trip" of its report, in ppm. The recycled field of
// each point goes to its field file.
TEST(MainVariation, EndMirrorRadiusLocked)
{
    testenv::ScratchDir dir;
    write_setup("64");
    const Result r = run_sulvo("y\n2\n7\n8\n0.08\n0.17\n2\n4\n3\n6\n9\n1\n1\nrtl.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines data = testenv::read_lines(results_file("rtl.dat"));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0], " " + pad("ETMx radius (m)") + std::string(27, ' ') + pad("X Arm RTL (ppm)") +
                           pad("Y Arm RTL (ppm)") + pad("Recycling Cavity Power (W)"));
    const auto recs = numeric_records(data, 2);
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_EQ(recs[0].size(), 5u);
    ASSERT_EQ(recs[1].size(), 5u);
    EXPECT_EQ(recs[0][1], 0.0);
    EXPECT_GT(recs[0][2], 1000.0);
    EXPECT_LT(std::fabs(recs[0][3]), 100.0);
    EXPECT_LT(std::fabs(recs[1][2]), 1.0);
    EXPECT_LT(std::fabs(recs[1][3]), 1.0);
    // The last point's report (the results file holds only the last point).
    const std::string row = "Losses during a round trip (mirror losses not included)=";
    Lines rtl;
    for (const auto& l : testenv::read_lines(results_file("results.out")))
        if (l.rfind(row, 0) == 0) rtl.push_back(l.substr(row.size()));
    ASSERT_EQ(rtl.size(), 2u);
    for (int arm = 0; arm < 2; ++arm) {
        std::istringstream in(rtl[arm]);
        std::string tok;
        in >> tok;
        double v = 0;
        ASSERT_TRUE(textio::parse_real(tok, v)) << rtl[arm];
        EXPECT_NEAR(recs[1][2 + arm], 1e6 * v, 1e-3 * std::fabs(1e6 * v)) << arm;
    }
    const double prec = report_value("Recycled beam power  P(erecC)=", true);
    EXPECT_NEAR(recs[1][4], prec, 1e-6 * prec);
    EXPECT_NEAR(field_file_power("erecC_  1", 64), prec, 1e-6 * prec);
    EXPECT_LT(field_file_power("erecC_  0", 64), prec);
    // The lock of the point turned the arm kernels again (history of the
    // last point's lock phases).
    const auto hist = numeric_records(testenv::read_lines(results_file("storyarg")), 0);
    ASSERT_FALSE(hist.empty());
    EXPECT_NE(hist.back()[2], 0.0);
}

// ---------------------------------------------------------------------------
// In-process: the kernel table, the kernel copy and the detunings
// ---------------------------------------------------------------------------

// Reads the example's files (16 x 16 grid) through the program's readers and
// builds the mirrors, as start-up does.
class FullDetectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_setup("16");
        init::filene0 = textio::fixed("params.in", 80);
        init::filenmir = textio::fixed("mirrors.in", 80);
        init::filenout = textio::fixed("results.out", 80);
        init::readparam();
        init::setgrid();
        mirrors::readmirror();
        mirrors::defmir();
    }
    void TearDown() override
    {
        fd::release_kernels();
        propag::reset_results();
        mirrors::release_maps();
        hilbert::release(init::e0);
    }
    // Kernel of distance d with the driver's phase, written out here.
    static field expected_kernel(double d)
    {
        const double pi = std::numbers::pi;
        return propag::defprop(d, std::atan((init::lambda * d) / (pi * (init::w0 * init::w0))) - pi / 2);
    }
    // The distance of every path, from the layout of the detector.
    static std::map<int, double> expected_distances()
    {
        const double ar = mirrors::alphar, br = mirrors::betar, as = mirrors::alphas, bs = mirrors::betas;
        return {{1, init::brasn},           {2, init::brasw},
                {3, init::pr3bs},           {4, init::bsni},
                {5, init::bswi},            {6, init::pr1pr2 / (ar * ar * br)},
                {7, init::pr2pr3 / ar},     {8, init::sr1sr2 / (as * as * bs)},
                {9, init::sr2sr3 / as},     {10, init::sr3bs}};
    }
    testenv::ScratchDir dir_;
};

TEST_F(FullDetectorTest, KernelsFromTheTable)
{
    // The folded cavities' beam-size ratios are not 1 in the example, so a
    // wrong scaling would show.
    ASSERT_NE(mirrors::alphar, 1.0);
    ASSERT_NE(mirrors::betar, 1.0);
    ASSERT_NE(mirrors::alphas, 1.0);
    ASSERT_NE(mirrors::betas, 1.0);
    fd::allocate_kernels();
    for (int k = 1; k <= 10; ++k) EXPECT_TRUE(propag::propallocated(k)) << k;
    fd::build_kernels();
    for (const auto& [k, d] : expected_distances()) {
        SCOPED_TRACE(k);
        EXPECT_EQ(propag::kernel_distance(k), d);
        EXPECT_EQ(propag::kernel(k), expected_kernel(d));
    }
    const std::vector<int> order(fd::build_order.begin(), fd::build_order.end());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 6, 7, 3, 4, 5, 8, 9, 10}));
}

// After the locked first run the six turned kernels are copied. An "unlock"
// point restores exactly those from the copy, whatever the slots hold and
// whatever the run parameters have become; the four kernels that nothing
// turns keep their state. A "lock" point builds all ten afresh from the
// point's run parameters. Release empties the slots and the copy.
TEST_F(FullDetectorTest, UnlockRestoresTheTurnedKernelsAndLockRebuildsAll)
{
    fd::allocate_kernels();
    fd::build_kernels();
    // The locks of a first run turn kernels 1, 2, 5 and 6.
    for (int k : {1, 2, 5, 6}) propag::correct_prop(k, 0.1 * k);
    fd::keep_kernels();
    std::map<int, field> first;
    for (int k = 1; k <= 10; ++k) first[k] = propag::kernel(k);
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(propag::haskernelcopy(k), k == 1 || k == 2 || k == 4 || k == 5 ||
                                                                          k == 6 || k == 8)
                                      << k;

    // A point: every slot changed, the wavelength varied.
    for (int k = 1; k <= 10; ++k) propag::correct_prop(k, 0.7);
    std::map<int, field> turned_all;
    for (int k = 1; k <= 10; ++k) turned_all[k] = propag::kernel(k);
    init::lambda *= 1.01;
    fd::restore_kernels();
    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE(k);
        const bool copied = k == 1 || k == 2 || k == 4 || k == 5 || k == 6 || k == 8;
        EXPECT_EQ(propag::kernel(k), copied ? first[k] : turned_all[k]);
    }

    fd::build_kernels();
    for (const auto& [k, d] : expected_distances()) {
        SCOPED_TRACE(k);
        EXPECT_EQ(propag::kernel(k), expected_kernel(d));
        EXPECT_NE(propag::kernel(k), first[k]);
    }

    fd::release_kernels();
    for (int k = 1; k <= 10; ++k) {
        EXPECT_FALSE(propag::propallocated(k)) << k;
        EXPECT_FALSE(propag::haskernelcopy(k)) << k;
    }
}

// Each detuning turns its own kernel by its phase, with a plus sign, and no
// other; all six at 0 change nothing.
TEST_F(FullDetectorTest, EachDetuningTurnsItsKernel)
{
    fd::allocate_kernels();
    fd::build_kernels();
    std::map<int, field> built;
    for (int k = 1; k <= 10; ++k) built[k] = propag::kernel(k);
    fd::Detunings det;
    det.apply();
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(propag::kernel(k), built[k]) << k;

    struct Case {
        double& (fd::Detunings::*phase)();
        int kernel;
    };
    const Case cases[] = {{&fd::Detunings::xarm, 1},    {&fd::Detunings::yarm, 2},    {&fd::Detunings::prc, 6},
                          {&fd::Detunings::bs_itmx, 4}, {&fd::Detunings::bs_itmy, 5}, {&fd::Detunings::src, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        for (int k = 1; k <= 10; ++k) propag::setprop(k, built[k]);
        det.zero();
        (det.*c.phase)() = 0.25;
        det.apply();
        for (int k = 1; k <= 10; ++k) {
            if (k != c.kernel) {
                EXPECT_EQ(propag::kernel(k), built[k]) << k;
                continue;
            }
            const field& f = propag::kernel(k);
            for (std::size_t i = 0; i < f.size(); ++i)
                ASSERT_LT(std::abs(f[i] - built[k][i] * std::polar(1.0, 0.25)), 1e-15) << i;
        }
    }
}

// The input and mirror variables of the tables set the scalars they name:
// a point's abscissa reaches the mirror or run parameter of the menu line.
TEST_F(FullDetectorTest, VariablesSetTheirScalars)
{
    namespace mr = mirrors;
    const sulvo::KindTables t = sulvo::main_tables();
    ASSERT_EQ(t.inputs.size(), 13u);
    ASSERT_EQ(t.mirrors.size(), 11u);
    ASSERT_EQ(t.plots.size(), 11u);
    const std::vector<double*> inputs = {&init::w0, &init::posit, &init::tete0, &init::phie0, &init::txe0,
                                         &init::tye0, &init::lambda};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double old = *inputs[i];
        t.inputs[i].set(123.5);
        EXPECT_EQ(*inputs[i], 123.5) << t.inputs[i].menu_line;
        EXPECT_EQ(t.inputs[i].present(), 123.5);
        *inputs[i] = old;
    }
    const std::vector<std::vector<double*>> mirror_vars = {
        {&mr::pr1, &mr::tr1, &mr::raycprm1, &mr::tetr1, &mr::phir1, &mr::txr1, &mr::tyr1, &mr::rmprm1},
        {&mr::pr2, &mr::tr2, &mr::raycprm2, &mr::tetr2, &mr::phir2, &mr::txr2, &mr::tyr2, &mr::rmprm2},
        {&mr::pr3, &mr::tr3, &mr::raycprm3, &mr::tetr3, &mr::phir3, &mr::txr3, &mr::tyr3, &mr::rmprm3},
        {&mr::psc, &mr::psa, &mr::rsc, &mr::rms},
        {&mr::p11c, &mr::p11a, &mr::t11, &mr::rayc11, &mr::tet11, &mr::phi11, &mr::tx11, &mr::ty11, &mr::rm11},
        {&mr::p21c, &mr::p21a, &mr::t21, &mr::rayc21, &mr::tet21, &mr::phi21, &mr::tx21, &mr::ty21, &mr::rm21},
        {&mr::p12, &mr::t12, &mr::rayc1, &mr::tet12, &mr::phi12, &mr::tx12, &mr::ty12, &mr::rm12},
        {&mr::p22, &mr::t22, &mr::rayc2, &mr::tet22, &mr::phi22, &mr::tx22, &mr::ty22, &mr::rm22},
        {&mr::pd1, &mr::td1, &mr::raycsrm1, &mr::tetd1, &mr::phid1, &mr::txd1, &mr::tyd1, &mr::rmsrm1},
        {&mr::pd2, &mr::td2, &mr::raycsrm2, &mr::tetd2, &mr::phid2, &mr::txd2, &mr::tyd2, &mr::rmsrm2},
        {&mr::pd3, &mr::td3, &mr::raycsrm3, &mr::tetd3, &mr::phid3, &mr::txd3, &mr::tyd3, &mr::rmsrm3},
    };
    for (std::size_t m = 0; m < mirror_vars.size(); ++m) {
        const sulvo::MirrorMenu& mm = t.mirrors[m];
        ASSERT_EQ(mm.items.size(), mirror_vars[m].size()) << mm.title;
        for (std::size_t i = 0; i < mm.items.size(); ++i) {
            SCOPED_TRACE(mm.items[i].label);
            const double old = *mirror_vars[m][i];
            mm.items[i].set(old + 0.125);
            EXPECT_EQ(*mirror_vars[m][i], old + 0.125);
            *mirror_vars[m][i] = old;
            EXPECT_EQ(mm.items[i].label.rfind(mm.menu_line.substr(0, mm.menu_line.find(':')) + " ", 0), 0u);
        }
    }
    // The six detuning items hold six distinct variables, 0 until set.
    for (std::size_t j = 7; j < 13; ++j) EXPECT_EQ(t.inputs[j].present(), 0.0) << t.inputs[j].label;
    for (std::size_t j = 7; j < 13; ++j) {
        t.inputs[j].set(static_cast<double>(j));
        for (std::size_t k = 7; k < 13; ++k)
            EXPECT_EQ(t.inputs[k].present(), k <= j ? static_cast<double>(k) : 0.0) << t.inputs[k].label;
    }
    for (std::size_t j = 7; j < 13; ++j) t.inputs[j].set(0.0);
}

// ---------------------------------------------------------------------------
// In-process: the arm round-trip loss
// ---------------------------------------------------------------------------

// Uniform mirrors of amplitude reflection 0.5 (end) and 1 (input) with
// reflectivities given as 1: a quarter of the power comes back, so three
// quarters are lost beyond the reflectivities, 0.75 / 1e-6 ppm with the
// divisor in single precision (750000.0019 rather than 750000).
TEST_F(FullDetectorTest, RoundTripLossDividesByTheSinglePrecisionMillionth)
{
    fd::allocate_kernels();
    fd::build_kernels();
    mirrors::mirtype in, end;
    in.rmapc = hilbert::newfield();
    end.rmapa = hilbert::newfield();
    for (auto& z : in.rmapc) z = 1.0;
    for (auto& z : end.rmapa) z = 0.5;
    const double ab = mirrors::alphar * mirrors::betar;
    field e = hilbert::deftem(0, 0, init::w0 / ab, 0.0, 0.0, 0.0);
    const double l = fd::roundtrip_loss_ppm(1, e, in, end, 1.0, 1.0);
    EXPECT_NEAR(l, 0.75 / 9.999999974752427e-07, 1e-6);
    EXPECT_GT(l - 750000.0, 1e-3);
    // The reflectivities the maps hold are taken out: the same maps with
    // rin rend = 0.5 lose nothing.
    EXPECT_NEAR(fd::roundtrip_loss_ppm(1, e, in, end, 1.0, 0.5), 0.0, 1e-6);
}

// A zero arm field, a zero input or a zero end reflectivity: no division, the
// value is NaN and one warning names the arm and the cause.
TEST_F(FullDetectorTest, RoundTripLossOfDegenerateArms)
{
    fd::allocate_kernels();
    fd::build_kernels();
    field e = hilbert::deftem(0, 0, 0.02, 0.0, 0.0, 0.0);
    const field zero = hilbert::newfield();
    struct Case {
        int arm;
        const field* f;
        double rin, rend;
        std::string message;
    };
    const Case cases[] = {
        {1, &zero, mirrors::r11c, mirrors::r12,
         " warning: round-trip loss of the X (north) arm, ITMx to ETMx, undefined: the arm field carries no power "
         "(value NaN)\n"},
        {2, &e, 0.0, mirrors::r22,
         " warning: round-trip loss of the Y (west) arm, ITMy to ETMy, undefined: the input mirror reflects nothing "
         "(value NaN)\n"},
        {1, &e, mirrors::r11c, 0.0,
         " warning: round-trip loss of the X (north) arm, ITMx to ETMx, undefined: the end mirror reflects nothing "
         "(value NaN)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const mirrors::mirtype& in = c.arm == 1 ? mirrors::m11 : mirrors::m21;
        const mirrors::mirtype& end = c.arm == 1 ? mirrors::m12 : mirrors::m22;
        const unsigned long long calls = propag::diffract_calls;
        ::testing::internal::CaptureStdout();
        const double l = fd::roundtrip_loss_ppm(c.arm, *c.f, in, end, c.rin, c.rend);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
        EXPECT_TRUE(std::isnan(l));
        EXPECT_EQ(propag::diffract_calls, calls);
    }
    // A sound arm: mirrors far larger than the beam lose nothing.
    ::testing::internal::CaptureStdout();
    const double l = fd::roundtrip_loss_ppm(1, e, mirrors::m11, mirrors::m12, mirrors::r11c, mirrors::r12);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::isfinite(l));
}

// ---------------------------------------------------------------------------
// In-process: a missing results file
// ---------------------------------------------------------------------------

// The results file gone before the first run: the model's report cannot be
// appended and the run ends with status 2, naming the file, before any
// question is asked.
TEST_F(FullDetectorTest, MissingResultsFileEndsTheFirstRun)
{
    fs::remove(init::results_path());
    const transcript::InProcess r = transcript::run_in_process(sulvo::kind_main);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.what, "results.out")) << r.what;
    EXPECT_FALSE(contains(r.out, "->Do you want")) << r.out;
    EXPECT_FALSE(fs::exists(init::results_path()));
}

}  // namespace
