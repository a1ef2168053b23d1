// The kinds "Free" (fixed scan of the differential arm detuning) and
// "Main&ASB" (full detector with audio sidebands and its variations): the
// program as the user drives it, its records and files, and its ends.
//
// Set-up: the files of examples/main without the ETM map and without signal
// recycling, with input mirrors of power transmission 0.1 and a PR1 of 0.1
// (arm finesse about 60, a recycling gain of 36), on a 16 x 16 grid for the
// tests of the dialogue and the records: a grid too coarse to resolve the
// arms (recycling gain 0.27 there), but a locked run converges in a few
// hundred cheap passes. The tests of figures run on 32 x 32 samples over
// 0.24 m, a grid that resolves the arm modes, against a plane-wave model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemlop_as.hpp"
#include "support/asb_planewave.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

using namespace transcript;

void write_setup(const std::string& kind, std::map<std::string, std::string> params = {},
                 std::map<std::string, std::string> mirrors = {})
{
    for (const auto& kv : std::map<std::string, std::string>{{"ndimx", "16"}, {"ndimy", "16"}, {"simu", kind}})
        params.emplace(kv);
    for (const auto& kv : std::map<std::string, std::string>{{"t11", "0.1"},
                                                              {"t21", "0.1"},
                                                              {"tr1", "0.1"},
                                                              {"td1", "1.0"},
                                                              {"pd1", "0.0"},
                                                              {"ndefich12", "nomap"}})
        mirrors.emplace(kv);
    testenv::write_example("main", params, mirrors);
}

// ---------------------------------------------------------------------------
// Kind "Free"
// ---------------------------------------------------------------------------

// Twenty records, no dialogue: the offsets are i times the single-precision
// step, bit for bit; every point runs at 100 Hz whatever the file says (here
// 0, so the locked run has no sidebands); the strains are finite and
// positive; the dark-port carrier power grows with the square of the offset
// (a small detuning of a dark fringe leaks a field proportional to it), and
// the last column is the recycling gain that the model reports.
TEST(FreeKind, TwentyPointsOfTheDarmScan)
{
    testenv::ScratchDir dir;
    write_setup("Free", {{"nug", "0.0"}});
    // A stale file of that name is replaced.
    testenv::write_file(results_file("SD_vs_Darm_PR_maps.out"), "stale\nstale\n");
    const Result r = run_sulvo("");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "->Do you want")) << r.out;
    EXPECT_FALSE(contains(r.out, "End")) << r.out;
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(contains(r.out, " Point number= " + std::to_string(i) + "\n")) << i;

    const Lines l = testenv::read_lines(results_file("SD_vs_Darm_PR_maps.out"));
    ASSERT_EQ(l.size(), 20u);
    const auto recs = numeric_records(l);
    const double step = 3.000000106112566e-06;
    for (int i = 1; i <= 20; ++i) {
        const auto& rec = recs[static_cast<std::size_t>(i - 1)];
        SCOPED_TRACE(i);
        ASSERT_EQ(rec.size(), 6u);
        EXPECT_EQ(rec[0], i * step);
        EXPECT_EQ(rec[1], 100.0);
        EXPECT_TRUE(std::isfinite(rec[2]) && rec[2] > 0 && rec[2] != 1.0) << l[static_cast<std::size_t>(i - 1)];
        EXPECT_TRUE(std::isfinite(rec[3]) && rec[3] > 0 && rec[3] != 1.0) << l[static_cast<std::size_t>(i - 1)];
        EXPECT_GT(rec[4], 0);
        EXPECT_GT(rec[5], 0);
    }
    EXPECT_EQ(recs[19][0], 6.000000212225132e-05);
    // Dark power against the offset: ratios of points 20, 10 and 5 near the
    // squares of the offset ratios (4), with the DC offset and contrast
    // defect of the lock allowed for.
    const double p5 = recs[4][4], p10 = recs[9][4], p20 = recs[19][4];
    EXPECT_GT(p20, p10);
    EXPECT_GT(p10, p5);
    EXPECT_NEAR(p20 / p10, 4.0, 1.2) << p5 << " " << p10 << " " << p20;
    // No variation header: the results file holds the last point only, whose
    // report gives the recycling gain of the last record (to its 7 digits).
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_FALSE(contains(res, "=>Parameter Variation")) << res;
    const std::string row = "Recycling gain  P(erecC)/P(ein)=";
    const std::size_t at = res.find(row);
    ASSERT_NE(at, std::string::npos) << res;
    EXPECT_EQ(res.find(row, at + 1), std::string::npos) << res;
    double gain = 0;
    std::istringstream in(res.substr(at + row.size()));
    std::string tok;
    in >> tok;
    ASSERT_TRUE(textio::parse_real(tok, gain)) << tok;
    EXPECT_NEAR(recs[19][5], gain, 1e-6 * gain);
}

