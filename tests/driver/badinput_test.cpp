// Impossible input values end the run clearly. The program runs on a small
// X-arm set-up (a 100 m arm between mirrors of 150 m curvature radius, ITMx
// transmission 0.1, ETMx 0.004, a 32 x 32 grid of 6 cm, fed by the arm's own
// TEM00 mode) with one value of a run parameter, mirror, map or beam file, or
// one terminal answer, made impossible. Each case checks the exit status, the
// message (file, record, value, allowed range) and that no NaN reaches the
// results file, the data file or the saved input beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/deadline.hpp"
#include "support/filetree.hpp"
#include "support/testenv.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::string>;

// A tagged input file ("value   ! name: comment" records) with some values
// replaced by name.
std::string tagged(const std::string& path, Values over)
{
    std::istringstream in(testenv::read_file(path));
    std::string s, l;
    while (std::getline(in, l)) {
        const auto bang = l.find("! ");
        if (bang != std::string::npos) {
            const auto colon = l.find(':', bang);
            auto it = over.find(l.substr(bang + 2, colon - bang - 2));
            if (it != over.end()) {
                l = it->second + "   " + l.substr(bang);
                over.erase(it);
            }
        }
        s += l + "\n";
    }
    EXPECT_TRUE(over.empty()) << "no record named " << over.begin()->first;
    return s;
}

std::string arm_waist()
{
    const double zr = std::sqrt(100.0 * (2 * 150.0 - 100.0)) / 2;
    return textio::free_real(std::sqrt(1.064e-6 * zr / std::numbers::pi));
}

// A map or beam file: counts, limits, then n1 x n2 samples (x outer).
std::string table_file(int n, double lo, double hi, const std::string& sample, int bad_at = -1,
                       const std::string& bad = "")
{
    std::string s = std::to_string(n) + "\n" + std::to_string(n) + "\n" + textio::free_real(lo) + "\n" +
                    textio::free_real(hi) + "\n" + textio::free_real(lo) + "\n" + textio::free_real(hi) + "\n";
    for (int k = 0; k < n * n; ++k) s += (k == bad_at ? bad : sample) + "\n";
    return s;
}

struct Case {
    const char* what;
    Values par;                     // run parameter overrides
    Values mir;                     // mirror file overrides
    std::map<std::string, std::string> files;  // extra files (path -> content)
    std::string input;              // terminal input
    int status;
    std::vector<std::string> parts; // the terminal output must hold these
    std::string paramfiles = "run.par\nmirrors.txt\nresults.out\n";
};

const std::string kSrc = SULVO_SOURCE_DIR;

