// The program as a whole: start-up, the first run of the kind "FP", the y/n
// question, the parameter-variation dialogue as terminal transcripts, the data
// file, the field files of the points and the resonance of the arm.
//
// Set-up: a 100 m arm between two mirrors of 150 m curvature radius on a
// 64 x 64 grid of 6 cm (the mirrors, 17 cm in radius, cover the window), fed
// by the arm's own TEM00 mode (waist in the middle of the arm, 4.9 mm), so
// that every run converges in a few hundred cheap passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <sys/wait.h>

#include "driver/dialogue.hpp"
#include "propagation/results.hpp"
#include "support/deadline.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

using namespace transcript;

const double kLambda = 1.064e-6;
const double kArm = 100.0;
const double kRadius = 150.0;

// Waist of the symmetric arm's eigenmode: z_R = sqrt(L (2R - L)) / 2.
double arm_waist()
{
    const double zr = std::sqrt(kArm * (2 * kRadius - kArm)) / 2;
    return std::sqrt(kLambda * zr / std::numbers::pi);
}

// Run parameter file: 66 records (titles and spares passed over), the values
// overridable by name.
std::string param_file(const std::map<std::string, std::string>& over)
{
    const std::string w0 = textio::free_real(arm_waist());
    const std::vector<std::pair<std::string, std::string>> recs = {
        {"", "***** Simulation grid *****"},
        {"fenx", "0.06"}, {"feny", "0.06"}, {"ndimx", "64"}, {"ndimy", "64"},
        {"eps_cav", "1.0e-9"}, {"eps_rec", "1.0e-6"},
        {"", "***** Input beam *****"}, {"", "---------------------"},
        {"base", "HG"}, {"lgtype", "cos"}, {"w0", w0}, {"rflat", "0.01"}, {"posit", "-50.0"},
        {"p0", "1.0"}, {"pbl", "0.0"}, {"pbl2", "0.0"}, {"pbl3", "0.0"}, {"m", "0"}, {"n", "0"},
        {"filene0_fm", "nomap"}, {"tete0", "0.0"}, {"phie0", "0.0"}, {"txe0", "0.0"}, {"tye0", "0.0"},
        {"lambda", "1.064e-6"},
        {"", "***** Video sidebands *****"}, {"", "---------------------"},
        {"fm", "6.26408e6"}, {"fm2", "0.0"}, {"fm3", "0.0"},
        {"", "***** Audio sidebands *****"}, {"", "---------------------"}, {"nug", "100.0"},
        {"", "***** Lengths *****"}, {"", "---------------------"},
        {"brasn", "100.0"}, {"brasw", "100.0"}, {"pr1pr2", "16.6"}, {"pr2pr3", "16.2"}, {"pr3bs", "19.5"},
        {"bsni", "5.0"}, {"bswi", "5.0"}, {"sr1sr2", "15.7"}, {"sr2sr3", "15.5"}, {"sr3bs", "19.4"},
        {"", "***** Output mode cleaner *****"}, {"", "---------------------"},
        {"distomc", "10.0"}, {"womc", "0.0005"}, {"tetomc", "0.0"}, {"phiomc", "0.0"}, {"txomc", "0.0"},
        {"tyomc", "0.0"},
        {"", "***** Automatic alignment *****"}, {"", "---------------------"}, {"autoalig", "N"},
        {"", "***** spare records *****"},
        {"", "-"}, {"", "-"}, {"", "-"}, {"", "-"}, {"", "-"}, {"", "-"}, {"", "-"},
        {"simu", "FP"},
    };
    EXPECT_EQ(recs.size(), 66u);
    std::string s;
    for (const auto& [name, value] : recs) {
        if (name.empty()) {
            s += value + "\n";
            continue;
        }
        auto it = over.find(name);
        s += (it != over.end() ? it->second : value) + "   ! " + name + "\n";
    }
    return s;
}

// The mirror file of the mirror tests (11 blocks, every value record tagged
// "! name:"), with some values replaced. Default: lossless ITMx of power
// transmission 0.1, lossless ETMx of 0.004, both of 150 m curvature radius.
std::string mirror_file(std::map<std::string, std::string> over)
{
    const std::map<std::string, std::string> arm = {{"p11c", "0.0"}, {"t11", "0.1"},   {"rayc11", "150.0"},
                                                    {"p12", "0.0"},  {"t12", "0.004"}, {"rayc1", "150.0"}};
    for (const auto& kv : arm) over.emplace(kv);
    std::istringstream in(testenv::read_file(std::string(SULVO_SOURCE_DIR) + "/tests/mirrors/data/mirrors.txt"));
    std::string s, l;
    int replaced = 0;
    while (std::getline(in, l)) {
        const auto bang = l.find("! ");
        if (bang != std::string::npos) {
            const auto colon = l.find(':', bang);
            const std::string name = l.substr(bang + 2, colon - bang - 2);
            auto it = over.find(name);
            if (it != over.end()) {
                l = it->second + "   " + l.substr(bang);
                ++replaced;
            }
        }
        s += l + "\n";
    }
    EXPECT_EQ(replaced, static_cast<int>(over.size()));
    return s;
}

struct ArmSetup {
    std::map<std::string, std::string> par;
    std::map<std::string, std::string> mir;
    bool with_mirror_file = true;

    void write() const
    {
        testenv::write_file("paramfiles.in", "run.par\nmirrors.txt\nresults.out\n");
        testenv::write_file("run.par", param_file(par));
        if (with_mirror_file) testenv::write_file("mirrors.txt", mirror_file(mir));
    }
};

// One field file: counts, window and the samples of the closed grid.
struct FieldFile {
    int n1 = 0, n2 = 0;
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::vector<std::complex<double>> v;  // record order (x outer)

    // dx dy sum |e|^2 over the nx x ny samples of the open grid (a closing
    // row and column, when written, left out).
    double power(int nx, int ny, double dx, double dy) const
    {
        double s = 0;
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j) s += std::norm(v[static_cast<std::size_t>(i * n2 + j)]);
        return dx * dy * s;
    }
};

