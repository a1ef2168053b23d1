// One run per results directory. Run A (the X-arm cavity of examples/fp on a
// 32 x 32 grid, 1 W) is held at the question of the variation dialogue, its
// standard input a pipe the test holds: its first run is done, its files are
// in the results directory, and it still runs. Run B (the same cavity at
// 2 W, from a working directory of its own) is then given A's results
// directory, as a cluster job given another job's scratch folder. Unguarded,
// B's parameter summary replaces A's results file and the history file
// takes B's records, both runs ending with status 0. Guarded, B is refused
// before it reads or writes anything (status 2, naming the directory and
// that another run holds it), and A ends with the very files a run alone
// writes. The tests act only on what the programs have written and on their
// ends; every wait has a deadline (support/deadline.hpp), none is a timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/deadline.hpp"
#include "support/filetree.hpp"
#include "support/otheruser.hpp"
#include "support/testenv.hpp"
#include "files/outputs.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const std::string kQuestion = "->Do you want to make a Parameter Variation (y or n) ?";

// The command that runs the program, as the test's user or as the ordinary
// user nobody (the caller has asked otheruser::cannot_run_in), after
// `before` ("timeout 300 ").
std::string program(bool as_nobody, const std::string& before = "")
{
    if (!as_nobody) return before + SULVO_BINARY;
    return otheruser::kPrefix + before + otheruser::program();
}

// Run A: the program in the working directory, its standard input a pipe the
// test holds, standard output and error into `log`; as nobody when asked.
class HeldRun {
public:
    // `wrapper`: a command the program is run under ("flock RESULTS ").
    HeldRun(const std::string& log, bool as_nobody, const std::string& wrapper = "") : log_(log)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string cmd = "exec " + program(as_nobody, wrapper);
        std::string sh = "/bin/sh", c = "-c";
        char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
        const int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        writer_ = in[1];
        if (r != 0) throw std::runtime_error("the program could not be started");
    }
    ~HeldRun()
    {
        if (writer_ >= 0) close(writer_);
        if (!ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;

    // Waits until the run asks the question of the dialogue (its first run
    // done); false when it ended instead, or not within the deadline.
    bool wait_for_question()
    {
        return deadline::wait_for([&] { return contains(testenv::read_file(log_), kQuestion); }, deadline::kRun,
                                  "run A to ask " + kQuestion, [&] { return reaped(); }) &&
               !ended_;
    }
    // Gives the run `answers` (its input is then closed) and waits until
    // `ready()` holds; false when the run ended first.
    bool answer_until(const std::string& answers, const std::function<bool()>& ready, const std::string& what)
    {
        const bool given = write(writer_, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size());
        close(writer_);
        writer_ = -1;
        return given && deadline::wait_for(ready, deadline::kRun, what, [&] { return reaped(); }) && !ended_;
    }
    // Holds the run (SIGSTOP) until go_on; false when it has ended.
    bool hold()
    {
        std::optional<int> st;
        if (deadline::hold_child(pid_, st)) return true;
        if (st) {
            ended_ = true;
            status_ = *st;
        }
        return false;
    }
    // Lets a held run go on to its end: its exit status.
    std::optional<int> go_on()
    {
        kill(pid_, SIGCONT);
        return end("SIGCONT");
    }
    // Answers "n": the run ends; its exit status.
    std::optional<int> answer_no()
    {
        const char n[] = "n\n";
        if (write(writer_, n, 2) != 2) return std::nullopt;
        close(writer_);
        writer_ = -1;
        return end("the answer n");
    }
    // Kills the run (SIGKILL: no code of the run's own runs at its end).
    void kill_it()
    {
        kill(pid_, SIGKILL);
        end("SIGKILL");
    }
    std::string log() const { return testenv::read_file(log_); }

private:
    bool reaped()
    {
        if (ended_) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        ended_ = true;
        status_ = st;
        return true;
    }
    std::optional<int> end(const std::string& why)
    {
        if (!ended_) {
            const std::optional<int> st = deadline::wait_child(pid_, deadline::kEnd, "run A to end after " + why);
            ended_ = true;
            status_ = st.value_or(-1);
            if (!st) return std::nullopt;
        }
        return WIFEXITED(status_) ? std::optional<int>(WEXITSTATUS(status_)) : std::nullopt;
    }

    std::string log_;
    pid_t pid_ = -1;
    int writer_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// The inputs of run A (the shipped example `example`) in the working
// directory, of run B (the X-arm cavity at 2 W) in "b/".
void write_inputs(const std::string& example = "fp")
{
    testenv::write_example(example, {{"ndimx", "32"}, {"ndimy", "32"}}, {});
    fs::create_directory("b");
    fs::current_path("b");
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}, {"p0", "2"}}, {});
    fs::current_path("..");
}