void write_setup(const Case& c)
{
    Values par = {{"fenx", "0.06"},     {"feny", "0.06"},     {"ndimx", "32"},   {"ndimy", "32"},
                  {"eps_cav", "1.0e-9"}, {"w0", arm_waist()}, {"posit", "-50.0"}, {"brasn", "100.0"},
                  {"brasw", "100.0"}};
    for (const auto& [k, v] : c.par) par[k] = v;
    Values mir = {{"p11c", "0.0"}, {"t11", "0.1"}, {"rayc11", "150.0"},
                  {"p12", "0.0"},  {"t12", "0.004"}, {"rayc1", "150.0"}};
    for (const auto& [k, v] : c.mir) mir[k] = v;
    testenv::write_file("paramfiles.in", c.paramfiles);
    testenv::write_file("run.par", tagged(kSrc + "/examples/fp/params.in", par));
    testenv::write_file("mirrors.txt", tagged(kSrc + "/tests/mirrors/data/mirrors.txt", mir));
    for (const auto& [path, content] : c.files) {
        if (content == "<dir>") fs::create_directory(path);
        else testenv::write_file(path, content);
    }
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(BadInput, EndsClearlyWithTheValueAndItsRangeNamed)
{
    const std::string par = "sulvo: file \"run.par\", record ";
    const std::string mir = "sulvo: file \"mirrors.txt\", record ";
    const std::string flat = "0.0000001";  // a map of (almost) flat heights
    const std::string dialogue_ok = "2\n1\n1\n1\ndata.dat\n";  // 2 points, 1 value: cavity power, lock, data file
    const std::vector<Case> cases = {
        // Controls: unchanged valid files (one with a byte-order mark before
        // the first name of "paramfiles.in"), and a variation after a refused range.
        {"valid set-up", {}, {}, {}, "n\n", 0, {" Signal locked"}},
        {"byte-order mark in paramfiles.in", {}, {}, {}, "n\n", 0, {" Signal locked"},
         "\xEF\xBB\xBFrun.par\nmirrors.txt\nresults.out\n"},

        // Run parameters.
        {"negative grid count", {{"ndimx", "-64"}}, {}, {}, "", 2,
         {par + "4 (ndimx): ndimx= -64 is outside its allowed range (a power of two from 1 to 65536)"}},
        {"zero grid count", {{"ndimy", "0"}}, {}, {}, "", 2, {par + "5 (ndimy): ndimy= 0 ", "power of two"}},
        {"grid count not a power of two", {{"ndimx", "48"}}, {}, {}, "", 2, {par + "4 (ndimx): ndimx= 48 "}},
        {"negative window", {{"fenx", "-0.06"}}, {}, {}, "", 2,
         {par + "2 (fenx): fenx= -0.06 is outside its allowed range (a finite real > 0)"}},
        {"infinite window", {{"feny", "1e999"}}, {}, {}, "", 2, {par + "3 (feny): feny= Infinity ", "(a finite real > 0)"}},
        {"NaN convergence threshold", {{"eps_cav", "NaN"}}, {}, {}, "", 2,
         {par + "6 (eps_cav): eps_cav= NaN ", "(a finite real >= 0)"}},
        {"negative convergence threshold", {{"eps_rec", "-1e-6"}}, {}, {}, "", 2, {par + "7 (eps_rec): eps_rec= -0.000001 "}},
        {"zero waist", {{"w0", "0"}}, {}, {}, "", 2, {par + "12 (w0): w0= 0. ", "(a finite real > 0)"}},
        {"zero input power", {{"p0", "0"}}, {}, {}, "", 2, {par + "15 (p0): p0= 0. ", "(a finite real > 0)"}},
        {"Laguerre-Gauss type that is none of the three", {{"base", "LG"}, {"lgtype", "abc"}}, {}, {}, "", 2,
         {par + "11 (lgtype): error in the type of the LG mode: lgtype= \"abc\" is none of \"cos\", \"sin\", "
                "\"R&I\"\n"}},
        {"mode index beyond the largest order", {{"m", "100000"}}, {}, {}, "", 2,
         {par + "19 (m): m= 100000 is outside its allowed range (an integer from 0 to 150)"}},
        {"negative mode index", {{"n", "-1"}}, {}, {}, "", 2,
         {par + "20 (n): n= -1 ", "mode order m + n is at most 150"}},
        {"negative wavelength", {{"lambda", "-1.064e-6"}}, {}, {}, "", 2, {par + "26 (lambda): lambda= -0.000001064 "}},
        // A wavelength in micrometres, read in metres: the grid refuses it,
        // and the refusal says in which unit lambda is read.
        {"wavelength in micrometres", {{"lambda", "1.064"}}, {}, {}, "", 2,
         {"sulvo: file \"run.par\", records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= 0.06 m over ndimx= 32"
          " samples: grid step too fine for the wavelength lambda= 1.064 m: the propagation kernel needs"
          " lambda**2*(ci**2/fenx**2+cj**2/feny**2) <= 1 up to ci= 16, cj= 16, where it is 161009. (a grid step of"
          " at least about lambda/sqrt(2) on each axis); lambda is given in metres (1.064e-6 for the 1064 nm line of"
          " a Nd:YAG laser), and 1.064 m lies outside the optical band, about 1e-7 m (ultraviolet) to 1e-4 m (far"
          " infrared)\n"}},
        {"zero arm length", {{"brasn", "0"}}, {}, {}, "", 2, {par + "37 (brasn): brasn= 0. ", "(a finite real > 0)"}},
        // A record quoted into a message is shown, not obeyed: an escape
        // sequence (here: clear the screen, set the window title) and a
        // backspace reach the terminal as their codes.
        {"escape sequence in a number", {{"brasn", "3O00\x1B[2J\x1B]0;x\x07\bok"}}, {}, {}, "", 2,
         {par + "37 (brasn): \"3O00\\x1B[2J\\x1B]0;x\\x07\\x08ok\" cannot be read as a real number"}},
        // A CR alone inside one record (the rest of the file ends its lines
        // in LF) is a stray byte of that record, named with its column.
        {"stray CR inside the wavelength record", {{"lambda", "1.064E-6\r0.5"}}, {}, {}, "", 2,
         {par + "26 (lambda): holds a stray carriage return (CR) at column 9: a CR alone ends no record here"}},
        {"grid too large for the memory", {{"ndimx", "65536"}, {"ndimy", "65536"}}, {}, {}, "", 1,
         {" out of memory: a grid of 65536 x 65536 samples needs "}},

        // Mirror file.
        {"transmission above 1", {}, {{"t12", "1.5"}}, {}, "", 2,
         {mir + "4 (ETMx t12): t12= 1.5 is outside its allowed range (from 0 to 1)"}},
        {"negative loss", {}, {{"p12", "-0.1"}}, {}, "", 2, {mir + "3 (ETMx p12): p12= -0.1 ", "(from 0 to 1)"}},
        {"loss above 1", {}, {{"psa", "1.5"}}, {}, "", 2, {"psa= 1.5 ", "(from 0 to 1)"}},
        {"transmission plus loss above 1", {}, {{"t11", "0.6"}, {"p11c", "0.5"}}, {}, "", 2,
         {"sulvo: file \"mirrors.txt\", records 31 (ITMx p11c) and 33 (ITMx t11): t11 + p11c= 1.1 is outside its"
          " allowed range"}},
        // ITMy's through-substrate reflection crosses the AR face twice: its
        // AR loss counts twice, the transmission and HR loss alone fit.
        {"west input mirror with room for its AR loss once only", {},
         {{"t21", "0.6"}, {"p21c", "0.3"}, {"p21a", "0.06"}}, {}, "", 2, {"sulvo: file \"mirrors.txt\", records 49 (ITMy p21c), 50 (ITMy p21a) and 51 (ITMy t21): t21 + p21c + 2"
          " p21a= 1.02 is outside its allowed range"}},
        {"signal-recycling folding mirror, transmission plus loss above 1", {}, {{"td2", "0.7"}, {"pd2", "0.4"}}, {},
         "", 2, {"sulvo: file \"mirrors.txt\", records 131 (SR2 pd2) and 132 (SR2 td2): td2 + pd2= 1.1 is outside its"
                " allowed range"}},
        // The beam splitter's record is a reflection, and its message says so.
        {"beam-splitter reflection plus loss above 1", {}, {{"rsc", "0.99999"}}, {}, "", 2,
         {"sulvo: file \"mirrors.txt\", records 107 (BS psc) and 109 (BS rsc): rsc + psc= 1.0000200000000001 is outside its allowed range (a reflection and the losses of one"
                " mirror add up to at most 1)\n"}},
        {"zero curvature radius", {}, {{"rayc1", "0"}}, {}, "", 2,
         {mir + "5 (ETMx rayc1): rayc1= 0. is outside its allowed range (a finite real other than 0)"}},
        {"NaN in a mirror record", {}, {{"tet12", "NaN"}}, {}, "", 2, {mir + "6 (ETMx tet12): tet12= NaN ", "(a finite real)"}},
        {"stray CR in the middle of a mirror record", {}, {{"t12", "0.0\r04"}}, {}, "", 2,
         {mir + "4 (ETMx t12): holds a stray carriage return (CR) at column 4"}},
        {"zero mirror radius", {}, {{"rm12", "0"}}, {}, "", 2, {mir + "13 (ETMx rm12): rm12= 0. ", "(a finite real > 0)"}},
        {"NaN mirror radius", {}, {{"rm11", "NaN"}}, {}, "", 2, {"rm11= NaN "}},
        {"directory given as the mirror file", {}, {}, {{"mirdir", "<dir>"}}, "", 2,
         {"sulvo: file \"mirdir\", record 1: is a directory"}, "run.par\nmirdir\nresults.out\n"},

        // A file read in the role of another (the names of "paramfiles.in"
        // swapped, or one named twice) is refused with the role it is read in.
        {"names of the run parameter and mirror files swapped", {}, {}, {}, "", 2,
         {mir + "2 (fenx): \"-----------------------------------------------------------\" cannot be read as a real"
                " number: a text line stands where fenx is due; a record may be missing above it; \"mirrors.txt\" is"
                " read as the run parameter file, named by record 1 (filene0) of \"paramfiles.in\"\n"},
         "mirrors.txt\nrun.par\nresults.out\n"},
        {"run parameter file named as the mirror file too", {}, {}, {}, "", 2,
         {par + "4 (ETMx t12): t12= 32. is outside its allowed range (from 0 to 1); a record may be missing above"
                " it; \"run.par\" is read as the mirror file, named by record 2 (filenmir) of \"paramfiles.in\"\n"},
         "run.par\nrun.par\nresults.out\n"},

        // Map and beam files.
        {"NaN sample in a map file", {}, {{"ndefich12", "bad.map"}},
         {{"CARTES/bad.map", table_file(9, -0.2, 0.2, flat, 11, "NaN")}}, "", 2,
         {"sulvo: file \"./CARTES/bad.map\", record 18 (sample (2,3)): sample (2,3)= NaN ", "(a finite real)"}},
        {"stray CR in a sample of a map file", {}, {{"ndefich12", "bad.map"}},
         {{"CARTES/bad.map", table_file(9, -0.2, 0.2, flat, 11, "0.0000\r001")}}, "", 2,
         {"sulvo: file \"./CARTES/bad.map\", record 18 (sample (2,3)): holds a stray carriage return (CR) at column 7"}},
        {"map file wider than the table", {}, {{"ndefich12", "bad.map"}}, {{"CARTES/bad.map", "2001\n3\n"}}, "", 2,
         {"sulvo: file \"./CARTES/bad.map\", record 1 (nx): number of samples in x = 2001 exceeds the table capacity"
          " of 2000\n"}},
        {"infinite limit in a map file", {}, {{"ndefich12", "bad.map"}},
         {{"CARTES/bad.map", table_file(9, -0.2, HUGE_VAL, flat)}}, "", 2,
         {"\"./CARTES/bad.map\", record 4 (xsup): xsup= Infinity "}},
        {"map limits of zero extent", {}, {{"ndefich12", "bad.map"}},
         {{"CARTES/bad.map", table_file(9, 0.2, 0.2, flat)}}, "", 2,
         {"\"./CARTES/bad.map\", records 3 (xinf) and 4 (xsup): xsup= 0.2 ", "(a finite real other than xinf= 0.2)"}},
        {"beam file of zero extent", {{"base", "FM"}, {"filene0_fm", "beam.dat"}}, {},
         {{"CARTES/beam.dat", table_file(9, 0.05, 0.05, "(1.,0.)")}}, "", 2,
         {"\"./CARTES/beam.dat\", records 3 (xinf) and 4 (xsup): xsup= 0.05 "}},

        // Terminal answers: a range reaching a transmission above 1 is refused
        // and asked again; the variation then runs on the next range.
        {"variation range reaching a transmission above 1", {}, {}, {},
         "y\n2\n2\n2\n0.5\n1.5\n0.002\n0.004\n" + dialogue_ok, 0,
         {" Wrong choice, ETMx Transmission must be from 0 to 1\n", "End"}},
        {"variation range reaching a zero waist", {}, {}, {}, "y\n1\n1\n0\n0.01\n0.004\n0.005\n" + dialogue_ok, 0,
         {" Wrong choice, Beam Waist (m) must be a finite real > 0\n", "End"}},

        // A variation point that makes the arm unstable (ETMx radius 40 m on
        // the 100 m arm: g1 g2 = -0.5) is refused as the first run would be:
        // the point's mirrors are built anew and checked.
        {"variation of the end mirror's radius into an unstable arm", {}, {}, {},
         "y\n2\n2\n3\n40\n150\n2\n1\n1\n1\nscan.dat\n", 1,
         {"Point number     1",
          " error in the arm cavity: the north arm cavity is not stable, a beam spreads out of it in a few round"
          " trips: g1= 1 - brasn/rayc11= 0.33333333333333337, g2= 1 - brasn/rayc1= -1.5, g1 g2= -0.5 (stable from 0"
          " to 1); its radii are the records rayc11= 150. m and rayc1= 40. m"}},

        // A run that cannot converge says so and still writes its results.
        {"threshold that cannot be reached", {{"eps_cav", "0"}}, {}, {}, "n\n", 0,
         {" No convergence. Arm Error= "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_setup(c);
        std::string out;
        const int status = testenv::run(SULVO_BINARY, c.input, out);
        EXPECT_EQ(status, c.status) << out;
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(out, p)) << "missing \"" << p << "\" in\n" << out;
        EXPECT_FALSE(contains(out, "NaN") && c.status == 0) << out;
        // No NaN reaches the results file, the data file or the input beam.
        for (const char* f : {"results.out", "data.dat", "e0"}) {
            const std::string path = dir.results() + "/" + f;
            if (fs::exists(path)) {
                EXPECT_FALSE(contains(testenv::read_file(path), "NaN")) << f;
            }
        }
        const std::string res = dir.results() + "/results.out";
        if (c.status == 0) {
            ASSERT_TRUE(fs::exists(res));
            EXPECT_TRUE(contains(testenv::read_file(res), "X arm cavity"));
        }
        if (c.input.find("data.dat") != std::string::npos) {
            EXPECT_EQ(testenv::read_lines(dir.results() + "/data.dat").size(), 4u);  // header, blank, 2 points
        }
        if (contains(c.what, "cannot be reached")) {
            EXPECT_TRUE(contains(testenv::read_file(res), " it\xC3\xA9ration= 10000\n"));
        }
    }
}

// A title (or a spare record) is the next line, blank or not, so a blank line
// put before one (spacing for the eye) is read as that record and shifts every
// record after it: the refusal that follows names the blank line as the
// likely cause, in the run parameter file and in the mirror file alike,
// before the first or the second title of a group, before a spare record,
// the first of two blank lines, the first of two groups spaced so, and still
// names the file and the record refused. A blank title in its place names no
// blank line. The whole line on standard error is compared.
TEST(BadInput, ABlankLineWhereATitleIsDueIsNamedInTheRefusal)
{
    struct BlankCase {
        const char* what;
        const char* file;                             // the file that gets the blank lines
        std::vector<int> before;                      // the lines of the shipped file they are put before
        std::vector<std::pair<int, std::string>> set;  // lines of the shipped file written anew, before that
        std::string message;
    };
    const auto words = [](int line, const std::string& file, const std::string& one, const std::string& as,
                          const std::string& after) {
        return "line " + std::to_string(line) + " of \"" + file + "\" is blank where a " + one + " is due: a " + one +
               " is the next line, blank or not, so a blank line put before a " + one + " is read as that " + as +
               ", and every record after it is read one line late (spacing goes after " + after +
               ": where a value is due, a blank line is passed over)";
    };
    const auto blank = [&](int line, const std::string& file) {
        return words(line, file, "title", "title", "a title");
    };
    const auto blank_spare = [&](int line, const std::string& file) {
        return words(line, file, "spare record", "record", "the spare records");
    };
    const std::string par = "sulvo: file \"run.par\", record ", mir = "sulvo: file \"mirrors.txt\", record ";
    const std::string par_role = "; \"run.par\" is read as the run parameter file, named by record 1 (filene0) of"
                                 " \"paramfiles.in\"\n";
    const std::string mir_role = "; \"mirrors.txt\" is read as the mirror file, named by record 2 (filenmir) of"
                                 " \"paramfiles.in\"\n";
    const std::string kinds = "is none of FP, DC, Main, CITF, Main&VSB, Main&ASB, Free; ";
    const std::string dashes(21, '-'), long_dashes(59, '-');
    const std::vector<BlankCase> cases = {
        {"before the input beam's titles", "run.par", {8}, {},
         par + "10 (base): error in the TEM basis: base= \"--\" is none of \"HG\", \"LG\", \"FM\"; " +
             blank(8, "run.par") + "\n"},
        {"before the input beam's second title", "run.par", {9}, {},
         par + "10 (base): error in the TEM basis: base= \"--\" is none of \"HG\", \"LG\", \"FM\"; " +
             blank(9, "run.par") + "\n"},
        {"as the first line of the run parameter file", "run.par", {1}, {},
         par + "2 (fenx): \"*****\" cannot be read as a real number: a text line stands where fenx is due; " +
             blank(1, "run.par") + par_role},
        {"before the lengths' titles", "run.par", {35}, {},
         par + "37 (brasn): \"" + dashes + "\" cannot be read as a real number: a text line stands where brasn is"
               " due; " + blank(35, "run.par") + par_role},
        {"two blank lines before the lengths' titles", "run.par", {35, 35}, {},
         par + "37 (brasn): \"*****\" cannot be read as a real number: a text line stands where brasn is due; " +
             blank(35, "run.par") + par_role},
        // The alignment flag read from the title's second line, the kind from a spare.
        {"before the alignment's titles", "run.par", {55}, {},
         par + "66 (simu): error in the kind of simulation: simu= \"-\" " + kinds + blank(55, "run.par") + "\n"},
        {"before the alignment's second title", "run.par", {56}, {},
         par + "66 (simu): error in the kind of simulation: simu= \"-\" " + kinds + blank(56, "run.par") + "\n"},
        {"before the last spare record", "run.par", {65}, {},
         par + "66 (simu): error in the kind of simulation: simu= \"-\" " + kinds + blank_spare(65, "run.par") + "\n"},
        {"before the alignment's titles and before the spare records", "run.par", {55, 58}, {},
         par + "66 (simu): error in the kind of simulation: simu= \"-\" " + kinds + blank(55, "run.par") + "\n"},
        {"as the first line of the mirror file", "mirrors.txt", {1}, {},
         mir + "3 (ETMx p12): \"" + long_dashes + "\" cannot be read as a real number: a text line stands where"
               " ETMx p12 is due; " + blank(1, "mirrors.txt") + mir_role},
        {"before the titles of the beam splitter", "mirrors.txt", {105}, {},
         mir + "107 (BS psc): \"" + long_dashes + "\" cannot be read as a real number: a text line stands where BS"
               " psc is due; " + blank(105, "mirrors.txt") + mir_role},
        {"before the second title of the beam splitter", "mirrors.txt", {106}, {},
         mir + "107 (BS psc): \"" + long_dashes + "\" cannot be read as a real number: a text line stands where BS"
               " psc is due; " + blank(106, "mirrors.txt") + mir_role},
        // Blank titles in their places shift nothing: a refusal below keeps its words.
        {"a blank title in its place, its underline kept, a text below", "run.par", {}, {{8, ""}, {12, "x"}},
         par + "12 (w0): \"x\" cannot be read as a real number: a text line stands where w0 is due; a record may be"
               " missing above it" + par_role},
        {"a blank spare record in its place, a mistyped kind below", "run.par", {}, {{65, ""}, {66, "Mian"}},
         par + "66 (simu): error in the kind of simulation: simu= \"Mian\" is none of FP, DC, Main, CITF, Main&VSB,"
               " Main&ASB, Free\n"},
    };
    for (const BlankCase& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_setup(Case{});
        std::vector<std::string> lines = testenv::read_lines(c.file);
        for (const auto& [line, text] : c.set) lines[line - 1] = text;
        std::vector<int> before = c.before;
        std::sort(before.rbegin(), before.rend());
        for (const int line : before) lines.insert(lines.begin() + (line - 1), "");
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        testenv::write_file(c.file, text);
        std::string out, err;
        EXPECT_EQ(testenv::run(SULVO_BINARY, "n\n", out, err), 2) << out;
        EXPECT_EQ(err, c.message);
    }
}

// Records that would be read as something else than what they hold, and
// names that would not name the file meant, end the run naming the file and
// the record (status 2) and change no file; in the dialogue such a data file
// name is asked again. The results directory is checked before anything is
// read, its origin named.
TEST(BadInput, RecordsAndNamesReadAsWrittenOrRefused)
{
    struct NameCase {
        const char* what;
        std::string paramfiles;         // "<dir>": the scratch directory's absolute path
        Values mir;                     // mirror file overrides
        std::string input;              // terminal input
        std::string env;                // before the command ("TMPDIR=..."; "-": TMPDIR unset, no RESULTS)
        int status;
        std::vector<std::string> parts; // the output holds these (the scratch path shown as "<dir>")
        std::vector<std::string> absent = {};
        bool unprivileged = false;      // permissions refuse the super-user nothing
        bool privileged = false;        // for the super-user alone (another user may not write there at all)
    };
    const std::string a80(80, 'a'), earlier = "RESULTS/" + a80;
    const std::string files = "run.par\nmirrors.txt\n";
    const std::string pf = "sulvo: file \"paramfiles.in\", record ";
    const std::string scan = "y\n1\n1\n0.004\n0.005\n2\n1\n1\n1\n";  // up to the data file name
    const std::string long_data(101, 'd');
    const std::vector<NameCase> cases = {
        // Names cut to their length would name another file: an earlier
        // run's results, named by the first 80 characters, stay as they are.
        {"results name of 85 characters", files + a80 + "bbbbb\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): the results file name \"" + a80 + "bbbbb\" is 85 bytes long, beyond its limit of 80 bytes: cut to"
               " its limit it would name another file"}},
        // Input files are opened by their names as they stand: an absolute
        // path in quotes is one; unquoted it holds no value.
        {"run parameter file by its absolute path", "'<dir>/run.par'\nmirrors.txt\nresults.out\n", {}, "n\n", "", 0,
         {" Exit"}},
        {"unquoted absolute path of the run parameter file", "<dir>/run.par\nmirrors.txt\nresults.out\n", {}, "n\n",
         "", 2,
         {pf + "1 (filene0): \"<dir>/run.par\" holds no value: a value ends at a blank, comma or slash, so a record that begins"
               " with a slash is empty (a value is due at this record; quotes keep a text with a slash, comma or"
               " blank whole: '<dir>/run.par')"}},
        // An output lies in the results directory: a name that begins with
        // "/" is refused, quoted or not.
        {"quoted absolute results name", files + "'/dev/null'\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): the results file name \"/dev/null\" begins with \"/\": it names a file in the results directory"
               " \"<dir>/RESULTS\" (TMPDIR) (here \"<dir>/RESULTS//dev/null\"), not the absolute path it looks like"}},
        {"unquoted absolute results name", files + "/dev/null\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): \"/dev/null\" holds no value"}, {"is a directory"}},
        // Text right after a closing quote, and a quote left open.
        {"text after the closing quote of the results name", files + "'res'ults.out\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): \"'res'ults.out\" reads as \"res\": a quoted text ends at its closing quote, so \"ults.out\" would"
               " be dropped (the whole text in quotes: 'results.out';"}},
        {"a slash after the closing quote of the results name", files + "'sub'/r.out\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): \"'sub'/r.out\" reads as \"sub\": a quoted text ends at its closing quote, so \"/r.out\" would"
               " be dropped"}},
        {"a quote left open in the results name", files + "'results.out   ! the results\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): \"'results.out   ! the results\": the quote ' that opens the text is not closed"}},
        // The comment after the results name is said as standard error
        // would say it: its escape sequences (clear the screen, set the
        // window's title) reach the terminal as their codes.
        {"results name with escape sequences in its comment", files + "results.out \x1B[2J\x1B]0;x\x07\n", {}, "n\n",
         "", 0,
         {" warning: file \"paramfiles.in\", record 3 (filenout): the results file is"
          " \"<dir>/RESULTS/results.out\"; the rest of the record, \"\\x1B[2J\\x1B]0;x\\x07\", is read as a comment"
          " (a name with blanks is written in quotes)\n"},
         {"\x1B"}},
        // A mirror record that holds no value is no loss of 0.
        {"mirror record that begins with a slash", files + "results.out\n", {{"p12", "/ 3.0e-5"}}, "n\n", "", 2,
         {"sulvo: file \"mirrors.txt\", record 3 (ETMx p12): \"/\" holds no value"}},

        // Data file names the run cannot use are asked again.
        {"data file names asked again", files + "results.out\n", {},
         scan + "sub/d.dat\n'sub/d.dat'\n'/tmp/d.dat'\n" + long_data + "\ndata.dat\n", "", 0,
         {" Wrong choice, \"sub/d.dat\" reads as \"sub\": a value ends at a blank, comma or slash, so \"/d.dat\" would"
          " be dropped (quotes keep a text with a slash, comma or blank whole: 'sub/d.dat';",
          " Wrong choice, data file \"<dir>/RESULTS/sub/d.dat\" cannot be created: its folder \"<dir>/RESULTS/sub\""
          " does not exist\n",
          " Wrong choice, the data file name \"/tmp/d.dat\" begins with \"/\": it names a file in the results"
          " directory \"<dir>/RESULTS\" (TMPDIR) (here \"<dir>/RESULTS//tmp/d.dat\")",
          " Wrong choice, the data file name \"" + long_data + "\" is 101 bytes long, beyond its limit of 100 bytes:",
          "End"}},
        // An output stays in the results directory: a name with a ".."
        // component is refused as one beginning with "/" is. Written, it
        // would land in the working folder or replace another case's input
        // ("other/params.in", which no input of this run is).
        {"results name leading into the working folder", files + "'../other.out'\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): the results file name \"../other.out\" holds a \"..\" component, which can lead"
               " outside the results directory \"<dir>/RESULTS\" (TMPDIR) (here \"<dir>/RESULTS/../other.out\"),"
               " where no output of the run may go\n"}},
        {"results name leading onto another case's input", files + "'sub/../../other/params.in'\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): the results file name \"sub/../../other/params.in\" holds a \"..\" component"}},
        // A name that steps back in is refused the same, its refusal not
        // saying it names a file outside (this one names "RESULTS/q").
        {"results name stepping back into the results directory", files + "'sub/../q'\n", {}, "n\n", "", 2,
         {pf + "3 (filenout): the results file name \"sub/../q\" holds a \"..\" component, which can lead outside"
               " the results directory \"<dir>/RESULTS\" (TMPDIR) (here \"<dir>/RESULTS/sub/../q\"), where no"
               " output of the run may go\n"}},
        {"data file names leading out of the results directory", files + "results.out\n", {},
         scan + "'../d.dat'\n'../other/params.in'\ndata.dat\n", "", 0,
         {" Wrong choice, the data file name \"../d.dat\" holds a \"..\" component, which can lead outside the"
          " results directory \"<dir>/RESULTS\" (TMPDIR) (here \"<dir>/RESULTS/../d.dat\"), where no output of the"
          " run may go\n",
          " Wrong choice, the data file name \"../other/params.in\" holds a \"..\" component", "End"}},
        {"end of input at the data file name", files + "results.out\n", {}, scan, "", 2,
         {"sulvo: terminal input: end of input: the question \"->Data file name ?\" is left unanswered"}},

        // The results directory: its origin and what is wrong with it.
        {"TMPDIR naming no directory that exists", files + "results.out\n", {}, "n\n", "TMPDIR=/nonexistent", 2,
         {"sulvo: results directory \"/nonexistent\", named by the environment variable TMPDIR: it does not exist;"
          " the run writes every output there and does not create it (unset or blank, TMPDIR leaves the outputs in"
          " RESULTS in the working directory)"},
         {"record 1", "Results directory (TMPDIR)"}},
        // A line end in the name is shown as a code: the refusal stays one line.
        {"TMPDIR holding a line end", files + "results.out\n", {}, "n\n", "TMPDIR=\"$(printf '/nonexistent\\nforged')\"",
         2,
         {"sulvo: results directory \"/nonexistent\\x0Aforged\", named by the environment variable TMPDIR: it does not"
          " exist;"},
         {"nonexistent\nforged"}},
        {"TMPDIR naming a file", files + "results.out\n", {}, "n\n", "TMPDIR=run.par", 2,
         {"sulvo: results directory \"run.par\", named by the environment variable TMPDIR: it is no directory"}},
        {"TMPDIR naming a directory this user may not write", files + "results.out\n", {}, "n\n",
         "TMPDIR=readonly", 2,
         {"sulvo: results directory \"readonly\", named by the environment variable TMPDIR: this user may not write"
          " into it (permission denied)"},
         {}, true},
        // A directory that is there and makes no new file (the kernel's
        // /proc): the system's own cause, and no record of the output, of
        // which nothing is written.
        {"TMPDIR naming a directory that makes no new file", files + "results.out\n", {}, "n\n", "TMPDIR=/proc", 2,
         {"sulvo: file \"/proc/e0\": cannot be opened for writing (no such file or directory)\n"},
         {"record", "does not exist"}, false, true},
        {"no RESULTS and TMPDIR unset", files + "results.out\n", {}, "n\n", "-", 2,
         {"sulvo: results directory \"RESULTS\" (TMPDIR is unset or blank): it does not exist; the run writes every"
          " output there and does not create it\n"},
         {"record 1"}},
        // Where the results go is said when TMPDIR names the directory.
        {"TMPDIR naming the results directory", files + "results.out\n", {}, "n\n", "", 0,
         {" Results directory (TMPDIR): \"<dir>/RESULTS\"\n\n Simulation of the Fabry-Perot cavity"}},
        {"TMPDIR blank", files + "results.out\n", {}, "n\n", "TMPDIR=' '", 0, {" Exit"},
         {"Results directory"}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.unprivileged && geteuid() == 0) || (c.privileged && geteuid() != 0)) continue;
        testenv::ScratchDir dir;
        Case setup{};
        setup.what = c.what;
        setup.mir = c.mir;
        write_setup(setup);
        std::string paramfiles = c.paramfiles;
        for (std::size_t p; (p = paramfiles.find("<dir>")) != std::string::npos;) paramfiles.replace(p, 5, dir.path());
        testenv::write_file("paramfiles.in", paramfiles);
        testenv::write_file(earlier, "an earlier run\n");
        fs::create_directory("readonly");
        fs::permissions("readonly", fs::perms::owner_read | fs::perms::owner_exec);
        fs::create_directory("other");
        testenv::write_file("other/params.in", "another case's run parameters\n");
        std::string env = c.env;
        if (env == "-") {
            fs::remove_all("RESULTS");
            env = "env -u TMPDIR";
        }
        // The files outside the results directory.
        auto inputs = [&dir] {
            filetree::Tree t = filetree::snapshot(dir.path());
            std::erase_if(t, [](const auto& f) { return f.first.rfind("RESULTS/", 0) == 0; });
            return t;
        };
        const filetree::Tree before = inputs();
        std::string out;
        const int status = testenv::run(env + " " + SULVO_BINARY, c.input, out);
        for (std::size_t p; (p = out.find(dir.path())) != std::string::npos;)
            out.replace(p, dir.path().size(), "<dir>");
        EXPECT_EQ(status, c.status) << out;
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(out, p)) << "missing \"" << p << "\" in\n" << out;
        for (const std::string& p : c.absent) EXPECT_FALSE(contains(out, p)) << "\"" << p << "\" in\n" << out;
        // No input changes; the earlier run's results stay as they were.
        EXPECT_EQ(inputs(), before);
        if (c.env != "-") {
            EXPECT_EQ(testenv::read_file(earlier), "an earlier run\n");
        }
        if (c.input.find("data.dat") != std::string::npos) {
            EXPECT_EQ(testenv::read_lines(dir.results() + "/data.dat").size(), 4u);  // header, blank, 2 points
        }
        fs::permissions("readonly", fs::perms::owner_all);
    }
}

