// No output is lost or replaced silently. The program runs on a shipped
// example (the X-arm cavity, or the detector with video sidebands, on a 32 x 32
// grid) with one input made unsafe: a scan that reaches a value outside its
// variable's domain, an output named like an input or like another output, a
// results directory too long for its name, a results file removed while the
// run writes it, a kind, basis or rotation code that does not exist, non-text
// bytes in a record, a mirror that makes a report ratio impossible, an output
// name that is a hard link of an input or a symbolic link (also one whose
// target does not exist yet, or a loop) to another file of the run, two
// outputs joined by a link, an output that is a device or a FIFO, a link or a
// file under the name a field file's temporary once had, a write cut by the
// file size limit, standard output on a full device, a point's field file
// linked into a folder that does not exist. Each case checks the
// exit status and the message; that a run ending with status 0 wrote no NaN
// into its results, data or field files (a results-file row may hold one only
// when a terminal warning names that row); that no file outside the results
// directory, and no input, changed; and that no temporary of a field file is
// left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/runfiles.hpp"
#include "support/deadline.hpp"
#include "support/filetree.hpp"
#include "support/otheruser.hpp"
#include "support/testenv.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::string>;

struct Case {
    const char* what;
    std::string example = "fp";
    Values par;                           // run parameter overrides
    Values mir;                           // mirror file overrides
    std::map<std::string, std::string> files;  // extra files (path -> content)
    std::string paramfiles;               // "paramfiles.in" in place of the example's
    // TMPDIR: "" the scratch directory's "RESULTS", "." the working directory,
    // "<link>" a link to it, "<long>" a path of 140 bytes.
    std::string tmpdir;
    std::string input;                    // terminal input
    int status;
    std::vector<std::string> parts;       // the terminal output holds these
    bool writes_nothing = false;          // refused before any output
    std::string command = "";             // shell form of the run ("" the program alone)
    struct Link {
        bool hard;           // a hard link (a second name of the file), else a symbolic one
        std::string target;  // the file it names (of a symbolic link: as written in the link)
        std::string name;
    };
    std::vector<Link> links = {};         // links made before the run
    std::vector<std::string> fifos = {};  // FIFOs (named pipes) made before the run
    std::map<std::string, std::string> holds = {};  // after the run, file -> a text it holds
};

const std::string kFlat = "0.0000001";

// A map file: counts, limits, then n x n samples.
std::string map_file(int n, double lo, double hi, const std::string& sample)
{
    std::string s = std::to_string(n) + "\n" + std::to_string(n) + "\n";
    for (double v : {lo, hi, lo, hi}) s += std::to_string(v) + "\n";
    for (int k = 0; k < n * n; ++k) s += sample + "\n";
    return s;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool non_finite(const std::string& s) { return contains(s, "NaN") || contains(s, "Inf"); }

// The name of a field file's temporary: ".<name>.<6 characters>.part".
bool is_temporary(const std::string& path)
{
    static const std::regex form(R"(\..+\.[0-9A-Za-z]{6}\.part)");
    return std::regex_match(fs::path(path).filename().string(), form);
}

// The rows of the results file named by the terminal's warnings.
std::vector<std::string> warned_rows(const std::string& out)
{
    const std::string w = "warning: zero denominator in the report value ";
    std::vector<std::string> rows;
    for (std::size_t p = out.find(w); p != std::string::npos; p = out.find(w, p + 1)) {
        const std::size_t b = p + w.size();
        rows.push_back(out.substr(b, out.find('\n', b) - b));
    }
    return rows;
}

void check_outputs(const Case& c, const std::string& out, const filetree::Tree& before, const filetree::Tree& after,
                   const std::string& results_rel)
{
    const bool all_results = results_rel.empty();  // the results directory is the working directory
    auto in_results = [&](const std::string& p) { return all_results || p.rfind(results_rel + "/", 0) == 0; };
    // Every input (every file there before the run) is unchanged.
    for (const auto& [p, content] : before) {
        auto it = after.find(p);
        ASSERT_TRUE(it != after.end()) << p << " removed";
        EXPECT_TRUE(it->second == content) << p << " changed";
    }
    for (const auto& [p, content] : after) {
        if (before.count(p)) continue;
        EXPECT_FALSE(is_temporary(p)) << p << ": a temporary left";
        EXPECT_FALSE(c.writes_nothing) << p << " written";
        EXPECT_TRUE(in_results(p)) << p << " written outside the results directory";
        if (c.status != 0) continue;
        if (fs::path(p).filename() == "results.out") {
            const std::vector<std::string> warned = warned_rows(out);
            std::size_t b = 0;
            for (std::size_t e; (e = content.find('\n', b)) != std::string::npos; b = e + 1) {
                const std::string row = content.substr(b, e - b);
                if (!non_finite(row)) continue;
                bool named = false;
                for (const std::string& w : warned) named = named || row.rfind(w, 0) == 0;
                EXPECT_TRUE(named) << "unwarned non-finite row: " << row;
            }
        } else {
            EXPECT_FALSE(non_finite(content)) << p;
        }
    }
}

}  // namespace