// Every user may read the scratch folder and write its results directory.
void open_to_every_user(const std::string& dir)
{
    for (const std::string& d : {dir, dir + "/RESULTS", dir + "/b"}) fs::permissions(d, fs::perms::all);
}

std::string refusal(const std::string& tmpdir)
{
    return "sulvo: results directory \"" + tmpdir +
           "\", named by the environment variable TMPDIR: another run holds it; two runs would mix their results, "
           "history and field files there (wait for that run to end, or give this run a results directory of its "
           "own)\n";
}

}  // namespace

// B refused under every name of A's directory (its absolute path, a link to
// it, with a trailing "/") and as another user; A unharmed: its results,
// history and field files are byte for byte those of a run alone. A is the
// X-arm cavity (kind FP) or the detector with one recycling mirror (DC).
TEST(OneRunPerResultsDirectory, ASecondRunIsRefusedAndTheFirstIsUnharmed)
{
    const bool root = geteuid() == 0;
    if (!root) std::cout << "cases skipped, runs of two users: the test is not the super-user\n";
    for (const bool a_as_nobody : {false, true}) {
        if (a_as_nobody && !root) continue;
        for (const std::string example : {"fp", "dc"}) {
            SCOPED_TRACE((a_as_nobody ? "run A as nobody, " : "run A as the test's user, ") + example);
            testenv::ScratchDir dir;
            write_inputs(example);
            open_to_every_user(dir.path());
            const std::string why = root ? otheruser::cannot_run_in(dir.path()) : "";
            if (a_as_nobody && !why.empty()) {
                std::cout << "case skipped, run A as nobody: " << why << "\n";
                continue;
            }
            std::string out;
            ASSERT_EQ(testenv::run(SULVO_BINARY, "n\n", out), 0) << out;
            const filetree::Tree alone = filetree::snapshot(dir.results());
            for (const auto& e : fs::directory_iterator(dir.results())) fs::remove(e.path());
            fs::create_directory_symlink(dir.results(), "reslink");

            HeldRun a("a.log", a_as_nobody);
            ASSERT_TRUE(a.wait_for_question()) << a.log();
            const filetree::Tree held = filetree::snapshot(dir.results());
            struct Row {
                const char* what;
                std::string tmpdir;
                bool as_nobody;
            };
            for (const Row& b : {Row{"the absolute path", dir.results(), false},
                                 Row{"a link to it", dir.path() + "/reslink", false},
                                 Row{"with a trailing slash", dir.results() + "/", false},
                                 Row{"as the other user", dir.results(), true}}) {
                SCOPED_TRACE(b.what);
                if (b.as_nobody && !root) continue;
                if (b.as_nobody && !why.empty()) {
                    std::cout << "case skipped, run B " << b.what << ": " << why << "\n";
                    continue;
                }
                // B runs as the user A runs as, or in the last row as the other one.
                const bool nobody = b.as_nobody != a_as_nobody;
                std::string b_out, b_err;
                const int status = testenv::run("cd b && TMPDIR=" + b.tmpdir + " " + program(nobody, "timeout 300 "),
                                                "n\n", b_out, b_err);
                EXPECT_EQ(status, 2) << b_out << b_err;
                const std::string named = b.tmpdir.back() == '/' ? b.tmpdir.substr(0, b.tmpdir.size() - 1) : b.tmpdir;
                EXPECT_EQ(b_err, refusal(named));
                EXPECT_EQ(b_out, "");
                EXPECT_TRUE(filetree::snapshot(dir.results()) == held) << "run B changed the results directory";
            }
            EXPECT_EQ(a.answer_no(), 0) << a.log();
            EXPECT_TRUE(filetree::snapshot(dir.results()) == alone) << "run A's files differ from those of a run alone";
        }
    }
}

