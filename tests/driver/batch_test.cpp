// The program as a batch job runs it: the usage option and refused arguments,
// the end of terminal input at the y/n question and inside the dialogue,
// fatal messages on standard error apart from the progress on standard
// output, text outputs in UTF-8, progress lines that reach a pipe while
// the run is still going, and a pipe whose reader goes away.
//
// Set-up: the shipped examples on a 32 x 32 grid (the X-arm cavity, and the
// central interferometer for its report), run in a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/deadline.hpp"
#include "support/filetree.hpp"
#include "support/testenv.hpp"
#include "support/transcript.hpp"

namespace fs = std::filesystem;

namespace {

using namespace transcript;

const std::string kProgress = " Simulation of the Fabry-Perot cavity, X Arm in progress...";

void write_fp() { testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {}); }

// The program run with `args` and `input` on its terminal, standard output
// and standard error apart.
struct Apart {
    int status = -1;
    std::string out, err;
};
Apart run_apart(const std::string& input, const std::string& args = "")
{
    Apart r;
    r.status = testenv::run(std::string(SULVO_BINARY) + args, input, r.out, r.err);
    return r;
}

Lines lines_of(const std::string& s) { return Result{0, s}.lines(); }

// Whether `s` is well-formed UTF-8: no stray continuation byte, no truncated
// or overlong sequence, no surrogate, nothing beyond U+10FFFF.
bool valid_utf8(const std::string& s)
{
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
        std::size_t n = 0;
        unsigned cp = 0, min = 0;
        if (c < 0x80) n = 0, cp = c;
        else if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
        else return false;
        if (k + n >= s.size()) return false;
        for (std::size_t j = 1; j <= n; ++j) {
            const auto d = static_cast<unsigned char>(s[k + j]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        k += n + 1;
    }
    return true;
}

TEST(Utf8Check, TellsLatin1FromUtf8)
{
    EXPECT_TRUE(valid_utf8(" it\xC3\xA9ration= 12\n ts\xC2\xB2 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    for (const char* bad : {"it\xE9ration", "ts\xB2", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// -h and --help print the usage on standard output and exit 0; any other
// argument is refused on standard error, every line of it prefixed, with the
// way to the usage, and status 2. Neither
// reads nor writes anything: a complete set-up with a results file of an
// earlier run stays as it was, and the environment's thread count, wrong
// here, is not looked at.
TEST(Arguments, UsageAndRefusedArguments)
{
    struct Case {
        const char* args;
        int status;
        std::string refusal;  // first line on standard error ("" for the usage)
    };
    const Case cases[] = {
        {" -h", 0, ""},
        {" --help", 0, ""},
        {" -x", 2, "sulvo: unknown argument \"-x\" (the program takes no arguments)"},
        {" --helpme", 2, "sulvo: unknown argument \"--helpme\" (the program takes no arguments)"},
        {" paramfiles.in", 2, "sulvo: unknown argument \"paramfiles.in\" (the program takes no arguments)"},
        // The argument refused is the one after the help request.
        {" -h extra", 2, "sulvo: unknown argument \"extra\" (-h stands alone; the program takes no arguments)"},
        {" --help -h", 2, "sulvo: unknown argument \"-h\" (--help stands alone; the program takes no arguments)"},
        {" ''", 2, "sulvo: unknown argument \"\" (the program takes no arguments)"},
    };
    testenv::ScratchDir dir;
    write_fp();
    testenv::write_file(results_file("results.out"), "an earlier run\n");
    const filetree::Tree before = filetree::snapshot(dir.path());
    const char* threads = std::getenv("SULVO_THREADS");
    const std::string old_threads = threads ? threads : "";
    setenv("SULVO_THREADS", "many", 1);
    std::string usage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Apart r = run_apart("n\n", c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            usage = r.out;
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.refusal + "\nsulvo: \"sulvo --help\" prints the usage\n");
        }
        EXPECT_EQ(filetree::snapshot(dir.path()), before);
    }
    if (threads) setenv("SULVO_THREADS", old_threads.c_str(), 1);
    else unsetenv("SULVO_THREADS");
    // What it says: its inputs, where it writes, the thread variables and the
    // exit statuses, on a few short lines.
    const Lines l = lines_of(usage);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "Usage: sulvo [-h | --help]");
    EXPECT_LE(l.size(), 30u);
    for (const char* part : {"paramfiles.in", "CARTES/", "$TMPDIR", "RESULTS/", "SULVO_THREADS", "OMP_NUM_THREADS",
                             "SULVO_BIND", "Exit status: 0", "129, 130,\n143", "standard error", "< /dev/null"})
        EXPECT_TRUE(contains(usage, part)) << part;
    for (const std::string& line : l) EXPECT_LE(line.size(), 80u) << line;
}

// In an empty directory the usage needs no file: nothing is read, nothing is
// created (no results directory, no "e0").
TEST(Arguments, UsageInAnEmptyDirectory)
{
    testenv::ScratchDir dir;
    fs::create_directory("empty");
    fs::current_path("empty");
    setenv("TMPDIR", (dir.path() + "/empty").c_str(), 1);
    for (const char* args : {" --help", " -h"}) {
        const Apart r = run_apart("", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Usage: sulvo", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(".")) << args;
    }
    // Without the option the same directory ends the run at once: the
    // usage did not just find nothing to do.
    const Apart r = run_apart("");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "paramfiles.in")) << r.err;
    fs::current_path(dir.path());
}

