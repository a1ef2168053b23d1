// Runs whose numbers cannot be results end clearly. The program runs on small
// set-ups taken from the shipped examples (a 100 m X arm on a 32 x 32 grid for
// the Fabry-Perot kind, one sample for the full detectors) with one value made
// degenerate: a mirror whose transmission and loss add up to exactly 1, a
// fold length of 0, a beam that carries no light or overflows, a detector
// whose carrier never settles, a beam out of the window, an unstable arm, a
// threshold of 1, map and beam files whose sample count differs from their
// header. Each case checks the exit status and the message; a run that ends
// with status 0 writes no NaN to its data or field files and none to its
// results file except on a row the terminal warns about; no file outside the
// results directory changes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::string>;

struct Case {
    const char* what;
    const char* example;   // shipped example the set-up starts from
    Values par;            // run parameter overrides
    Values mir;            // mirror file overrides
    std::map<std::string, std::string> files;  // extra files (path -> content)
    int status;
    std::vector<std::string> parts;   // the terminal output must hold these
    std::vector<std::string> absent = {};  // ... and must not hold these
};

// The waist of the 100 m arm between mirrors of 150 m curvature radius.
std::string arm_waist()
{
    const double zr = std::sqrt(100.0 * (2 * 150.0 - 100.0)) / 2;
    return textio::free_real(std::sqrt(1.064e-6 * zr / std::numbers::pi));
}

// A map or beam file: counts, limits, then `samples` records of `sample`.
std::string table_file(int n, double lo, double hi, const std::string& sample, int samples)
{
    std::string s = std::to_string(n) + "\n" + std::to_string(n) + "\n" + textio::free_real(lo) + "\n" +
                    textio::free_real(hi) + "\n" + textio::free_real(lo) + "\n" + textio::free_real(hi) + "\n";
    for (int k = 0; k < samples; ++k) s += sample + "\n";
    return s;
}

void write_setup(const Case& c)
{
    Values par, mir;
    if (std::string(c.example) == "fp") {
        par = {{"fenx", "0.06"},     {"feny", "0.06"},     {"ndimx", "32"},      {"ndimy", "32"},
               {"eps_cav", "1.0e-9"}, {"w0", arm_waist()}, {"posit", "-50.0"}, {"brasn", "100.0"},
               {"brasw", "100.0"}};
        mir = {{"p11c", "0.0"}, {"t11", "0.1"}, {"rayc11", "150.0"}, {"p12", "0.0"}, {"t12", "0.004"},
               {"rayc1", "150.0"}};
    } else {
        par = {{"ndimx", "1"}, {"ndimy", "1"}};
        mir = {{"ndefich12", "nomap"}};
    }
    for (const auto& [k, v] : c.par) par[k] = v;
    for (const auto& [k, v] : c.mir) mir[k] = v;
    testenv::write_example(c.example, par, mir);
    for (const auto& [path, content] : c.files) testenv::write_file(path, content);
}

// Every file under the working directory outside the results directory,
// with its content.
std::map<std::string, std::string> inputs()
{
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(fs::current_path())) {
        const std::string p = e.path().lexically_relative(fs::current_path()).string();
        if (p.rfind("RESULTS", 0) == 0 || !e.is_regular_file()) continue;
        m[p] = testenv::read_file(e.path().string());
    }
    return m;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The label of a results record: its text up to the value, without the
// leading blank of a free-format record.
std::string label_of(const std::string& line)
{
    const std::size_t from = line.rfind(' ', 0) == 0 ? 1 : 0;
    const auto eq = line.find_first_of("=#");
    return line.substr(from, eq == std::string::npos ? std::string::npos : eq + 1 - from);
}

}  // namespace