// ---------------------------------------------------------------------------
// Kind "Main&ASB"
// ---------------------------------------------------------------------------

const Lines kInputMenu = join({
    {" ->Choice of the input variable:"},
    beam_items(46),
    {
        " GW frequency (Hz):                           8",
        " X Arm detuning (rad):                        9",
        " Y Arm detuning (rad):                       10",
        " Power Recycling detuning PRM1-PRM2 (rad):   11",
        " BS-ITMx detuning (rad):                     12",
        " BS-ITMy detuning (rad):                     13",
        " Signal Recycling detuning SRM1-SRM2 (rad):  14",
        " ->Number of the variable ?",
    },
});

// The plot menu after its title: the first form shows item 1 without unit.
Lines plot_items(bool first)
{
    Lines v = join({kDetectorPlots,
                    {" Shot Noise Strain before OMC (Hz^-1/2): 12", " Shot Noise Strain after OMC (Hz^-1/2):  13"}});
    if (first) v[0] = " Recycling Cavity Power:                  1";
    return v;
}

// Index of the first line equal to `l` from `from` on (l.size() when none).
std::size_t find_line(const Lines& v, const std::string& l, std::size_t from = 0)
{
    for (std::size_t k = from; k < v.size(); ++k)
        if (v[k] == l) return k;
    return v.size();
}

void expect_block(const Lines& out, std::size_t at, const Lines& block)
{
    ASSERT_LE(at + block.size(), out.size());
    for (std::size_t k = 0; k < block.size(); ++k) EXPECT_EQ(out[at + k], block[k]) << k;
}

