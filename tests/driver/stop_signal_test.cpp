// A run stopped by SIGTERM or SIGINT: the program runs the full detector
// (kind Main) with convergence thresholds of 0, so that every run iterates to
// its pass budget and lasts seconds; the signal is sent once its outputs show
// that it is iterating (a history record, a point in the data file), never
// after a fixed sleep alone. The run must end with status 128 + signal, say on
// standard error where it stopped and which outputs it leaves incomplete, and
// leave only whole files: every field file present holds all its records,
// no temporary remains, and the history files hold every record up to the
// pass of the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testenv.hpp"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Stop {
    int status;
    std::string err;  // standard error of the program
};

// Runs the program in the scratch directory on `answers`, waits (at most
// about five minutes) until the shell condition `ready` holds, sends `sig`.
Stop run_and_stop(const std::string& answers, const std::string& ready, const std::string& sig)
{
    testenv::write_file("answers", answers);
    const std::string script = "{ SULVO_THREADS=2 " + std::string(SULVO_BINARY) +
                               " < answers > out.log 2> err.log & pid=$!; n=0; until " + ready +
                               "; do n=$((n+1)); [ $n -gt 6000 ] && break; sleep 0.05; done; kill -" + sig +
                               " $pid; wait $pid; }";
    std::string out;
    const int status = testenv::run(script, "", out);
    return {status, testenv::read_file("err.log")};
}

void write_detector(int n)
{
    testenv::write_example("main",
                           {{"ndimx", std::to_string(n)}, {"ndimy", std::to_string(n)}, {"eps_cav", "0"},
                            {"eps_rec", "0"}},
                           {});
    fs::copy(std::string(SULVO_SOURCE_DIR) + "/examples/main/CARTES", "CARTES",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The pass named by "at pass N of ..." in the message.
long stop_pass(const std::string& err)
{
    const std::size_t p = err.find("at pass ");
    return p == std::string::npos ? -1 : std::stol(err.substr(p + 8));
}

// Every file of the results directory is whole: no temporary, field files
// with their header and (n+1)^2 records, history files of whole lines, one
// record each 100 passes before the pass of the stop (pass < 0: not known).
void check_whole(const std::string& results, int n, long pass)
{
    const std::vector<std::string> history = {"storypow", "storyarg", "storyerr"};
    for (const auto& e : fs::directory_iterator(results)) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_NE(name[0], '.') << "a temporary remains";
        const std::string text = testenv::read_file(e.path().string());
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line cut";
        if (name == "results.out" || name == "data.dat") continue;
        const std::vector<std::string> lines = testenv::read_lines(e.path().string());
        if (std::find(history.begin(), history.end(), name) != history.end()) {
            // A run stopped before its first record leaves the records of
            // the run before it (a history file is replaced by the first new
            // record).
            if (pass < 0) continue;
            if (pass > 100) {
                ASSERT_EQ(static_cast<long>(lines.size()), (pass - 1) / 100) << "records up to pass " << pass;
            }
            for (std::size_t k = 0; k < lines.size(); ++k)
                EXPECT_EQ(lines[k].rfind(" " + std::to_string(100 * (k + 1)) + " ", 0), 0u) << lines[k];
            continue;
        }
        // A field file: (n+1, 0) twice, the window, then one record a sample.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], " " + std::to_string(n + 1) + " 0");
        EXPECT_EQ(lines.size(), 6u + static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(n + 1));
    }
}

}  // namespace

TEST(StopSignal, SigtermDuringTheFirstRunEndsWith143AndWholeFiles)
{
    testenv::ScratchDir dir;
    const int n = 128;
    write_detector(n);
    const Stop s = run_and_stop("n\n", "[ -s RESULTS/storypow ]", "TERM");
    EXPECT_EQ(s.status, 143) << s.err;
    EXPECT_TRUE(contains(s.err, "sulvo: stopped by SIGTERM, kind Main, the first run, at pass ")) << s.err;
    EXPECT_TRUE(contains(s.err, " of Main, carrier\n")) << s.err;
    const std::string results = dir.results();
    EXPECT_TRUE(contains(s.err, "sulvo: left incomplete: the results file \"" + results +
                                    "/results.out\" (no report of the first run); the history file \"" + results +
                                    "/storypow\" (its records up to the stop)"))
        << s.err;
    const long pass = stop_pass(s.err);
    EXPECT_GT(pass, 100);
    check_whole(results, n, pass);
    EXPECT_TRUE(fs::exists(results + "/e0"));
}

TEST(StopSignal, SigintDuringAPointOfAVariationEndsWith130AndKeepsThePointsBefore)
{
    testenv::ScratchDir dir;
    const int n = 64;
    write_detector(n);
    // Beam waist from 1.4 to 1.6 mm in 3 points; recycling power and field.
    const std::string answers = "y\n1\n1\n0.0014\n0.0016\n3\n2\n1\n3\n1\ndata.dat\n";
    const Stop s = run_and_stop(answers, "[ \"$(cat RESULTS/data.dat 2>/dev/null | wc -l)\" -ge 3 ]", "INT");
    EXPECT_EQ(s.status, 130) << s.err;
    EXPECT_TRUE(contains(s.err, "sulvo: stopped by SIGINT, kind Main, point 2 of 3 of the parameter variation, at "))
        << s.err;
    EXPECT_TRUE(contains(s.err, "the data file \"" + dir.results() + "/data.dat\" (the point before)")) << s.err;
    // The data file: header, blank record, the first point.
    const std::vector<std::string> data = testenv::read_lines(dir.results() + "/data.dat");
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[2].rfind(" 0.0014 ", 0), 0u) << data[2];
    // The field file of the first point is whole, the second point's is absent.
    EXPECT_TRUE(fs::exists(dir.results() + "/erecC_  0"));
    EXPECT_FALSE(fs::exists(dir.results() + "/erecC_  1"));
    check_whole(dir.results(), n, stop_pass(s.err));
}

// A stop while the dialogue waits for an answer: the read that the signal cuts
// short is not the end of the terminal input (which would end with status 2).
TEST(StopSignal, SigtermWhileTheDialogueWaitsEndsWith143)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    // The terminal is a pipe that stays open; the program writes each
    // terminal line out as it goes, so the question shows when it is asked.
    // Should the signal come just before the read, the pipe's end (closed
    // once the program is left alone for a while) lets the run see it.
    const std::string script =
        "{ mkfifo in.fifo; " + std::string(SULVO_BINARY) +
        " < in.fifo > out.log 2> err.log & pid=$!; exec 7> in.fifo; n=0; until grep -q 'Parameter Variation' out.log;"
        " do n=$((n+1)); [ $n -gt 6000 ] && break; sleep 0.05; done; kill -TERM $pid; n=0;"
        " while kill -0 $pid 2>/dev/null && [ $n -lt 200 ]; do n=$((n+1)); sleep 0.05; done; exec 7>&-; wait $pid; }";
    std::string out;
    const int status = testenv::run(script, "", out);
    const std::string err = testenv::read_file("err.log");
    EXPECT_EQ(status, 143) << err;
    EXPECT_EQ(err, "sulvo: stopped by SIGTERM, kind FP, the dialogue of the parameter variation, at a read of the "
                   "terminal\nsulvo: no output is left incomplete\n");
}