// One run per output file, whatever name reaches it. Run A (the X-arm
// cavity) is held at the question of the dialogue; run B (at 2 W, from "b/")
// is given a results directory other than A's whose results file is A's: A
// names its results file "sub/results.out" and B's results directory is A's
// "RESULTS/sub", or B's results file is a hard link of A's. The directory
// locks differ; unguarded, both runs ended with status 0 and A's results file
// held B's parameter summary between A's own blocks. B is refused at
// start-up, naming the file and that another run holds it, and writes
// nothing; A's files are byte for byte those of a run alone.
TEST(OneRunPerOutputFile, ASecondRunThatReachesAnotherRunsFileIsRefused)
{
    struct Row {
        const char* what;
        std::string paramfiles;  // A's "paramfiles.in" ("" the example's)
        std::string b_results;   // B's results directory, relative to the scratch folder
        bool hard_link;          // B's results file made a hard link of A's once A holds it
    };
    for (const Row& c : {Row{"results file in a folder of A's results directory", "params.in\nmirrors.in\n'sub/results.out'\n",
                             "RESULTS/sub", false},
                         Row{"results file hard-linked into another results directory", "", "b/RESULTS", true}}) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_inputs();
        if (!c.paramfiles.empty()) testenv::write_file("paramfiles.in", c.paramfiles);
        fs::create_directories(c.b_results);
        const std::string a_results = c.hard_link ? "RESULTS/results.out" : "RESULTS/sub/results.out";
        std::string out;
        ASSERT_EQ(testenv::run(SULVO_BINARY, "n\n", out), 0) << out;
        const filetree::Tree alone = filetree::snapshot(dir.results());
        fs::remove_all(dir.results());
        fs::create_directories(dir.results());
        fs::create_directories(c.b_results);

        HeldRun a("a.log", false);
        ASSERT_TRUE(a.wait_for_question()) << a.log();
        if (c.hard_link) fs::create_hard_link(a_results, c.b_results + "/results.out");
        const filetree::Tree held = filetree::snapshot(dir.path());
        std::string b_out, b_err;
        const std::string b_dir = dir.path() + "/" + c.b_results;
        const int status =
            testenv::run("cd b && TMPDIR=" + b_dir + " timeout 300 " + SULVO_BINARY, "n\n", b_out, b_err);
        EXPECT_EQ(status, 2) << b_out << b_err;
        EXPECT_EQ(b_err, "sulvo: file \"paramfiles.in\", record 3 (filenout): the results file \"" + b_dir +
                             "/results.out\" is held by another run that writes it: two runs would mix their records "
                             "in one file (wait for that run to end, or give this run a file of its own)\n");
        EXPECT_EQ(b_out, " Results directory (TMPDIR): \"" + b_dir + "\"\n");
        EXPECT_TRUE(filetree::snapshot(dir.path()) == held) << "run B wrote a file";
        EXPECT_EQ(a.answer_no(), 0) << a.log();
        if (c.hard_link) fs::remove(c.b_results + "/results.out");
        EXPECT_TRUE(filetree::snapshot(dir.results()) == alone) << "run A's files differ from those of a run alone";
    }
}

// The data file of a scan that is another run's results file (a name that
// leads out of the results directory into A's): asked again, naming the file
// and that another run holds it. Unguarded, B's data file replaced A's
// results file under A.
TEST(OneRunPerOutputFile, ADataFileThatAnotherRunWritesIsAskedAgain)
{
    testenv::ScratchDir dir;
    write_inputs();
    fs::create_directory("b/RESULTS");
    HeldRun a("a.log", false);
    ASSERT_TRUE(a.wait_for_question()) << a.log();
    const std::string a_results = testenv::read_file("RESULTS/results.out");
    std::string b_out;
    // Through a link to A's results directory (a name with a ".." component
    // is refused before it is compared).
    fs::create_directory_symlink("../../RESULTS", "b/RESULTS/a");
    const std::string scan = "y\n2\n2\n3\n1600\n2000\n2\n1\n1\n1\n'a/results.out'\ndata.dat\n";
    EXPECT_EQ(testenv::run("cd b && TMPDIR=RESULTS timeout 300 " + std::string(SULVO_BINARY), scan, b_out), 0) << b_out;
    EXPECT_TRUE(contains(b_out, " Wrong choice, data file \"RESULTS/a/results.out\" is held by another run "
                                "that writes it: two runs would mix their records in one file (wait for that run to "
                                "end, or give this run a file of its own)\n"))
        << b_out;
    EXPECT_EQ(testenv::read_lines("b/RESULTS/data.dat").size(), 4u);  // header, blank, 2 points
    EXPECT_TRUE(testenv::read_file("RESULTS/results.out") == a_results) << "run B wrote into A's results file";
    EXPECT_EQ(a.answer_no(), 0) << a.log();
}

