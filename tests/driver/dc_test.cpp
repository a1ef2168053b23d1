// The kind "DC" as the user drives it: the X arm of the shipped example behind
// its folded power-recycling cavity, first run, y/n question, variation
// dialogue with the four-way lock question, data and field files.
//
// Set-up: the files of examples/dc on a 64 x 64 grid, with an ITMx of power
// transmission 0.1 and a PR1 of 0.3 (arm finesse about 60, recycling gain
// about 11), so that a locked run converges in a few hundred cheap passes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/dialogue.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

using namespace transcript;

const std::map<std::string, std::string> kParams = {{"ndimx", "64"}, {"ndimy", "64"}, {"eps_cav", "1.0e-5"}};
const std::map<std::string, std::string> kMirrors = {{"t11", "0.1"}, {"tr1", "0.3"}};

void write_setup(std::map<std::string, std::string> params = {})
{
    for (const auto& kv : kParams) params.emplace(kv);
    testenv::write_example("dc", params, kMirrors);
}

// Rows of the report block of the power-recycled arm: from "X arm cavity" on.
Lines report_rows()
{
    Lines v;
    bool on = false;
    for (const auto& l : testenv::read_lines(results_file("results.out"))) {
        if (l == " X arm cavity") on = true;
        if (on) v.push_back(l);
    }
    return v;
}

// ---------------------------------------------------------------------------
// The terminal texts of the kind "DC".
// ---------------------------------------------------------------------------

const Lines kInputMenu = join({
    {" ->Choice of the input variable:"},
    beam_items(33),
    {
        " Recycling detuning (rad):       8",
        " Long arm detuning (rad):        9",
        " ->Number of the variable ?",
    },
});
const Lines kMirrorMenu = {" ->Which mirror ?", " PRM1: 1", " PRM2: 2", " PRM3: 3", " ITMx: 4", " ETMx: 5"};
const Lines kPrm1Menu = variable_menu(" ->Choice of the PRM1 variable:", eight_items());
const Lines kResults = {
    " ->Choice of the results to plot:",
    " Recycling Cavity Power (W)",
    " Recycling Cavity and TEM00 Matching (%)",
    " Recycling Cavity Field",
    " FP Cavity Power (W)",
    " FP Cavity Field",
    " Reflected Beam Power (W)",
    " Reflected Beam Field",
    " Transmitted Beam Power (W)",
    " Transmitted Beam Field",
    " FP Round Trip Losses (ppm)",
    "",
    " ->How many values to plot (4 max) ?",
};
const Lines kPlotMenu = {
    " ->Choice of the plot:",
    " Recycling Cavity Power (W):              1",
    " Recycling Cavity and TEM00 Matching (%): 2",
    " Recycling Cavity Field:                  3",
    " FP Cavity Power (W):                     4",
    " FP Cavity Field:                         5",
    " Reflected Beam Power (W):                6",
    " Reflected Beam Field:                    7",
    " Transmitted Beam Power (W):              8",
    " Transmitted Beam Field:                  9",
    " FP Round Trip Losses (ppm):             10",
};
const Lines kLock = {
    " ->System locking ?",
    " ->Recycling 'lock' and Arm 'lock':     1",
    " ->Recycling 'lock' and Arm 'unlock':   2",
    " ->Recycling 'unlock' and Arm 'lock':   3",
    " ->Recycling 'unlock' and Arm 'unlock': 4",
};

// ---------------------------------------------------------------------------
// First run
// ---------------------------------------------------------------------------