// ---------------------------------------------------------------------------
// End of terminal input
// ---------------------------------------------------------------------------

// Input at end of file at the y/n question (sulvo < /dev/null in a batch job):
// the run ends like "n", status 0, one line saying so; every output is that
// of the run answered "n", byte for byte.
TEST(EndOfInput, AtTheQuestionEndsTheRunLikeNo)
{
    testenv::ScratchDir dir;
    write_fp();
    const Apart no = run_apart("n\n");
    ASSERT_EQ(no.status, 0) << no.err;
    const filetree::Tree after_no = filetree::snapshot(dir.results());
    ASSERT_TRUE(after_no.count("results.out") && after_no.count("FPconvCAR") && after_no.count("e0"));

    for (const char* input : {"", "\n  \n"}) {
        SCOPED_TRACE(testing::PrintToString(input));
        const Apart r = run_apart(input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(after_first_run(Result{r.status, r.out}), T().b(kAsk)(kEofAtAsk)("").l) << r.out;
        // Up to its time the first run shows what the run answered "n" showed.
        const std::string time = "Elapsed CPU time= ";
        EXPECT_EQ(r.out.substr(0, r.out.find(time)), no.out.substr(0, no.out.find(time)));
        EXPECT_EQ(filetree::snapshot(dir.results()), after_no);
    }
}

// Inside the dialogue (after "y") the end of input still ends the run with
// status 2; its message, naming the question left unanswered, is on standard
// error, the dialogue on standard output.
TEST(EndOfInput, InsideTheDialogueKeepsStatusTwo)
{
    testenv::ScratchDir dir;
    write_fp();
    const std::pair<const char*, const char*> cases[] = {
        {"y\n", "->Input variable: 1 or Mirror variable: 2 ?"},
        {"y\n1\n", "->Number of the variable ?"},
        {"y\n1\n1\n0.008\n", "->Max value ?"},
    };
    for (const auto& [input, question] : cases) {
        SCOPED_TRACE(input);
        const Apart r = run_apart(input);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, eof_at(question) + "\n");
        EXPECT_FALSE(contains(r.out, "sulvo:")) << r.out;
        EXPECT_FALSE(contains(r.out, kEofAtAsk)) << r.out;
        EXPECT_TRUE(contains(r.out, kClass)) << r.out;
    }
}

// ---------------------------------------------------------------------------
// Standard error
// ---------------------------------------------------------------------------