// flock(1), the usual way to queue runs on one directory ("flock RESULTS
// sulvo", with or without -o), holds the directory with flock(2): the run
// takes its own lock all the same and ends as a run alone does, while a
// second run on the directory is still refused. The run under the wrapper
// used to be refused, "another run holds it", with no other run there.
TEST(OneRunPerResultsDirectory, ARunQueuedWithFlockTakesTheDirectory)
{
    if (std::system("command -v flock > /dev/null 2>&1") != 0) GTEST_SKIP() << "no flock(1) here";
    for (const std::string option : {"", "-o "}) {
        SCOPED_TRACE("flock " + option);
        testenv::ScratchDir dir;
        write_inputs();
        std::string out;
        ASSERT_EQ(testenv::run(SULVO_BINARY, "n\n", out), 0) << out;
        const filetree::Tree alone = filetree::snapshot(dir.results());
        for (const auto& e : fs::directory_iterator(dir.results())) fs::remove(e.path());
        std::string err;
        EXPECT_EQ(testenv::run("timeout 300 flock " + option + dir.results() + " " + SULVO_BINARY, "n\n", out, err), 0)
            << out << err;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(filetree::snapshot(dir.results()) == alone);

        // A second run while the first, queued with flock, waits at its question.
        fs::remove(dir.results() + "/results.out");
        HeldRun a("a.log", false, "flock " + option + dir.results() + " ");
        ASSERT_TRUE(a.wait_for_question()) << a.log();
        std::string b_out, b_err;
        EXPECT_EQ(testenv::run("cd b && timeout 300 " + std::string(SULVO_BINARY), "n\n", b_out, b_err), 2)
            << b_out << b_err;
        EXPECT_EQ(b_err, refusal(dir.results()));
        EXPECT_EQ(a.answer_no(), 0) << a.log();
        EXPECT_TRUE(filetree::snapshot(dir.results()) == alone);
    }
}

// A run killed by SIGKILL leaves its directory free and nothing in it but
// its outputs: the next run takes it at once and writes its own.
TEST(OneRunPerResultsDirectory, AKilledRunLeavesTheDirectoryUsable)
{
    testenv::ScratchDir dir;
    write_inputs();
    {
        HeldRun a("a.log", false);
        ASSERT_TRUE(a.wait_for_question()) << a.log();
        a.kill_it();
    }
    std::string out;
    EXPECT_EQ(testenv::run("cd b && timeout 300 " + std::string(SULVO_BINARY), "n\n", out), 0) << out;
    EXPECT_TRUE(contains(testenv::read_file("RESULTS/results.out"), "p0=     2.00000W"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.results())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"FPconvCAR", "e0", "results.out"}));
}