TEST(OutputSafety, UnsafeRunsEndClearlyAndChangeNoInput)
{
    const std::string sulvo = SULVO_BINARY;
    const std::string scan = "y\n2\n2\n";  // a variation of an ETMx variable
    const std::string run_ok = "2\n1\n1\n1\ndata.dat\n";  // 2 points, cavity power, lock, data file
    const std::string refused = "sulvo: file \"paramfiles.in\", record 3 (filenout): the results file ";
    const std::string rule = ": an output of the run may not replace an input or another output";
    const Values flat_map = {{"ndefich12", "flat.map"}};
    const std::map<std::string, std::string> map_files = {{"CARTES/flat.map", map_file(9, -0.2, 0.2, kFlat)}};
    const std::vector<Case> cases = {
        // Controls: unchanged valid files; a valid scan.
        {"valid X arm", "fp", {}, {}, {}, "", "", "n\n", 0, {" Signal locked", " Exit"}},
        {"valid scan", "fp", {}, {}, {}, "", "", scan + "3\n1600\n2000\n" + run_ok, 0, {"End"}},
        {"valid detector with video sidebands", "main-vsb", {}, {{"ndefich12", "nomap"}}, {}, "", "", "n\n", 0,
         {" Exit"}},

        // Scan ranges: every abscissa inside the domain, asked again otherwise.
        {"curvature radius scan through 0", "fp", {}, {}, {}, "", "",
         scan + "3\n-1000\n1000\n3\n1600\n2000\n" + run_ok, 0,
         {" Wrong choice, point 2: ETMx Curvature radius (m)= 0. is outside its allowed range"
          " (a finite real other than 0)\n",
          "End"}},
        {"scan step that overflows", "fp", {}, {}, {}, "", "", scan + "5\n-1.7e308\n1.7e308\n3\n0\n1\n" + run_ok, 0,
         {" Wrong choice, point 1: ETMx Tilt orient. (rad)= NaN is outside its allowed range (a finite real)\n",
          "End"}},

        // Output names: records refused before any output, answers asked again.
        {"results file named like the input beam", "fp", {}, {}, {}, "params.in\nmirrors.in\ne0\n", "", "", 2,
         {refused + "\"RESULTS/e0\" is the field file \"RESULTS/e0\" of the input beam" + rule},
         true},
        {"results file named like a history file", "fp", {}, {}, {}, "params.in\nmirrors.in\nFPconvCAR\n", "", "",
         2, {refused + "\"RESULTS/FPconvCAR\" is the file \"RESULTS/FPconvCAR\" that the kind FP writes"}, true},
        {"results file named like the scan file of the kind Free", "main-asb", {{"simu", "Free"}}, {}, {},
         "params.in\nmirrors.in\nSD_vs_Darm_PR_maps.out\n", "", "", 2,
         {refused + "\"RESULTS/SD_vs_Darm_PR_maps.out\" is the file \"RESULTS/SD_vs_Darm_PR_maps.out\" that the kind"
                    " Free writes"},
         true},
        {"results directory . and the results file named like the run parameter file", "fp", {}, {}, {},
         "params.in\nmirrors.in\nparams.in\n", ".", "", 2,
         {refused + "\"./params.in\" is the run parameter file \"params.in\"" + rule}, true},
        {"results directory a link to the working directory", "fp", {}, {}, {}, "params.in\nmirrors.in\nparams.in\n",
         "<link>", "", 2, {refused + "\"res/params.in\" is the run parameter file \"params.in\"" + rule}, true},
        // Through a link in the results directory to the working directory
        // (a name with a ".." component is refused before it is compared).
        {"results file that reaches the mirror file", "fp", {}, {}, {}, "params.in\nmirrors.in\n'up/mirrors.in'\n",
         "", "", 2, {refused + "\"RESULTS/up/mirrors.in\" is the mirror file \"mirrors.in\""}, true, "",
         {{false, "..", "RESULTS/up"}}},
        {"results file that reaches a map file", "fp", {}, flat_map, map_files,
         "params.in\nmirrors.in\n'up/CARTES/flat.map'\n", "", "", 2,
         {refused + "\"RESULTS/up/CARTES/flat.map\" is the map file \"./CARTES/flat.map\""}, true, "",
         {{false, "..", "RESULTS/up"}}},
        {"results file that reaches the beam file", "fp", {{"base", "FM"}, {"filene0_fm", "beam.dat"}}, {},
         {{"CARTES/beam.dat", map_file(9, -0.2, 0.2, "(1.,0.)")}}, "params.in\nmirrors.in\n'up/CARTES/beam.dat'\n",
         "", "", 2, {refused + "\"RESULTS/up/CARTES/beam.dat\" is the beam file \"./CARTES/beam.dat\""}, true, "",
         {{false, "..", "RESULTS/up"}}},
        // Names as written in the file list: a slash right after an unquoted
        // name cuts it (refused, nothing written); a blank ends it, the rest
        // read as a comment (said); records counted as its lines.
        {"results file name cut at a slash", "fp", {}, {}, {}, "params.in\nmirrors.in\nrun1/results.out\n", "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 3 (filenout): \"run1/results.out\" reads as \"run1\": a value ends at a blank,"
          " comma or slash, so \"/results.out\" would be dropped (quotes keep a text with a slash, comma or blank"
          " whole: 'run1/results.out'; a comment follows the value after a blank)\n"},
         true},
        {"results file name with a blank, unquoted", "fp", {}, {}, {}, "params.in\nmirrors.in\nmy results.out\n", "",
         "n\n", 0,
         {" warning: file \"paramfiles.in\", record 3 (filenout): the results file is \"RESULTS/my\"; the rest of the record,"
          " \"results.out\", is read as a comment (a name with blanks is written in quotes)\n",
          " Exit"}},
        {"file list with a blank line and two names", "fp", {}, {}, {}, "params.in\n\nmirrors.in\n", "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 3: end of file after this record, the last of the file: a value is"
          " missing where filenout is due (the file has too few records; a blank record holds no value)\n"},
         true},
        {"results file on the fourth line named like the input beam", "fp", {}, {}, {}, "params.in\nmirrors.in\n\ne0\n",
         "", "", 2, {"sulvo: file \"paramfiles.in\", record 4 (filenout): the results file \"RESULTS/e0\" is the field file"}, true},
        {"file list whose lines end in CR alone after the first", "fp", {}, {}, {}, "params.in\nmirrors.in\rresults.out\r",
         "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 2 (filenmir): its line ends from this record on are CR alone (old Mac text):"
          " those records run together in one line (records end at LF or CR LF: save the file with Unix or DOS line"
          " ends)\n"},
         true},
        {"results directory . and the mirror file named like the input beam", "fp", {}, {},
         {{"e0", ""}}, "params.in\ne0\nresults.out\n", ".", "", 2,
         {"sulvo: file \"paramfiles.in\", record 2 (filenmir): the mirror file \"e0\" is the field file \"./e0\" of the input"
          " beam" + rule},
         true},
        {"data file name with a blank, unquoted", "fp", {}, {}, {}, "", "", scan + "3\n1600\n2000\n2\n1\n1\n1\nmy scan.dat\n",
         0,
         {" warning: the data file is \"RESULTS/my\"; the rest of the answer, \"scan.dat\", is read as a comment (a"
          " name with blanks is written in quotes)\n",
          "End"}},
        {"data file named like the results file, a history file, an input", "fp", {}, {}, {}, "", "",
         scan + "3\n1600\n2000\n2\n1\n1\n1\nresults.out\nFPconvCAR\n'up/params.in'\ndata.dat\n", 0,
         {" Wrong choice, data file \"RESULTS/results.out\" would replace the results file \"RESULTS/results.out\"\n",
          " Wrong choice, data file \"RESULTS/FPconvCAR\" would replace the file \"RESULTS/FPconvCAR\" that the kind"
          " FP writes\n",
          " Wrong choice, data file \"RESULTS/up/params.in\" would replace the run parameter file \"params.in\"\n",
          "End"},
         false, "", {{false, "..", "RESULTS/up"}}},

        // Output names that are links: a symbolic link is followed to the
        // file it would create, a hard link is a second name of an input.
        {"results file a chain of links to the input beam file, not there yet", "fp", {}, {}, {}, "", "", "", 2,
         {refused + "\"RESULTS/results.out\" is the field file \"RESULTS/e0\" of the input beam" + rule}, true, "",
         {{false, "../RESULTS/hop", "RESULTS/results.out"}, {false, "e0", "RESULTS/hop"}}},
        {"data file a link to a field file of its own scan, not there yet", "fp", {}, {}, {}, "", "",
         scan + "3\n1600\n2000\n2\n1\n3\n1\npoints.dat\ndata.dat\n", 0,
         {" Wrong choice, data file \"RESULTS/points.dat\" would replace the field file \"RESULTS/eXC_  0\" of the"
          " scan\n",
          "End"},
         false, "", {{false, "eXC_  0", "RESULTS/points.dat"}}},
        {"results file in a loop of links", "fp", {}, {}, {}, "", "", "", 2,
         {refused + "\"RESULTS/results.out\" is a symbolic link that leads round in a loop"}, true, "",
         {{false, "back", "RESULTS/results.out"}, {false, "results.out", "RESULTS/back"}}},
        {"input beam file a hard link of the run parameter file", "fp", {}, {}, {}, "", "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 1 (filene0): the run parameter file \"params.in\" is the field file"
          " \"RESULTS/e0\" of the input beam" + rule},
         true, "", {{true, "params.in", "RESULTS/e0"}}},
        {"results file a hard link of the mirror file", "fp", {}, {}, {}, "", "", "", 2,
         {refused + "\"RESULTS/results.out\" is the mirror file \"mirrors.in\"" + rule}, true, "",
         {{true, "mirrors.in", "RESULTS/results.out"}}},
        {"history file a hard link of the run parameter file", "fp", {}, {}, {}, "", "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 1 (filene0): the run parameter file \"params.in\" is the file"
          " \"RESULTS/FPconvCAR\" that the kind FP writes" + rule},
         true, "", {{true, "params.in", "RESULTS/FPconvCAR"}}},

        // A results directory whose name does not fit: nothing is written,
        // not even in the directory its first 128 bytes name. The limit is
        // of bytes, said so, with the characters beside.
        {"results directory longer than 128 bytes", "fp", {}, {}, {}, "", "<long>", "", 2,
         {"sulvo: results directory \"", "\" (TMPDIR) is 140 bytes long (135 characters of UTF-8): the results"
                                         " directory name holds at most 128 bytes"},
         true},

        // Messages that lead to the input.
        // A misspelt kind or basis is a bad record: one message, status 2.
        {"unknown kind", "fp", {{"simu", "Mian"}}, {}, {}, "", "", "", 2,
         {"sulvo: file \"params.in\", record 66 (simu): error in the kind of simulation: simu= \"Mian\" is none"
          " of FP, DC, Main, CITF, Main&VSB, Main&ASB, Free\n"},
         true},
        {"unknown basis", "fp", {{"base", "GH"}}, {}, {}, "", "", "", 2,
         {"sulvo: file \"params.in\", record 10 (base): error in the TEM basis: base= \"GH\" is none of \"HG\", \"LG\","
          " \"FM\"\n"},
         true},
        // A rotation code is "0" or "pi", on a mirror with a map as on one
        // without, and on a mirror the kind does not use: a bad record.
        {"unknown rotation code", "fp", {}, {{"ndefich12", "flat.map"}, {"rotm12", "PI"}}, map_files, "", "", "", 2,
         {"sulvo: file \"mirrors.in\", record 14 (ETMx rotm12): rotm12= \"PI\" is outside its allowed range (\"0\" or \"pi\"); a record may be missing above it; \"mirrors.in\" is read as the mirror file,"
          " named by record 2 (filenmir) of \"paramfiles.in\"\n"}},
        {"unknown rotation code on a mirror without a map", "fp", {}, {{"rotm22", "90"}}, {}, "", "", "", 2,
         {"sulvo: file \"mirrors.in\", record 28 (ETMy rotm22): rotm22= \"90\" is outside its allowed range (\"0\" or \"pi\"); a record may be missing above it; \"mirrors.in\" is read as the mirror file,"
          " named by record 2 (filenmir) of \"paramfiles.in\"\n"}},
        // A map that no file answers is named at the mirror file's record
        // that names it, also on a mirror the kind does not use.
        {"missing map on a mirror the kind does not use", "fp", {}, {{"ndefich22", "etmy.map"}}, {}, "", "", "", 2,
         {"sulvo: file \"mirrors.in\", record 24 (ETMy ndefich22): ndefich22= \"etmy.map\" names the map file \"./CARTES/etmy.map\","
          " which does not exist\n"}},
        {"missing substrate map of the arm's input mirror", "fp", {}, {{"ndeficht11", "itmx_substrate.map"}}, {}, "",
         "", "", 2,
         {"sulvo: file \"mirrors.in\", record 41 (ITMx ndeficht11): ndeficht11= \"itmx_substrate.map\" names the map file"
          " \"./CARTES/itmx_substrate.map\", which does not exist\n"}},
        {"NUL byte in a record", "fp", {{"p0", std::string("1.0\0", 4) + "5"}}, {}, {}, "", "", "", 2,
         {"sulvo: file \"params.in\", record 15 (p0): holds non-text bytes: a NUL byte at column 4 (records are read as"
          " plain 8-bit text: is it a UTF-16 or binary file?)\n"},
         true},
        {"UTF-16 file list", "fp", {}, {}, {}, std::string("\xFF\xFEp\0a\0r\0\n\0", 10), "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 1 (filene0): holds non-text bytes: it begins with a UTF-16 byte-order mark"
          " (records are read as plain 8-bit text: save the file as ASCII or UTF-8)\n"},
         true},
        // Its mark names a UTF-16 file whatever byte comes first after it, a CR too.
        {"UTF-16 file list that begins with a line end", "fp", {}, {}, {}, std::string("\xFF\xFE\r\0\n\0p\0\n\0", 10), "",
         "", 2,
         {"sulvo: file \"paramfiles.in\", record 1 (filene0): holds non-text bytes: it begins with a UTF-16 byte-order mark"
          " (records are read as plain 8-bit text: save the file as ASCII or UTF-8)\n"},
         true},
        {"CR line ends in the file list", "fp", {}, {}, {}, "params.in\rmirrors.in\rresults.out\r", "", "", 2,
         {"sulvo: file \"paramfiles.in\", record 1 (filene0): its line ends are CR (old Mac text): its records run together in"
          " one line (records end at LF or CR LF: save the file with Unix or DOS line ends)\n"},
         true},
        // Values that no propagation kernel represents: refused at their
        // record before the input beam is written.
        {"window of 1e-300 m", "fp", {{"fenx", "1e-300"}, {"feny", "1e-300"}}, {}, {}, "", "", "", 2,
         {"sulvo: file \"params.in\", records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= 1.E-300 m over ndimx= 32 samples: grid step too fine for the"
          " wavelength lambda= 0.000001064 m: the propagation kernel needs lambda**2*(ci**2/fenx**2+cj**2/feny**2)"
          " <= 1 up to ci= 16, cj= 16, where it is about 10^590 (a grid step of at least about lambda/sqrt(2) on"
          " each axis)\n"},
         true},
        {"signal frequency of 1e300 Hz", "main-asb", {{"nug", "1e300"}}, {}, {}, "", "", "", 2,
         {"sulvo: file \"params.in\", records 34 (nug) and 37 (brasn): nug= 1.E+300 is outside its allowed range (from -1.E+13 to 1.E+13"
          " Hz: the audio sidebands turn by 2 pi nug L / c over a path of length L, here up to brasn= 3000. m, a phase"
          " that a double resolves to 1e-7 rad only below 2^30 rad)\n"},
         true},
        {"scan of the signal frequency up to 1e300 Hz", "main-asb", {{"ndimx", "1"}, {"ndimy", "1"}},
         {{"ndefich12", "nomap"}}, {}, "", "", "y\n1\n8\n-1e300\n1e300\n", 2,
         {" Wrong choice, GW Frequency (Hz) must be from -10000000000000 to 10000000000000\n\nPresent Value=     "
          "100.000000\n\n ->Min value ?\n"}},
        // Data file names that name no file the run can write are asked
        // again: a blank one, one that holds no value, one that names a
        // directory.
        {"blank data file name", "fp", {}, {}, {}, "", "", scan + "3\n1600\n2000\n2\n1\n1\n1\n''\n,\ndata.dat\n", 0,
         {" Wrong choice, the data file name is blank\n\n ->Data file name ?\n\n Wrong choice, \",\" holds no value: a"
          " value ends at a blank, comma or slash, so a record that begins with a comma is empty (a value is due at"
          " this record)\n\n ->Data file name ?\n",
          "End"}},
        {"data file named like a directory", "fp", {}, {}, {}, "", "",
         scan + "3\n1600\n2000\n2\n1\n1\n1\n.\ndata.dat\n", 0,
         {" Wrong choice, data file \"RESULTS/.\" cannot be created: it is a directory\n\n ->Data file name ?\n",
          "End"}},
        {"end mirror that reflects nothing", "fp", {}, {{"t12", "1.0"}, {"p12", "0.0"}}, {}, "", "", "n\n", 0,
         {" warning: zero denominator in the report value Losses during a round trip (mirror losses not included)=\n"}},

        // Outputs joined by a link: every output against every other.
        {"input beam file a link to the history file", "fp", {}, {}, {}, "", "", "", 2,
         {"sulvo: file \"RESULTS/e0\": is the file \"RESULTS/FPconvCAR\" that the kind FP writes" + rule}, true, "",
         {{false, "FPconvCAR", "RESULTS/e0"}}},
        {"two history files joined by a link", "main", {}, {}, {}, "", "", "", 2,
         {"sulvo: file \"RESULTS/storypow\": is the file \"RESULTS/storyerr\" that the kind Main writes" + rule},
         true, "", {{false, "storyerr", "RESULTS/storypow"}}},
        {"field files of two points of a scan joined by a link", "fp", {}, {}, {}, "", "",
         scan + "3\n1600\n2000\n2\n1\n3\n1\n1\ndata.dat\n", 0,
         {" Wrong choice, field file \"RESULTS/eXC_  1\" would replace the field file \"RESULTS/eXC_  0\" of the"
          " scan\n",
          "End"},
         false, "", {{false, "eXC_  0", "RESULTS/eXC_  1"}}},
        {"field files of two points of a scan joined by a hard link", "fp", {}, {}, {{"RESULTS/eXC_  0", "earlier\n"}},
         "", "", scan + "3\n1600\n2000\n2\n1\n3\n1\n1\ndata.dat\n", 0,
         {" Wrong choice, field file \"RESULTS/eXC_  1\" would replace the field file \"RESULTS/eXC_  0\" of the"
          " scan\n",
          "End"},
         false, "", {{true, "RESULTS/eXC_  0", "RESULTS/eXC_  1"}}},
        // A point's field file whose target cannot be written is asked again
        // when it is chosen, naming the folder and the cause; it used to be
        // found once the point was computed, naming the link.
        {"field file of a point a link into a folder that does not exist", "fp", {}, {}, {}, "", "",
         scan + "3\n1600\n2000\n2\n1\n3\n1\n1\ndata.dat\n", 0,
         {" Wrong choice, field file \"RESULTS/eXC_  0\" leads through its links to \"nodir/eXC\", which cannot be"
          " written: its directory \"nodir\" does not exist\n",
          "End"},
         false, "", {{false, "../nodir/eXC", "RESULTS/eXC_  0"}}},

        // Outputs that are no regular file: a device is written as it
        // stands (two outputs may share /dev/null), a FIFO is refused.
        {"input beam and history files links to /dev/null", "fp", {}, {}, {}, "", "", "n\n", 0, {" Exit"}, false, "",
         {{false, "<null>", "RESULTS/e0"}, {false, "<null>", "RESULTS/FPconvCAR"}}},
        {"results file a FIFO", "fp", {}, {}, {}, "", "", "", 2,
         {refused + "\"RESULTS/results.out\" is a FIFO (named pipe): an output of the run must be a regular file or"
                    " a device\n"},
         true, "", {}, {"RESULTS/results.out"}},
        {"data file a FIFO", "fp", {}, {}, {}, "", "", scan + "3\n1600\n2000\n" + "2\n1\n1\n1\npipe.dat\ndata.dat\n",
         0,
         {" Wrong choice, data file \"RESULTS/pipe.dat\" is a FIFO (named pipe): an output of the run must be a"
          " regular file or a device\n",
          "End"},
         false, "", {}, {"RESULTS/pipe.dat"}},

        // The names a field file's temporary had before it was made afresh
        // for each writing: a link there to an input, a results file there.
        {"link to the run parameter file under the input beam file's old temporary name", "fp", {}, {}, {}, "", "",
         "n\n", 0, {" Exit"}, false, "", {{false, "../params.in", "RESULTS/.e0.part"}}, {},
         {{"RESULTS/e0", " 33 0\n 33 0\n"}}},
        {"results file named like the input beam file's old temporary", "fp", {}, {}, {},
         "params.in\nmirrors.in\n.e0.part\n", "", "n\n", 0, {" Exit"}, false, "", {}, {},
         {{"RESULTS/.e0.part", "Simulation parameters"}, {"RESULTS/e0", " 33 0\n 33 0\n"}}},

        // Writes that fail: the file named as the run was given it, the
        // cause, the earlier file kept; the terminal lost.
        {"input beam file cut by the file size limit", "fp", {}, {}, {{"RESULTS/e0", " old\n"}}, "", "", "n\n", 2,
         {"sulvo: file \"RESULTS/e0\": write failed (file too large)\n"}, false,
         "trap '' XFSZ; ulimit -f 40; exec " + sulvo},
        {"standard output on a full device", "fp", {}, {}, {}, "", "", "n\n", 2,
         {"sulvo: standard output cannot be written (no space left on device): terminal lines of the run are lost\n"},
         false, "{ " + sulvo + " >/dev/full; }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        Values par = {{"ndimx", "32"}, {"ndimy", "32"}};
        for (const auto& [k, v] : c.par) par[k] = v;
        testenv::write_example(c.example, par, c.mir);
        if (!c.paramfiles.empty()) testenv::write_file("paramfiles.in", c.paramfiles);
        for (const auto& [path, content] : c.files) testenv::write_file(path, content);
        // "<null>": /dev/null, or for the super-user a node like it made here.
        std::string null;
        bool skip = false;
        for (const Case::Link& l : c.links) {
            if (l.target == "<null>" && null.empty()) null = testenv::safe_device();
            skip = skip || (l.target == "<null>" && null.empty());
            if (l.hard) fs::create_hard_link(l.target, l.name);
            else fs::create_symlink(l.target == "<null>" ? null : l.target, l.name);
        }
        if (skip) {
            std::cout << "case skipped, " << c.what << ": no device node can be made here\n";
            continue;
        }
        for (const std::string& f : c.fifos) ASSERT_EQ(mkfifo(f.c_str(), 0644), 0) << f;
        std::string env, results_rel = "RESULTS";
        if (c.tmpdir == ".") {
            env = "TMPDIR=. ";
            results_rel = "";
        } else if (c.tmpdir == "<link>") {
            fs::create_directory_symlink(dir.path(), "res");
            env = "TMPDIR=res ";
            results_rel = "";
        } else if (c.tmpdir == "<long>") {
            // 128 bytes name an existing directory, 140 a folder in it whose
            // name holds five two-byte characters ("é").
            const std::string head = dir.path() + "/" + std::string(127 - dir.path().size(), 'a');
            const std::string full = head + "/b\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
            ASSERT_EQ(head.size(), 128u);
            fs::create_directories(full);
            env = "TMPDIR=" + full + " ";
        }
        const filetree::Tree before = filetree::snapshot(dir.path());
        std::string out;
        // A time limit, so that a run held by a pipe fails the case instead of hanging it.
        const int status = testenv::run(c.command.empty() ? env + "timeout 600 " + sulvo : c.command, c.input, out);
        EXPECT_EQ(status, c.status) << out;
        // Paths in the results directory as seen from the working directory.
        for (std::size_t p; (p = out.find(dir.path() + "/")) != std::string::npos;) out.erase(p, dir.path().size() + 1);
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(out, p)) << "missing \"" << p << "\" in\n" << out;
        check_outputs(c, out, before, filetree::snapshot(dir.path()), results_rel);
        for (const auto& [file, text] : c.holds)
            EXPECT_TRUE(contains(testenv::read_file(file), text)) << file << " lacks \"" << text << "\"";
        if (!null.empty()) {
            EXPECT_TRUE(fs::is_character_file(null));
        }
        if (c.status == 0 && contains(c.input, "data.dat")) {
            EXPECT_EQ(testenv::read_lines(dir.results() + "/data.dat").size(), 4u);  // header, blank, 2 points
        }
    }
}