namespace {

// How a run of the program ended: its status, its standard error and its
// peak resident memory.
struct Watched {
    int status = -1;
    long peak_kb = 0;
    std::string err;
    std::string out;  // standard output, when kept
};

// The resident memory of process `pid` now (kB), 0 when it cannot be read.
long resident_kb(pid_t pid)
{
    std::istringstream in(testenv::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
    return 0;
}

// Runs the program in the working directory, its standard input read from
// `input` (a path), or, when `feed` is not empty, from a pipe the test keeps
// filling with `feed` for as long as the program runs; its standard output
// is kept with `keep_out`. Its resident memory is watched: a run that passes
// 512 MB, or that does not end within the run deadline, is killed and fails
// the test (a reader that keeps an endless line whole would otherwise take
// the machine's memory).
Watched run_watched(const std::string& input, const std::string& feed = "", bool keep_out = false)
{
    const std::string errpath = fs::current_path().string() + "/stderr.txt";
    const std::string outpath = keep_out ? fs::current_path().string() + "/stdout.txt" : "/dev/null";
    int fds[2] = {-1, -1};
    if (!feed.empty() && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &dfl);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
    std::string bin = SULVO_BINARY;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (fds[0] >= 0) close(fds[0]);
    if (r != 0) throw std::runtime_error("the program could not be started");
    // The test writes into the pipe without waiting; a program that has
    // closed it gives EPIPE, not a signal that would end the test.
    struct sigaction ign = {}, old = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    if (fds[1] >= 0) fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string chunk;
    while (!feed.empty() && chunk.size() < 65536) chunk += feed;
    Watched w;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int st = 0;
        struct rusage ru = {};
        if (wait4(pid, &st, WNOHANG, &ru) == pid) {
            w.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            w.peak_kb = ru.ru_maxrss;
            break;
        }
        const long rss = resident_kb(pid);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rss > 512 * 1024 || waited > deadline::kRun) {
            ADD_FAILURE() << "the program holds " << rss << " kB after " << waited << " s: killed";
            kill(pid, SIGKILL);
        }
        if (fds[1] >= 0 && write(fds[1], chunk.data(), chunk.size()) < 0 && errno == EPIPE) {
            close(fds[1]);
            fds[1] = -1;
        }
        usleep(2000);
    }
    if (fds[1] >= 0) close(fds[1]);
    sigaction(SIGPIPE, &old, nullptr);
    w.err = testenv::read_file(errpath);
    if (keep_out) w.out = testenv::read_file(outpath);
    return w;
}

}  // namespace