// A run-ending error writes its whole message on standard error and nothing of
// it on standard output, which keeps the progress lines written before it.
// Without an error standard error stays empty.
TEST(StandardError, FatalMessagesAloneGoThere)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> par;
        const char* remove;       // an input removed (nullptr: none)
        int status;
        std::string err;          // standard error, or its start when `prefix`
        bool prefix;
        std::string out_part;     // standard output holds this ("" nothing at all)
    };
    const Case cases[] = {
        // The folder named ("<wd>"), and a file the file list names as named there.
        {"no file list", {}, "paramfiles.in", 2,
         "sulvo: the working folder \"<wd>\" holds no file list \"paramfiles.in\": a run starts in a folder that"
         " holds one, naming its run parameter, mirror and results files (an example's folder, e.g. examples/fp)\n",
         false, ""},
        {"no run parameter file", {}, "params.in", 2,
         "sulvo: file \"params.in\", named by record 1 (filene0) of \"paramfiles.in\": cannot be opened for reading"
         " (no such file or directory)\n",
         false, ""},
        {"no mirror file", {}, "mirrors.in", 2,
         "sulvo: file \"mirrors.in\", named by record 2 (filenmir) of \"paramfiles.in\": cannot be opened for"
         " reading (no such file or directory)\n",
         false, ""},
        {"unknown kind", {{"simu", "Mian"}}, nullptr, 2,
         "sulvo: file \"params.in\", record 66 (simu): error in the kind of simulation: simu= \"Mian\" is none"
         " of FP, DC, Main, CITF, Main&VSB, Main&ASB, Free\n",
         false, ""},
        // A fatal message of the physics, written as a free-format record,
        // has the program's name in place of its leading blank.
        {"power that overflows in the arm", {{"p0", "1e306"}}, nullptr, 1,
         "sulvo: FP, north arm carrier: the arm field is no longer finite at pass ", true, kProgress},
        {"unstable arm", {{"brasn", "3500.0"}}, nullptr, 1,
         "sulvo: error in the arm cavity: the north arm cavity is not stable, a beam spreads out of it in a few"
         " round trips: ",
         true, ""},
        {"a run that ends", {}, nullptr, 0, "", false, kProgress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        std::map<std::string, std::string> par = {{"ndimx", "32"}, {"ndimy", "32"}};
        for (const auto& [k, v] : c.par) par[k] = v;
        testenv::write_example("fp", par, {});
        if (c.remove) fs::remove(c.remove);
        std::string want = c.err;
        if (const std::size_t wd = want.find("<wd>"); wd != std::string::npos)
            want.replace(wd, 4, fs::current_path().string());
        const Apart r = run_apart("n\n");
        EXPECT_EQ(r.status, c.status);
        if (c.prefix) {
            EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
            EXPECT_GT(r.err.size(), want.size());
        } else {
            EXPECT_EQ(r.err, want);
        }
        // Every line of standard error says whose message it is.
        std::istringstream err(r.err);
        for (std::string l; std::getline(err, l);) EXPECT_EQ(l.rfind("sulvo: ", 0), 0u) << l;
        // Standard output holds the line that says where the results go (the
        // tests name the results directory by TMPDIR).
        if (c.out_part.empty()) EXPECT_EQ(r.out, results_dir_line() + "\n");
        else EXPECT_TRUE(contains(r.out, "\n" + c.out_part + "\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "sulvo:") || contains(r.out, "no longer finite")) << r.out;
    }
}

// ---------------------------------------------------------------------------
// Points of a scan that did not converge
// ---------------------------------------------------------------------------

// A scan whose points end at the pass limit (a threshold of 0 that no error
// meets) names them at its end, one line on standard output and the same on
// standard error, with their abscissas, the error each reached and its
// threshold; their records stay in the data file as before. The first run,
// which cannot converge either, has said so on standard error before. A scan
// whose points converge says nothing of the kind.
TEST(Unconverged, ScanPointsAreNamedOnBothStreams)
{
    const std::string scan = "y\n1\n1\n0.008\n0.009\n2\n1\n1\n1\ndata.dat\n";  // waist, 2 points, power, lock
    for (const bool converges : {false, true}) {
        SCOPED_TRACE(converges ? "converging points" : "points that cannot converge");
        testenv::ScratchDir dir;
        testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}, {"eps_cav", converges ? "1e-7" : "0"}}, {});
        const Apart r = run_apart(scan);
        ASSERT_EQ(r.status, 0) << r.err;
        const Lines data = testenv::read_lines(results_file("data.dat"));
        EXPECT_EQ(data.size(), 4u);  // header, blank, the two points
        if (converges) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(contains(r.out, "did not converge")) << r.out;
            continue;
        }
        const std::string head = "2 of 2 points did not converge (their records in \"" + results_file("data.dat") +
                                 "\" hold the figures of the last pass): Beam Waist (m)= 0.008 (arm error ";
        const Lines err = lines_of(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0].rfind("sulvo: the first run of FP did not converge (its report in \"" +
                                   results_file("results.out") + "\" holds the figures of the last pass): arm error ",
                               0),
                  0u)
            << err[0];
        EXPECT_EQ(err[1].rfind("sulvo: " + head, 0), 0u) << err[1];
        EXPECT_TRUE(contains(err[1], ", threshold 0.00E+00), 0.009 (arm error ")) << err[1];
        // The same line on standard output, before "End".
        const Lines out = lines_of(r.out);
        const auto at = std::find(out.begin(), out.end(), " " + err[1].substr(7));
        ASSERT_NE(at, out.end()) << r.out;
        ASSERT_NE(at + 1, out.end());
        EXPECT_EQ(*(at + 1), " End");
    }
}