FieldFile read_field(const std::string& path)
{
    const Lines l = testenv::read_lines(path);
    auto pair = [&](std::size_t k) {
        std::istringstream in(l.at(k));
        std::string a, b;
        in >> a >> b;
        double re = 0, im = 0;
        EXPECT_TRUE(textio::parse_real(a, re) && textio::parse_real(b, im)) << l.at(k);
        return std::complex<double>(re, im);
    };
    FieldFile f;
    EXPECT_GE(l.size(), 6u) << path;
    if (l.size() < 6) return f;
    f.n1 = static_cast<int>(pair(0).real());
    f.n2 = static_cast<int>(pair(1).real());
    f.x0 = pair(2).real();
    f.x1 = pair(3).real();
    f.y0 = pair(4).real();
    f.y1 = pair(5).real();
    EXPECT_EQ(l.size(), 6u + static_cast<std::size_t>(f.n1 * f.n2)) << path;
    for (std::size_t k = 6; k < l.size(); ++k) f.v.push_back(pair(k));
    return f;
}

// Records of a data file after its header and empty record: the reals of each.
std::vector<std::vector<double>> data_records(const Lines& l)
{
    std::vector<std::vector<double>> recs;
    for (std::size_t k = 2; k < l.size(); ++k) {
        EXPECT_EQ(l[k].substr(0, 1), " ") << l[k];
        std::istringstream in(l[k]);
        std::string tok;
        std::vector<double> r;
        while (in >> tok) {
            double v = 0;
            EXPECT_TRUE(textio::parse_real(tok, v)) << l[k];
            r.push_back(v);
        }
        recs.push_back(r);
    }
    return recs;
}

// Files in the results directory (the harness's stdin file left out).
std::vector<std::string> results_listing()
{
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(std::getenv("TMPDIR"))) {
        const std::string n = e.path().filename().string();
        if (n.rfind("sulvo-in-", 0) != 0) v.push_back(n);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// A beam file on the run's open 64 x 64 grid of 6 cm: a Gaussian of any
// amplitude (the samples lie on the simulation grid, so resampling keeps them).
std::string beam_file(double amp)
{
    const int nx = 64;
    const double fen = 0.06, step = fen / nx;
    std::string s = "64\n64\n-0.03\n0.03\n-0.03\n0.03\n";
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < nx; ++j) {
            const double x = -fen / 2 + i * step, y = -fen / 2 + j * step;
            const double a = amp * std::exp(-(x * x + y * y) / (0.008 * 0.008));
            s += "(" + textio::free_real(a) + "," + textio::free_real(0.5 * a) + ")\n";
        }
    return s;
}

// ---------------------------------------------------------------------------
// The terminal texts of the kind "FP", as the user sees them.
// ---------------------------------------------------------------------------

const Lines kInputMenu = join({
    {" ->Choice of the Input variable:"},
    beam_items(33),
    {
        " Long arm detuning (rad):        8",
        " ->Number of the variable ?",
    },
});
const Lines kMirrorMenu = {" ->Which mirror ?", " ITMx: 1", " ETMx: 2"};
const Lines kItmxMenu = variable_menu(" ->Choice of the ITMx variable:", kInputItemsNarrow);
const Lines kEtmxMenu = variable_menu(" ->Choice of the ETMx variable:", eight_items());
const Lines kResults = {
    " ->Choice of the results to plot:",
    " FP Cavity Power (W)",
    " FP Cavity and TEM00 Matching (%)",
    " FP Cavity Field",
    " Reflected Beam Power (W)",
    " Reflected Beam Field",
    " Transmitted Beam Power (W)",
    " Transmitted Beam Field",
    " Round Trip Losses (ppm)",
    "",
    " ->How many values to plot (4 max) ?",
};
const Lines kPlotMenu = {
    " ->Choice of the plot:",
    " FP Cavity Power (W):              1",
    " FP Cavity and TEM00 Matching (%): 2",
    " FP Cavity Field:                  3",
    " Reflected Beam Power (W):         4",
    " Reflected Beam Field:             5",
    " Transmitted Beam Power (W):       6",
    " Transmitted Beam Field:           7",
    " Round Trip Losses (ppm):          8",
};
const std::string kLock = " ->System 'lock':1 or 'unlock':2 ?";

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

// An unknown kind is named with its record and stops the run before it has
// written anything (no "e0", no results file).
TEST(Startup, UnknownKindStopsBeforeAnyOutput)
{
    for (const char* kind : {"fp", "MAIN", "Main&XYZ"}) {
        SCOPED_TRACE(kind);
        testenv::ScratchDir dir;
        ArmSetup s;
        s.par["simu"] = kind;
        s.write();
        const Result r = run_sulvo("");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, results_dir_line() + "\n" +
                             "sulvo: file \"run.par\", record 66 (simu): error in the kind of simulation: simu= \"" +
                             std::string(kind) + "\" is none of FP, DC, Main, CITF, Main&VSB, Main&ASB, Free\n");
        EXPECT_FALSE(fs::exists(results_file("e0")));
        EXPECT_FALSE(fs::exists(results_file("results.out")));
    }
}

// A start-up refused at an input (the mirror file missing) writes nothing:
// the results file and the input beam of the run before stay as they were.
TEST(Startup, AStartUpRefusedAtTheMirrorFileLeavesTheEarlierFiles)
{
    testenv::ScratchDir dir;
    ArmSetup s;
    s.with_mirror_file = false;
    s.write();
    testenv::write_file(results_file("results.out"), " the run before\n");
    testenv::write_file(results_file("e0"), " 1 0\n");
    const Result r = run_sulvo("");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.out, "mirrors.txt")) << r.out;
    EXPECT_EQ(testenv::read_file(results_file("results.out")), " the run before\n");
    EXPECT_EQ(testenv::read_file(results_file("e0")), " 1 0\n");
    EXPECT_EQ(results_listing(), (std::vector<std::string>{"e0", "results.out"}));
}