TEST(NumericFailure, EndsClearlyOrWritesOnlyResults)
{
    const std::string par = "sulvo: file \"params.in\", record ";
    const std::string tem = " error in the TEM mode: zero or undefined power on the grid: the ";
    const std::string flat = "0.0000001";  // a map of (almost) flat heights
    const std::vector<Case> cases = {
        // Controls: unchanged valid set-ups.
        {"valid arm", "fp", {}, {}, {}, 0, {" Signal locked"}, {"No convergence"}},
        {"valid full detector", "main", {}, {}, {}, 0, {" Number of iterations for the convergence of the Carrier="},
         {"No convergence"}},

        // Amplitudes: transmission plus loss exactly 1 (t = sqrt(0.5) squares
        // to just above 0.5): the mirror reflects nothing, exactly.
        {"west end mirror t + p = 1", "fp", {}, {{"t22", "0.5"}, {"p22", "0.5"}}, {}, 0, {" Signal locked"}, {}},
        {"north end mirror t + p = 1 in the full detector", "main", {}, {{"t12", "0.5"}, {"p12", "0.5"}}, {}, 0,
         {" Number of iterations for the convergence of the Carrier=", " warning: "}, {}},

        // Lengths that divide.
        {"zero fold length PR1-PR2", "main", {{"pr1pr2", "0"}}, {}, {}, 2,
         {par + "39 (pr1pr2): pr1pr2= 0. is outside its allowed range (a finite real > 0)"}},
        {"zero fold length SR2-SR3", "fp", {{"sr2sr3", "0.0"}}, {}, {}, 2,
         {par + "45 (sr2sr3): sr2sr3= 0. is outside its allowed range (a finite real > 0)"}},

        // Fields that are not finite, or hold no light.
        {"input mirror that transmits nothing", "fp", {}, {{"t11", "0"}}, {}, 1,
         {" FP, north arm carrier: no light enters the arm field (its power stays 0 at pass 1)"}},
        {"power that overflows in the arm", "fp", {{"p0", "1e306"}}, {}, {}, 1,
         {" FP, north arm carrier: the arm field is no longer finite at pass "}},
        // Arms that are no cavity make no audio sidebands: the line names the
        // mirror that reflects nothing, not the input path.
        {"north end mirror t + p = 1 with audio sidebands", "main-asb", {}, {{"t12", "0.5"}, {"p12", "0.5"}}, {}, 1,
         {" Main&ASB, joint pass: the +nug sideband north arm field holds no light (its power stays 0 at pass ",
          "): the end mirror ETMx reflects nothing (its transmission t12 and HR loss p12 in file \"mirrors.in\","
          " records 3 (ETMx p12) and 4 (ETMx t12), add up to 1): the north arm is no cavity and makes no sidebands; the iteration stops\n"},
         {"transmits nothing"}},
        {"north end mirror t + p = 1 in the scan of the kind Free", "main-asb", {{"simu", "Free"}},
         {{"t12", "0.7"}, {"p12", "0.3"}}, {}, 1,
         {"): the end mirror ETMx reflects nothing (its transmission t12 and HR loss p12 in file \"mirrors.in\","
          " records 3 (ETMx p12) and 4 (ETMx t12), add up to 1): the north arm is no cavity"},
         {"transmits nothing"}},
        {"north input mirror t + p = 1 with audio sidebands", "main-asb", {}, {{"t11", "0.5"}, {"p11c", "0.5"}}, {}, 1,
         {"the input mirror ITMx reflects nothing (its transmission t11 and HR loss p11c in file \"mirrors.in\","
          " records 31 (ITMx p11c) and 33 (ITMx t11), add up to 1): the north arm is no cavity"},
         {"transmits nothing"}},
        {"PR1 that transmits nothing with audio sidebands", "main-asb", {}, {{"tr1", "0"}}, {}, 1,
         {" Main&ASB, carrier: no light enters the carrier recycled field (its power stays 0 at pass 2): a mirror in"
          " its only input path transmits nothing or the input power is 0; the iteration stops"}},
        {"sideband pair of zero power", "main-vsb", {{"pbl2", "0"}}, {}, {}, 0,
         {" Number of iterations for the convergence of the USB="}, {"LSB2", "USB2"}},

        // A carrier that never settles: every pass up to the limit a carrier pass.
        {"audio sidebands behind an almost closed PR1", "main-asb", {{"nug", "100.0"}},
         {{"tr1", "1e-4"}, {"p11c", "0"}, {"p21c", "0"}, {"p12", "0"}, {"p22", "0"}, {"t12", "0"}, {"t22", "0"},
          {"pr1", "0"}, {"pr2", "0"}, {"pr3", "0"}, {"tr2", "0"}, {"tr3", "0"}, {"psc", "0"}, {"psa", "0"}},
         {}, 0, {" No convergence for the CAR (carrier passes). Recycling Error="}},
        {"scan points that cannot converge", "main-asb", {{"simu", "Free"}, {"eps_rec", "0"}}, {}, {}, 0,
         {" Point number= 1 did not converge", " Point number= 20 did not converge",
          " 20 of 20 points did not converge (their records in \"", "SD_vs_Darm_PR_maps.out\" hold the figures of the"
          " last pass): darm offset (rad)= 0.000003000000106112566 (carrier recycling error "}},

        // Beams out of scale, an arm without eigenmode.
        {"beam offset outside the window", "fp", {{"txe0", "1.0"}}, {}, {}, 1,
         {tem + "input beam: its offset (1., 0.) m puts the beam (radius on the grid w= ", "outside the window fenx= 0.06 m"}},
        {"waist far below the grid step", "fp", {{"w0", "1e-9"}, {"posit", "0"}, {"txe0", "0.0009"}}, {}, {}, 1,
         {tem + "input beam: its radius on the grid w= 1.E-9 m (waist w0= 1.E-9 m, position z= 0. m) is far below "
               "the grid step of the window fenx= 0.06 m, feny= 0.06 m (32 x 32 samples)"}},
        // The arm cavity alone refuses an unstable arm as the detectors do,
        // before any pass: the arm of examples/fp made 3500 m long (g1 g2 =
        // 1.41), and a flat ITM with a 2245 m ETM at 4 km (g1 g2 < 0). A
        // flat ITM with an ETM beyond the length is stable and runs.
        {"unstable arm cavity, g1 g2 above 1", "fp", {{"brasn", "3500.0"}}, {{"rayc11", "1500.0"}, {"rayc1", "1700.0"}},
         {}, 1,
         {"\nsulvo: error in the arm cavity: the north arm cavity is not stable, a beam spreads out of it in a few"
          " round trips: g1= 1 - brasn/rayc11= -1.3333333333333335, g2= 1 - brasn/rayc1= -1.0588235294117645, g1"
          " g2= 1.4117647058823528 (stable from 0 to 1); its radii are the records rayc11= 1500. m and rayc1= 1700."
          " m (file \"mirrors.in\", records 5 (ETMx rayc1) and 34 (ITMx rayc11)), its length the record brasn="
          " 3500. m (file \"params.in\", record 37 (brasn))\n"},
         {"Signal locked"}},
        {"unstable arm cavity, g1 g2 below 0", "fp", {{"brasn", "4000.0"}}, {{"rayc11", "1.0e8"}, {"rayc1", "2245.0"}},
         {}, 1,
         {" error in the arm cavity: the north arm cavity is not stable, a beam spreads out of it in a few round"
          " trips: g1= 1 - brasn/rayc11= 0.99996, g2= 1 - brasn/rayc1= -0.7817371937639199, g1 g2="
          " -0.7817059242761694 (stable from 0 to 1)",
          "rayc11= 1.E+8 m and rayc1= 2245. m"},
         {"Signal locked"}},
        {"flat input mirror, end mirror beyond the length", "fp", {}, {{"rayc11", "1.0e8"}}, {}, 0,
         {" Signal locked"}, {"not stable"}},
        // A confocal arm (g1 = g2 = 0) is stable, but its eigenmode, which the
        // recycling telescope is matched to, is degenerate.
        {"confocal north arm in the full detector", "main", {}, {{"rayc1", "3000.0"}, {"rayc11", "3000.0"}}, {}, 1,
         {" error in the recycling-cavity beam: the north arm cavity is on the edge of stability (its eigenmode is"
          " degenerate), it has no eigenmode to match: g1= 1 - brasn/rayc11= 0., g2= 1 - brasn/rayc1= 0., g1 g2= 0."}},
        {"unstable north arm", "main", {}, {{"rayc1", "1000.0"}}, {}, 1,
         {" error in the recycling-cavity beam: the north arm cavity is not stable",
          "g2= 1 - brasn/rayc1= -2", "rayc1= 1000. m (file \"mirrors.in\", records 5 (ETMx rayc1) and 34 (ITMx rayc11))",
          "brasn= 3000. m (file \"params.in\", record 37 (brasn))"}},

        // Nonsense values.
        {"convergence threshold of 1", "fp", {{"eps_cav", "1"}}, {}, {}, 2,
         {par + "6 (eps_cav): eps_cav= 1. is outside its allowed range (a finite real >= 0 and < 1)"}},
        {"map with more samples than its header", "fp", {}, {{"ndefich12", "m.map"}},
         {{"CARTES/m.map", table_file(9, -0.2, 0.2, flat, 82)}}, 2,
         {"sulvo: file \"./CARTES/m.map\", record 88: the header announces 81 samples, the file holds 82"}},
        {"map with fewer samples than its header", "fp", {}, {{"ndefich12", "m.map"}},
         {{"CARTES/m.map", table_file(9, -0.2, 0.2, flat, 80)}}, 2,
         {"sulvo: file \"./CARTES/m.map\", record 86: the file ends at this record: the header announces 81 samples,"
          " the file holds only 80"}},
        {"beam file with more samples than its header", "fp", {{"base", "FM"}, {"filene0_fm", "b.dat"}}, {},
         {{"CARTES/b.dat", table_file(9, -0.05, 0.05, "(1.,0.)", 83)}}, 2,
         {"\"./CARTES/b.dat\", record 88: the header announces 81 samples, the file holds 83"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_setup(c);
        const auto before = inputs();
        std::string out;
        const int status = testenv::run(SULVO_BINARY, "n\n", out);
        EXPECT_EQ(status, c.status) << out;
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(out, p)) << "missing \"" << p << "\" in\n" << out;
        for (const std::string& p : c.absent) EXPECT_FALSE(contains(out, p)) << "\"" << p << "\" in\n" << out;
        EXPECT_EQ(inputs(), before);
        if (status != 0) continue;
        // No NaN in a data or field file; in the results file only on a row
        // the terminal warns about.
        for (const auto& e : fs::directory_iterator(dir.results())) {
            const std::string name = e.path().filename().string();
            const auto lines = testenv::read_lines(e.path().string());
            for (const std::string& l : lines) {
                if (!contains(l, "NaN") && !contains(l, "Inf")) continue;
                if (name == "results.out")
                    EXPECT_TRUE(contains(out, " warning: zero denominator in the report value " + label_of(l)))
                        << name << ": " << l;
                else
                    ADD_FAILURE() << name << ": " << l;
            }
        }
    }
}