// The signal frequency scanned from 0 to 200 Hz in "unlock": the input menu of
// fourteen variables, the plot menu in its first form and, after a refused
// item, its second form; the data file with the strain labels. At 0 Hz there
// are no sidebands and both strains are 1. The detector resonates: 32 x 32
// samples of 7.5 mm resolve the arm modes (radius 4.3 cm at the input
// mirrors), the recycling gain is the plane-wave one (36.1), and so is the
// strain at 100 and 200 Hz, from the plane-wave model of the carrier and its
// audio sidebands (tests/support/asb_planewave) with the program's mirrors,
// lengths and DC offset. The output mode cleaner is matched to the dark-port
// beam, the arm mode carried out through the input mirror's substrate lens
// and 5 m to the splitter (waist 8.041 mm, 1002.98 m before the dark port,
// Gaussian beam formulas): it passes the signal sidebands and the DC offset's
// carrier, which the arms send out in their mode, so the strain after it is
// the strain before it. The carrier results do not depend on the signal
// frequency.
TEST(AsbVariation, SignalFrequencyScanWithTheStrains)
{
    testenv::ScratchDir dir;
    // The cleaner from the north arm's mode at its input mirror (waist z1
    // inside the arm, Rayleigh range zr), leaving the arm: q = z1 + i zr,
    // through the substrate (a lens of focal length -rayc11/(nni - 1)) and
    // bsni.
    const double L = 3000, rin = 1500, rend = 1700, n = 1.45, bsni = 5, lambda = 1.064e-6;
    const double g1 = 1 - L / rin, g2 = 1 - L / rend, den = g1 + g2 - 2 * g1 * g2;
    const cplx q = 1.0 / (1.0 / cplx(L * g2 * (1 - g1) / den, std::sqrt(L * L * g1 * g2 * (1 - g1 * g2)) / std::abs(den)) +
                          (n - 1) / rin) + bsni;
    const double womc = std::sqrt(lambda * q.imag() / std::numbers::pi), distomc = q.real();
    EXPECT_NEAR(womc, 0.008041, 1e-6);
    EXPECT_NEAR(distomc, 1002.98, 0.01);
    write_setup("Main&ASB",
                {{"ndimx", "32"}, {"ndimy", "32"}, {"fenx", "0.24"}, {"feny", "0.24"}, {"womc", "0.008041"},
                 {"distomc", "1002.98"}});
    const Result r = run_sulvo("y\n1\n8\n0\n200\n3\n4\n14\n12\n13\n10\n2\n2\nf.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = r.lines();
    EXPECT_TRUE(contains(r.out, "\n Simulation of PEMLO with Audio Sidebands in progress...\n")) << r.out;
    const std::size_t menu = find_line(l, kInputMenu[0]);
    expect_block(l, menu, kInputMenu);
    // The run parameter file's signal frequency is the present value.
    EXPECT_TRUE(contains(r.out, "\nPresent Value=     100.000000\n")) << r.out;
    const std::size_t first = find_line(l, " ->Choice of the plot (W):");
    ASSERT_LT(first, l.size()) << r.out;
    expect_block(l, first + 1, plot_items(true));
    const std::size_t again = find_line(l, " ->Choice of the plot:", first);
    ASSERT_LT(again, l.size()) << r.out;
    EXPECT_EQ(l[again - 2], " Wrong choice");
    expect_block(l, again + 1, plot_items(false));
    EXPECT_EQ(l.back(), "");
    EXPECT_EQ(l[l.size() - 2], " End");

    const Lines d = testenv::read_lines(results_file("f.dat"));
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0], " " + pad("GW Frequency (Hz)") + pad("Strain before OMC (Hz^-1/2)") +
                        pad("Strain after OMC (Hz^-1/2)") + pad("Dark Fringe Power (W)") +
                        pad("Recy.Cav.&TEM00 Match. (%)"));
    const auto recs = numeric_records(d, 2);
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& rec : recs) ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(recs[0][0], 0.0);
    EXPECT_EQ(recs[0][1], 1.0);
    EXPECT_EQ(recs[0][2], 1.0);
    const std::string res = testenv::read_file(results_file("results.out"));
    const std::string row = "Recycling gain  P(erecC)/P(ein)=";
    const std::size_t at = res.find(row);
    ASSERT_NE(at, std::string::npos) << res;
    double gain = 0;
    {
        std::istringstream in(res.substr(at + row.size()));
        std::string tok;
        in >> tok;
        ASSERT_TRUE(textio::parse_real(tok, gain)) << tok;
    }

    // The same detector in this process, for the plane-wave model.
    init::filene0 = textio::fixed("params.in", 80);
    init::filenmir = textio::fixed("mirrors.in", 80);
    init::filenout = textio::fixed("results.out", 80);
    init::readparam();
    init::setgrid();
    mirrors::readmirror();
    mirrors::defmir();
    planewave::Layout m = planewave::Layout::from_program();
    m.dc = operators::asdetector::dc_offset();
    mirrors::release_maps();
    EXPECT_NEAR(gain / planewave::solve(m).recycling_gain, 1.0, 2e-3) << gain;
    for (std::size_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(recs[k][0], 100.0 * static_cast<double>(k));
        m.nug = recs[k][0];
        const double model = planewave::solve(m).strain;
        EXPECT_NEAR(recs[k][1] / model, 1.0, 5e-3) << d[k + 2] << " model " << model;
        EXPECT_NEAR(recs[k][2] / recs[k][1], 1.0, 1e-3) << d[k + 2];
        // To the stop threshold (the point at 0 Hz stops on the carrier
        // alone, the others after their joint passes).
        EXPECT_NEAR(recs[k][3], recs[0][3], 1e-6 * recs[0][3]);
        EXPECT_NEAR(recs[k][4], recs[0][4], 1e-5);
    }
    // The recycled field is the injected mode: the matched input beam.
    EXPECT_GT(recs[0][4], 99.9);
    EXPECT_LE(recs[0][4], 100.0 + 1e-9);
}

// A mirror variable: the end mirrors' menus carry their own title; the ETMx
// transmission varied in "lock" changes the X arm's stored power (more
// transmission, lower finesse) and the strains stay finite.
TEST(AsbVariation, EndMirrorTransmission)
{
    testenv::ScratchDir dir;
    write_setup("Main&ASB");
    const Result r = run_sulvo("y\n2\n7\n2\n1e-6\n0.01\n2\n2\n4\n13\n1\nm.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = r.lines();
    const std::size_t title = find_line(l, " ->Choice of the ETMx mirror variable:");
    ASSERT_LT(title, l.size()) << r.out;
    expect_block(l, title + 1,
                 {" HR coating losses:         1", " Transmission:              2", " Curvature radius (m):      3",
                  " Tilt angle (rad):          4", " Tilt orientation (0->2pi): 5", " Mirror offset in x (m):    6",
                  " Mirror offset in y (m):    7", " Mirror radius (m):         8", " ->Number of the variable ?"});
    const Lines d = testenv::read_lines(results_file("m.dat"));
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], " " + pad("ETMx Transmission") + pad("X Arm Cavity Power (W)") +
                        pad("Strain after OMC (Hz^-1/2)") + std::string(2 * 27, ' '));
    const auto recs = numeric_records(d, 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][0], 1e-6);
    EXPECT_NEAR(recs[1][0], 0.01, 1e-15);
    EXPECT_GT(recs[0][1], recs[1][1]);
    for (const auto& rec : recs) EXPECT_TRUE(std::isfinite(rec[2]) && rec[2] > 0 && rec[2] != 1.0);
}