// The first run locks both cavities on the scaled input beam: the recycled
// field is the input beam's mode (a wrong beam scaling or a wrong kernel
// distance shows as a coupling below 1) and the recycling gain is that of a
// plane-wave cavity closed by PR1 and the resonant arm.
TEST(DcFirstRun, LocksBothCavitiesOnTheMatchedBeam)
{
    testenv::ScratchDir dir;
    write_setup();
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = after_results_dir(r);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], " Simulation of the Fabry-Perot (X Arm) + Recycling system in progress...");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(after_first_run(r), T().b(kAsk)(" Exit")("").l);

    const Lines rows = report_rows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[1], " Long arm locked");
    EXPECT_EQ(rows[2], " Recycling cavity locked");
    EXPECT_GT(report_value("Coupling (etr,erecC)="), 0.99999);
    // Arm gain of the matched arm: t11^2 / (1 - r11c r12)^2 within the
    // coupling and the round-trip losses.
    const double r11c = std::sqrt(1 - 2e-5 - 0.1), r12 = std::sqrt(1 - 3e-5 - 5e-6);
    const double garm = 0.1 / ((1 - r11c * r12) * (1 - r11c * r12));
    EXPECT_NEAR(report_value("Power enhancement Q="), garm, 0.01 * garm);
    // Recycling gain tr1^2 / (1 - rprm1 r)^2 with r^2 the arm's power
    // reflection as reported times the folding mirrors' reflectivities and
    // twice the ITMx AR loss.
    const double rarm2 = report_value("Arm reflection  P(eXrefC)/P(erecC)=");
    const double rprm1 = std::sqrt(1 - 2e-5 - 0.3);
    const double rrest = std::sqrt(rarm2 * (1 - 2e-5 - 2.3e-4) * (1 - 2e-5 - 5e-6)) * (1 - 5e-5);
    const double grec = 0.3 / ((1 - rprm1 * rrest) * (1 - rprm1 * rrest));
    EXPECT_NEAR(report_value("Recycling gain  P(erecC)/P(e)="), grec, 0.01 * grec);
    for (const char* h : {"DCstory1pow", "DCstory1arg", "DCstory1err"}) EXPECT_TRUE(fs::exists(results_file(h))) << h;
}

// The locks freeze only on fields that meet both stop thresholds. The last
// record of "DCstory1arg" whose lock phases move is that of the last lock
// step, the freeze (here also the last pass); the recycling and arm errors of
// that pass (the same record of "DCstory1err") are below eps_rec and eps_cav.
// Frozen as soon as the locks read settled, on
// fields still building up, the kernels would keep the lock point of those
// fields, not of the converged ones (examples/dc: the recycling gain 3.4e-5
// low).
TEST(DcFirstRun, LocksFreezeOnFieldsThatMeetTheStopThresholds)
{
    testenv::ScratchDir dir;
    write_setup();
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto arg = numeric_records(testenv::read_lines(results_file("DCstory1arg")));
    const auto err = numeric_records(testenv::read_lines(results_file("DCstory1err")));
    ASSERT_EQ(err.size(), arg.size());
    std::size_t last = 0;  // the record of the last lock step
    for (std::size_t k = 1; k < arg.size(); ++k) {
        ASSERT_EQ(arg[k].size(), 3u);
        if (arg[k][1] != arg[k - 1][1] || arg[k][2] != arg[k - 1][2]) last = k;
    }
    ASSERT_GT(last, 0u);
    ASSERT_EQ(err[last].size(), 3u);
    EXPECT_EQ(err[last][0], arg[last][0]);
    EXPECT_LT(err[last][1], 1.0e-6) << "recycling error of pass " << arg[last][0];
    EXPECT_LT(err[last][2], 1.0e-5) << "arm error of pass " << arg[last][0];
}

// ---------------------------------------------------------------------------
// The y/n question and the end of terminal input
// ---------------------------------------------------------------------------