// A device under an output name stays a device: the run writes into it and
// never renames a file over it. For an ordinary user the device is
// /dev/null (which /dev's permissions keep safe); the super-user gets a node
// like it made in the test's folder, so that a fault cannot replace the
// machine's own.
TEST(OutputSafety, ADeviceUnderAnOutputNameStaysADevice)
{
    testenv::ScratchDir dir;
    const std::string null = testenv::safe_device();
    if (null.empty()) GTEST_SKIP() << "the super-user cannot make a device node here (no CAP_MKNOD?)";
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    fs::create_symlink(null, "RESULTS/e0");
    fs::create_symlink(null, "RESULTS/FPconvCAR");
    std::string out;
    EXPECT_EQ(testenv::run(SULVO_BINARY, "n\n", out), 0) << out;
    struct stat st = {};
    ASSERT_EQ(stat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    std::vector<std::string> names;
    for (const std::string& d : {std::string("."), std::string("RESULTS")})
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().filename() != "nulldev") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CARTES", "FPconvCAR", "RESULTS", "e0", "mirrors.in", "paramfiles.in",
                                               "params.in", "results.out"}));
    EXPECT_TRUE(fs::is_symlink("RESULTS/e0"));
}

// The outputs that start-up guards are those the kinds write: the first run
// of every shipped example writes the results file, "e0" and files of its
// kind's list only.
TEST(OutputSafety, KindOutputListsHoldEveryFileAFirstRunWrites)
{
    for (const auto& [example, kind] : std::map<std::string, std::string>{{"fp", "FP"},
                                                                         {"dc", "DC"},
                                                                         {"citf", "CITF"},
                                                                         {"main", "Main"},
                                                                         {"main-asb", "Main&ASB"},
                                                                         {"main-vsb", "Main&VSB"}}) {
        SCOPED_TRACE(example);
        testenv::ScratchDir dir;
        testenv::write_example(example, {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        const std::string cartes = std::string(SULVO_SOURCE_DIR) + "/examples/" + example + "/CARTES";
        if (fs::exists(cartes))
            fs::copy(cartes, "CARTES", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::string out;
        ASSERT_EQ(testenv::run(SULVO_BINARY, "n\n", out), 0) << out;
        std::vector<std::string> listed = {"results.out", "e0"};
        for (const sulvo::runfiles::KindFile& f : sulvo::runfiles::kind_files(kind)) listed.push_back(f.name);
        for (const auto& e : fs::directory_iterator(dir.results())) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is not listed";
        }
    }
}

namespace {

// The run of the program in the working directory with standard output and
// standard error into logs, standard input from `answers` (a file); `as_nobody`
// runs it as the ordinary user nobody
// when the test is the super-user (the scratch folder then opened to every
// user; the caller has asked otheruser::cannot_run_in).
struct LoggedRun {
    int status = -1;
    std::string out, err;
};
LoggedRun run_logged(const std::string& out_log, const std::string& err_log, bool as_nobody = false,
                     const std::string& answers = "/dev/null")
{
    const bool other = as_nobody && geteuid() == 0;
    const std::string command = other ? otheruser::kPrefix + std::string("timeout 300 ") + otheruser::program()
                                      : "timeout 300 " + std::string(SULVO_BINARY);
    std::string ignored;
    LoggedRun r;
    r.status = testenv::run("sh -c '" + command + " > " + out_log + " 2> " + err_log +
                                " < \"" + answers + "\"; echo $? > status.txt'",
                            "", ignored);
    r.status = std::stoi(testenv::read_file("status.txt"));
    r.out = testenv::read_file(out_log);
    r.err = testenv::read_file(err_log);
    return r;
}

}  // namespace

// An output that leads to the file standard output or standard error writes
// (a batch job's log): "RESULTS/e0" a link to /proc/self/fd/1 would have the
// field file renamed over the log. Refused at start-up, naming both files,
// before anything is written; the log keeps what the run says.
TEST(OutputSafety, AnOutputThatIsTheLogOfTheRunIsRefused)
{
    struct Row {
        const char* what;
        std::string output, target, log;  // the output linked to target; the log standard output (or error) writes
        bool on_error;
    };
    for (const Row& c : {Row{"e0 a link to /proc/self/fd/1", "RESULTS/e0", "/proc/self/fd/1", "run.log", false},
                         Row{"e0 a link to /proc/self/fd/2", "RESULTS/e0", "/proc/self/fd/2", "err.log", true},
                         Row{"a history file a link to the log's own name", "RESULTS/FPconvCAR", "../run.log",
                             "run.log", false}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        fs::create_symlink(c.target, c.output);
        const LoggedRun r = run_logged("run.log", "err.log");
        EXPECT_EQ(r.status, 2) << r.err;
        const std::string log = fs::canonical(dir.path()).string() + "/" + c.log;
        // The results directory is TMPDIR, the scratch folder's RESULTS.
        EXPECT_EQ(r.err, "sulvo: file \"" + dir.path() + "/" + c.output + "\": is the file open on standard " +
                             (c.on_error ? "error" : "output") + ", \"" + log +
                             "\": an output of the run may not replace the log that standard output or standard "
                             "error writes\n");
        // Nothing written: the results directory holds the link alone, the log is no field file.
        EXPECT_TRUE(fs::is_symlink(c.output));
        EXPECT_EQ(std::distance(fs::directory_iterator("RESULTS"), fs::directory_iterator()), 1);
        EXPECT_FALSE(contains(testenv::read_file(c.log), " 33 0\n")) << testenv::read_file(c.log);
    }
}

// A file the run was started with open, other than its log: the answers
// that standard input reads (a regular file), or another program's log
// passed on descriptor 3. An output that leads to one, through
// /proc/self/fd/N or the file's own name, would be renamed over it or written
// into it. Refused at start-up, naming both files, before anything is
// written; the open files keep their content. The dialogue's data file that
// is the very file the answers come from is asked again, naming both.
TEST(OutputSafety, AnOutputThatIsAFileOpenAtStartIsRefused)
{
    const std::string answers = "n\n", log = "another program's log\n";
    const std::string on_input = "is the file open on standard input, \"<o>/answers.txt\": an output of the run may "
                                 "not replace the file that standard input reads\n";
    const std::string on_3 = "is the file open on descriptor 3, \"<o>/other.log\": an output of the run may not "
                             "replace a file it holds open from its start (a descriptor inherited from the program "
                             "that started it)\n";
    struct Row {
        const char* what;
        std::string output, target;  // the output linked to target ("" no link)
        std::string paramfiles;      // "paramfiles.in" in place of the example's ("" the example's)
        std::string error;           // after "sulvo: "; <d> the scratch folder, <o> its full name
    };
    for (const Row& c :
         {Row{"e0 a link to /proc/self/fd/0, standard input a regular file", "RESULTS/e0", "/proc/self/fd/0", "",
              "file \"<d>/RESULTS/e0\": " + on_input},
          Row{"a history file a link to /proc/self/fd/3, a log on descriptor 3", "RESULTS/FPconvCAR",
              "/proc/self/fd/3", "", "file \"<d>/RESULTS/FPconvCAR\": " + on_3},
          Row{"e0 a link to the name of the log on descriptor 3", "RESULTS/e0", "../other.log", "",
              "file \"<d>/RESULTS/e0\": " + on_3},
          Row{"the results file named like the log on descriptor 3", "RESULTS/up", "..",
              "params.in\nmirrors.in\n'up/other.log'\n",
              "file \"paramfiles.in\", record 3 (filenout): the results file \"<d>/RESULTS/up/other.log\" " + on_3}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        if (!c.paramfiles.empty()) testenv::write_file("paramfiles.in", c.paramfiles);
        if (!c.output.empty()) fs::create_symlink(c.target, c.output);
        testenv::write_file("answers.txt", answers);
        testenv::write_file("other.log", log);
        std::string out, err;
        const int status = testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) +
                                            " < answers.txt 3>> other.log; }",
                                        "", out, err);
        EXPECT_EQ(status, 2) << out << err;
        std::string expected = "sulvo: " + c.error;
        expected.replace(expected.find("<d>"), 3, dir.path());
        expected.replace(expected.find("<o>"), 3, fs::canonical(dir.path()).string());
        EXPECT_EQ(err, expected);
        // Compared whole, not printed: a field file written over them is long.
        EXPECT_TRUE(testenv::read_file("answers.txt") == answers) << "the answers file changed";
        EXPECT_TRUE(testenv::read_file("other.log") == log) << "the log on descriptor 3 changed";
        // Nothing written: the results directory holds the link alone.
        EXPECT_EQ(std::distance(fs::directory_iterator("RESULTS"), fs::directory_iterator()), c.output.empty() ? 0 : 1);
    }

    // The data file of a variation named like the answers file that standard
    // input reads: asked again, and the next name taken.
    testenv::ScratchDir dir;
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    const std::string scan = "y\n2\n2\n3\n1600\n2000\n2\n1\n1\n1\nanswers.txt\ndata.dat\n";
    testenv::write_file("RESULTS/answers.txt", scan);
    std::string out, err;
    EXPECT_EQ(testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) + " < RESULTS/answers.txt; }", "", out, err),
              0)
        << out << err;
    EXPECT_TRUE(contains(out, " Wrong choice, data file \"" + dir.path() + "/RESULTS/answers.txt\" would replace the "
                              "file open on standard input, \"" + fs::canonical(dir.path()).string() +
                              "/RESULTS/answers.txt\"\n"))
        << out;
    EXPECT_TRUE(testenv::read_file("RESULTS/answers.txt") == scan) << "the answers file changed";
    EXPECT_EQ(testenv::read_lines("RESULTS/data.dat").size(), 4u);  // header, blank, 2 points
}