// A directory this user may write but not read (mode -wx) takes no lock:
// said in a warning line, and the run goes on. The super-user reads every
// directory, so the run is made by nobody then.
TEST(OneRunPerResultsDirectory, ADirectoryThatCannotBeLockedIsSaid)
{
    testenv::ScratchDir dir;
    write_inputs();
    const bool root = geteuid() == 0;
    if (root) open_to_every_user(dir.path());
    if (const std::string why = root ? otheruser::cannot_run_in(dir.path()) : ""; !why.empty()) GTEST_SKIP() << why;
    fs::permissions(dir.results(), fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                       fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    std::string out;
    const int status = testenv::run(program(root, "timeout 300 "), "n\n", out);
    fs::permissions(dir.results(), fs::perms::owner_all);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(contains(out, " warning: results directory \"" + dir.results() +
                                  "\", named by the environment variable TMPDIR: it cannot be locked (this user may "
                                  "not read it); nothing keeps a second run from writing into it at the same time\n"))
        << out;
    EXPECT_TRUE(contains(out, " Exit"));
}

// Two scans whose point field files are one set of files: run A scans the
// arm's ETM curvature over 200 points, writing the cavity field of each into
// "RESULTS/eXC_  0", "eXC_  1", ...; once its first point's file is there it
// is held (SIGSTOP), still running, and run B (at 2 W, from "b/") scans too,
// its results directory holding links of its point files' names to A's.
// Point files are held as every output is: B is asked again for that result,
// naming the file and that another run holds it, and A's files stay A's.
// Unguarded, B renamed its fields over A's and both runs ended with status 0.
TEST(OneRunPerOutputFile, PointFieldFilesThatAnotherRunWritesAreAskedAgain)
{
    testenv::ScratchDir dir;
    write_inputs();
    fs::create_directory("b/RESULTS");
    for (const char* f : {"eXC_  0", "eXC_  1"})
        fs::create_symlink(std::string("../../RESULTS/") + f, std::string("b/RESULTS/") + f);
    HeldRun a("a.log", false);
    ASSERT_TRUE(a.wait_for_question()) << a.log();
    // ETM (mirror 2), curvature (3), 1600 to 2000 m, 200 points, the cavity field (3), lock, "data.dat".
    ASSERT_TRUE(a.answer_until("y\n2\n2\n3\n1600\n2000\n200\n1\n3\n1\ndata.dat\n",
                               [] { return fs::exists("RESULTS/eXC_  0"); }, "A's first point file"))
        << a.log();
    ASSERT_TRUE(a.hold()) << "run A ended before it was held: " << a.log();
    const std::string a0 = testenv::read_file("RESULTS/eXC_  0");
    ASSERT_FALSE(a0.empty());
    std::string b_out;
    // The cavity field refused, the cavity power (1) taken instead.
    const std::string scan = "y\n2\n2\n3\n1600\n2000\n2\n1\n3\n1\n1\ndata.dat\n";
    EXPECT_EQ(testenv::run("cd b && TMPDIR=RESULTS timeout 300 " + std::string(SULVO_BINARY), scan, b_out), 0) << b_out;
    EXPECT_TRUE(contains(b_out, " Wrong choice, field file \"RESULTS/eXC_  0\" is held by another run that writes it: "
                                "two runs would mix their records in one file (wait for that run to end, or give this "
                                "run a file of its own)\n"))
        << b_out;
    EXPECT_TRUE(testenv::read_file("RESULTS/eXC_  0") == a0) << "run B replaced A's point field file";
    EXPECT_EQ(a.go_on(), 0) << a.log();
}

// A run's log is held by that run, as its outputs are. Run A (the X-arm
// cavity, as the test's user or as nobody) writes its log into
// "b/RESULTS/results.out" and is held at the question of its dialogue; run B
// (from "b/", its results directory "b/RESULTS") then starts: its results
// file is A's log, and it is refused at start-up, naming the file and that
// another run holds it; a run C whose standard output appends to that log is
// refused at its stream check, the log named as A's. A's log is left as A wrote it, and A ends 0.
// Unguarded, B ran to its end (status 0) and its results file truncated A's
// first lines, A's later lines following B's. A log that nobody may write
// but not read (mode 0622, the super-user's) is held by a write lock, the
// only lock its description can take: C named it "as its output".
TEST(OneRunPerOutputFile, ALogOfARunIsHeldByIt)
{
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        bool a_as_nobody;
        bool write_only;  // a log A may write but not read
    };
    for (const Case& k : {Case{"run A as the test's user", false, false}, Case{"run A as nobody", true, false},
                          Case{"run A as nobody, its log one it may only write", true, true}}) {
        const bool a_as_nobody = k.a_as_nobody;
        if (a_as_nobody && !root) continue;
        SCOPED_TRACE(k.what);
        testenv::ScratchDir dir;
        write_inputs();
        fs::create_directory("b/RESULTS");
        open_to_every_user(dir.path());
        fs::permissions("b/RESULTS", fs::perms::all);
        if (a_as_nobody)
            if (const std::string why = otheruser::cannot_run_in(dir.path()); !why.empty()) {
                std::cout << "case skipped, run A as nobody: " << why << "\n";
                continue;
            }
        const std::string log = dir.path() + "/b/RESULTS/results.out";
        if (k.write_only) {
            testenv::write_file(log, "");
            fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                                     fs::perms::others_write);
        }
        HeldRun a(log, a_as_nobody);
        ASSERT_TRUE(a.wait_for_question()) << a.log();
        const std::string a_lines = testenv::read_file(log);
        std::string b_out, b_err;
        EXPECT_EQ(testenv::run("cd b && TMPDIR=RESULTS timeout 300 " + std::string(SULVO_BINARY), "n\n", b_out, b_err),
                  2)
            << b_out << b_err;
        EXPECT_EQ(b_err, "sulvo: file \"paramfiles.in\", record 3 (filenout): the results file \"RESULTS/results.out\" "
                         "is held by another run that writes it: two runs would mix their records in one file (wait "
                         "for that run to end, or give this run a file of its own)\n");
        std::string c_out, c_err;
        fs::create_directory("RESULTS.c");
        EXPECT_EQ(testenv::run("cd b && TMPDIR=" + dir.path() + "/RESULTS.c timeout 300 " + SULVO_BINARY +
                                   " >> RESULTS/results.out",
                               "n\n", c_out, c_err),
                  2)
            << c_out << c_err;
        EXPECT_EQ(c_err, "sulvo: standard output is the file \"" + fs::canonical(log).string() + "\", which another run holds as its log: " +
                             textio::another_run_rule + "\n");
        EXPECT_TRUE(testenv::read_file(log) == a_lines) << "run A's log changed:\n" << testenv::read_file(log);
        EXPECT_EQ(a.answer_no(), 0) << a.log();
        EXPECT_EQ(testenv::read_file(log).rfind(a_lines, 0), 0u) << a.log();
    }
}