TEST(DcDialogue, WrongYesNoAnswerIsAskedAgain)
{
    testenv::ScratchDir dir;
    write_setup();
    const Result r = run_sulvo("Y\nno\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(after_first_run(r), T().b(kAsk).wrong(" Wrong choice->exit").b(kAsk)(" Exit")("").l);
}

// Every prompt of the dialogue, re-asks included, ends the run with the
// terminal's end-of-input message and status 2 when the input stops there.
TEST(DcDialogue, EndOfInputAtEveryPrompt)
{
    // A mirror variation through every prompt, with a wrong y/n answer and a
    // wrong lock answer; the input menu by a second path.
    const Lines mirror_path = {"x", "y", "2", "1", "2", "0.2", "0.3", "2", "1", "3", "5", "1", "dc.dat"};
    const Lines input_path = {"y", "1"};
    const EndCase cases[] = {
        {&mirror_path, 0, kAsk},
        {&mirror_path, 1, kAsk},  // after "Wrong choice->exit"
        {&mirror_path, 2, kClass},
        {&mirror_path, 3, " ETMx: 5", "->Which mirror ?"},
        {&mirror_path, 4, " ->Number of the variable ?"},
        {&mirror_path, 5, " ->Min value ?"},
        {&mirror_path, 6, " ->Max value ?"},
        {&mirror_path, 7, " ->How many points ?"},
        {&mirror_path, 8, " ->How many values to plot (4 max) ?"},
        {&mirror_path, 9, "->Number of the 1st value to plot ?"},
        {&mirror_path, 10, " ->Recycling 'unlock' and Arm 'unlock': 4", "->System locking ?"},
        {&mirror_path, 11, " ->Recycling 'unlock' and Arm 'unlock': 4", "->System locking ?"},  // after "Wrong choice"
        {&mirror_path, 12, " ->Data file name ?"},
        {&input_path, 2, " ->Number of the variable ?"},
    };
    testenv::ScratchDir dir;
    write_setup();
    expect_end_of_input(cases);
}

// ---------------------------------------------------------------------------
// Variations
// ---------------------------------------------------------------------------

// A mirror variable: the PR1 power transmission (shown as a power fraction,
// though the build holds its amplitude), every field item in a slot, the
// lock question refused once. The data file holds the abscissas and zeros;
// every point writes the four field files named by its index.
TEST(DcVariation, MirrorVariableWithEveryFieldItem)
{
    testenv::ScratchDir dir;
    write_setup();
    const Result r = run_sulvo("y\n2\n6\n1\n9\n2\n0.2\n0.3\n2\n4\n3\n5\n7\n9\n0\n1\nprm1.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines expect = T()
                             .b(kAsk)
                             .b(kClass)
                             .b(kMirrorMenu)
                             .wrong()
                             .b(kMirrorMenu)
                             .b(kPrm1Menu)
                             .wrong()
                             .b(kPrm1Menu)
                             .present("       0.300000")
                             .range()
                             .b(" ->How many points ?")
                             .b(kResults)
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

    const Lines data = testenv::read_lines(results_file("prm1.dat"));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0], " " + pad("PRM1 Transmission") + std::string(4 * 27, ' '));
    EXPECT_EQ(data[1], "");
    EXPECT_EQ(data[2], " 0.2 0. 0. 0. 0.");
    EXPECT_EQ(data[3], " 0.3 0. 0. 0. 0.");
    for (const char* prefix : {"erecC_  ", "eXC_  ", "eRrecC_  ", "eXtrC_  "})
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(fs::exists(results_file(prefix + std::to_string(i)))) << prefix << i;

    // The results file holds the last point (T = 0.3, the file value): its
    // header, the reflectivity of the rebuilt PR1 and the report, whose powers
    // are those of the point's field files.
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, " =>Parameter Variation: " + pad("PRM1 Transmission") + "= 0.3\n")) << res;
    EXPECT_TRUE(contains(res, "Rprm1= 6.999800E-01")) << res;
    struct FieldRow {
        const char* file;
        const char* row;
    };
    for (const FieldRow& f : {FieldRow{"erecC_  1", "Recycled beam power="},
                              FieldRow{"eXC_  1", "Intracavity beam power  P(eXC)="},
                              FieldRow{"eRrecC_  1", "Power of the beam reflected to the laser="},
                              FieldRow{"eXtrC_  1", "Power of the beam transmitted by end mirror="}}) {
        SCOPED_TRACE(f.file);
        const double p = report_value(f.row);
        EXPECT_NEAR(field_file_power(f.file), p, 1e-5 * p);
    }
    // The recycling cavity is over-coupled (PR1 transmission far above the
    // round-trip losses): its gain tr1^2 / (1 - rprm1 r)^2 rises as the PR1
    // transmission falls, r being fixed by the arm and the folding mirrors.
    const double rarm2 = report_value("Arm reflection  P(eXrefC)/P(erecC)=");
    const double rrest = std::sqrt(rarm2 * (1 - 2e-5 - 2.3e-4) * (1 - 2e-5 - 5e-6)) * (1 - 5e-5);
    auto gain = [&](double tr) {
        const double g = 1 - std::sqrt(1 - 2e-5 - tr) * rrest;
        return tr / (g * g);
    };
    const double ratio = field_file_power("erecC_  0") / field_file_power("erecC_  1");
    EXPECT_NEAR(ratio, gain(0.2) / gain(0.3), 0.01 * ratio);
}