// The input beam of start-up, read back from the field file "e0": its power,
// its grid steps and its tilt.
TEST(Startup, InputBeam)
{
    const double step = 0.06 / 64;
    struct Case {
        const char* what;
        std::map<std::string, std::string> par;
        std::string beam;  // content of CARTES/beam.dat (none when empty)
        int nx;            // samples in x
        double dx;         // x step the driver must have used
        double p0;
        double tilt;       // expected phase step between neighbouring x samples
    };
    const Case cases[] = {
        {"mode of the run parameters", {{"p0", "2.5"}}, "", 64, step, 2.5, 0},
        {"beam file of any power", {{"base", "FM"}, {"filene0_fm", "beam.dat"}, {"p0", "2.5"}}, beam_file(37.0), 64,
         step, 2.5, 0},
        // Only the basis "FM" reads the beam file (this one cannot be read).
        {"beam file named, basis HG", {{"filene0_fm", "beam.dat"}, {"p0", "3.0"}}, "not a beam file\n", 64, step, 3.0,
         0},
        {"one sample in x: dx = 1", {{"ndimx", "1"}, {"p0", "2.0"}}, "", 1, 1.0, 2.0, 0},
        {"tilted beam", {{"tete0", "2.0e-5"}}, "", 64, step, 1.0, 2 * std::numbers::pi / kLambda * 2.0e-5 * step},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        ArmSetup s;
        s.par = c.par;
        s.write();
        if (!c.beam.empty()) testenv::write_file("CARTES/beam.dat", c.beam);
        const Result r = run_sulvo("n\n");
        ASSERT_EQ(r.status, 0) << r.out;
        const FieldFile e0 = read_field(results_file("e0"));
        // The window edges are those of the run parameters.
        EXPECT_EQ(e0.x0, -0.03);
        EXPECT_EQ(e0.x1, 0.03);
        EXPECT_NEAR(e0.power(c.nx, 64, c.dx, step), c.p0, 1e-12 * c.p0);
        if (c.tilt != 0) {
            // Across the beam centre (x = 0 at i = 32) the wavefront curvature
            // cancels: from x = -dx to x = +dx the phase advances by 2 k tete0 dx.
            const std::size_t i = 32, j = 32, n2 = static_cast<std::size_t>(e0.n2);
            const double dphi = std::arg(e0.v[(i + 1) * n2 + j] / e0.v[(i - 1) * n2 + j]);
            EXPECT_NEAR(dphi, 2 * c.tilt, 1e-9);
        }
    }
}

TEST(Startup, BeamFileWithoutPowerIsFatal)
{
    testenv::ScratchDir dir;
    ArmSetup s;
    s.par = {{"base", "FM"}, {"filene0_fm", "dark.dat"}};
    s.write();
    testenv::write_file("CARTES/dark.dat", beam_file(0.0));
    const Result r = run_sulvo("");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "dark.dat") && contains(r.out, "no usable power")) << r.out;
    EXPECT_FALSE(fs::exists(results_file("e0")));
}

// ---------------------------------------------------------------------------
// First run and the y/n question
// ---------------------------------------------------------------------------

TEST(FirstRun, ProgressLinesAndElapsedTime)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    const Result r = run_sulvo("n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines l = after_results_dir(r);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], " Simulation of the Fabry-Perot cavity, X Arm in progress...");
    EXPECT_EQ(l[2], "");
    std::size_t k = 3;
    while (k < l.size() && l[k].rfind("Elapsed CPU time= ", 0) != 0) ++k;
    ASSERT_LT(k, l.size()) << r.out;
    EXPECT_EQ(l[k - 1], " Done");
    // Seconds row: the prefix, f6.3 and "s"; no leading blank.
    ASSERT_EQ(l[k].size(), 25u) << l[k];
    EXPECT_EQ(l[k].substr(20, 1), ".");
    EXPECT_EQ(l[k].substr(24), "s");
    EXPECT_TRUE(contains(r.out, " Signal locked")) << r.out;
    // The results file keeps the first run's report; the history file exists.
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, "X arm cavity")) << res;
    EXPECT_FALSE(contains(res, "=>Parameter Variation"));
    EXPECT_TRUE(fs::exists(results_file("FPconvCAR")));
}

TEST(FirstRun, YesNoQuestion)
{
    const std::string eof = eof_at("->Input variable: 1 or Mirror variable: 2 ?");
    struct Case {
        const char* what;
        const char* input;
        int status;
        Lines expect;
    };
    const Case cases[] = {
        {"n ends the run", "n\n", 0, T().b(kAsk)(" Exit")("").l},
        {"upper case is wrong, then n", "Y\nN\nn\n", 0,
         T().b(kAsk).wrong(" Wrong answer").b(kAsk).wrong(" Wrong answer").b(kAsk)(" Exit")("").l},
        {"empty lines are passed over", "\n   \nno thanks\n", 0, T().b(kAsk)(" Exit")("").l},
        {"yes counts as y", "yes\n", 2, T().b(kAsk).b(kClass)(eof).l},
        // At this question the end of input ends the run like "n".
        {"end of input", "", 0, T().b(kAsk)(kEofAtAsk)("").l},
        {"a wrong answer, then end of input", "x\n", 0,
         T().b(kAsk).wrong(" Wrong answer").b(kAsk)(kEofAtAsk)("").l},
        {"a real where an integer is asked", "y\n2.\n", 2,
         T().b(kAsk).b(kClass)("sulvo: terminal input, line 2 (answer to \"" + kClass.substr(1) + "\"): \"2.\" cannot be read as an integer").l},
        // An answer that holds no value is no answer kept from before.
        {"an answer that begins with a comma", "y\n, 1\n", 2,
         T().b(kAsk).b(kClass)("sulvo: terminal input, line 2 (answer to \"" + kClass.substr(1) + "\"): \",\" holds no value: a value ends at a blank, comma or"
                               " slash, so a record that begins with a comma is empty (a value is due at this"
                               " record)").l},
        {"an answer that begins with a slash", "/\n", 2,
         T().b(kAsk)("sulvo: terminal input, line 1 (answer to \"" + kAsk.substr(1) + "\"): \"/\" holds no value: a value ends at a blank, comma or slash, so a"
                     " record that begins with a slash is empty (a value is due at this record)").l},
    };
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run_sulvo(c.input);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(after_first_run(r), c.expect) << r.out;
    }
}

// ---------------------------------------------------------------------------
// Parameter variations: dialogue transcripts, data file, field files
// ---------------------------------------------------------------------------