// Every kind whose model stops at its pass limit (a threshold of 0, which no
// error meets, on a grid of a few samples) says so where its results are
// kept: one line under the title of each report block concerned (the
// carrier's and each sideband's apart), naming the errors of that block
// against their thresholds, and one line on standard error naming the kind,
// the results file and the same errors; a "Free" scan names its locked run
// and then its points there. The exit status is that of a run that wrote its
// results (0). The same set-ups with their own thresholds converge and write
// neither line.
TEST(Unconverged, EveryKindSaysSoInItsReportAndOnStandardError)
{
    using Values = std::map<std::string, std::string>;
    const std::string carrier = " *************** CARRIER ***************";
    const Values detector = {{"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"td1", "1.0"}, {"pd1", "0.0"},
                             {"ndefich12", "nomap"}};
    struct Block {
        std::string title;  // the line before the block's line (CITF: its leading record)
        std::string error;  // the first error the line names
    };
    struct Case {
        const char* kind;
        const char* example;
        Values par, mir;
        const char* threshold;  // the run parameter set to 0
        int last_pass;
        std::vector<Block> blocks;
        bool sideband_blocks;  // audio sidebands: the two strain blocks name the sidebands' error, if any
    };
    const auto one = [](const char* kind) { return Values{{"ndimx", "1"}, {"ndimy", "1"}, {"simu", kind}}; };
    const Values small = {{"ndimx", "16"}, {"ndimy", "16"}};
    const std::vector<Case> cases = {
        {"FP", "fp", small, {}, "eps_cav", 10000, {{" X arm cavity", "arm error"}}, false},
        {"DC", "dc", small, {}, "eps_rec", 10000, {{" X arm cavity", "recycling error"}}, false},
        {"CITF", "citf", small, {}, "eps_rec", 10000, {{"  ", "recycling error"}}, false},
        {"Main", "main", one("Main"), detector, "eps_rec", 10000, {{carrier, "carrier recycling error"}}, false},
        {"Main&VSB",
         "main-vsb",
         one("Main&VSB"),
         {{"ndefich12", "nomap"}},
         "eps_rec",
         10000,
         {{carrier, "carrier recycling error"},
          {" *************** LOWER SIDEBAND ***************", "LSB recycling error"},
          {" *************** UPPER SIDEBAND ***************", "USB recycling error"},
          {" *************** LOWER SIDEBAND 2***************", "LSB2 recycling error"},
          {" *************** UPPER SIDEBAND 2 ***************", "USB2 recycling error"},
          {" *************** LOWER SIDEBAND 3***************", "LSB3 recycling error"},
          {" *************** UPPER SIDEBAND 3 ***************", "USB3 recycling error"}},
         false},
        {"Main&ASB", "main", one("Main&ASB"), detector, "eps_rec", 20000, {{carrier, "carrier recycling error"}},
         true},
        {"Free", "main", one("Free"), detector, "eps_rec", 20000, {{carrier, "carrier recycling error"}}, true},
    };
    for (const Case& c : cases) {
        for (const bool converges : {true, false}) {
            SCOPED_TRACE(std::string(c.kind) + (converges ? ", converging" : ", at its pass limit"));
            testenv::ScratchDir dir;
            Values par = c.par;
            if (!converges) par[c.threshold] = "0";
            testenv::write_example(c.example, par, c.mir);
            const Apart r = run_apart("n\n");
            ASSERT_EQ(r.status, 0) << r.err;
            const Lines report = testenv::read_lines(results_file("results.out"));
            // The lines that say so, each after the line before it.
            std::vector<Block> said;
            for (std::size_t k = 1; k < report.size(); ++k)
                if (report[k].rfind(" No convergence", 0) == 0) said.push_back({report[k - 1], report[k]});
            if (converges) {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(said.empty()) << said.front().error;
                EXPECT_FALSE(contains(r.out, "No convergence")) << r.out;
                continue;
            }
            const Lines err = lines_of(r.err);
            ASSERT_EQ(err.size(), c.kind == std::string("Free") ? 2u : 1u) << r.err;
            const std::string head = c.kind == std::string("Free")
                                         ? "sulvo: the locked run of Free did not converge (the points start from the"
                                           " kernels it left; its report is replaced by theirs): "
                                         : "sulvo: the first run of " + std::string(c.kind) +
                                               " did not converge (its report in \"" + results_file("results.out") +
                                               "\" holds the figures of the last pass): ";
            ASSERT_EQ(err[0].rfind(head, 0), 0u) << err[0];
            const std::string errors = err[0].substr(head.size());
            if (c.kind == std::string("Free")) {
                EXPECT_EQ(err[1].rfind("sulvo: 20 of 20 points did not converge (their records in \"" +
                                           results_file("SD_vs_Darm_PR_maps.out"),
                                       0),
                          0u)
                    << err[1];
            }
            // The blocks: the carrier's, then, when the sidebands' error was
            // not met either, each strain block.
            std::vector<Block> blocks = c.blocks;
            if (c.sideband_blocks && contains(errors, "X-arm sideband error"))
                for (const char* t : {" *************** SNR before OMC ***************",
                                      " *************** SNR after OMC ***************"})
                    blocks.push_back({t, "X-arm sideband error"});
            ASSERT_EQ(said.size(), blocks.size()) << testenv::read_file(results_file("results.out"));
            // Each block names its own errors, and together (the strain
            // blocks' once) they are the errors said on standard error.
            const std::string lead = " No convergence at the pass limit (pass " + std::to_string(c.last_pass) + "): ";
            std::string named;
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                EXPECT_EQ(said[b].title, blocks[b].title);
                ASSERT_EQ(said[b].error.rfind(lead + blocks[b].error + " ", 0), 0u) << said[b].error;
                const std::string own = said[b].error.substr(lead.size());
                EXPECT_TRUE(contains(own, ", threshold 0.00E+00") || blocks[b].error == "X-arm sideband error") << own;
                if (b == 0 || said[b].error != said[b - 1].error) named += (named.empty() ? "" : "; ") + own;
            }
            if (c.kind != std::string("Free")) {
                EXPECT_EQ(errors, named);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8 outputs
// ---------------------------------------------------------------------------

// Every file a first run writes, and its terminal output, is UTF-8 text; the
// labels with accents or superscripts hold their UTF-8 forms.
TEST(Utf8, EveryTextOutputOfTheRunsWithAccentedLabels)
{
    struct Case {
        const char* example;
        std::string label;
    };
    const Case cases[] = {
        {"fp", " it\xC3\xA9ration= "},
        {"citf", "Michelson reflectivity  ts\xC2\xB2*r11a+rs\xC2\xB2*r21a="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.example);
        testenv::ScratchDir dir;
        testenv::write_example(c.example, {{"ndimx", "32"}, {"ndimy", "32"}}, {});
        const Apart r = run_apart("n\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(valid_utf8(r.out));
        EXPECT_TRUE(valid_utf8(r.err));
        const filetree::Tree files = filetree::snapshot(dir.results());
        EXPECT_GE(files.size(), 3u);
        for (const auto& [name, content] : files) EXPECT_TRUE(valid_utf8(content)) << name;
        EXPECT_TRUE(contains(files.at("results.out"), "\n" + c.label)) << files.at("results.out");
    }
}

// ---------------------------------------------------------------------------
// Progress on a pipe
// ---------------------------------------------------------------------------

// The program on pipes for its terminal: it runs in the working directory
// and its environment, SIGPIPE at its default action as a shell starts it.
struct Piped {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

// Standard error goes to the file `err` when given.
Piped start_piped(const std::string& err = "")
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        if (!err.empty()) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
            close(fd);
        }
        signal(SIGPIPE, SIG_DFL);
        execl(SULVO_BINARY, SULVO_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

// Reads the pipe until `text` has arrived; false when the pipe ends first, or
// (failing the test, naming `what`) when it has not come within the
// deadline: what it waits for comes within a second.
bool read_until(int fd, std::string& got, const std::string& text, const std::string& what)
{
    return deadline::read_until(fd, got, text, deadline::kRun, what);
}

// With standard output on a pipe, the lines of a scan point reach it before
// the point has run: the point runs to its pass limit (eps_cav 0, seconds on
// a 128 x 128 grid), and a stop sent as soon as its lines have arrived ends
// the run within that point, before its "End". Lines held until the run's
// end would come only after the point.
TEST(Progress, LinesReachAPipeWhileTheRunGoesOn)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {{"ndimx", "128"}, {"ndimy", "128"}, {"eps_cav", "0"}}, {});
    const Piped p = start_piped("err.log");
    ASSERT_GT(p.pid, 0);
    // A scan of the waist over one point, no values to plot, locked.
    const std::string answers = "y\n1\n1\n0.008\n0.009\n1\n0\n1\n";
    EXPECT_EQ(write(p.in, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(p.in);

    std::string got;
    const bool seen = read_until(p.out, got, "Remaining Time approximately ~ ", "the lines of scan point 1");
    kill(p.pid, seen ? SIGTERM : SIGKILL);
    EXPECT_TRUE(seen) << "the pipe held:\n" << got;
    EXPECT_TRUE(contains(got, "\n" + kProgress + "\n")) << got;
    EXPECT_TRUE(contains(got, "\nPoint number     1\n")) << got;
    read_until(p.out, got, "", "the end of the standard output");
    close(p.out);
    const std::optional<int> st = deadline::wait_child(p.pid, deadline::kEnd, "the end of the run");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 143) << *st;
    EXPECT_FALSE(contains(got, " End")) << got;
    const std::string err = testenv::read_file("err.log");
    EXPECT_TRUE(contains(err, "stopped by SIGTERM, kind FP, point 1 of 1 of the parameter variation")) << err;
}

// Standard output into a pipe whose reader goes away (`sulvo | head -1`):
// the run goes on, answering the rest of its input (a scan of two points),
// writes its files whole and ends with status 2 and one line on standard
// error, where SIGPIPE would have ended it unsaid at its next line. The
// reader goes away while the program waits at the y/n question, so that
// every line after it meets the closed pipe.
TEST(Progress, APipeWhoseReaderGoesAwayEndsTheRunWithStatus2AndOneLine)
{
    testenv::ScratchDir dir;
    write_fp();
    const Piped p = start_piped("err.log");
    ASSERT_GT(p.pid, 0);
    std::string got;
    const bool asked = read_until(p.out, got, kAsk, "the question after the first run");
    close(p.out);
    EXPECT_TRUE(asked) << got;
    // A scan of the waist over two points, the power plotted, locked.
    const std::string answers = "y\n1\n1\n0.008\n0.009\n2\n1\n1\n1\ndata.dat\n";
    EXPECT_EQ(write(p.in, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(p.in);
    const std::optional<int> st = deadline::wait_child(p.pid, deadline::kRun, "the scan with its output closed");
    ASSERT_TRUE(st.has_value());
    const std::string err = testenv::read_file("err.log");
    ASSERT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(*st), 2) << err;
    EXPECT_EQ(err, "sulvo: standard output cannot be written (broken pipe): terminal lines of the run are lost\n");
    EXPECT_EQ(testenv::read_lines(results_file("data.dat")).size(), 4u);  // header, blank, the two points
    for (const auto& e : fs::directory_iterator(dir.results()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary remains: " << e.path();
}

}  // namespace