// An input variable: the waist of the input beam, scaled into the recycling
// cavity at every point; the matching of the recycled field with the beam
// through PR1 is 100 % at the file value and falls as the waist departs
// from it. The reflected power of item 6 is the arm's reflection, not the
// field reflected toward the laser.
TEST(DcVariation, InputWaistWithTheValueItems)
{
    testenv::ScratchDir dir;
    write_setup();
    // Waists 1.2 mm, 1.49716 mm (the example's value), 1.79432 mm.
    const Result r = run_sulvo("y\n1\n1\n0.0012\n0.00179432\n3\n4\n2\n6\n10\n8\n1\n'waist scan.dat'\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(after_first_run(r, "Remaining Time"),
              T().b(kAsk).b(kClass).b(kInputMenu).present("       0.001497").range()
                  .b(" ->How many points ?").b(kResults).b(kPlotMenu).slot(1).slot(2).slot(3).slot(4).b(kLock)
                  .b(" ->Data file name ?").b("Point number     1").l)
        << r.out;
    const Lines data = testenv::read_lines(results_file("waist scan.dat"));
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0], " " + pad("Beam Waist (m)") + pad("Recy.Cav.&TEM00 Match. (%)") +
                           pad("Reflected Beam Power (W)") + pad("Round Trip Losses (ppm)") +
                           pad("Transmitted Beam Power (W)"));
    const auto recs = numeric_records(data, 2);
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& rec : recs) ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(recs[0][0], 0.0012);
    EXPECT_NEAR(recs[1][0], 0.00149716, 1e-18);
    EXPECT_GT(recs[1][1], 99.99);
    EXPECT_LT(recs[0][1], 99.0);
    EXPECT_LT(recs[2][1], 99.0);
    // The arm's reflection (last point) as the report gives it.
    const double pref = report_value("Power of the beam reflected by the cavity=");
    EXPECT_NEAR(recs[2][2], pref, 1e-5 * pref);
    EXPECT_GT(std::fabs(recs[2][2] - report_value("Power of the beam reflected to the laser=")), 0.1 * pref);
    // Mirrors far larger than the beam: no round-trip loss beyond the
    // reflectivities.
    for (const auto& rec : recs) EXPECT_LT(std::fabs(rec[3]), 10.0);
    // The transmitted power is the arm power times the ETMx power
    // transmission (5 ppm).
    const double parm = report_value("Intracavity beam power  P(eXC)=");
    EXPECT_NEAR(recs[2][4], 5e-6 * parm, 1e-5 * 5e-6 * parm);
}