// A detuning scan of the arm in "unlock" mode through every refusal of the
// dialogue: class, variable, range, point count, value count, a slot that
// shows its prompt again (slot 1) and one that does not (slot 3), lock mode.
TEST(Variation, DetuningScanWithWrongAnswers)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    const std::string input =
        "y\n3\n1\n9\n8\n-2\n1\n-0.04\n0.04\n0\n5\n5\n3\n9\n1\n6\n0\n3\n3\n2\nscan.dat\n";
    const Result r = run_sulvo(input);
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines expect = T()
                             .b(kAsk)
                             .b(kClass)
                             .wrong()
                             .b(kClass)
                             .b(kInputMenu)
                             .wrong()
                             .b(kInputMenu)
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
                             .b(kPlotMenu)
                             .slot(1)
                             .wrong()
                             .b(kPlotMenu)
                             .slot(1)
                             .slot(2)
                             .slot(3)
                             .wrong()
                             .b(kPlotMenu)  // slot 3 is read again without its prompt
                             .b(kLock)
                             .wrong()
                             .b(kLock)
                             .b(" ->Data file name ?")
                             .b("Point number     1")
                             .l;
    EXPECT_EQ(after_first_run(r, "Remaining Time"), expect) << r.out;

    // Point lines: fixed formats without leading blank; the run ends with "End".
    const Lines all = r.lines();
    int points = 0;
    for (std::size_t k = 0; k < all.size(); ++k)
        if (all[k].rfind("Point number ", 0) == 0) {
            ++points;
            EXPECT_EQ(all[k], "Point number " + textio::I(points, 5));
            EXPECT_EQ(all[k - 1], "");
            EXPECT_EQ(all.at(k + 1).rfind("Remaining Time approximately ~ ", 0), 0u) << all[k + 1];
        }
    EXPECT_EQ(points, 5);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], " End");
    EXPECT_EQ(all.back(), "");

    // Data file: header of five 27-character labels after the leading blank,
    // an empty record, one record per point (a field slot writes 0).
    const Lines data = testenv::read_lines(results_file("scan.dat"));
    ASSERT_EQ(data.size(), 7u);
    EXPECT_EQ(data[0], " " + pad("Long arm detuning (rad)") + pad("FP Cavity Power (W)") +
                           pad("Transmitted Beam Power (W)") + pad("") + pad(""));
    EXPECT_EQ(data[0].size(), 136u);
    EXPECT_EQ(data[1], "");
    const auto recs = data_records(data);
    const double xs[] = {-0.04, -0.02, 0.0, 0.019999999999999997, 0.04};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(recs[i].size(), 4u);
        EXPECT_EQ(recs[i][0], xs[i]);
        EXPECT_GT(recs[i][1], 0.0);
        EXPECT_EQ(data[i + 2].substr(data[i + 2].size() - 3), " 0.");
        // The transmitted power is the cavity power times the ETMx power transmission.
        EXPECT_NEAR(recs[i][2] / recs[i][1], 0.004, 0.004 * 1e-9);
    }
    // Field files of slot 3: the arm field of every point, named by the point index.
    const std::vector<std::string> want = {"FPconvCAR", "e0",          "eXC_  0", "eXC_  1", "eXC_  2",
                                           "eXC_  3",   "eXC_  4",     "results.out", "scan.dat"};
    EXPECT_EQ(results_listing(), want);
    const double step = 0.06 / 64;
    for (int i = 0; i < 5; ++i) {
        const FieldFile f = read_field(results_file("eXC_  " + std::to_string(i)));
        EXPECT_EQ(f.n1, 65);
        EXPECT_EQ(f.n2, 65);
        EXPECT_EQ(f.x0, -0.03);
        EXPECT_EQ(f.y1, 0.03);
        EXPECT_NEAR(f.power(64, 64, step, step), recs[static_cast<std::size_t>(i)][1], 1e-12 * recs[static_cast<std::size_t>(i)][1]);
    }

    // Results file: only the last point, after its parameter summary (an input
    // variable leaves the mirrors alone, so no mirror summary).
    const Lines res = testenv::read_lines(results_file("results.out"));
    ASSERT_GE(res.size(), 3u);
    EXPECT_TRUE(contains(res[0], "Simulation parameters")) << res[0];
    int headers = 0;
    for (std::size_t k = 0; k < res.size(); ++k)
        if (contains(res[k], "=>Parameter Variation")) {
            ++headers;
            EXPECT_EQ(res[k], " =>Parameter Variation: " + pad("Long arm detuning (rad)") + "= 0.04");
            EXPECT_EQ(res.at(k - 1), "");
            EXPECT_EQ(res.at(k - 2), "");
        }
    EXPECT_EQ(headers, 1);
    const std::string all_res = testenv::read_file(results_file("results.out"));
    EXPECT_FALSE(contains(all_res, "Mirror reflectivities"));
    EXPECT_TRUE(contains(all_res, "X arm cavity"));
}

// A mirror variable in "lock" mode: the ETMx power transmission, shown as a
// power fraction although the build holds its amplitude; every point rebuilds
// the mirrors from the file with only that value changed.
TEST(Variation, MirrorTransmissionInLockMode)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    const std::string input = "y\n2\n3\n2\n9\n2\n0.001\n0.002\n2\n2\n6\n7\n1\n'etm scan.dat'\n";
    const Result r = run_sulvo(input);
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines expect = T()
                             .b(kAsk)
                             .b(kClass)
                             .b(kMirrorMenu)
                             .wrong()
                             .b(kMirrorMenu)
                             .b(kEtmxMenu)
                             .wrong()
                             .b(kEtmxMenu)
                             .present("       0.004000")
                             .range()
                             .b(" ->How many points ?")
                             .b(kResults)
                             .b(kPlotMenu)
                             .slot(1)
                             .slot(2)
                             .b(kLock)
                             .b(" ->Data file name ?")
                             .b("Point number     1")
                             .l;
    EXPECT_EQ(after_first_run(r, "Remaining Time"), expect) << r.out;

    // A quoted name keeps its blank; the field slot's label stays blank.
    const Lines data = testenv::read_lines(results_file("etm scan.dat"));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0], " " + pad("ETMx Transmission") + pad("Transmitted Beam Power (W)") + pad("") + pad("") + pad(""));
    const auto recs = data_records(data);
    EXPECT_EQ(recs[0][0], 0.001);
    EXPECT_EQ(recs[1][0], 0.002);
    EXPECT_EQ(recs[1][2], 0.0);
    EXPECT_TRUE(fs::exists(results_file("eXtrC_  0")) && fs::exists(results_file("eXtrC_  1")));
    // Locked arm: transmitted power T12 t11^2 / (1 - r11c r12)^2 up to the mode
    // matching, which the ratio of the two points cancels.
    const double r11c = std::sqrt(0.9);
    auto ptr = [&](double t12) {
        const double r = r11c * std::sqrt(1 - t12);
        return t12 / ((1 - r) * (1 - r));
    };
    EXPECT_NEAR(recs[1][1] / recs[0][1], ptr(0.002) / ptr(0.001), 1e-3 * ptr(0.002) / ptr(0.001));

    // Results file of the last point: the mirror summary as read from the file
    // (ETMx 0.004), the reflectivities of the rebuilt mirrors (ETMx 0.002).
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_TRUE(contains(res, "ETMx HR coating reflectivity  R12= 9.980000E-01")) << res;
    EXPECT_TRUE(contains(res, " =>Parameter Variation: " + pad("ETMx Transmission") + "= 0.002\n")) << res;
}