// Input that never ends or holds no text is refused as it is read, in bounded
// memory: standard input from /dev/zero, random bytes or a pipe that sends one
// endless line, a run parameter or map file of one line of 16 MB, a NUL byte
// in a record. Each ends the run with status 2, naming the terminal (its line
// and the question it answers) or the file and record by its name, and the
// run's peak memory stays that of the same run given a plain "n".
TEST(BadInput, HostileInputIsRefusedAsItIsReadInBoundedMemory)
{
    const auto random_bytes = [] {
        std::mt19937 gen(61);
        std::string s(1 << 16, ' ');
        for (char& c : s) c = static_cast<char>(gen() & 0xFF);
        return s;
    };
    const std::string ask = "sulvo: terminal input, line 1 (answer to \"->Do you want to make a Parameter Variation"
                            " (y or n) ?\"): ";
    const std::string longer = "the line is longer than " + std::to_string(textio::max_record_bytes) + " bytes";
    struct Hazard {
        const char* what;
        std::string input;  // standard input's file
        std::string feed;   // or a pipe fed with this, endlessly
        Values mir;
        std::string long_file;  // a file of one line of 16 MB (the test's own memory stays small)
        std::string message;    // the start of standard error
    };
    const std::vector<Hazard> cases = {
        {"standard input from /dev/zero", "/dev/zero", "", {}, "",
         ask + "holds non-text bytes: a NUL byte at column 1"},
        // Random bytes without end, a fixed draw: /dev/urandom itself now and
        // then begins with a line of plain text ("q", say), an answer as good
        // as any, and the run then ends 0.
        {"standard input of random bytes without end", "", random_bytes(), {}, "", "sulvo: terminal input, line "},
        {"standard input from a pipe sending one endless line", "", "y", {}, "", ask + longer},
        {"a run parameter file of one line of 16 MB", "answers", "", {}, "run.par",
         "sulvo: file \"run.par\", record 1: " + longer},
        {"a map file of one line of 16 MB", "answers", "", {{"ndefich12", "long.map"}}, "CARTES/long.map",
         "sulvo: file \"./CARTES/long.map\", record 1 (nx): " + longer},
        {"a NUL byte in a mirror record", "answers", "", {{"rayc1", std::string("150.0\0", 6) + "1"}}, "",
         "sulvo: file \"mirrors.txt\", record 5 (ETMx rayc1): holds non-text bytes: a NUL byte at column 6"},
    };
    testenv::ScratchDir dir;
    write_setup({});
    testenv::write_file("answers", "n\n");
    const Watched control = run_watched("answers");
    ASSERT_EQ(control.status, 0) << control.err;
    for (const Hazard& c : cases) {
        SCOPED_TRACE(c.what);
        Case setup{};
        setup.mir = c.mir;
        write_setup(setup);
        if (!c.long_file.empty()) {
            fs::create_directories(fs::path("./" + c.long_file).parent_path());
            std::ofstream f(c.long_file);
            const std::string mb(1 << 20, 'y');
            for (int k = 0; k < 16; ++k) f << mb;
            f << "\n";
        }
        const Watched w = run_watched(c.input, c.feed);
        EXPECT_EQ(w.status, 2) << w.err;
        EXPECT_EQ(w.err.rfind(c.message, 0), 0u) << w.err;
        EXPECT_LE(w.peak_kb, control.peak_kb + 8 * 1024) << "the control run's peak: " << control.peak_kb << " kB";
        fs::remove_all("CARTES");
    }
}