// The four answers of the lock question. A detuning of one cavity's kernel
// is taken back by that cavity's lock when the cavity is locked again (its
// kernels rebuilt) and stays when the cavity runs free (its kernel restored
// from the first run and detuned): the report names each cavity's state and
// a free cavity's lock phases in "DCstory1arg" stay 0. Two points of the same
// detuning give the same record: detunings do not pile up from point to
// point, whichever kernels are rebuilt or restored.
TEST(DcVariation, LockChoices)
{
    struct Case {
        int choice;
        bool arm_locked, rec_locked;
        int item;        // 8 recycling detuning (kernel 6), 9 arm detuning (kernel 1)
        const char* detuning;
    };
    const Case cases[] = {
        {1, true, true, 8, "0.2"},   {1, true, true, 9, "0.05"},    {2, false, true, 8, "0.2"},
        {2, false, true, 9, "0.05"}, {3, true, false, 8, "0.2"},    {3, true, false, 9, "0.05"},
        {4, false, false, 8, "0.2"}, {4, false, false, 9, "0.05"},
    };
    testenv::ScratchDir dir;
    write_setup();
    ASSERT_EQ(run_sulvo("n\n").status, 0);
    const double prec0 = report_value("Recycled beam power="), parm0 = report_value("Intracavity beam power  P(eXC)=");
    for (const Case& c : cases) {
        SCOPED_TRACE("lock choice " + std::to_string(c.choice) + ", item " + std::to_string(c.item));
        const std::string input = "y\n1\n" + std::to_string(c.item) + "\n" + c.detuning + "\n" + c.detuning +
                                  "\n2\n2\n1\n4\n" + std::to_string(c.choice) + "\nlock.dat\n";
        const Result r = run_sulvo(input);
        ASSERT_EQ(r.status, 0) << r.out;
        const Lines rows = report_rows();
        ASSERT_GE(rows.size(), 3u);
        EXPECT_EQ(rows[1], c.arm_locked ? " Long arm locked" : " Long arm free");
        EXPECT_EQ(rows[2], c.rec_locked ? " Recycling cavity locked" : " Recycling cavity free");
        // Lock phases: pass, recycling cavity (kernel 6), arm (kernel 1).
        const auto hist = numeric_records(testenv::read_lines(results_file("DCstory1arg")), 0);
        ASSERT_FALSE(hist.empty());
        bool rec_turned = false, arm_turned = false;
        for (const auto& h : hist) {
            ASSERT_EQ(h.size(), 3u);
            rec_turned = rec_turned || h[1] != 0;
            arm_turned = arm_turned || h[2] != 0;
        }
        EXPECT_EQ(rec_turned, c.rec_locked);
        EXPECT_EQ(arm_turned, c.arm_locked);

        const auto recs = numeric_records(testenv::read_lines(results_file("lock.dat")), 2);
        ASSERT_EQ(recs.size(), 2u);
        ASSERT_EQ(recs[0].size(), 3u);
        EXPECT_EQ(recs[1], recs[0]);
        const bool taken_back = c.item == 8 ? c.rec_locked : c.arm_locked;
        if (taken_back) {
            EXPECT_NEAR(recs[0][1], prec0, 1e-3 * prec0);
            EXPECT_NEAR(recs[0][2], parm0, 1e-3 * parm0);
        } else {
            EXPECT_LT(recs[0][2], 0.5 * parm0);
        }
    }
}

// The variation header goes through the shared appender of the results file:
// a results file gone when the header is due ends the run with status 2.
TEST(DcVariation, MissingResultsFileAtTheHeaderEndsWithStatus2)
{
    testenv::ScratchDir dir;
    write_setup();
    init::filene0 = textio::fixed("params.in", 80);
    init::filenmir = textio::fixed("mirrors.in", 80);
    init::filenout = textio::fixed("results.out", 80);
    init::readparam();

    double v = 0;
    sulvo::KindTables t;
    t.inputs = {sulvo::plain_var("Some variable:  1", "Some variable", v)};
    sulvo::Settings s;
    s.vclass = 1;
    s.var = 1;
    s.npoints = 1;
    s.lockmode = 1;
    bool model_ran = false;
    sulvo::KindOps ops;
    ops.zero_detunings = [] {};
    ops.rebuild_beam = [] { fs::remove(init::results_path()); };
    ops.kernels = [](const sulvo::Settings&) {};
    ops.apply_detunings = [] {};
    ops.run_model = [&](const sulvo::Settings&) { model_ran = true; };
    ops.release_results = [] {};
    ops.release_kernels = [] {};
    std::unique_ptr<textio::OutFile> data;
    try {
        sulvo::run_points(t, s, ops, data, 0, 0);
        ADD_FAILURE() << "the header was appended to a missing results file";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(contains(e.what(), "results.out")) << e.what();
    }
    EXPECT_FALSE(model_ran);
    EXPECT_FALSE(fs::exists(init::results_path()));
}

}  // namespace