// Present values: a coating loss as held, a power transmission squared back
// from its amplitude; the end of input then stops the dialogue.
TEST(Variation, PresentValues)
{
    struct Case {
        const char* input;
        Lines menu;
        const char* value;
    };
    const Case cases[] = {
        {"y\n2\n1\n2\n", kItmxMenu, "       0.000050"},  // ITMx AR coating loss 5.0E-5
        {"y\n2\n1\n3\n", kItmxMenu, "       0.100000"},  // ITMx transmission 0.1
        {"y\n2\n2\n1\n", kEtmxMenu, "       0.000000"},  // ETMx loss 0
        {"y\n1\n2\n", kInputMenu, "     -50.000000"},  // waist position
    };
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Result r = run_sulvo(c.input);
        EXPECT_EQ(r.status, 2);
        const Lines l = after_first_run(r);
        ASSERT_GE(l.size(), 4u);
        EXPECT_EQ(l[l.size() - 4], "Present Value=" + std::string(c.value));
        EXPECT_EQ(l.back(), eof_at("->Min value ?"));
    }
}

// The program with its standard input on a terminal (a pseudo-terminal,
// its echo off) on which `input` is typed; its standard output and error as
// one text.
Result run_on_terminal(const std::string& input)
{
    Result r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    int out[2];
    if (terminal < 0 || tcgetattr(terminal, &mode) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(terminal, TCSANOW, &mode);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(terminal, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl(SULVO_BINARY, SULVO_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    deadline::read_until(out[0], r.out, "", deadline::kRun, "the end of the run on a terminal");
    close(out[0]);
    const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the end of the run on a terminal");
    r.status = st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    close(terminal);
    close(master);
    return r;
}

// A number answer mistyped on a terminal ("-O.01" at the Min question) is
// said and asked again, as an answer out of its range is: the first run may
// have taken minutes. The same answers from a file end the run at the first
// of them (a scripted list must not shift by one answer).
TEST(Variation, ANumberMistypedOnATerminalIsAskedAgain)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    const std::string input = "y\nx\n1\n1\n-O.01\n0.004\n0.O05\n0.005\n2.5\n1\n0\n2\n";
    const Result r = run_on_terminal(input);
    EXPECT_EQ(r.status, 0) << r.out;
    const Lines expect = T()
                             .b(kAsk)
                             .b(kClass)
                             .wrong(" Wrong choice, \"x\" cannot be read as an integer")
                             .b(kClass)
                             .b(kInputMenu)
                             .present("       0.004894")
                             .b(" ->Min value ?")
                             .wrong(" Wrong choice, \"-O.01\" cannot be read as a real number")
                             .b(" ->Min value ?")
                             .b(" ->Max value ?")
                             .wrong(" Wrong choice, \"0.O05\" cannot be read as a real number")
                             .b(" ->Max value ?")
                             .b(" ->How many points ?")
                             .wrong(" Wrong choice, \"2.5\" cannot be read as an integer")
                             .b(" ->How many points ?")
                             .b(kResults)
                             .b(kLock)
                             .b("Point number     1")
                             .l;
    EXPECT_EQ(after_first_run(r, "Remaining Time"), expect) << r.out;
    EXPECT_TRUE(contains(r.out, "\n End\n")) << r.out;

    const Result piped = run_sulvo(input);
    EXPECT_EQ(piped.status, 2) << piped.out;
    EXPECT_TRUE(contains(piped.out, "sulvo: terminal input, line 2 (answer to \"" + kClass.substr(1) +
                                        "\"): \"x\" cannot be read as an integer\n"))
        << piped.out;
}

// K = 0: no plot menu, no data file; the points still run. K < 0 is asked
// again with the range of the question, from a file as from a terminal: the
// later answers stay in step (a slot, the lock mode, the data file name) and
// the data file holds the point's value. A count past the range of an int is
// read as the most negative int and refused alike. A lone "-" is no number:
// from a file it ends the run (status 2) at either count question, naming
// it, where a count asked again would take the next answer as the count
// and put every later one out of step. The single point lies at Min.
TEST(Variation, NoValuesToPlot)
{
    struct Case {
        const char* input;  // from the count of points on
        Lines tail;
        const char* datafile;
        int status = 0;
    };
    const std::string refused = " Wrong choice, from 0 to 4 values";
    const std::string range = "y\n1\n1\n0.004\n0.001\n0.004\n0.005\n";
    auto no_number = [](int line, const std::string& question) {
        return "sulvo: terminal input, line " + std::to_string(line) + " (answer to \"" + question +
               "\"): \"-\" cannot be read as an integer";
    };
    const Case cases[] = {
        {"1\n0\n2\n", T().b(kResults).b(kLock).l, nullptr},
        {"1\n-1\n1\n1\n2\nneg.dat\n",
         T().b(kResults).wrong(refused).b(kResults).b(kPlotMenu).slot(1).b(kLock).b(" ->Data file name ?").l,
         "neg.dat"},
        {"1\n-2147483649\n0\n2\n", T().b(kResults).wrong(refused).b(kResults).b(kLock).l, nullptr},
        {"-\n1\n0\n2\n", T()(no_number(8, "->How many points ?")).l, nullptr, 2},
        {"1\n-\n0\n2\n", T().b(kResults)(no_number(9, "->How many values to plot (4 max) ?")).l, nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        testenv::ScratchDir dir;
        ArmSetup{}.write();
        const Result r = run_sulvo(range + c.input);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (r.status != c.status) continue;
        // A refused range, then one accepted.
        Lines expect = T().b(kAsk).b(kClass).b(kInputMenu).present("       0.004894").range()
                           .wrong(" Wrong choice, |Min| must be < to |Max|").present("       0.004894").range()
                           .b(" ->How many points ?").l;
        expect.insert(expect.end(), c.tail.begin(), c.tail.end());
        if (c.status == 0) expect.insert(expect.end(), {"", "Point number     1"});
        EXPECT_EQ(after_first_run(r, "Remaining Time"), expect) << r.out;
        if (c.status != 0) continue;
        std::vector<std::string> want = {"FPconvCAR", "e0", "results.out"};
        if (c.datafile) {
            want.push_back(c.datafile);
            std::sort(want.begin(), want.end());
            // The header, then one record: the point's abscissa and the
            // cavity power that the point's report gives.
            const Lines data = testenv::read_lines(results_file(c.datafile));
            ASSERT_EQ(data.size(), 3u);
            EXPECT_EQ(data[0], " " + pad("Beam Waist (m)") + pad("FP Cavity Power (W)") + std::string(3 * 27, ' '));
            EXPECT_EQ(data[1], "");
            const auto recs = data_records(data);
            ASSERT_EQ(recs[0].size(), 2u);
            EXPECT_EQ(recs[0][0], 0.004);
            EXPECT_GT(recs[0][1], 0.0);
        }
        EXPECT_EQ(results_listing(), want);
        // The point ran: its header is in the results file, followed by the report.
        const std::string res = testenv::read_file(results_file("results.out"));
        EXPECT_TRUE(contains(res, " =>Parameter Variation: " + pad("Beam Waist (m)") + "= 0.004\n")) << res;
        EXPECT_TRUE(contains(res, "X arm cavity"));
    }
}

// Report lines of the arm in the results file that a converged run fixes
// (powers), without the lines naming the lock state or the pass count.
Lines power_lines(const std::string& path)
{
    Lines v;
    for (const auto& l : testenv::read_lines(path))
        if ((l.find("P(") != std::string::npos || l.find("Power enhancement") != std::string::npos) &&
            l.find("RTL") == std::string::npos)
            v.push_back(l);
    return v;
}

// A shorter scan after a longer one in one results folder: the point files
// under the names this scan writes are its own. Read "in the order of the
// points" (a glob of "eXC_*", as the README's recipes do), the earlier scan's
// files beyond this one's count passed for its points beside a data file of
// fewer rows. The earlier scan's files are removed as the scan starts, by
// their exact names only (a point's number in three places, blanks included,
// or in full from 1000 on, up to 99998, the last point a scan may have), its
// own count's names included: a symbolic link under such a name is removed
// itself, its target (a file outside the results folder) untouched, and the
// scan writes its point in the results folder, not through the link; names
// of another form, or of a result this scan does not plot, stay; a
// directory, a link to a directory, a hard link of an input, a link to this
// scan's data file and a file another run writes under such a name are left
// and said. The warnings are compared whole: none may name a point of this
// scan (its own names were taken for files it writes), nor a link that led
// where one of its own names led before the removal.
TEST(Variation, AShorterScanLeavesOnlyItsOwnPointFiles)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    auto scan = [](int points) {
        return "y\n1\n8\n-0.01\n0.01\n" + std::to_string(points) + "\n2\n1\n3\n1\nscan.dat\n";
    };
    const Result first = run_sulvo(scan(5));
    ASSERT_EQ(first.status, 0) << first.out;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fs::is_regular_file(results_file("eXC_  " + std::to_string(i)))) << i;

    // The earlier scan's files, and the hazards planted beside them: two of
    // its names links to one file outside the results folder, one of them a
    // name of this scan's points.
    const std::string outside = "not a field: outside the results folder\n";
    testenv::write_file("outside.txt", outside);
    for (const char* f : {"eXC_  1", "eXC_  4"}) {
        fs::remove(results_file(f));
        fs::create_symlink("../outside.txt", results_file(f));
    }
    for (const char* f : {"eXC_1234", "eXC_99998"}) testenv::write_file(results_file(f), "an earlier point\n");
    const std::vector<std::string> other_forms = {"eXC_3", "eXC_  3.bak", "eXC_12", "eXC_01234", "eXC_99999",
                                                  "eXtrC_  3"};
    for (const std::string& f : other_forms) testenv::write_file(results_file(f), "not a point of this scan\n");
    fs::create_directory(results_file("eXC_  6"));
    fs::create_hard_link("run.par", results_file("eXC_  7"));
    fs::create_symlink("..", results_file("eXC_  8"));
    fs::create_symlink("scan.dat", results_file("eXC_  9"));
    // Hard links of this scan's data file and of an output of the run: each
    // is known by its file alone, found once for every name.
    fs::create_hard_link(results_file("scan.dat"), results_file("eXC_ 11"));
    fs::create_hard_link(results_file("results.out"), results_file("eXC_ 12"));
    // Another run's output (its write lock over the whole file, taken here).
    testenv::write_file(results_file("eXC_ 10"), "another run's\n");
    const int held = ::open(results_file("eXC_ 10").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    const std::string par = testenv::read_file("run.par");

    const Result r = run_sulvo(scan(3));
    ::close(held);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> want = {"FPconvCAR", "e0",      "eXC_  0", "eXC_  1",     "eXC_  2",  "eXC_  6",
                                     "eXC_  7",   "eXC_  8", "eXC_  9", "eXC_ 10", "eXC_ 11", "eXC_ 12",
                                     "results.out", "scan.dat"};
    want.insert(want.end(), other_forms.begin(), other_forms.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(results_listing(), want) << r.out;
    EXPECT_TRUE(testenv::read_file("outside.txt") == outside) << "a point written through a link";
    EXPECT_FALSE(fs::is_symlink(results_file("eXC_  1")));
    EXPECT_TRUE(fs::equivalent("run.par", results_file("eXC_  7")));
    EXPECT_EQ(testenv::read_file("run.par"), par);
    for (const std::string& f : other_forms)
        EXPECT_EQ(testenv::read_file(results_file(f)), "not a point of this scan\n");
    const std::string results = std::getenv("TMPDIR");
    // Its ranges span no name it left (the directory, the input, the links,
    // another run's file and the hard links from "eXC_  6" to "eXC_ 12").
    EXPECT_TRUE(contains(r.out, " removed under this scan's names: 7 point files of an earlier scan, \"" + results +
                                    "/eXC_  0\" to \"" + results + "/eXC_  4\", \"" + results + "/eXC_1234\" to \"" +
                                    results + "/eXC_99998\"\n"))
        << r.out;
    const std::string left = "\" is left, not removed with an earlier scan's point files: ";
    Lines warnings;
    for (const std::string& l : r.lines())
        if (l.rfind(" warning:", 0) == 0) warnings.push_back(l);
    Lines said;
    for (const std::string& why :
         {"eXC_  6" + left + "it is a directory", "eXC_  7" + left + "it is the run parameter file \"run.par\"",
          "eXC_  8" + left + "it is a symbolic link to a directory",
          "eXC_  9" + left + "it leads to \"" + results + "/scan.dat\", which this scan writes",
          "eXC_ 10" + left + "another run writes it",
          "eXC_ 11" + left + "it is \"" + results + "/scan.dat\", which this scan writes",
          "eXC_ 12" + left + "it is the results file \"" + results + "/results.out\""})
        said.push_back(" warning: \"" + results + "/" + why);
    EXPECT_EQ(warnings, said) << r.out;

    // The data file's rows are the points whose files remain, in their order.
    const auto recs = data_records(testenv::read_lines(results_file("scan.dat")));
    ASSERT_EQ(recs.size(), 3u);
    const double step = 0.06 / 64;
    for (int i = 0; i < 3; ++i) {
        const auto& rec = recs[static_cast<std::size_t>(i)];
        ASSERT_EQ(rec.size(), 3u);
        EXPECT_EQ(rec[0], -0.01 + i * 0.01);
        const FieldFile f = read_field(results_file("eXC_  " + std::to_string(i)));
        EXPECT_NEAR(f.power(64, 64, step, step), rec[1], 1e-12 * rec[1]) << i;
    }
}

// A scan that finds exactly one earlier point file under its names, beside
// an input under the next name: its removal is said in one line, in the
// singular and naming that file alone (the input, left and said apart, is
// neither counted nor spanned); the lines are compared whole.
TEST(Variation, TheRemovalOfOneEarlierPointFileIsSaidInOneLine)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    testenv::write_file(results_file("eXC_  4"), "an earlier point\n");
    fs::create_hard_link("run.par", results_file("eXC_  5"));
    const Result r = run_sulvo("y\n1\n8\n-0.01\n0.01\n2\n1\n3\n1\nscan.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string results = std::getenv("TMPDIR");
    Lines said;
    for (const std::string& l : r.lines())
        if (l.rfind(" warning:", 0) == 0 || l.rfind(" removed", 0) == 0) said.push_back(l);
    EXPECT_EQ(said, (Lines{" warning: \"" + results + "/eXC_  5\" is left, not removed with an earlier scan's point "
                           "files: it is the run parameter file \"run.par\"",
                           " removed under this scan's names: 1 point file of an earlier scan, \"" + results +
                               "/eXC_  4\""}))
        << r.out;
    EXPECT_FALSE(fs::exists(results_file("eXC_  4")));
}

// An "unlock" point of zero detuning runs on the kernel of the locked first
// run: the arm converges to the first run's field.
TEST(Variation, UnlockAtZeroDetuningReproducesTheFirstRun)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    ASSERT_EQ(run_sulvo("n\n").status, 0);
    const Lines first = power_lines(results_file("results.out"));
    ASSERT_GE(first.size(), 5u);

    const Result r = run_sulvo("y\n1\n8\n0\n0\n1\n2\n1\n4\n2\nzero.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // With one point the remaining-time estimate is the first run's
    // (wall-clock) duration: RemainingTimeAndUnconvergedPoints checks its value.
    std::string elapsed, remaining;
    for (const auto& l : r.lines()) {
        if (l.rfind("Elapsed CPU time= ", 0) == 0) elapsed = l.substr(18);
        if (l.rfind("Remaining Time approximately ~ ", 0) == 0) remaining = l.substr(31);
    }
    EXPECT_FALSE(elapsed.empty());
    EXPECT_FALSE(remaining.empty());
    EXPECT_EQ(power_lines(results_file("results.out")), first);
    const auto recs = data_records(testenv::read_lines(results_file("zero.dat")));
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].size(), 3u);
    // The same cavity power as the report's P(eXC) to its printed digits.
    double pc = 0;
    for (const auto& l : first)
        if (contains(l, "P(eXC)=")) {
            std::istringstream in(l.substr(l.find('=') + 1));
            std::string tok;
            in >> tok;
            ASSERT_TRUE(textio::parse_real(tok.substr(0, tok.find('W')), pc)) << l;
        }
    EXPECT_NEAR(recs[0][1], pc, 6e-6 * pc);
}

// The point loop with a model that does nothing but say whether it
// converged: the first point's remaining time is the number of points times
// the first run's duration (wall-clock seconds, as given), and the end of the
// scan names the points whose model handed errors, on standard output before
// "End" and on standard error.
TEST(Variation, RemainingTimeAndUnconvergedPoints)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    init::filene0 = textio::fixed("run.par", 80);
    init::filenmir = textio::fixed("mirrors.txt", 80);
    init::filenout = textio::fixed("results.out", 80);
    init::readparam();

    double v = 0;
    sulvo::KindTables t;
    t.inputs = {sulvo::plain_var("Some variable:  1", "Some variable", v)};
    sulvo::Settings s;
    s.vclass = 1;
    s.var = 1;
    s.label = textio::fixed("Some variable", 27);
    s.vmin = 1;
    s.vmax = 3;
    s.npoints = 3;
    s.lockmode = 1;
    sulvo::KindOps ops;
    ops.zero_detunings = [] {};
    ops.rebuild_beam = [] {};
    ops.kernels = [](const sulvo::Settings&) {};
    ops.apply_detunings = [] {};
    // Points 2 and 3 end at their pass limit, point 3 with two errors; an
    // error below its threshold is not named.
    ops.run_model = [&](const sulvo::Settings&) {
        if (v < 2) return;
        propag::PassLimit limit;
        limit.stop(10000, {{"recycling error", 1.5e-6 * v, 1e-6},
                           {"arm error", v >= 3 ? 3e-9 : 1e-10, 1e-9},
                           {"an error met", 1e-10, 1e-9}});
    };
    ops.release_results = [] {};
    ops.release_kernels = [] {};
    std::unique_ptr<textio::OutFile> data;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sulvo::run_points(t, s, ops, data, 10.0, 100.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const Lines out = Result{0, ::testing::internal::GetCapturedStdout()}.lines();
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out[1], "Point number     1");
    EXPECT_EQ(out[2], "Remaining Time approximately ~  4min 30.000s");
    const std::string text = "2 of 3 points did not converge: Some variable= 2. (recycling error 3.00E-06, threshold "
                             "1.00E-06), 3. (recycling error 4.50E-06, threshold 1.00E-06; arm error 3.00E-09, "
                             "threshold 1.00E-09)";
    EXPECT_EQ(err, "sulvo: " + text + "\n");
    EXPECT_EQ(out.end()[-3], " " + text);
    EXPECT_EQ(out.end()[-2], " End");
}