// An output whose final target cannot be written is found at start-up, with
// the names: the message names the target and the cause (its folder missing
// or not writable, or the name of its temporary too long), not the link. It
// used to be found when the file was written (the history file at the first
// run, after "e0"; for Main's last field files after the whole computation).
TEST(OutputSafety, AnOutputWhoseTargetCannotBeWrittenIsRefusedAtStartUp)
{
    const std::string long_name(250, 'n');
    struct Row {
        const char* what;
        std::string output, link;
        std::string cause;      // after "leads through its links to <target>, which cannot be written: "
        std::string target;     // relative to the scratch folder
        bool as_nobody = false;  // an ordinary user (the super-user may write any folder)
    };
    for (const Row& c :
         {Row{"history file into a folder that does not exist", "RESULTS/FPconvCAR", "../nodir/FPconvCAR",
              "its directory \"<d>/nodir\" does not exist", "nodir/FPconvCAR"},
          Row{"input beam file into a folder this user may not write", "RESULTS/e0", "../locked/e0",
              "its directory \"<d>/locked\" is not writable by this user (permission denied)", "locked/e0", true},
          Row{"input beam file whose temporary's name is too long", "RESULTS/e0", "../" + long_name,
              "the name of its temporary, \"." + long_name + ".XXXXXX.part\", would be 263 bytes long, more "
              "than the 255 bytes that its directory \"<d>\" takes",
              long_name}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        const std::string d = fs::canonical(dir.path()).string();
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        fs::create_symlink(c.link, c.output);
        fs::create_directory("locked");
        fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        if (c.as_nobody) {
            // The ordinary user reads the inputs and writes the results directory.
            fs::permissions(d, fs::perms::all);
            fs::permissions("RESULTS", fs::perms::all);
            if (const std::string why = otheruser::cannot_run_in(d); geteuid() == 0 && !why.empty()) {
                std::cout << "case skipped, " << c.what << ": " << why << "\n";
                fs::permissions("locked", fs::perms::owner_all);
                continue;
            }
        }
        const LoggedRun r = run_logged("RESULTS/run.log", "RESULTS/err.log", c.as_nobody);
        EXPECT_EQ(r.status, 2) << r.err;
        std::string cause = c.cause;
        cause.replace(cause.find("<d>"), 3, d);
        EXPECT_EQ(r.err, "sulvo: file \"" + dir.path() + "/" + c.output + "\": leads through its links to \"" + d +
                             "/" + c.target +
                             "\", which cannot be written: " + cause + "\n");
        // Refused before anything is written: no results file, no "e0".
        EXPECT_FALSE(fs::exists("RESULTS/results.out"));
        EXPECT_FALSE(fs::exists(d + "/" + c.target));
        fs::permissions("locked", fs::perms::owner_all);
    }
}

// An output changed after the run checked it: a link or a FIFO put in its
// place while the run waits for its ETMx map (a pipe the test feeds), after
// start-up or, for a point's field file, after the dialogue. The opening
// refuses it, naming what it has become, and no input changes. Followed, the
// link to the mirror file had the results appended to it, the link to the run
// parameter file had the point's field renamed over it, and the FIFO held the
// run until its time limit.
TEST(OutputSafety, AnOutputChangedAfterItsCheckIsRefusedWhereItIsOpened)
{
    struct Row {
        const char* what;
        std::string swap;   // shell commands run while the run waits for the map
        int map_reads;      // the map's readings before the swap (0 or 1)
        std::string input;  // terminal input
        std::string message;
    };
    const std::string rule = " since the run checked it: an output is written only where the run's check found it\n";
    for (const Row& c :
         {Row{"results file made a link to the mirror file", "rm RESULTS/results.out; ln -s ../mirrors.in "
              "RESULTS/results.out", 0, "n\n",
              "sulvo: file \"RESULTS/results.out\": it has been made a symbolic link to \"<d>/mirrors.in\"" +
                  rule},
          // Removed while a point reads its map, after the point's parameter
          // summary: the mirror summaries have no results file to go to.
          Row{"results file removed during the run", "rm RESULTS/results.out", 1,
              "y\n2\n2\n3\n1600\n2000\n1\n1\n3\n1\ndata.dat\n",
              "sulvo: file \"RESULTS/results.out\": cannot be opened for appending (the results file must exist)\n"},
          Row{"history file made a FIFO", "mkfifo RESULTS/FPconvCAR", 0, "n\n",
              "sulvo: file \"RESULTS/FPconvCAR\": is a FIFO (named pipe): an output of the run must be a "
              "regular file or a device\n"},
          // A one-point scan of an ETMx variable, the field in the cavity
          // plotted: the map is read again for the point.
          Row{"field file of a point made a link to the run parameter file",
              "ln -s ../params.in 'RESULTS/eXC_  0'", 1, "y\n2\n2\n3\n1600\n2000\n1\n1\n3\n1\ndata.dat\n",
              "sulvo: file \"RESULTS/eXC_  0\": it has been made a symbolic link to \"<d>/params.in\"" +
                  rule}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        const std::string d = fs::canonical(dir.path()).string();
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {{"ndefich12", "pipe.map"}});
        testenv::write_file("flat.map", map_file(9, -0.2, 0.2, kFlat));
        ASSERT_EQ(mkfifo("CARTES/pipe.map", 0644), 0);
        std::string feed;
        // The map read at start-up from the pipe. For a scan, the start-up
        // reads it as a regular file; once the first run is done and asks
        // its question, the map becomes a new pipe, which the point, after
        // the answers, opens and waits at (a pipe read before serves every
        // later reading with its text, so the pipe must be new).
        if (c.map_reads > 0) {
            ASSERT_EQ(::unlink("CARTES/pipe.map"), 0);
            testenv::write_file("CARTES/pipe.map", map_file(9, -0.2, 0.2, kFlat));
            testenv::write_file("answers", c.input);
            feed += "exec 6>answers.fifo; while ! grep -q 'Parameter Variation' out.log; do sleep 0.01; done; "
                    "rm CARTES/pipe.map; mkfifo CARTES/pipe.map; cat answers >&6; exec 6>&-; ";
        }
        feed += "exec 4>CARTES/pipe.map; " + c.swap + "; cat flat.map >&4; exec 4>&-";
        const filetree::Tree inputs = filetree::snapshot(dir.path());
        std::string out;
        std::string quoted;  // the commands quoted for sh -c '...'
        for (char ch : feed) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        const std::string program = std::string(SULVO_BINARY);
        const int status =
            c.map_reads > 0
                ? testenv::run("{ mkfifo answers.fifo; timeout 100 " + program +
                                   " < answers.fifo > out.log 2>&1 & pid=$!; timeout 100 sh -c '" + quoted +
                                   "'; wait $pid; st=$?; cat out.log; exit $st; }",
                               "", out)
                : testenv::run("{ exec 5<&0; timeout 100 " + program + " <&5 & pid=$!; timeout 100 sh -c '" +
                                   quoted + "'; wait $pid; }",
                               c.input, out);
        EXPECT_EQ(status, 2) << out;
        std::string message = c.message;
        if (const std::size_t p = message.find("<d>"); p != std::string::npos) message.replace(p, 3, d);
        for (std::size_t p; (p = out.find(dir.path() + "/RESULTS/")) != std::string::npos;)
            out.erase(p, dir.path().size() + 1);
        EXPECT_TRUE(contains(out, message)) << "missing \"" << message << "\" in\n" << out;
        for (const std::string f : {"params.in", "mirrors.in", "paramfiles.in"})
            EXPECT_TRUE(testenv::read_file(f) == inputs.at(f)) << f << " changed";
    }
}

// Another user's file in a sticky folder (mode 1777, a shared scratch) under
// an output name, writable by all: this user may not replace it there, and
// the run says so at start-up, naming the file, its owner and the folder. It
// used to pass the start-up check and fail at the rename of the field file's
// temporary ("operation not permitted"), after the computation. The file is
// the super-user's and the run the ordinary user nobody's: making a file of
// another user needs the super-user.
TEST(OutputSafety, AnotherUsersFileInAStickyFolderIsRefusedAtStartUp)
{
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user can be made by the super-user only";
    for (const std::string name : {"e0", "FPconvCAR"}) {
        SCOPED_TRACE(name);
        testenv::ScratchDir dir;
        const std::string d = fs::canonical(dir.path()).string();
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        fs::permissions(d, fs::perms::all);
        if (const std::string why = otheruser::cannot_run_in(d); !why.empty()) GTEST_SKIP() << why;
        fs::create_directory("shared");
        fs::permissions("shared", fs::perms::all | fs::perms::sticky_bit);
        const std::string file = d + "/shared/" + name;
        testenv::write_file(file, " another user's\n");
        fs::permissions(file, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        setenv("TMPDIR", (d + "/shared").c_str(), 1);
        const LoggedRun r = run_logged("run.log", "err.log", true);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "sulvo: file \"" + file + "\": cannot be written: it belongs to another user (root, uid 0) in "
                         "the sticky folder \"" + d + "/shared\" (mode 1777), where only its owner may replace it\n");
        // Refused before anything is written.
        EXPECT_EQ(testenv::read_file(file), " another user's\n");
        EXPECT_EQ(std::distance(fs::directory_iterator("shared"), fs::directory_iterator()), 1);
    }
}

// A results directory the run may write into and enter but not list (a drop
// box, mode 0333), where the ordinary user nobody runs a scan of 3 points
// over the point files of a longer earlier scan. The folder cannot be read,
// so the earlier files are found by looking up each name the scan's result
// may take: every one is removed all the same, and a name of another form
// stays.
TEST(OutputSafety, AScanInAFolderItMayNotListRemovesTheEarlierPointFiles)
{
    if (geteuid() != 0) GTEST_SKIP() << "a folder closed to its user's listing needs a user the folder stops";
    testenv::ScratchDir dir;
    const std::string d = fs::canonical(dir.path()).string();
    testenv::write_example("fp", {{"ndimx", "16"}, {"ndimy", "16"}}, {});
    fs::permissions(d, fs::perms::all);
    if (const std::string why = otheruser::cannot_run_in(d); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory("dropbox");
    const std::string box = d + "/dropbox/";
    for (const char* f : {"eXC_  0", "eXC_  1", "eXC_  2", "eXC_  3", "eXC_  4", "eXC_1234", "eXC_01"}) {
        testenv::write_file(box + f, " an earlier point\n");
        ASSERT_EQ(::chown((box + f).c_str(), otheruser::kUid, otheruser::kGid), 0) << f;
    }
    fs::permissions("dropbox", fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                   fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    // A detuning in 3 points, the cavity field plotted, "lock".
    testenv::write_file("answers.txt", "y\n1\n8\n-0.01\n0.01\n3\n1\n3\n1\ndata.dat\n");
    setenv("TMPDIR", (d + "/dropbox").c_str(), 1);
    const LoggedRun r = run_logged("run.log", "err.log", true, "answers.txt");
    fs::permissions("dropbox", fs::perms::all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, " removed under this scan's names: 6 point files of an earlier scan, \"" + box +
                                    "eXC_  0\" to \"" + box + "eXC_1234\"\n"))
        << r.out << r.err;
    for (const char* f : {"eXC_  0", "eXC_  1", "eXC_  2"})
        EXPECT_NE(testenv::read_file(box + f), " an earlier point\n") << f;
    for (const char* f : {"eXC_  3", "eXC_  4", "eXC_1234"}) EXPECT_FALSE(fs::exists(box + f)) << f;
    EXPECT_EQ(testenv::read_file(box + "eXC_01"), " an earlier point\n");
}

// An earlier scan's point file under this scan's names that cannot be
// removed: another user's file in a sticky folder (mode 1777) as the results
// directory, where the ordinary user nobody runs a scan of 3 points beside
// the super-user's "eXC_  4", among earlier point files of nobody's own from
// "eXC_  0" to "eXC_  6". Left there, it would pass for a point of this scan:
// the run ends as the scan starts (status 2), naming the file and the cause,
// the earlier files it has removed (the ones before it) and those it leaves,
// before any point is computed or the data file begun; the file stays as it
// was.
TEST(OutputSafety, AnEarlierPointFileThatCannotBeRemovedEndsTheScanAsItStarts)
{
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user can be made by the super-user only";
    testenv::ScratchDir dir;
    const std::string d = fs::canonical(dir.path()).string();
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    fs::permissions(d, fs::perms::all);
    if (const std::string why = otheruser::cannot_run_in(d); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory("shared");
    fs::permissions("shared", fs::perms::all | fs::perms::sticky_bit);
    const std::string shared = d + "/shared/";
    for (const char* f : {"eXC_  0", "eXC_  1", "eXC_  2", "eXC_  3", "eXC_  5", "eXC_  6"}) {
        testenv::write_file(shared + f, " an earlier point\n");
        ASSERT_EQ(::chown((shared + f).c_str(), otheruser::kUid, otheruser::kGid), 0) << f;
    }
    const std::string stale = shared + "eXC_  4";
    testenv::write_file(stale, " an earlier point\n");
    fs::permissions(stale, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    // An ETMx curvature radius in 3 points, the cavity field plotted, "lock".
    testenv::write_file("answers.txt", "y\n2\n2\n3\n1600\n2000\n3\n1\n3\n1\ndata.dat\n");
    setenv("TMPDIR", (d + "/shared").c_str(), 1);
    const LoggedRun r = run_logged("run.log", "err.log", true, "answers.txt");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "sulvo: file \"" + stale + "\": an earlier scan's point file cannot be removed (operation not "
                     "permitted): it would pass for a point of this scan; removed under this scan's names: 4 point "
                     "files of an earlier scan, \"" + shared + "eXC_  0\" to \"" + shared + "eXC_  3\"; left under "
                     "this scan's names, not removed: 3 point files of an earlier scan, \"" + stale + "\" to \"" +
                     shared + "eXC_  6\"\n");
    EXPECT_FALSE(contains(r.out, "Point number")) << r.out;
    EXPECT_EQ(testenv::read_file(stale), " an earlier point\n");
    EXPECT_FALSE(fs::exists("shared/data.dat"));
    for (const char* f : {"eXC_  0", "eXC_  1", "eXC_  2", "eXC_  3"}) EXPECT_FALSE(fs::exists(shared + f)) << f;
    for (const char* f : {"eXC_  5", "eXC_  6"}) EXPECT_EQ(testenv::read_file(shared + f), " an earlier point\n") << f;
}

namespace {

// A child process that holds the file `path` under an open-file-description
// lock over the whole file (fcntl F_OFD_SETLK, the lock the output core's
// holds take), of the kind `type`: F_RDLCK shared (as a run holds the log
// it may read), F_WRLCK exclusive (as a run holds its outputs). The lock
// stays until the object goes.
class LockHolder {
public:
    LockHolder(const std::string& path, short type)
    {
        int ready[2] = {-1, -1}, release[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
            struct flock lock = {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            const char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
            close(release[1]);
            char c = 0;
            if (write(ready[1], &held, 1) == 1) static_cast<void>(read(release[0], &c, 1));  // until released
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char held = 'n';
        held_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
        close(ready[0]);
    }
    ~LockHolder()
    {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace

// Earlier point files under the names of a scan beyond its count, held by
// another process as another run holds its files: one under a shared lock
// (a run's log), one under an exclusive lock (a run's output). A scan's start
// keeps both, saying "another run writes it", and removes the unheld one
// beside them. Its probe asks for the write lock an output would take, which
// a lock of either kind denies; a probe for a read lock passes a shared lock
// over and removes a file that another run holds.
TEST(OutputSafety, AnEarlierPointFileAnotherProcessHoldsIsKeptWhateverItsLock)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {{"ndimx", "16"}, {"ndimy", "16"}}, {});
    const std::string r = dir.results() + "/";
    for (const char* f : {"eXC_  2", "eXC_  3", "eXC_  4"}) testenv::write_file(r + f, " an earlier point\n");
    const LockHolder shared(r + "eXC_  2", F_RDLCK), exclusive(r + "eXC_  3", F_WRLCK);
    ASSERT_TRUE(shared.held() && exclusive.held());
    // A detuning in 2 points, the cavity field plotted, "lock".
    testenv::write_file("answers.txt", "y\n1\n8\n-0.01\n0.01\n2\n1\n3\n1\ndata.dat\n");
    const LoggedRun run = run_logged("run.log", "err.log", false, "answers.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* f : {"eXC_  2", "eXC_  3"}) {
        EXPECT_TRUE(contains(run.out, " warning: \"" + r + f + "\" is left, not removed with an earlier scan's point "
                                      "files: another run writes it\n"))
            << f << "\n" << run.out;
        EXPECT_EQ(testenv::read_file(r + f), " an earlier point\n") << f;
    }
    EXPECT_TRUE(contains(run.out, " removed under this scan's names: 1 point file of an earlier scan, \"" + r +
                                      "eXC_  4\"\n"))
        << run.out;
    EXPECT_FALSE(fs::exists(r + "eXC_  4"));
}

namespace {

// The program in the working directory, its standard input the file
// "answers.txt", standard output and error into "run.log".
struct Spawned {
    pid_t pid = -1;
    bool ended = false;
    int status = 0;

    Spawned()
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "answers.txt", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "run.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string bin = SULVO_BINARY;
        char* argv[] = {bin.data(), nullptr};
        const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) pid = -1;
    }
    ~Spawned()
    {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool reaped()
    {
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
        return ended;
    }
    // Stops it (SIGSTOP) and waits until it is stopped; false when it ended first.
    bool stop()
    {
        std::optional<int> st;
        if (deadline::hold_child(pid, st)) return true;
        if (st) {
            ended = true;
            status = *st;
        }
        return false;
    }
    // Lets it go on and waits for its end: its exit status.
    std::optional<int> finish()
    {
        kill(pid, SIGCONT);
        if (!ended) {
            const std::optional<int> st = deadline::wait_child(pid, deadline::kRun, "the run to end");
            ended = true;
            if (!st) return std::nullopt;
            status = *st;
        }
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
};

// The program in the working directory held at the question of its
// dialogue (its answers come through a FIFO), then `swap` run, then the
// answers `answers`; its exit status (-1: ended otherwise), its output in
// "run.log". A guard ends the wait for the question when the run ends or
// after about two minutes: the loop looks at the run's own output.
int run_held_at_question(const std::string& swap, const std::string& answers)
{
    const std::string q = "Parameter Variation (y or n)";
    std::string out;
    if (mkfifo("answers.fifo", 0600) != 0) return -1;
    testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) +
                     " < answers.fifo > run.log 2>&1; echo $? > status.txt; } & exec 3> answers.fifo; i=0;"
                     " until grep -q '" + q + "' run.log || [ -e status.txt ] || [ $i -ge 6000 ]; do sleep 0.02;"
                     " i=$((i+1)); done; " + swap + "; printf '" + answers + "' >&3; exec 3>&-; wait",
                 "", out);
    return fs::exists("status.txt") ? std::stoi(testenv::read_file("status.txt")) : -1;
}

}  // namespace

// An output is the file its check found, whatever the path: a hard link put
// under its name during the run, to an input or to any other file, is
// refused at the output's next opening (status 2, naming the file), and the
// file it leads to is left as it was. The path of the link is the path the
// check saw, so a check by path let the run append its report blocks to the
// mirror file, write a point's history into the run parameter file, and
// truncate another file to take a point's results.
TEST(OutputSafety, AnOutputMadeAHardLinkDuringTheRunIsRefusedAtItsOpening)
{
    const std::string rule = " since the run checked it: an output is written only where the run's check found it\n";
    // The full detector (64 x 64): once it says "in progress", its results
    // file holds the start-up summaries and its report is ahead. The run is
    // stopped there (a run already past its report is started again).
    {
        SCOPED_TRACE("results file made a hard link of the mirror file during the first run");
        testenv::ScratchDir dir;
        testenv::write_example("main", {{"ndimx", "64"}, {"ndimy", "64"}}, {});
        fs::copy(std::string(SULVO_SOURCE_DIR) + "/examples/main/CARTES", "CARTES",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        testenv::write_file("answers.txt", "n\n");
        const std::string mirrors = testenv::read_file("mirrors.in");
        std::optional<int> status;
        bool swapped = false;
        for (int attempt = 0; attempt < 5 && !swapped; ++attempt) {
            Spawned run;
            ASSERT_GT(run.pid, 0);
            ASSERT_TRUE(deadline::wait_for([] { return contains(testenv::read_file("run.log"), "in progress"); },
                                           deadline::kRun, "the run to say \"in progress\"",
                                           [&] { return run.reaped(); }))
                << testenv::read_file("run.log");
            if (!run.stop() || contains(testenv::read_file("RESULTS/results.out"), "*** RESULTS ***")) continue;
            fs::remove("RESULTS/results.out");
            fs::create_hard_link("mirrors.in", "RESULTS/results.out");
            swapped = true;
            status = run.finish();
        }
        ASSERT_TRUE(swapped) << "the run was never stopped before its report";
        const std::string log = testenv::read_file("run.log");
        EXPECT_EQ(status, 2) << log;
        EXPECT_TRUE(contains(log, "sulvo: file \"" + dir.results() + "/results.out\": it has been made another name "
                                  "of the mirror file \"mirrors.in\" (a hard link to it)" + rule))
            << log;
        EXPECT_TRUE(testenv::read_file("mirrors.in") == mirrors) << "the mirror file changed";
    }

    // The X-arm cavity held at the question of its dialogue, then a scan of
    // one point (ETMx's curvature radius): its parameter summary begins the
    // results file anew, its model opens its history file.
    struct Row {
        const char* what;
        std::string swap;
        std::string file;     // the file the link leads to, which must not change
        std::string message;  // the start of the refusal
    };
    for (const Row& c :
         {Row{"history file made a hard link of the run parameter file",
              "rm RESULTS/FPconvCAR; ln params.in RESULTS/FPconvCAR", "params.in",
              "sulvo: file \"<r>/FPconvCAR\": it has been made another name of the run parameter file "
              "\"params.in\" (a hard link to it)" + rule},
          Row{"results file made a hard link of another file", "rm RESULTS/results.out; ln notes.txt RESULTS/results.out",
              "notes.txt", "sulvo: file \"<r>/results.out\": another file (device "}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        testenv::write_file("notes.txt", " a physicist's notes\n");
        const std::string kept = testenv::read_file(c.file);
        const int status = run_held_at_question(c.swap, "y\\n2\\n2\\n3\\n1600\\n2000\\n1\\n1\\n1\\n1\\ndata.dat\\n");
        const std::string log = testenv::read_file("run.log");
        EXPECT_EQ(status, 2) << log;
        std::string message = c.message;
        message.replace(message.find("<r>"), 3, dir.results());
        EXPECT_TRUE(contains(log, message)) << "missing \"" << message << "\" in\n" << log;
        EXPECT_TRUE(testenv::read_file(c.file) == kept) << c.file << " changed";
    }
}

// The log of the run is never written into an input: standard output or
// standard error that appends to the run parameter file, the mirror file, a
// map, the file list or the answers standard input reads is refused at
// start-up (status 2) naming both, before a line is written; the message
// goes to the other stream when that writes no input. Standard input
// reading an input is no output, and a device is never an input.
TEST(OutputSafety, TheLogOfTheRunIsNeverWrittenIntoAnInput)
{
    const std::string rule = ": an input of the run is never written (give the run's log a file of its own)\n";
    struct Row {
        const char* what;
        std::string redirect;  // the program's redirections
        std::string changed;   // the file that must stay as it was
        std::string message;   // on standard error (or output), "" for a run not refused
        bool on_output = false;
    };
    for (const Row& c :
         {Row{"standard output appended to the run parameter file", ">> params.in < /dev/null", "params.in",
              "sulvo: standard output is the run parameter file \"params.in\"" + rule},
          Row{"standard error appended to the mirror file", "2>> mirrors.in < /dev/null", "mirrors.in",
              "sulvo: standard error is the mirror file \"mirrors.in\"" + rule, true},
          Row{"both appended to the file list", ">> paramfiles.in 2>&1 < /dev/null", "paramfiles.in", ""},
          Row{"standard output appended to a map", ">> CARTES/flat.map < /dev/null", "CARTES/flat.map",
              "sulvo: standard output is the map file \"./CARTES/flat.map\"" + rule},
          Row{"standard output appended to the answers standard input reads", "< answers.txt >> answers.txt",
              "answers.txt", "sulvo: standard output is the file open on standard input, \"<o>/answers.txt\"" + rule},
          Row{"standard input the file list, output a device", "< paramfiles.in > /dev/null", "paramfiles.in", ""}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {{"ndefich12", "flat.map"}});
        testenv::write_file("CARTES/flat.map", map_file(9, -0.2, 0.2, kFlat));
        testenv::write_file("answers.txt", "n\n");
        const filetree::Tree before = filetree::snapshot(dir.path());
        std::string out, err;
        const int status = testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) + " " + c.redirect + "; }", "",
                                        out, err);
        const filetree::Tree after = filetree::snapshot(dir.path());
        EXPECT_TRUE(after.at(c.changed) == before.at(c.changed)) << c.changed << " changed";
        std::string message = c.message;
        if (const std::size_t p = message.find("<o>"); p != std::string::npos)
            message.replace(p, 3, fs::canonical(dir.path()).string());
        if (c.changed == "paramfiles.in" && c.message.empty() && c.redirect[0] == '>') {
            // Both streams into the file list: refused, and nothing said anywhere.
            EXPECT_EQ(status, 2);
            EXPECT_EQ(out + err, "");
        } else if (message.empty()) {
            EXPECT_NE(status, 2) << out << err;
            EXPECT_FALSE(contains(err, "is never written")) << err;
        } else {
            EXPECT_EQ(status, 2) << out << err;
            // Standard output that writes no input has the lines held for it before the message.
            const std::string held = " Results directory (TMPDIR): \"" + dir.results() + "\"\n";
            EXPECT_EQ(c.on_output ? out : err, c.on_output ? held + message : message);
            EXPECT_EQ(c.on_output ? err : out, "");
            // Refused before anything is written: the results directory is empty.
            EXPECT_EQ(std::distance(fs::directory_iterator("RESULTS"), fs::directory_iterator()), 0);
        }
    }
}

// A run that its model refuses for its inputs leaves the results of the run
// before as they were: the checks that can refuse it (the arm's stability,
// the recycling telescope, a bad record of the mirror file, a missing map, a
// beam file without power) come before its first output is written. The
// refused run used to have replaced the results file with a partial
// parameter summary, and "e0".
TEST(OutputSafety, ARunRefusedForItsInputsLeavesTheEarlierResults)
{
    struct Row {
        const char* what;
        std::string example;
        Values par, mir;
        int status;
        std::string message;  // a part of what the run says
    };
    for (const Row& c :
         {Row{"unstable X arm (brasn 3500 m)", "fp", {{"brasn", "3500"}}, {}, 1,
              "the north arm cavity is not stable"},
          Row{"unstable X arm before the recycling telescope", "dc", {{"brasn", "3500"}}, {}, 1,
              "error in the recycling-cavity beam: the north arm cavity is not stable"},
          Row{"bad record of the mirror file", "fp", {}, {{"rayc1", "1.7e3x"}}, 2, "record 5"},
          Row{"map file that does not exist", "fp", {}, {{"ndefich12", "etmx.map"}}, 2, "which does not exist"},
          Row{"beam file without power", "fp", {{"base", "FM"}, {"filene0_fm", "zero.dat"}}, {}, 1,
              "holds no usable power"}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_file("CARTES/zero.dat", map_file(9, -0.2, 0.2, "(0.,0.)"));
        testenv::write_example(c.example, {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        std::string out;
        ASSERT_EQ(testenv::run("timeout 300 " + std::string(SULVO_BINARY), "n\n", out), 0) << out;
        const filetree::Tree earlier = filetree::snapshot(dir.results());
        Values par = {{"ndimx", "32"}, {"ndimy", "32"}};
        for (const auto& [k, v] : c.par) par[k] = v;
        testenv::write_example(c.example, par, c.mir);
        EXPECT_EQ(testenv::run("timeout 300 " + std::string(SULVO_BINARY), "n\n", out), c.status) << out;
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_TRUE(filetree::snapshot(dir.results()) == earlier) << "the earlier results changed";
    }
}

// A history file replaced during the run: the detector of examples/main
// (32 x 32, run to its pass limit) is stopped once "storypow" holds records,
// another file is moved over the name (mv), and the run goes on. The run
// writes through the descriptor it opened, so its later records would go to
// the file no name leads to any more: it ends at its next record (status 2),
// naming the file and what was done to it, and the file moved there is left
// as it was. Unguarded, every later record was lost and the run ended 0.
TEST(OutputSafety, AHistoryFileReplacedDuringTheRunEndsTheRunSaid)
{
    testenv::ScratchDir dir;
    testenv::write_example("main", {{"ndimx", "32"}, {"ndimy", "32"}, {"eps_cav", "0"}, {"eps_rec", "0"}}, {});
    fs::copy(std::string(SULVO_SOURCE_DIR) + "/examples/main/CARTES", "CARTES",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    testenv::write_file("answers.txt", "n\n");
    testenv::write_file("other.txt", " another file\n");
    const std::string history = dir.results() + "/storypow";
    Spawned run;
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(deadline::wait_for([&] { return testenv::read_lines(history).size() >= 2; }, deadline::kRun,
                                   "two records in storypow", [&] { return run.reaped(); }))
        << testenv::read_file("run.log");
    ASSERT_TRUE(run.stop()) << testenv::read_file("run.log");
    fs::rename("other.txt", history);
    const std::optional<int> status = run.finish();
    const std::string log = testenv::read_file("run.log");
    EXPECT_EQ(status, 2) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("sulvo: file \"" + dir.results() +
                                                  "/storypow\", record [0-9]+: another file has been put in its place "
                                                  "while the run wrote it: the run's records would be lost")))
        << log;
    EXPECT_EQ(testenv::read_file(history), " another file\n");
}

// A directory made under the name of a field file while the run writes it:
// the detector of examples/main (32 x 32) is stopped once the temporary of
// "e0" is there, "RESULTS/e0" is made a directory holding a file, and the
// run goes on. The directory keeps its name and its file, no temporary is
// left, and the run ends with status 2 naming it. The renaming exchanged the
// names and did not look at what came back: the directory, with the file in
// it, was hidden as "RESULTS/.e0.XXXXXX.part" and the run ended with status 0.
TEST(OutputSafety, ADirectoryMadeUnderAFieldFilesNameKeepsItsName)
{
    testenv::ScratchDir dir;
    testenv::write_example("main", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    fs::copy(std::string(SULVO_SOURCE_DIR) + "/examples/main/CARTES", "CARTES",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    testenv::write_file("answers.txt", "n\n");
    const std::string e0 = dir.results() + "/e0";
    auto temporary_of_e0 = [] {
        for (const auto& e : fs::directory_iterator("RESULTS"))
            if (e.path().filename().string().rfind(".e0.", 0) == 0 && is_temporary(e.path().string())) return true;
        return false;
    };
    std::optional<int> status;
    bool made = false;
    // A run already past the renaming of "e0" when it is stopped is started again.
    for (int attempt = 0; attempt < 5 && !made; ++attempt) {
        for (const auto& e : fs::directory_iterator("RESULTS")) fs::remove_all(e.path());
        Spawned run;
        ASSERT_GT(run.pid, 0);
        if (!deadline::wait_for(temporary_of_e0, deadline::kRun, "the temporary of e0", [&] { return run.reaped(); }))
            continue;
        if (!run.stop() || fs::exists(e0)) continue;
        fs::create_directory(e0);
        testenv::write_file(e0 + "/notes.txt", " a physicist's notes\n");
        made = true;
        status = run.finish();
    }
    ASSERT_TRUE(made) << "the run was never stopped while it wrote e0";
    const std::string log = testenv::read_file("run.log");
    EXPECT_EQ(status, 2) << log;
    EXPECT_TRUE(contains(log, "sulvo: file \"" + e0 + "\": a directory has been put in the place of the file since "
                              "the run checked it: the file is not written, and its name keeps that directory\n"))
        << log;
    ASSERT_TRUE(fs::is_directory(e0));
    EXPECT_EQ(testenv::read_file(e0 + "/notes.txt"), " a physicist's notes\n");
    for (const auto& e : fs::directory_iterator("RESULTS")) EXPECT_FALSE(is_temporary(e.path().string())) << e.path();
}

// A long scan under a low limit of open files (64, soft and hard, set
// before the program starts): the X-arm cavity on a 32 x 32 grid, 100 points
// of ETMx's curvature radius, each writing its field file "eXC_ k" through a
// temporary. Every point is written and no temporary is left: the folder
// descriptor that each temporary's slot holds is closed when the slot is
// withdrawn. Kept open, one descriptor a point, the scan ended at its 27th
// point, "cannot be opened for writing (too many open files)".
TEST(OutputSafety, ALongScanUnderALowLimitOfOpenFilesWritesEveryPoint)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    std::string out;
    const int status = testenv::run("ulimit -n 64 && exec timeout 300 " + std::string(SULVO_BINARY),
                                    "y\n2\n2\n3\n1600\n2000\n100\n1\n3\n1\ndata.dat\n", out);
    EXPECT_EQ(status, 0) << out;
    int points = 0;
    for (const auto& e : fs::directory_iterator("RESULTS")) {
        EXPECT_FALSE(is_temporary(e.path().string())) << e.path();
        points += e.path().filename().string().rfind("eXC_", 0) == 0;
    }
    EXPECT_EQ(points, 100);
}