// A point count that no scan can hold, also one past the range of an int,
// is asked again with the reason, as any other wrong answer is: the terminal
// numbers a point in five places, so 99999 points at most. The count was taken, and the dialogue then built the name
// of every point's field file and compared each with every other: 2000000000
// points grew past gigabytes. Here the first count beyond the bound and that
// one, each with a field result, are refused at once; the scan then runs on
// 3 points, with the peak memory of the same scan answered 3 at once.
TEST(BadInput, APointCountNoScanCanHoldIsAskedAgainInBoundedMemory)
{
    // Beam waist 4 to 5 mm, then the points; three values (the cavity field,
    // power and matching), lock, data file. Read after a count that is taken,
    // the 3 of a count asked again is the number of values and the cavity
    // field the first value, so that the count is checked against the names
    // of a field result, as it was before the bound.
    auto answers = [](const std::string& count) {
        return "y\n1\n1\n0.004\n0.005\n" + count + "\n3\n3\n1\n2\n1\ndata.dat\n";
    };
    testenv::ScratchDir dir;
    write_setup({});
    testenv::write_file("answers", answers("3"));
    const Watched control = run_watched("answers", "", true);
    ASSERT_EQ(control.status, 0) << control.err;
    // 2147483648: past the range of an int, which ended the run as a count
    // that "cannot be read as an integer".
    for (const char* count : {"100000", "2000000000", "2147483648"}) {
        SCOPED_TRACE(count);
        fs::remove_all(dir.results());
        fs::create_directory(dir.results());
        testenv::write_file("answers", answers(count + std::string("\n3")));
        const Watched w = run_watched("answers", "", true);
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_TRUE(contains(w.out, "\n ->How many points ?\n\n Wrong choice, at most 99999 points (a point's number "
                                    "is written in five places)\n\n ->How many points ?\n"))
            << w.out;
        EXPECT_TRUE(contains(w.out, "\n End\n")) << w.out;
        EXPECT_EQ(testenv::read_lines(dir.results() + "/data.dat").size(), 5u);  // header, blank, 3 points
        EXPECT_TRUE(fs::exists(dir.results() + "/eXC_  2"));
        EXPECT_FALSE(fs::exists(dir.results() + "/eXC_  3"));
        EXPECT_LE(w.peak_kb, control.peak_kb + 8 * 1024) << "the control run's peak: " << control.peak_kb << " kB";
    }
}