// Physics: detuning the arm by phi on kernel 1 (crossed twice per round trip)
// follows the Airy resonance G / (1 + (2F/pi)^2 sin^2 phi), with
// F = pi sqrt(r) / (1 - r), r = r11c r12, G the power at phi = 0.
TEST(Variation, DetuningScanFollowsTheAiryResonance)
{
    testenv::ScratchDir dir;
    ArmSetup{}.write();
    const Result r = run_sulvo("y\n1\n8\n-0.04\n0.04\n9\n1\n1\n2\nairy.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto recs = data_records(testenv::read_lines(results_file("airy.dat")));
    ASSERT_EQ(recs.size(), 9u);
    ASSERT_EQ(recs[4][0], 0.0);
    const double g = recs[4][1];
    const double rr = std::sqrt(1 - 0.1) * std::sqrt(1 - 0.004);
    const double f = std::numbers::pi * std::sqrt(rr) / (1 - rr);
    const double c = (2 * f / std::numbers::pi) * (2 * f / std::numbers::pi);
    // The scan spans the resonance: the ends are below a third of the peak.
    EXPECT_LT(recs[0][1], g / 3);
    for (const auto& rec : recs) {
        SCOPED_TRACE(rec[0]);
        const double s = std::sin(rec[0]);
        EXPECT_NEAR(rec[1], g / (1 + c * s * s), 0.01 * g / (1 + c * s * s));
    }
    // Matched beam: the peak is close to the plane-wave gain t11^2 / (1 - r)^2.
    EXPECT_NEAR(g, 0.1 / ((1 - rr) * (1 - rr)), 0.05 * g);
}

// Physics: an arm on the edge of stability, 0 <= g1 g2 <= 1 taken with its
// ends, runs (a "not stable" refusal there would fail), and resonates as its
// closed forms say, against the plane-wave gain G = t11 / (1 - r)^2,
// r = r11c r12, given as Q = P(eXC) / P(etr1C):
// - plane-parallel (both radii 1e30 m: g1 = g2 = 1 exactly), a half-metre arm
//   fed by a wide beam (waist 2 cm at the input mirror, Rayleigh range
//   1181 m): diffraction over the 1 / (1 - r) = 19 round trips costs
//   2 r / (1 - r)^2 (L / z_R)^2 = 1.2e-4 of the gain, so Q is G, and the
//   cavity field is the injected one (coupling 1);
// - confocal (both radii the 100 m length: g1 = g2 = 0 exactly): a round
//   trip images a field onto itself inverted (its ray matrix is -1), so a
//   centred beam of any size or curvature resonates whole: with a waist of
//   2.5 mm where the arm's own mode would have 4.1 mm, Q is G again and the
//   cavity field is the injected one. The same beam in the stable 150 m
//   arm (g = 1/3, mode waist 4.9 mm) couples about 66 % to the arm's mode:
//   its gain and coupling fall well short (77 % and 79 % here).
TEST(FirstRun, ArmsOnTheEdgeOfStabilityResonateAsTheirClosedFormsSay)
{
    using Values = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Values par, mir;
        bool degenerate;  // Q = G and coupling 1 (else: well below)
    };
    const Values wide = {{"brasn", "0.5"}, {"fenx", "0.16"}, {"feny", "0.16"}, {"w0", "0.02"}, {"posit", "0.0"}};
    const Values narrow = {{"w0", "0.0025"}};
    const Case cases[] = {
        {"plane-parallel", wide, {{"rayc11", "1.0e30"}, {"rayc1", "1.0e30"}}, true},
        {"confocal", narrow, {{"rayc11", "100.0"}, {"rayc1", "100.0"}}, true},
        {"stable arm, mismatched beam", narrow, {}, false},
    };
    const double r = std::sqrt(1 - 0.1) * std::sqrt(1 - 0.004);
    const double g = 0.1 / ((1 - r) * (1 - r));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        ArmSetup{c.par, c.mir}.write();
        const Result res = run_sulvo("n\n");
        ASSERT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(contains(res.out, " Signal locked ")) << res.out;
        const double q = report_value("Power enhancement Q=");
        const double coupling = report_value("Coupling (etr,eXC)=");
        if (c.degenerate) {
            EXPECT_NEAR(q, g, 1e-3 * g);
            EXPECT_NEAR(coupling, 1.0, 1e-3);
        } else {
            EXPECT_LT(q, 0.9 * g);
            EXPECT_LT(coupling, 0.9);
        }
    }
}

}  // namespace