// The end of terminal input at every prompt, also after a refused answer,
// ends the run with the message and status 2 right after the prompt.
TEST(AsbDialogue, EndOfInputAtEveryPrompt)
{
    const Lines mirror_path = {"x", "y", "2", "0", "7", "9", "2", "0.2", "0.1", "1e-6", "1e-5", "0", "1",
                               "5",  "1", "14", "13", "3", "2", "e.dat"};
    const Lines input_path = {"y", "1", "15", "8", "0"};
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
        {&input_path, 5, " ->Max value ?"},
    };
    testenv::ScratchDir dir;
    write_setup("Main&ASB");
    expect_end_of_input(cases);
}

// A recycling error that can never be met: the first run and the point each
// say on the terminal that they did not converge, and the point's record is
// still written from the last fields; the end of the scan names the point
// with the error of its stop test (on standard output and standard error).
TEST(AsbVariation, PointWithoutConvergenceSaysSo)
{
    testenv::ScratchDir dir;
    write_setup("Main&ASB", {{"eps_rec", "0.0"}, {"nug", "0.0"}, {"ndimx", "1"}, {"ndimy", "1"}});
    const Result r = run_sulvo("y\n1\n9\n0\n1e-3\n1\n1\n10\n2\nc.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    std::size_t n = 0;
    for (const auto& line : r.lines())
        if (contains(line, "No convergence")) ++n;
    EXPECT_EQ(n, 2u) << r.out;
    const std::string summary = "1 of 1 point did not converge (their records in \"" + results_file("c.dat") +
                                "\" hold the figures of the last pass): X Arm detuning (rad)= 0. (carrier"
                                " recycling error ";
    EXPECT_TRUE(contains(r.out, "\n " + summary) && contains(r.out, "\nsulvo: " + summary)) << r.out;
    EXPECT_TRUE(contains(r.out, ", threshold 0.00E+00)\n")) << r.out;
    const auto recs = numeric_records(testenv::read_lines(results_file("c.dat")), 2);
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].size(), 2u);
    EXPECT_TRUE(std::isfinite(recs[0][1]));
}

// The results file gone before the first run: the model's report cannot be
// appended and the run ends with status 2, naming the file, before any
// question is asked.
TEST(AsbFirstRun, MissingResultsFileEndsTheFirstRun)
{
    testenv::ScratchDir dir;
    write_setup("Main&ASB");
    init::filene0 = textio::fixed("params.in", 80);
    init::filenmir = textio::fixed("mirrors.in", 80);
    init::filenout = textio::fixed("results.out", 80);
    init::readparam();
    init::setgrid();
    mirrors::readmirror();
    mirrors::defmir();
    fs::remove(init::results_path());

    const transcript::InProcess r = transcript::run_in_process(sulvo::kind_asb);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.what, "results.out")) << r.what;
    EXPECT_FALSE(contains(r.out, "->Do you want")) << r.out;
    EXPECT_FALSE(fs::exists(init::results_path()));

    sulvo::fulldetector::release_kernels();
    propag::reset_results();
    mirrors::release_maps();
    hilbert::release(init::e0);
}

// The shipped example on a coarse grid without its map: it runs this kind at a
// signal frequency of 100 Hz and reports both strains.
TEST(AsbExample, RunsTheKindAtOneHundredHertz)
{
    testenv::ScratchDir dir;
    testenv::write_example("main-asb", {{"ndimx", "16"}, {"ndimy", "16"}}, {{"ndefich12", "nomap"}});
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "\n Simulation of PEMLO with Audio Sidebands in progress...\n")) << r.out;
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, "GW frequency=   100.00000Hz")) << res;
    EXPECT_TRUE(contains(res, "*************** SNR before OMC ***************")) << res;
    EXPECT_TRUE(contains(res, "*************** SNR after OMC ***************")) << res;
}

}  // namespace