// A mirror file that is a named pipe, its writer sending the file once: the
// run read it for the map names, then opened it again for the mirrors and
// waited there for ever. It is refused before anything reads it, naming the
// record of the file list; the writer is left waiting for a reader. The same
// for a mirror file that is a symbolic link to a pipe: the pipe is what the
// run would read (a look at the link itself, not at what it leads to, let
// it through to that wait).
TEST(BadInput, AMirrorFileThatIsANamedPipeIsRefused)
{
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a pipe" : "a pipe");
        testenv::ScratchDir dir;
        write_setup({});
        const std::string text = testenv::read_file("mirrors.txt");
        if (link) {
            fs::remove("mirrors.txt");
            fs::create_symlink("mirrors.fifo", "mirrors.txt");
        }
        const testenv::FifoWriter writer(link ? "mirrors.fifo" : "mirrors.txt", text);
        ASSERT_TRUE(writer.started());
        std::string out, err;
        const int status = testenv::run("{ timeout 60 " + std::string(SULVO_BINARY) + " < /dev/null; }", "", out, err);
        EXPECT_EQ(status, 2) << out << err;
        EXPECT_EQ(err, "sulvo: file \"paramfiles.in\", record 2 (filenmir): the mirror file \"mirrors.txt\" is a FIFO "
                       "(named pipe): the run reads the mirror file again for every build of the mirrors, which a pipe "
                       "cannot give (give it a regular file)\n");
    }
}

// An input given as a named pipe, its writer sending the file once: the
// first run reads it, and each point of a scan (each offset point of the kind
// Free) read it again and waited there for ever: the run parameter file at
// every point, a map at every build of the mirrors. The text the first
// reading got serves every point: the scan gives the data of the same scan
// run on a regular file, byte for byte.
TEST(BadInput, AnInputThatIsANamedPipeServesEveryPoint)
{
    struct PipeCase {
        const char* what;
        const char* piped;  // the input given as a pipe
        std::string answers;
        const char* data;   // the scan's file in the results directory
    };
    const PipeCase cases[] = {
        {"a scan of the arm", "run.par", "y\n1\n1\n0.004\n0.005\n2\n1\n1\n1\ndata.dat\n", "data.dat"},
        {"the offset points of Free", "params.in", "", "SD_vs_Darm_PR_maps.out"},
        {"a scan of the mapped ETM's transmission", "CARTES/etm_surface.map",
         "y\n2\n2\n2\n5e-6\n1e-5\n2\n1\n1\n1\ndata.dat\n", "data.dat"},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        if (std::string(c.piped) == "run.par") write_setup({});
        else if (std::string(c.piped) == "params.in")
            testenv::write_example("main", {{"ndimx", "16"}, {"ndimy", "16"}, {"simu", "Free"}, {"nug", "0.0"}},
                                   {{"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"td1", "1.0"}, {"pd1", "0.0"},
                                    {"ndefich12", "nomap"}});
        else {
            testenv::write_example("fp-map", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
            fs::create_directories("CARTES");
            fs::copy_file(kSrc + "/examples/fp-map/CARTES/etm_surface.map", c.piped);
        }
        testenv::write_file("answers", c.answers);
        const std::string run = "{ timeout 300 " + std::string(SULVO_BINARY) + " < answers; }";
        std::string out, err;
        ASSERT_EQ(testenv::run(run, "", out, err), 0) << out << err;
        const std::string regular = testenv::read_file(dir.results() + "/" + c.data);
        EXPECT_GE(std::count(regular.begin(), regular.end(), '\n'), 2) << regular;
        fs::remove(dir.results() + "/" + c.data);
        const testenv::FifoWriter writer(c.piped, testenv::read_file(c.piped));
        ASSERT_TRUE(writer.started());
        EXPECT_EQ(testenv::run(run, "", out, err), 0) << out << err;
        EXPECT_EQ(testenv::read_file(dir.results() + "/" + c.data), regular);
    }
}
