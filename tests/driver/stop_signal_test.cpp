// Runs ended by signals. The test starts the program itself, in a scratch
// directory, with the signals at their default action (a background job of a
// non-interactive shell would start with SIGINT ignored), standard output and
// error to out.log and err.log. It acts only on what the program has flushed
// (the progress line "Iteration= ..." that every model prints and that leaves
// at once, the data file of a variation, written out after each point, the
// temporary of a field file being written) and on what the system says of the
// process (/proc: its threads and the signals each blocks, catches or
// ignores). Where the moment of a signal matters, the program is held
// (SIGSTOP) while the signals are sent and then goes on (SIGCONT), so no
// outcome depends on the speed or the load of the machine. Every wait has a
// deadline of its own (support/deadline.hpp) against a program that never
// gets there (a stop that does not end a wait): the test then fails, naming
// what it waited for. No test asserts a time.
//
// A stopped run must end with status 128 + signal, say on standard error
// where it stopped and what it leaves incomplete, and leave only whole
// files: every field file present holds all its records, no temporary
// remains, and the history files hold every record up to the pass of the stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/dialogue.hpp"
#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "support/deadline.hpp"
#include "support/runchild.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The program, started in the working directory.
class Program {
public:
    struct Start {
        std::vector<std::string> env = {"SULVO_THREADS=2"};  // set for the program
        std::string input = "/dev/null";                     // standard input; "" for a pipe the test holds
        std::string shell;  // run as sh -c '<shell>' sulvo (the shell then executes "$0")
        int out = -1;       // standard output, when not out.log: a descriptor the test holds
        int err = -1;       // standard error, when not err.log
        std::vector<int> blocked;  // signals blocked in the mask the program starts with
    };

    explicit Program(const Start& s)
    {
        std::vector<std::string> args;
        if (!s.shell.empty()) args = {"/bin/sh", "-c", s.shell};
        args.push_back(SULVO_BINARY);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            const std::string key = v.substr(0, v.find('=') + 1);
            bool replaced = false;
            for (const std::string& w : s.env) replaced = replaced || w.rfind(key, 0) == 0;
            if (!replaced) env.push_back(v);
        }
        env.insert(env.end(), s.env.begin(), s.env.end());

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int pipe_fd[2] = {-1, -1};
        if (s.input.empty()) {
            // Both ends close on exec: the program holds the read end as its
            // standard input only, and the write end stays the test's alone.
            if (pipe2(pipe_fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
            posix_spawn_file_actions_adddup2(&fa, pipe_fd[0], 0);
            writer_ = pipe_fd[1];
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, s.input.c_str(), O_RDONLY, 0);
        }
        if (s.out >= 0) posix_spawn_file_actions_adddup2(&fa, s.out, 1);
        else posix_spawn_file_actions_addopen(&fa, 1, "out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (s.err >= 0) posix_spawn_file_actions_adddup2(&fa, s.err, 2);
        else posix_spawn_file_actions_addopen(&fa, 2, "err.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t dfl, none;
        sigemptyset(&dfl);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) sigaddset(&dfl, sig);
        sigemptyset(&none);
        for (const int sig : s.blocked) sigaddset(&none, sig);
        posix_spawnattr_setsigdefault(&at, &dfl);
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int r = posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        if (pipe_fd[0] >= 0) close(pipe_fd[0]);
        if (r != 0) throw std::runtime_error("the program could not be started");
    }

    ~Program()
    {
        close_input();
        if (!status_ && !killed_) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }

    // Waits until `ready()` holds (true), or the program has ended (then
    // whether `ready()` holds at its end); the test fails, naming `what`,
    // when neither comes within the deadline of a run.
    bool wait_until(const std::function<bool()>& ready, const std::string& what)
    {
        return deadline::wait_for(ready, deadline::kRun, what, [this] { return reaped(WNOHANG); });
    }

    // Holds the program (SIGSTOP) and waits until it is held; false when it
    // has ended instead.
    bool hold()
    {
        kill(pid_, SIGSTOP);
        bool held = false;
        deadline::wait_for(
            [&] {
                int st = 0;
                const pid_t r = waitpid(pid_, &st, WUNTRACED | WNOHANG);
                if (r != pid_) return false;
                if (WIFSTOPPED(st)) held = true;
                else status_ = st;
                return true;
            },
            deadline::kEnd, "the program to be held by SIGSTOP");
        return held;
    }

    // The wait status of the ended program. The program has been asked to
    // end (`why`: a stop signal, its input closed): when it still runs after
    // the deadline of an ending, the test fails naming the wait, the program
    // is killed and nothing is returned.
    std::optional<int> end(const std::string& why, double seconds = deadline::kEnd)
    {
        if (!status_) {
            if (std::optional<int> st = deadline::wait_child(pid_, seconds, "the program to end after " + why))
                status_ = st;
            else
                killed_ = true;
        }
        return killed_ ? std::nullopt : status_;
    }

    // Writes `text` to the program's standard input (a pipe the test holds).
    void send(const std::string& text) const
    {
        ASSERT_GE(writer_, 0) << "standard input is no pipe of the test";
        ASSERT_EQ(write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void close_input()
    {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

private:
    bool reaped(int flags)
    {
        if (status_) return true;
        int st = 0;
        if (waitpid(pid_, &st, flags) != pid_) return false;
        status_ = st;
        return true;
    }

    pid_t pid_ = -1;
    int writer_ = -1;
    std::optional<int> status_;
    bool killed_ = false;  // killed at a deadline, and reaped
};

// A start of the program with standard input `input` ("" for a pipe the test
// holds), through the shell command `shell` when not empty.
Program::Start start(const std::string& input, const std::string& shell = "")
{
    Program::Start s;
    s.input = input;
    s.shell = shell;
    return s;
}

// The exit status of a wait status that is an exit; -1 for a process ended by a signal.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// A mask line ("SigCgt", "SigIgn", "SigBlk") of a /proc status file.
unsigned long long proc_mask(const std::string& status_file, const std::string& key)
{
    std::ifstream in(status_file);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + ":", 0) == 0) return std::stoull(l.substr(key.size() + 1), nullptr, 16);
    return 0;
}
bool in_mask(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1u; }

std::string process_file(pid_t pid, const std::string& name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Whether the process sleeps in a system call (state S in /proc/PID/stat).
bool asleep(pid_t pid)
{
    std::ifstream in(process_file(pid, "stat"));
    std::string s;
    std::getline(in, s);
    const std::size_t paren = s.rfind(')');
    return paren != std::string::npos && s.size() > paren + 2 && s[paren + 2] == 'S';
}

// Whether the program waits in a system call with its handler of SIGTERM in place.
bool waits_with_handler(pid_t pid)
{
    return in_mask(proc_mask(process_file(pid, "status"), "SigCgt"), SIGTERM) && asleep(pid);
}

// The pass of the last progress line ("Iteration= N, ...") on standard output; 0 when none.
long announced_pass()
{
    long last = 0;
    for (const std::string& l : testenv::read_lines("out.log")) {
        const std::size_t p = l.find("Iteration=");
        if (p != std::string::npos) last = std::stol(l.substr(p + 10));
    }
    return last;
}

// Whether the process holds a descriptor of `path` (a canonical path).
bool holds_file(pid_t pid, const std::string& path)
{
    std::error_code e;
    for (const auto& d : fs::directory_iterator(process_file(pid, "fd"), e))
        if (fs::read_symlink(d.path(), e) == path) return true;
    return false;
}

// The hidden files of a directory (field-file temporaries are hidden).
std::vector<std::string> hidden_files(const std::string& dir)
{
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.') v.push_back(e.path().string());
    return v;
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

// What the line of a second stop signal says of e0 cut in its writing at
// the start-up, in a results folder that holds no earlier run's files, in
// the words of a stop report: its temporary removed (by the handler, or
// before it by the stop's unwinding); while e0 is being written, the
// start-up's outputs after it (`later`), none once the start-up holds e0
// back whole (a stop then leaves the earlier run's outputs as they were).
std::string e0_not_written(const std::string& results, const std::string& later = "")
{
    return "; left incomplete: the field file \"" + results + "/e0\" (not written: its temporary is removed)" +
           (later.empty() ? "" : "; not written: the file after it, " + later);
}

// The FP arm's outputs after e0, none of them in the results folder.
const std::string kFpAfterE0 = "\"FPconvCAR\"";

// The FP arm on an n x n grid; eps_cav = 0 runs it to its pass limit.
void write_arm(int n, const std::string& eps_cav = "")
{
    std::map<std::string, std::string> p = {{"ndimx", std::to_string(n)}, {"ndimy", std::to_string(n)}};
    if (!eps_cav.empty()) p["eps_cav"] = eps_cav;
    testenv::write_example("fp", p, {});
}

// The pass named by "at pass N of ..." in the message.
long stop_pass(const std::string& err)
{
    const std::size_t p = err.find("at pass ");
    return p == std::string::npos ? -1 : std::stol(err.substr(p + 8));
}

// Every file of the results directory is whole: no temporary, field files
// with their header and (n+1)^2 records, history files of whole lines, for
// Main's one record each 100 passes before the pass of the stop (pass < 0:
// not known).
void check_whole(const std::string& results, int n, long pass)
{
    const std::vector<std::string> history = {"storypow", "storyarg", "storyerr", "FPconvCAR"};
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

// The standard error of an FP run stopped by `signal` while the start-up
// writes e0: where it stopped, and what it leaves incomplete.
std::string stopped_writing_e0(const std::string& signal, const std::string& results)
{
    return "sulvo: stopped by " + signal + ", kind FP, the start-up, at the writing of the field file \"" + results +
           "/e0\"\nsulvo: left incomplete: the field file \"" + results +
           "/e0\" (not written: its temporary is removed); not written: the file after it, " + kFpAfterE0 + "\n";
}

}  // namespace

// SIGTERM (a batch system) and SIGHUP (the terminal or ssh connection closed)
// during the passes of the first run: the run stops at the next pass.
TEST(StopSignal, AStopDuringTheFirstRunEndsWithItsStatusAndWholeFiles)
{
    struct Case {
        int sig;
        int status;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, 143, "SIGTERM"}, Case{SIGHUP, 129, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        testenv::ScratchDir dir;
        const int n = 128;
        write_detector(n);
        testenv::write_file("answers", "n\n");
        std::string err;
        {
            Program p(start("answers"));
            ASSERT_TRUE(p.wait_until([] { return announced_pass() > 0; }, "a pass announced"))
                << testenv::read_file("err.log");
            p.signal(c.sig);
            const std::optional<int> st = p.end(c.name);
            ASSERT_TRUE(st.has_value());
            err = testenv::read_file("err.log");
            EXPECT_EQ(exit_status(*st), c.status) << err;
        }
        EXPECT_TRUE(contains(err, "sulvo: stopped by " + std::string(c.name) + ", kind Main, the first run, at pass "))
            << err;
        EXPECT_TRUE(contains(err, " of Main, carrier\n")) << err;
        const std::string results = dir.results();
        EXPECT_TRUE(contains(err, "sulvo: left incomplete: the results file \"" + results +
                                      "/results.out\" (no report of the first run); the history file \"" + results +
                                      "/storypow\" (its records up to the stop)"))
            << err;
        const long pass = stop_pass(err);
        EXPECT_GT(pass, 100);
        check_whole(results, n, pass);
        EXPECT_TRUE(fs::exists(results + "/e0"));
    }
}

// A stop before a history file's first record: the file still holds what
// an earlier run left there (its content is replaced by the first record of
// the run), and the report says so; a file that held nothing stays empty.
TEST(StopSignal, AStopBeforeTheFirstHistoryRecordSaysTheFileHoldsAnEarlierRun)
{
    testenv::ScratchDir dir;
    write_detector(128);
    testenv::write_file("answers", "n\n");
    const std::string results = dir.results();
    testenv::write_file(results + "/storypow", " 100 0.5 0.5 0.5 0.\n");
    std::string err;
    {
        Program p(start("answers"));
        // The history files are open once the passes have started (the
        // start of the passes, before them, looks for a stop too).
        const std::string storypow = fs::canonical(results).string() + "/storypow";
        ASSERT_TRUE(p.wait_until([&] { return holds_file(p.pid(), storypow); }, "the history files of the first run"));
        ASSERT_TRUE(p.hold());
        // Held before the record of pass 100 replaced the earlier one: the
        // stop is found at a pass before it.
        ASSERT_EQ(testenv::read_file(results + "/storypow"), " 100 0.5 0.5 0.5 0.\n");
        p.signal(SIGTERM);
        p.signal(SIGCONT);
        const std::optional<int> st = p.end("SIGTERM");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 143) << err;
    }
    EXPECT_LT(stop_pass(err), 100) << err;
    EXPECT_TRUE(contains(err, "; the history file \"" + results +
                                  "/storypow\" (no record of this run: it still holds the records of an earlier "
                                  "run); the history file \"" + results + "/storyarg\" (no record of this run: empty)"))
        << err;
    EXPECT_EQ(testenv::read_file(results + "/storypow"), " 100 0.5 0.5 0.5 0.\n");
    EXPECT_EQ(testenv::read_file(results + "/storyarg"), "");
}

TEST(StopSignal, SigintDuringAPointOfAVariationEndsWith130AndKeepsThePointsBefore)
{
    testenv::ScratchDir dir;
    const int n = 32;
    write_detector(n);
    // Beam waist from 1.4 to 1.6 mm in 3 points; recycling power and field.
    testenv::write_file("answers", "y\n1\n1\n0.0014\n0.0016\n3\n2\n1\n3\n1\ndata.dat\n");
    std::string err;
    {
        Program p(start("answers"));
        // The data file is written out after each point: header, blank record, point 1.
        ASSERT_TRUE(p.wait_until([&] { return testenv::read_lines(dir.results() + "/data.dat").size() >= 3; },
                                 "the first point in the data file"));
        p.signal(SIGINT);
        const std::optional<int> st = p.end("SIGINT");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 130) << err;
    }
    EXPECT_TRUE(contains(err, "sulvo: stopped by SIGINT, kind Main, point 2 of 3 of the parameter variation, at "))
        << err;
    EXPECT_TRUE(contains(err, "the data file \"" + dir.results() + "/data.dat\" (the point before)")) << err;
    // The data file: header, blank record, the first point.
    const std::vector<std::string> data = testenv::read_lines(dir.results() + "/data.dat");
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[2].rfind(" 0.0014 ", 0), 0u) << data[2];
    // The field file of the first point is whole, the second point's is absent.
    EXPECT_TRUE(fs::exists(dir.results() + "/erecC_  0"));
    EXPECT_FALSE(fs::exists(dir.results() + "/erecC_  1"));
    check_whole(dir.results(), n, stop_pass(err));
}

// A stop while the dialogue waits for an answer, with the pool's worker
// threads started: the signal must reach the thread that waits and end its
// wait (the workers block the stop signals), and the read it cuts short is
// not the end of the terminal input (which would end with status 2). The
// program must end while the test still holds its standard input open.
TEST(StopSignal, SigtermWhileTheDialogueWaitsEndsWith143BeforeTheInputCloses)
{
    testenv::ScratchDir dir;
    write_arm(128);
    Program p(start(""));
    ASSERT_TRUE(p.wait_until([] { return contains(testenv::read_file("out.log"), "Parameter Variation"); },
                             "the question of the parameter variation"))
        << testenv::read_file("err.log");
    // The workers run, and every one of them blocks the stop signals.
    std::vector<std::string> workers;
    for (const auto& t : fs::directory_iterator(process_file(p.pid(), "task")))
        if (t.path().filename().string() != std::to_string(p.pid())) workers.push_back(t.path().string());
    ASSERT_FALSE(workers.empty()) << "no worker thread runs";
    for (const std::string& w : workers) {
        const unsigned long long blocked = proc_mask(w + "/status", "SigBlk");
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(in_mask(blocked, sig)) << w << " signal " << sig;
    }
    p.signal(SIGTERM);
    const std::optional<int> st = p.end("SIGTERM, its input still open");
    ASSERT_TRUE(st.has_value()) << "the program still waits for its input";
    p.close_input();
    const std::string err = testenv::read_file("err.log");
    EXPECT_EQ(exit_status(*st), 143) << err;
    EXPECT_EQ(err, "sulvo: stopped by SIGTERM, kind FP, the dialogue of the parameter variation, at a read of the "
                   "terminal\nsulvo: no output is left incomplete\n");
}

namespace {

// The CPU time the process has used so far, in clock ticks (user and system).
long cpu_ticks(pid_t pid)
{
    std::ifstream in(process_file(pid, "stat"));
    std::string s;
    std::getline(in, s);
    const std::size_t paren = s.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(s.substr(paren + 2));
    // After the name: state, then fields 4 to 13, then utime (14) and stime (15).
    std::string f;
    for (int k = 3; k <= 13; ++k) fields >> f;
    long user = 0, sys = 0;
    fields >> user >> sys;
    return user + sys;
}

}  // namespace

// A scan of the largest count the dialogue takes (99999 points) with a field
// result: the check of its 99999 file names against the run's files and one
// another looks at each on the file system and takes seconds. A stop sent
// while it runs ends the run there, before the next question, as a stop
// during any other part of the dialogue does. The program is held once it
// has spent a fifth of a second of CPU time past the question whose answer
// starts the check (reading an answer takes far less) and before the next
// question is out.
TEST(StopSignal, SigintDuringTheCheckOfALongScansFileNamesEndsTheRunThere)
{
    testenv::ScratchDir dir;
    write_arm(32);
    // Detuning -0.01 to 0.01 rad in 99999 points, one value: the cavity
    // field, lock mode, data file.
    testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n99999\n1\n3\n2\nd.dat\n");
    const std::string slot = "->Number of the 1st value to plot ?";
    const std::string next = "->System 'lock':1 or 'unlock':2 ?";
    std::string err, out;
    {
        Program p(start("answers"));
        ASSERT_TRUE(p.wait_until([&] { return contains(testenv::read_file("out.log"), slot); },
                                 "the question of the first value"))
            << testenv::read_file("err.log");
        const long asked = cpu_ticks(p.pid());
        const long tick = sysconf(_SC_CLK_TCK);
        ASSERT_TRUE(p.wait_until([&] { return cpu_ticks(p.pid()) - asked >= tick / 5; },
                                 "a fifth of a second of CPU time in the check"));
        ASSERT_TRUE(p.hold()) << testenv::read_file("err.log");
        ASSERT_FALSE(contains(testenv::read_file("out.log"), next)) << "the check ended before the hold";
        p.signal(SIGINT);
        p.signal(SIGCONT);
        const std::optional<int> st = p.end("SIGINT, in the check of the scan's file names");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        out = testenv::read_file("out.log");
        EXPECT_EQ(exit_status(*st), 130) << err;
    }
    EXPECT_EQ(err, "sulvo: stopped by SIGINT, kind FP, the dialogue of the parameter variation, at the check of the "
                   "file names of the scan\nsulvo: no output is left incomplete\n");
    EXPECT_FALSE(contains(out, next)) << out;
    EXPECT_FALSE(fs::exists(dir.results() + "/d.dat"));
}

// A stop of the kind Free, which scans the differential arm offset at 20
// points without a dialogue, names the offset point it came in, its number
// and offset, besides the pass: the report named the pass alone, and the
// log's last "Point number=" line is no sure guide (a point's set-up runs
// before its line). The set-up of the Free tests (examples/main on 16 x 16
// samples, no ETM map, no signal recycling, ITMs and PR1 of transmission 0.1)
// runs a point in a moment; the program is held once point 3 has begun. The
// point named is the one whose record the scan's table lacks first.
TEST(StopSignal, AStopOfTheKindFreeNamesTheOffsetPointItCameIn)
{
    testenv::ScratchDir dir;
    testenv::write_example("main", {{"ndimx", "16"}, {"ndimy", "16"}, {"simu", "Free"}, {"nug", "0.0"}},
                           {{"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"td1", "1.0"}, {"pd1", "0.0"},
                            {"ndefich12", "nomap"}});
    const std::string table = dir.results() + "/SD_vs_Darm_PR_maps.out";
    std::string err;
    {
        Program p(start("/dev/null"));
        ASSERT_TRUE(p.wait_until([] { return contains(testenv::read_file("out.log"), " Point number= 3\n"); },
                                 "the third offset point"))
            << testenv::read_file("err.log");
        ASSERT_TRUE(p.hold()) << testenv::read_file("err.log");
        p.signal(SIGINT);
        p.signal(SIGCONT);
        const std::optional<int> st = p.end("SIGINT, in a point of Free");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 130) << err;
    }
    const std::size_t done = testenv::read_lines(table).size();
    ASSERT_GE(done, 2u) << err;
    ASSERT_LT(done, 20u) << err;
    const int point = static_cast<int>(done) + 1;
    const double step = 3.000000106112566e-06;  // 3e-6 in single precision
    EXPECT_EQ(err.rfind("sulvo: stopped by SIGINT, kind Free, offset point " + std::to_string(point) +
                            " of 20 (darm offset " + textio::free_real(point * step) + " rad), at ",
                        0),
              0u)
        << err;
    // The table holds the records of the points before, counted.
    EXPECT_TRUE(contains(err, "the file \"" + table + "\" (the " + std::to_string(done) + " records before the stop)"))
        << err;
}

// A stop of Free in its locked run, before the first offset point, with an
// earlier run's table in the results directory. The scan's table is made
// anew as the scan starts, so it holds no record; the results file holds
// the start-up's summaries and no report. The report said the table held
// "its records up to the stop" and did not name the results file. The
// locked run is made long (no convergence threshold: it runs to its pass
// limit of 20000), and the program is held once the table is open and
// while the lock's passes are announced far from that limit, so the stop
// comes in the locked run whatever the speed of the machine.
TEST(StopSignal, AStopOfFreeBeforeItsFirstPointSaysTheTableIsEmptyAndNamesTheResultsFile)
{
    testenv::ScratchDir dir;
    testenv::write_example("main",
                           {{"ndimx", "16"}, {"ndimy", "16"}, {"simu", "Free"}, {"nug", "0.0"}, {"eps_cav", "0"},
                            {"eps_rec", "0"}},
                           {{"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"td1", "1.0"}, {"pd1", "0.0"},
                            {"ndefich12", "nomap"}});
    const std::string results = dir.results();
    const std::string table = results + "/SD_vs_Darm_PR_maps.out";
    const std::string earlier = " 0.000003000000106112566 100. 7.3E-23 6.8E-23 0.017 52.68\n";
    std::string err;
    bool in_lock = false;
    for (int attempt = 0; attempt < 5 && !in_lock; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        testenv::write_file(table, earlier);
        Program p(start("/dev/null"));
        const std::string held_table = fs::canonical(table).string();
        ASSERT_TRUE(p.wait_until([&] { return holds_file(p.pid(), held_table) && announced_pass() > 0; },
                                 "the passes of the locked run"))
            << testenv::read_file("err.log");
        ASSERT_TRUE(p.hold()) << testenv::read_file("err.log");
        // Announced at pass N, the program is at most 99 passes further: in
        // the lock while N is below its last hundred.
        in_lock = !contains(testenv::read_file("out.log"), "Point number=") && announced_pass() <= 19800;
        p.signal(SIGINT);
        p.signal(SIGCONT);
        const std::optional<int> st = p.end("SIGINT, in the locked run of Free");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 130) << err;
    }
    ASSERT_TRUE(in_lock) << "no attempt held the program in the locked run";
    EXPECT_EQ(err.rfind("sulvo: stopped by SIGINT, kind Free, the locked run, at pass ", 0), 0u) << err;
    EXPECT_EQ(testenv::read_file(table), "");
    EXPECT_TRUE(contains(err, "\nsulvo: left incomplete: the results file \"" + results +
                                  "/results.out\" (the parameter summary only); the file \"" + table +
                                  "\" (no record of this run: empty); the history file \""))
        << err;
    EXPECT_FALSE(contains(err, "\"" + table + "\" (its records")) << err;
}

// The report's words for a text output left open (the report built from the
// run's progress and the outputs the stop left open, as main() builds it): a
// file made anew holds the records counted, and says so; one appended to
// holds its earlier content besides. Free's results file, before a report of
// the model, holds the summaries alone.
TEST(StopReport, ATextFileMadeAnewSaysTheRecordsItHolds)
{
    testenv::ScratchDir dir;
    const std::string simu = std::exchange(init::simu, textio::fixed("Free", 80));
    const std::string filenout = std::exchange(init::filenout, textio::fixed("results.out", 80));
    const std::string table = dir.results() + "/SD_vs_Darm_PR_maps.out";
    sulvo::Progress p;
    p.part = "the locked run";
    p.summary_written = true;
    const stopsignal::Stopped s(SIGINT, "pass 102 of Main&ASB, carrier");
    const std::string head = "sulvo: stopped by SIGINT, kind Free, the locked run, at pass 102 of Main&ASB, "
                             "carrier\nsulvo: left incomplete: the results file \"" +
                             init::results_path() + "\" (the parameter summary only); the file \"" + table + "\" (";
    struct Row {
        long records;
        bool emptied;
        const char* says;
    };
    for (const Row r : {Row{0, true, "no record of this run: empty"}, Row{1, true, "the record before the stop"},
                        Row{3, true, "the 3 records before the stop"}, Row{-1, false, "its records up to the stop"}}) {
        SCOPED_TRACE(r.says);
        textio::OpenOutput o{textio::OpenOutput::text, table, r.records, false, r.emptied};
        EXPECT_EQ(sulvo::stop_message(s, p, {o}), head + r.says + ")");
    }
    init::simu = simu;
    init::filenout = filenout;
}

namespace {

// The FP arm on 1024 x 1024 samples: its input beam "e0", the first output
// after the parameter summary, is written in rounds of about 2^18 of its
// 1025 x 1025 records, and a stop is looked for at the start of each round.
// Starts the program and holds it while e0 is written: once the temporary
// holds records (its writer has published its name for the signal handler
// long before) and before it holds half of them, so that round starts are
// still ahead. A start held too early or too late is replaced by a new one.
std::unique_ptr<Program> held_while_e0_is_written(const std::string& results)
{
    write_arm(1024);
    const long half = 1025L * 1025L / 2;
    auto temporary = [&] {
        const std::vector<std::string> t = hidden_files(results);
        std::error_code e;
        return t.size() == 1 && fs::file_size(t[0], e) > 0 && !e ? t[0] : std::string();
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(results);
        fs::create_directory(results);
        auto p = std::make_unique<Program>(Program::Start{});
        if (!p->wait_until([&] { return !temporary().empty(); }, "records in the temporary of e0") || !p->hold())
            continue;
        const std::string t = temporary();
        if (t.empty()) continue;
        const std::string text = testenv::read_file(t);
        if (std::count(text.begin(), text.end(), '\n') < half) return p;
    }
    return nullptr;
}

}  // namespace

// A stop while e0 is written names the start-up and the outputs not written;
// the results file of the run before is left as it was (start-up writes it
// with its first run).
TEST(StopSignal, SigtermWhileE0IsWrittenRemovesItsTemporaryAndSaysWhatIsNotWritten)
{
    testenv::ScratchDir dir;
    const std::string results = dir.results();
    std::unique_ptr<Program> p = held_while_e0_is_written(results);
    ASSERT_TRUE(p) << "no start held while e0 was written";
    p->signal(SIGTERM);
    p->signal(SIGCONT);
    const std::optional<int> st = p->end("SIGTERM");
    ASSERT_TRUE(st.has_value());
    const std::string err = testenv::read_file("err.log");
    EXPECT_EQ(exit_status(*st), 143) << err;
    EXPECT_EQ(err, stopped_writing_e0("SIGTERM", results));
    EXPECT_TRUE(hidden_files(results).empty());
    EXPECT_FALSE(fs::exists(results + "/e0"));
}

// A second stop signal ends the program at once, by that signal, and removes
// the temporary of the field file being written: one of the other kind, and
// the same again (Ctrl-C twice). A signal already pending is not recorded a
// second time, so the first signal goes to the main thread and the second to
// the process: the thread's own signals are taken first, then the process's,
// and the handler runs for each in turn.
// SIGQUIT and SIGXCPU, whose own action dumps a core (the program's memory,
// 64 MB here, into the working folder), end it with their status instead.
TEST(StopSignal, ASecondSignalEndsAtOnceAndLeavesNoTemporary)
{
    struct Case {
        int second;
        const char* name;
    };
    for (const Case c :
         {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGQUIT, "SIGQUIT"}, Case{SIGXCPU, "SIGXCPU"}}) {
        SCOPED_TRACE(c.name);
        testenv::ScratchDir dir;
        const std::string results = dir.results();
        std::unique_ptr<Program> p = held_while_e0_is_written(results);
        ASSERT_TRUE(p) << "no start held while e0 was written";
        // Both reach the held program, which takes them in turn when it goes on.
        ASSERT_EQ(syscall(SYS_tgkill, p->pid(), p->pid(), SIGINT), 0);
        p->signal(c.second);
        p->signal(SIGCONT);
        const std::optional<int> st = p->end("SIGINT and " + std::string(c.name));
        ASSERT_TRUE(st.has_value());
        const std::string err = testenv::read_file("err.log");
        if (c.second == SIGQUIT || c.second == SIGXCPU) {
            EXPECT_EQ(exit_status(*st), 128 + c.second) << (WIFSIGNALED(*st) && WCOREDUMP(*st) ? "a core dumped" : "");
        } else {
            ASSERT_TRUE(WIFSIGNALED(*st)) << "status " << exit_status(*st) << ": " << err;
            EXPECT_EQ(WTERMSIG(*st), c.second);
        }
        EXPECT_FALSE(fs::exists("core")) << "a core dumped";
        EXPECT_EQ(err, "sulvo: " + std::string(c.name) + " after SIGINT: the program ends at once" +
                           e0_not_written(results, kFpAfterE0) + "\n");
        EXPECT_TRUE(hidden_files(results).empty());
        EXPECT_FALSE(fs::exists(results + "/e0"));
    }
}

// The results folder renamed while e0 is written (mv RESULTS RESULTS.old),
// alone or with a new empty RESULTS put in its place, then the run let go on,
// or ended at once by a second stop signal: neither folder keeps a
// temporary, and the run ends with status 2 saying that the folder was moved
// (or by the signal). The temporary was removed by its path, in a folder
// name that no longer led to it, and stayed hidden in RESULTS.old.
TEST(StopSignal, AResultsFolderRenamedWhileE0IsWrittenKeepsNoTemporary)
{
    struct Row {
        const char* what;
        bool new_folder;
        bool second_signal;
    };
    for (const Row& r : {Row{"renamed", false, false}, Row{"renamed, a new folder in its place", true, false},
                         Row{"renamed, then two stop signals", false, true}}) {
        SCOPED_TRACE(r.what);
        testenv::ScratchDir dir;
        const std::string results = dir.results(), old = results + ".old";
        std::unique_ptr<Program> p = held_while_e0_is_written(results);
        ASSERT_TRUE(p) << "no start held while e0 was written";
        fs::rename(results, old);
        if (r.new_folder) fs::create_directory(results);
        if (r.second_signal) {
            ASSERT_EQ(syscall(SYS_tgkill, p->pid(), p->pid(), SIGINT), 0);
            p->signal(SIGTERM);
        }
        p->signal(SIGCONT);
        const std::optional<int> st = p->end("the run to end", deadline::kRun);
        ASSERT_TRUE(st.has_value());
        const std::string err = testenv::read_file("err.log");
        if (r.second_signal) {
            ASSERT_TRUE(WIFSIGNALED(*st)) << "status " << exit_status(*st) << ": " << err;
            EXPECT_EQ(err, "sulvo: SIGTERM after SIGINT: the program ends at once" +
                               e0_not_written(results, kFpAfterE0) + "\n");
        } else {
            EXPECT_EQ(exit_status(*st), 2) << err;
            EXPECT_TRUE(contains(err, "sulvo: file \"" + results + "/e0\": its folder \"" + results +
                                          "\" has been moved (renamed, or another folder put in its place) since the "
                                          "run began to write the file there: the file is not written, and its "
                                          "temporary is removed\n"))
                << err;
        }
        EXPECT_TRUE(hidden_files(old).empty()) << "a temporary remains: " << err;
        EXPECT_FALSE(fs::exists(old + "/e0"));
        if (r.new_folder) {
            EXPECT_TRUE(fs::is_empty(results)) << "the run wrote into the new folder";
        }
    }
}

// The temporary of e0 replaced by a symbolic link to the run parameter file
// while e0 is written, and the run let go on: the link is not renamed over
// e0, the run ends with status 2 saying what became of its temporary, and
// the link is left as it was put there. The link used to be renamed to e0
// ("e0 -> ../params.in") and the run ended 0.
TEST(StopSignal, ATemporaryOfE0SwappedForALinkIsNotRenamedOverIt)
{
    testenv::ScratchDir dir;
    const std::string results = dir.results();
    std::unique_ptr<Program> p = held_while_e0_is_written(results);
    ASSERT_TRUE(p) << "no start held while e0 was written";
    const std::vector<std::string> t = hidden_files(results);
    ASSERT_EQ(t.size(), 1u);
    const std::string params = testenv::read_file("params.in");
    fs::remove(t[0]);
    fs::create_symlink("../params.in", t[0]);
    p->signal(SIGCONT);
    // A run that renames the link goes on to its passes: it is stopped there.
    p->wait_until([&] { return fs::exists(fs::symlink_status(results + "/e0")); }, "e0 or the end of the run");
    p->signal(SIGTERM);
    const std::optional<int> st = p->end("the run to end");
    ASSERT_TRUE(st.has_value());
    const std::string err = testenv::read_file("err.log");
    EXPECT_EQ(exit_status(*st), 2) << err;
    EXPECT_TRUE(contains(err, "sulvo: file \"" + results + "/e0\": its temporary \"" + t[0] +
                                  "\" has been made a symbolic link since the run wrote it: the file is not written, "
                                  "and nothing is put under its name\n"))
        << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(results + "/e0"))) << "e0 written";
    EXPECT_TRUE(fs::is_symlink(t[0]));
    EXPECT_EQ(testenv::read_file("params.in"), params);
}

// A signal that the parent set to be ignored stays ignored: a non-interactive
// shell starts its background jobs with SIGINT ignored, nohup starts a job
// with SIGHUP ignored. The program is held, gets the ignored signal and then
// SIGTERM: ignored, the first leaves the second a clean stop (143), where
// caught it would make the second end the program at once. SIGALRM is caught
// all the same, for the tick: sent from outside, ignored, it stops nothing.
TEST(StopSignal, ASignalIgnoredAtTheStartStaysIgnored)
{
    for (const int sig : {SIGINT, SIGHUP, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(sig);
        testenv::ScratchDir dir;
        write_arm(64, "0");
        testenv::write_file("answers", "n\n");
        std::string err;
        {
            Program p(start("answers", std::string("trap '' ") +
                                           (sig == SIGINT   ? "INT"
                                            : sig == SIGHUP ? "HUP"
                                            : sig == SIGALRM ? "ALRM"
                                                             : "USR1") +
                                           "; exec \"$0\""));
            ASSERT_TRUE(p.wait_until([] { return announced_pass() > 0; }, "a pass announced"))
                << testenv::read_file("err.log");
            const std::string status = process_file(p.pid(), "status");
            EXPECT_TRUE(in_mask(proc_mask(status, sig == SIGALRM ? "SigCgt" : "SigIgn"), sig));
            EXPECT_TRUE(in_mask(proc_mask(status, "SigCgt"), SIGTERM));
            ASSERT_TRUE(p.hold());
            p.signal(sig);
            p.signal(SIGTERM);
            p.signal(SIGCONT);
            const std::optional<int> st = p.end("an ignored signal and SIGTERM");
            ASSERT_TRUE(st.has_value());
            err = testenv::read_file("err.log");
            EXPECT_EQ(exit_status(*st), 143) << err;
        }
        EXPECT_EQ(err.rfind("sulvo: stopped by SIGTERM, kind FP, the first run, at pass ", 0), 0u) << err;
    }
}

// History files hold whole records as they are written: a run ended by
// SIGKILL (nothing is flushed on the way out) leaves every record of the
// passes its progress lines announced, each a whole line.
TEST(StopSignal, HistoryFilesHoldWholeRecordsAfterSigkill)
{
    struct Case {
        const char* kind;
        std::vector<std::string> files;
        long step;  // passes between two records
    };
    const Case cases[] = {{"Main", {"storypow", "storyarg", "storyerr"}, 100}, {"FP", {"FPconvCAR"}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        testenv::ScratchDir dir;
        if (c.step == 100) write_detector(128);
        else write_arm(64, "0");
        testenv::write_file("answers", "n\n");
        long announced = 0;
        {
            Program p(start("answers"));
            ASSERT_TRUE(p.wait_until([] { return announced_pass() >= 200; }, "pass 200 announced"))
                << testenv::read_file("err.log");
            ASSERT_TRUE(p.hold());
            announced = announced_pass();
            p.signal(SIGKILL);
            const std::optional<int> st = p.end("SIGKILL");
            ASSERT_TRUE(st.has_value());
            EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
        }
        for (const std::string& f : c.files) {
            SCOPED_TRACE(f);
            const std::string text = testenv::read_file(dir.results() + "/" + f);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n') << "a record cut";
            const std::vector<std::string> lines = testenv::read_lines(dir.results() + "/" + f);
            EXPECT_GE(static_cast<long>(lines.size()), announced / c.step) << "pass " << announced << " announced";
            for (std::size_t k = 0; k < lines.size(); ++k) {
                std::istringstream in(lines[k]);
                long pass = 0;
                int fields = 0;
                in >> pass;
                for (std::string w; in >> w;) ++fields;
                EXPECT_EQ(pass, c.step * static_cast<long>(k + 1)) << lines[k];
                EXPECT_GE(fields, 3) << lines[k];
            }
        }
    }
}

// examples/main on 1024 x 1024 samples: after the ETMx map is read, the
// set-up has seconds to go before the first pass (the mirrors built, the
// kernels, the start of the passes), and a stop then must end it there, not
// at the first pass. The map is a named pipe the test fills and holds open:
// the program reads it, waits for its end, and gets it when the test closes
// it; once the program has closed the map it is held, the stop sent, and let
// go. One thread, the set-up's own count: the longest set-up.
TEST(StopSignal, SigtermDuringTheSetUpOfALargeGridStopsThere)
{
    testenv::ScratchDir dir;
    write_detector(1024);
    const std::string map = "CARTES/etm_surface.map";
    const std::string text = testenv::read_file(map);
    fs::remove(map);
    ASSERT_EQ(mkfifo(map.c_str(), 0644), 0);
    const std::string fifo = fs::canonical(map).string();
    // Reader and writer at once: the opening waits for nobody, and the map
    // waits in the pipe (made large enough to take it whole).
    int writer = open(map.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    fcntl(writer, F_SETPIPE_SZ, 1 << 17);
    ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string err;
    {
        Program::Start s = start("/dev/null");
        s.env = {"SULVO_THREADS=1"};
        Program p(s);
        ASSERT_TRUE(p.wait_until(
            [&] {
                int unread = -1;
                return holds_file(p.pid(), fifo) && ioctl(writer, FIONREAD, &unread) == 0 && unread == 0 &&
                       asleep(p.pid());
            },
            "the program to read the ETMx map and wait for its end"));
        close(writer);
        writer = -1;
        ASSERT_TRUE(p.wait_until([&] { return !holds_file(p.pid(), fifo); }, "the program to close the ETMx map"));
        ASSERT_TRUE(p.hold()) << testenv::read_file("err.log");
        p.signal(SIGTERM);
        p.signal(SIGCONT);
        const std::optional<int> st = p.end("SIGTERM, in the set-up");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 143) << err;
    }
    if (writer >= 0) close(writer);
    // Wherever the set-up was held: a mirror built, a kernel, the input beam
    // carried to PR1, or the start of the passes.
    EXPECT_TRUE(contains(err, "sulvo: stopped by SIGTERM, kind Main, the start-up, at the building of the ") ||
                contains(err, "sulvo: stopped by SIGTERM, kind Main, the start-up, at the allocation of the ") ||
                contains(err, "sulvo: stopped by SIGTERM, kind Main, the first run, at the start of the passes of "
                              "the full detector\n"))
        << err;
    EXPECT_FALSE(contains(err, "at pass ")) << err;
    EXPECT_TRUE(hidden_files(dir.results()).empty());
}

// "paramfiles.in" a FIFO that no one writes: the program waits at its opening,
// and a stop there is reported there, not as a file that cannot be read.
TEST(StopSignal, SigtermWhileTheFileListIsOpenedSaysWhereItStopped)
{
    testenv::ScratchDir dir;
    ASSERT_EQ(mkfifo("paramfiles.in", 0644), 0);
    std::string err;
    {
        Program p(start("/dev/null"));
        // The handler is in place and the program waits (it has nothing else to wait for).
        ASSERT_TRUE(p.wait_until([&] { return waits_with_handler(p.pid()); },
                                 "the program to wait at the opening of the file list, its handler in place"));
        p.signal(SIGTERM);
        const std::optional<int> st = p.end("SIGTERM, at the opening of a named pipe");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 143) << err;
    }
    EXPECT_EQ(err, "sulvo: stopped by SIGTERM, the start-up, at the opening of the file \"paramfiles.in\"\n"
                   "sulvo: no output is left incomplete\n");
}

namespace {

// A stop ends a run within a second or two even while a write blocks; this
// deadline leaves room for a busy machine, while a write that holds the stop
// up holds it for minutes.
constexpr double kStopped = 10;

// What the program's main thread sleeps writing to: the target of the
// descriptor of its write system call ("/dev/ptmx", "pipe:[N]",
// "/dev/pts/N"); empty when it is not asleep in a write.
std::string blocked_write(pid_t pid)
{
    if (!asleep(pid)) return "";
    std::ifstream call(process_file(pid, "syscall"));
    long nr = -1;
    std::string fd;
    if (!(call >> nr >> fd) || nr != SYS_write) return "";
    std::error_code e;
    const fs::path target = fs::read_symlink(process_file(pid, "fd/" + std::to_string(std::stol(fd, nullptr, 16))), e);
    return e ? "" : target.string();
}

// A pseudo-terminal whose output is held as Ctrl-S holds it (tcflow TCOOFF
// on the terminal side): a write to the terminal waits.
struct HeldTerminal {
    int master = -1;
    int terminal = -1;
    std::string name;
    HeldTerminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        name = ptsname(master);
        terminal = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal >= 0 && tcflow(terminal, TCOOFF) != 0) {
            close(terminal);
            terminal = -1;
        }
    }
    ~HeldTerminal()
    {
        if (terminal >= 0) close(terminal);
        if (master >= 0) close(master);
    }
};

}  // namespace

// An output linked to /dev/ptmx: the program opens a new pseudo-terminal that
// nobody reads, and its writes wait once the terminal's buffer is full (the
// input beam e0 at the start-up, the FP arm's history file at its passes).
// A stop ends the run at once, says where, names the outputs as a stop
// between passes does, and leaves whole files.
TEST(StopSignal, AStopEndsAWriteThatBlocksOnADevice)
{
    struct Case {
        const char* file;
        int sig;
        const char* name;
        int status;
    };
    for (const Case c : {Case{"e0", SIGTERM, "SIGTERM", 143}, Case{"FPconvCAR", SIGINT, "SIGINT", 130}}) {
        SCOPED_TRACE(c.file);
        testenv::ScratchDir dir;
        const std::string results = dir.results();
        // eps_cav 0: the passes go on to the pass limit, one history record each.
        write_arm(128, "0");
        const std::string link = results + "/" + c.file;
        ASSERT_EQ(symlink("/dev/ptmx", link.c_str()), 0);
        std::string err;
        {
            Program p(start("/dev/null"));
            ASSERT_TRUE(p.wait_until([&] { return blocked_write(p.pid()) == "/dev/ptmx"; },
                                     "a write to the pseudo-terminal that waits"))
                << testenv::read_file("err.log");
            p.signal(c.sig);
            const std::optional<int> st = p.end(c.name + std::string(" while a write waits"), kStopped);
            ASSERT_TRUE(st.has_value());
            err = testenv::read_file("err.log");
            EXPECT_EQ(exit_status(*st), c.status) << err;
        }
        const std::string stopped = "sulvo: stopped by " + std::string(c.name) + ", kind FP, ";
        if (std::string(c.file) == "e0") {
            // Stopped in its start-up, the run has not begun its results file
            // (held until the start-up's checks pass): the directory keeps
            // what the run before left there.
            EXPECT_EQ(err, stopped + "the start-up, at the writing of the field file \"" + link +
                               "\"\nsulvo: left incomplete: the file \"" + link +
                               "\" (its records up to the stop); not written: the file after it, \"FPconvCAR\"\n");
            EXPECT_FALSE(fs::exists(results + "/results.out"));
        } else
            EXPECT_EQ(err, stopped + "the first run, at the writing of the file \"" + link +
                               "\"\nsulvo: left incomplete: the results file \"" + results +
                               "/results.out\" (no report of the first run); the history file \"" + link +
                               "\" (its records up to the stop)\n");
        // Reading the link would open a new pseudo-terminal: it goes first.
        ASSERT_EQ(unlink(link.c_str()), 0);
        check_whole(results, 128, -1);
    }
}

// Standard output that blocks: a pipe nobody reads (a dialogue of wrong
// answers, each asked again, fills it), a terminal held with Ctrl-S, and that
// terminal as standard error too, where the stop report itself cannot be
// written: the run ends all the same, at once, with the status of its signal.
TEST(StopSignal, AStopEndsAWriteOfStandardOutputThatBlocks)
{
    struct Case {
        const char* what;
        int sig;
        const char* name;
        int status;
        bool terminal;
        bool held_stderr;
    };
    const Case cases[] = {{"a pipe nobody reads", SIGTERM, "SIGTERM", 143, false, false},
                          {"a terminal held with Ctrl-S", SIGINT, "SIGINT", 130, true, false},
                          {"a terminal held with Ctrl-S, standard error too", SIGHUP, "SIGHUP", 129, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_arm(64);
        std::string answers = "y\n";
        for (int k = 0; k < 4000; ++k) answers += "9\n";
        testenv::write_file("answers", answers);
        HeldTerminal term;
        int pipe_fd[2] = {-1, -1};
        Program::Start s = start("answers");
        std::string target;
        if (c.terminal) {
            ASSERT_GE(term.terminal, 0) << "no pseudo-terminal to hold";
            s.out = term.terminal;
            if (c.held_stderr) s.err = term.terminal;
            target = term.name;
        } else {
            ASSERT_EQ(pipe2(pipe_fd, O_CLOEXEC), 0);
            fcntl(pipe_fd[1], F_SETPIPE_SZ, 4096);
            s.out = pipe_fd[1];
            target = fs::read_symlink("/proc/self/fd/" + std::to_string(pipe_fd[1])).string();
        }
        std::string err;
        {
            Program p(s);
            if (pipe_fd[1] >= 0) close(pipe_fd[1]);
            ASSERT_TRUE(p.wait_until([&] { return blocked_write(p.pid()) == target; },
                                     "a write of standard output that waits"))
                << testenv::read_file("err.log");
            p.signal(c.sig);
            const std::optional<int> st = p.end(c.name + std::string(" while a write waits"), kStopped);
            ASSERT_TRUE(st.has_value());
            if (!c.held_stderr) err = testenv::read_file("err.log");
            EXPECT_EQ(exit_status(*st), c.status) << err;
        }
        if (pipe_fd[0] >= 0) close(pipe_fd[0]);
        // Standard output writes no further line, and the run stops where
        // it next looks for the stop: the pipe's at the next read of the
        // answers, the held terminal's (whose first line waits) early in the
        // start-up or the first run. The report alone is said: no line that
        // standard output failed.
        const std::string stopped = "sulvo: stopped by " + std::string(c.name) + ", ";
        if (!c.terminal) {
            EXPECT_EQ(err, stopped + "kind FP, the dialogue of the parameter variation, at a read of the terminal\n"
                                     "sulvo: no output is left incomplete\n");
        } else if (!c.held_stderr) {
            EXPECT_EQ(err.rfind(stopped, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
            EXPECT_FALSE(contains(err, "standard output")) << err;
        }
        check_whole(dir.results(), 64, -1);
    }
}

// A stop pending at the start (SIGTERM blocked and sent before the program
// starts, as a batch system may leave it) with a standard error that takes
// nothing: a pipe that is full and never read, and a terminal held with
// Ctrl-S. The stop was let in as the handlers were installed, before the
// timer of the tick that cuts a blocked write short was made: its report
// waited in its write for ever, with no CPU time, and a second stop, whose
// line waited in the same write inside the handler, did not end the run
// either. The report now waits a second at most (status 143), and a second
// stop sent while it waits ends the program at once, by that signal.
TEST(StopSignal, AStopPendingAtTheStartEndsWithinItsBoundWhateverStandardErrorTakes)
{
    for (const bool terminal : {false, true})
        for (const bool second : {false, true}) {
            SCOPED_TRACE(std::string(terminal ? "a terminal held with Ctrl-S" : "a full pipe nobody reads") +
                         (second ? ", a second stop as the report waits" : ""));
            testenv::ScratchDir dir;
            write_arm(16);
            HeldTerminal term;
            int pipe_fd[2] = {-1, -1};
            Program::Start s = start("/dev/null", "kill -TERM $$; exec \"$0\"");
            s.blocked = {SIGTERM};
            std::string target;
            if (terminal) {
                ASSERT_GE(term.terminal, 0) << "no pseudo-terminal to hold";
                s.err = term.terminal;
                target = term.name;
            } else {
                ASSERT_EQ(pipe2(pipe_fd, O_CLOEXEC | O_NONBLOCK), 0);
                fcntl(pipe_fd[1], F_SETPIPE_SZ, 4096);
                const std::string fill(4096, 'x');
                while (write(pipe_fd[1], fill.data(), fill.size()) > 0) {
                }
                ASSERT_EQ(fcntl(pipe_fd[1], F_SETFL, 0), 0);  // the program's writes wait
                s.err = pipe_fd[1];
                target = fs::read_symlink("/proc/self/fd/" + std::to_string(pipe_fd[1])).string();
            }
            std::optional<int> st;
            {
                Program p(s);
                if (pipe_fd[1] >= 0) close(pipe_fd[1]);
                if (second) {
                    ASSERT_TRUE(p.wait_until([&] { return blocked_write(p.pid()) == target; },
                                             "the stop report's write that waits"))
                        << testenv::read_file("out.log");
                    p.signal(SIGHUP);
                }
                st = p.end(second ? "a second stop as the report waits" : "a stop pending at the start", kStopped);
            }
            if (pipe_fd[0] >= 0) close(pipe_fd[0]);
            ASSERT_TRUE(st.has_value()) << testenv::read_file("out.log");
            if (second)
                EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGHUP) << "status " << exit_status(*st);
            else
                EXPECT_EQ(exit_status(*st), 143);
        }
}

// "paramfiles.in" a FIFO whose writer has written part of its first record
// and then holds it: the program waits in the read, and a stop ends the
// wait (the C++ library's file streams would read again after the signal).
TEST(StopSignal, SigtermWhileAFileIsReadSaysWhereItStopped)
{
    testenv::ScratchDir dir;
    ASSERT_EQ(mkfifo("paramfiles.in", 0644), 0);
    // Reader and writer at once: the opening waits for nobody.
    const int writer = open("paramfiles.in", O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "para", 4), 4);
    std::string err;
    {
        Program p(start("/dev/null"));
        ASSERT_TRUE(p.wait_until([&] { return waits_with_handler(p.pid()); },
                                 "the program to wait in the read of the file list, its handler in place"));
        p.signal(SIGTERM);
        const std::optional<int> st = p.end("SIGTERM, in the read of a named pipe", kStopped);
        close(writer);
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 143) << err;
    }
    EXPECT_EQ(err, "sulvo: stopped by SIGTERM, the start-up, at a read of the file \"paramfiles.in\"\n"
                   "sulvo: no output is left incomplete\n");
}

// An error the run does not expect ends it like a stop: the stack unwinds
// (the temporary of the field file being written is removed), one message,
// status 1. The system refuses the pool's worker threads when each would need
// a stack larger than the address space: the program's default thread stack
// is its stack limit. The workers start in the writing of "e0".
TEST(UnexpectedError, AThreadTheSystemRefusesEndsTheRunWithStatus1AndNoTemporary)
{
    testenv::ScratchDir dir;
    write_arm(128);
    std::string err;
    int status = 0;
    {
        Program p(start("/dev/null", "ulimit -s 100000000000 || exit 77; exec \"$0\""));
        const std::optional<int> st = p.end("a thread refused");
        ASSERT_TRUE(st.has_value());
        status = exit_status(*st);
        err = testenv::read_file("err.log");
    }
    if (status == 77) GTEST_SKIP() << "the stack limit cannot be raised here: " << err;
    EXPECT_EQ(status, 1) << err;
    // One line, with the system's words for the refusal.
    EXPECT_EQ(err.rfind("sulvo: the run ends on an unexpected error: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(hidden_files(dir.results()).empty());
    // Ended in its start-up, the run has written nothing.
    EXPECT_FALSE(fs::exists(dir.results() + "/e0"));
    EXPECT_FALSE(fs::exists(dir.results() + "/results.out"));
}

// A write beyond the file size limit (`ulimit -f`) fails as any write does,
// with the program started as a shell starts it, SIGXFSZ at its default
// action (which would end it unsaid, its temporary left): status 2, one line
// naming the file and the cause, the earlier file kept, no temporary. The
// input beam e0 on 128 x 128 samples (about 700 kB) goes beyond 200 kB.
TEST(WriteFailure, AFileSizeLimitEndsTheRunWithStatus2AndKeepsTheEarlierFile)
{
    testenv::ScratchDir dir;
    write_arm(128);
    const std::string results = dir.results();
    testenv::write_file(results + "/e0", " an earlier e0\n");
    std::string err;
    int status = 0;
    {
        Program p(start("/dev/null", "ulimit -f 200 || exit 77; exec \"$0\""));
        const std::optional<int> st = p.end("the writing of e0 beyond the limit", deadline::kRun);
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        ASSERT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st) << ": " << err;
        status = exit_status(*st);
    }
    if (status == 77) GTEST_SKIP() << "no file size limit can be set here: " << err;
    EXPECT_EQ(status, 2) << err;
    EXPECT_EQ(err, "sulvo: file \"" + results + "/e0\": write failed (file too large)\n");
    EXPECT_EQ(testenv::read_file(results + "/e0"), " an earlier e0\n");
    EXPECT_TRUE(hidden_files(results).empty());
}

// A program started with signals blocked (a mask inherited from the program
// that started it): a stop is honoured all the same. With SIGALRM blocked the
// tick never came and a write that waits on a device nobody reads held the
// run for ever after a SIGTERM; with SIGTERM blocked the stop never came at
// all. The tick, which goes on every 0.1 s while the write waits, never
// counts as a second signal: the run ends with the status of its stop.
TEST(StopSignal, AStopIsHonouredWhenTheProgramStartsWithItsSignalsBlocked)
{
    for (const int blocked : {SIGALRM, SIGTERM}) {
        SCOPED_TRACE(blocked == SIGALRM ? "SIGALRM blocked" : "SIGTERM blocked");
        testenv::ScratchDir dir;
        const std::string results = dir.results();
        write_arm(128, "0");
        const std::string link = results + "/e0";
        ASSERT_EQ(symlink("/dev/ptmx", link.c_str()), 0);
        std::string err;
        {
            Program::Start s = start("/dev/null");
            s.blocked = {blocked};
            Program p(s);
            ASSERT_TRUE(p.wait_until([&] { return blocked_write(p.pid()) == "/dev/ptmx"; },
                                     "a write to the pseudo-terminal that waits"))
                << testenv::read_file("err.log");
            EXPECT_FALSE(in_mask(proc_mask(process_file(p.pid(), "status"), "SigBlk"), blocked));
            p.signal(SIGTERM);
            const std::optional<int> st = p.end("SIGTERM while a write waits", kStopped);
            ASSERT_TRUE(st.has_value());
            err = testenv::read_file("err.log");
            EXPECT_EQ(exit_status(*st), 143) << err;
        }
        EXPECT_EQ(err.rfind("sulvo: stopped by SIGTERM, kind FP, the start-up, at the writing of the field file", 0), 0u)
            << err;
        ASSERT_EQ(unlink(link.c_str()), 0);
        check_whole(results, 128, -1);
    }
}

// Every asynchronous signal whose default ends the program stops it as
// SIGTERM does: while a field file is written (e0), the run stops at its next
// round, removes the temporary, reports the stop and ends with 128 + signal.
// Before, SIGUSR1 (and the others) ended the process at once, leaving
// ".e0.*.part" behind. A second signal of another kind ends it at once,
// removing the temporary; a SIGALRM sent from outside is a stop (the tick is
// SIGALRM from a timer); SIGQUIT no longer dumps a core.
TEST(StopSignal, EverySignalThatEndsTheProgramStopsItAsSigtermDoes)
{
    struct Case {
        int sig;
        const char* name;
        int second;  // 0: none
    };
    const int rt = SIGRTMIN + 2;
    for (const Case c : {Case{SIGUSR1, "SIGUSR1", 0}, Case{SIGQUIT, "SIGQUIT", 0}, Case{SIGALRM, "SIGALRM", 0},
                         Case{SIGXCPU, "SIGXCPU", 0}, Case{rt, "SIGRTMIN+2", 0}, Case{SIGUSR2, "SIGUSR2", SIGPWR}}) {
        SCOPED_TRACE(c.name);
        testenv::ScratchDir dir;
        const std::string results = dir.results();
        std::unique_ptr<Program> p = held_while_e0_is_written(results);
        ASSERT_TRUE(p) << "no start held while e0 was written";
        ASSERT_EQ(syscall(SYS_tgkill, p->pid(), p->pid(), c.sig), 0);
        if (c.second) p->signal(c.second);
        p->signal(SIGCONT);
        const std::optional<int> st = p->end(c.name);
        ASSERT_TRUE(st.has_value());
        const std::string err = testenv::read_file("err.log");
        if (c.second) {
            ASSERT_TRUE(WIFSIGNALED(*st)) << "status " << exit_status(*st) << ": " << err;
            EXPECT_EQ(WTERMSIG(*st), c.second);
            EXPECT_EQ(err, "sulvo: SIGPWR after " + std::string(c.name) + ": the program ends at once" +
                               e0_not_written(results, kFpAfterE0) + "\n");
        } else {
            EXPECT_EQ(exit_status(*st), 128 + c.sig) << err;
            EXPECT_EQ(err, stopped_writing_e0(c.name, results));
        }
        EXPECT_TRUE(hidden_files(results).empty());
        EXPECT_FALSE(fs::exists(results + "/e0"));
    }
}

// A second stop signal while the start-up holds e0 back (its temporary
// complete, its renaming waiting for the checks of the inputs): the handler
// removes the temporary, which stays published from storage that nothing
// frees or moves, and says so truthfully; no input is touched. The detector
// of examples/main on a 32 x 32 grid reads its map from a FIFO that the test
// feeds with 100 lines and then holds: the program waits in the read of the
// map, after e0 is written. Unguarded, the temporary's published name was
// the freed buffer of the output's path once the start-up held it back: the
// handler unlinked whatever that memory held by then (the map itself, in a
// run of the FP arm with a map) and left ".e0.*.part" behind. The two
// signals come 1 ms apart, and also both at once to a held program.
TEST(StopSignal, ASecondSignalWhileTheStartUpHoldsE0BackRemovesItsTemporaryOnly)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "both signals to a held program" : "1 ms apart");
        testenv::ScratchDir dir;
        const std::string results = dir.results();
        write_detector(32);
        const std::string map = "CARTES/etm_surface.map";
        const std::vector<std::string> lines = testenv::read_lines(map);
        fs::remove(map);
        ASSERT_EQ(mkfifo(map.c_str(), 0644), 0);
        const int writer = open(map.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        std::string first;
        for (std::size_t k = 0; k < 100; ++k) first += lines[k] + "\n";
        ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        const std::vector<std::string> inputs = {"paramfiles.in", "params.in", "mirrors.in", map};
        std::string err;
        std::optional<int> st;
        {
            Program p(start("/dev/null"));
            ASSERT_TRUE(p.wait_until([&] { return !hidden_files(results).empty() && waits_with_handler(p.pid()); },
                                     "the program to wait in the read of the map, e0's temporary held back"));
            if (held) {
                ASSERT_TRUE(p.hold());
                ASSERT_EQ(syscall(SYS_tgkill, p.pid(), p.pid(), SIGTERM), 0);
                p.signal(SIGTERM);
                p.signal(SIGCONT);
            } else {
                p.signal(SIGTERM);
                usleep(1000);
                p.signal(SIGTERM);
            }
            st = p.end("two SIGTERMs");
            close(writer);
        }
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_TRUE(hidden_files(results).empty()) << "a temporary remains: " << err;
        for (const std::string& in : inputs) EXPECT_TRUE(fs::exists(fs::symlink_status(in))) << in << " deleted";
        EXPECT_FALSE(fs::exists(results + "/e0"));
        const std::string line = "sulvo: SIGTERM after SIGTERM: the program ends at once";
        const std::string removed = e0_not_written(results);
        auto ends_with = [&](const std::string& tail) {
            return err.size() >= tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (held) {
            // Both handlers ran before the program went on: the second
            // removed the held temporary.
            ASSERT_TRUE(WIFSIGNALED(*st)) << "status " << exit_status(*st) << ": " << err;
            EXPECT_EQ(err, line + removed + "\n");
        } else if (WIFSIGNALED(*st)) {
            // The second came while the first stop unwound, or after it had
            // removed the temporary.
            EXPECT_TRUE(ends_with(line + removed + "\n")) << err;
        } else {
            EXPECT_EQ(exit_status(*st), 143) << err;
        }
    }
}

namespace {

// The field file after whose renaming the two stop signals come, SIGTERM
// then SIGINT: at once, or as the next field file is renamed (its temporary
// whole), while it is still being written.
const char* g_stops_after = "";
bool g_stops_in_the_next = false;

void two_stops()
{
    ::raise(SIGTERM);
    ::raise(SIGINT);
}

// A run of the kind of params.in in a child process (the program as main()
// runs it, standard error on err.log), the two stop signals sent after the
// renaming of the field file g_stops_after. Its wait status.
std::optional<int> run_with_two_stops_in_the_field_files()
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const int sig : {SIGINT, SIGTERM}) signal(sig, SIG_DFL);
        stopsignal::install();
        const int in = open("/dev/null", O_RDONLY), out = open("out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("err.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(99);
        streams::seam::forget_check();
        streams::find_inputs_with(sulvo::runfiles::stream_inputs);
        textio::seam::after_writing([](const std::string& name) {
            const std::string tail = std::string("/") + g_stops_after;
            if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return;
            if (g_stops_in_the_next) textio::seam::before_renaming(two_stops);
            else two_stops();
        });
        streams::check();
        try {
            sulvo::run();
        } catch (...) {
        }
        _exit(0);  // not ended by the second signal
    }
    if (pid < 0) return std::nullopt;
    return deadline::wait_child(pid, deadline::kRun, "the run of two stop signals in its field files");
}

}  // namespace

// A second stop signal while CITF's first run writes its six field files
// (erec, esrec, edf, etr1, etr2, eRrec, in that order, each renamed from its
// temporary once whole) over an earlier run's: the program ends at once, and
// its line names the field file cut, whose temporary it removes and whose
// name keeps the earlier run's fields, and the field files not yet written,
// which still hold the earlier run's. The signals come as esrec's whole
// temporary waits for its renaming, and just after erec's renaming, before
// esrec is begun. A line that names no file ("the field file being written
// is not written") leaves esrec and the files after it to pass for this
// run's; signals let in between a renaming and the words that follow it
// find erec called cut, though it is written.
TEST(StopSignal, ASecondSignalDuringTheFieldFilesNamesTheFileCutAndThoseStillHoldingAnEarlierRuns)
{
    const char* const fields[] = {"erec", "esrec", "edf", "etr1", "etr2", "eRrec"};
    const std::string earlier = "an earlier run's fields\n";
    for (const bool in_the_next : {true, false}) {
        SCOPED_TRACE(in_the_next ? "as esrec's temporary waits for its renaming" : "just after erec's renaming");
        testenv::ScratchDir dir;
        const std::string results = dir.results();
        testenv::write_example("citf", {{"ndimx", "16"}, {"ndimy", "16"}}, {});
        for (const char* f : fields) testenv::write_file(results + "/" + f, earlier);
        g_stops_after = "erec";
        g_stops_in_the_next = in_the_next;
        const std::optional<int> st = run_with_two_stops_in_the_field_files();
        ASSERT_TRUE(st.has_value());
        const std::string err = testenv::read_file("err.log");
        ASSERT_TRUE(WIFSIGNALED(*st)) << "status " << exit_status(*st) << ": " << err;
        // Let in together (after the renaming, the signals held), the
        // lower-numbered is taken first.
        const std::string head = in_the_next ? "sulvo: SIGINT after SIGTERM" : "sulvo: SIGTERM after SIGINT";
        const std::string later = "\"edf\", \"etr1\", \"etr2\", \"eRrec\" (they still hold an earlier run's fields)\n";
        // The history file, open until the model's end, holds this run's records.
        const std::string story =
            "; left incomplete: the history file \"" + results + "/story\" (its records up to the stop)";
        EXPECT_EQ(err, head + ": the program ends at once" + story +
                           (in_the_next ? "; the field file \"" + results + "/esrec\" (not written: its temporary is "
                                          "removed; it still holds an earlier run's fields; earlier field files are "
                                          "whole); not written: the files after it, " + later
                                        : "; not written: the files \"esrec\", " + later));
        EXPECT_TRUE(hidden_files(results).empty()) << "a temporary remains";
        EXPECT_NE(testenv::read_file(results + "/erec"), earlier);
        for (const char* f : {"esrec", "edf", "etr1", "etr2", "eRrec"})
            EXPECT_EQ(testenv::read_file(results + "/" + f), earlier) << f;
    }
}

// A second stop signal just as Main&VSB's first run empties the history file
// of a sideband pair it does not compute (fm2 0), whose files hold an earlier
// run's: the line names the pair's files not yet written with what they
// still hold, and the history file just emptied as the empty file it is, no
// longer as holding the earlier run's records (the results file holds the
// report up to the first pair's blocks; pair 3's files, which no earlier run
// left, are named alone, but the history file of its lower sideband that an
// earlier run left empty, which holds no record, not an earlier run's). The
// signals come as the emptying is noted among the writings (the signals held
// until the words are prepared again).
TEST(StopSignal, ASecondSignalAsAPairThatIsOffEmptiesItsHistoryNamesTheFilesStillHoldingAnEarlierRuns)
{
    testenv::ScratchDir dir;
    const std::string results = dir.results();
    testenv::write_example("main-vsb", {{"ndimx", "16"}, {"ndimy", "16"}, {"fm2", "0"}}, {});
    fs::copy(std::string(SULVO_SOURCE_DIR) + "/examples/main-vsb/CARTES", "CARTES", fs::copy_options::recursive);
    std::string fields[2];
    for (const char* s : {"LSB2", "USB2"}) {
        testenv::write_file(results + "/story" + std::string(s), " 100 1.E-05 2.E-05 3.E-05 0.9\n");
        for (const char* f : {"erec", "esrec", "edf", "etr1", "etr2", "eRrec", "eX", "eY", "eXtr", "eYtr", "eXref",
                              "eYref"}) {
            testenv::write_file(results + "/" + f + s, "an earlier run's fields\n");
            std::string& list = fields[s[0] == 'U'];
            list += (list.empty() ? "\"" : ", \"") + std::string(f) + s + "\"";
        }
    }
    testenv::write_file(results + "/storyLSB3", "");
    g_stops_after = "storyLSB2";
    g_stops_in_the_next = false;
    const std::optional<int> st = run_with_two_stops_in_the_field_files();
    ASSERT_TRUE(st.has_value());
    const std::string err = testenv::read_file("err.log");
    ASSERT_TRUE(WIFSIGNALED(*st)) << "status " << exit_status(*st) << ": " << err;
    const std::string fields_held = " (they still hold an earlier run's fields)";
    std::string pair3;
    for (const char* s : {"LSB3", "USB3"})
        for (const char* f : {"story", "erec", "esrec", "edf", "etr1", "etr2", "eRrec", "eX", "eY", "eXtr", "eYtr",
                              "eXref", "eYref"})
            pair3 += ", \"" + std::string(f) + s + "\"" +
                     (std::string(f) + s == "storyLSB3" ? " (it still holds no record)" : "");
    EXPECT_EQ(err, "sulvo: SIGTERM after SIGINT: the program ends at once; left incomplete: the results file \"" +
                       results + "/results.out\" (the report of the first run up to the USB's block; no block of LSB3 "
                       "or USB3); the history file \"" + results + "/storyLSB2\" (no record of this run: empty); not "
                       "written: the files " + fields[0] + fields_held + ", \"storyUSB2\" (it still holds the records of an "
                       "earlier run), " + fields[1] + fields_held + pair3 + "\n");
    EXPECT_EQ(testenv::read_file(results + "/storyLSB2"), "");
}

namespace {

// Whether the program's main thread sleeps waiting for its input (the
// terminal's reader waits in ppoll, the stop signals let in).
bool waits_for_input(pid_t pid)
{
    if (!asleep(pid)) return false;
    std::ifstream call(process_file(pid, "syscall"));
    long nr = -1;
    return call >> nr && nr == SYS_ppoll;
}

// Everything the pipe's reader `fd` (non-blocking) holds now, appended to `got`.
void drain(int fd, std::string& got)
{
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
}

// Fills the pipe behind the writer `fd` (non-blocking) to its last byte.
void fill(int fd)
{
    const std::string bytes(4096, '.');
    for (std::size_t n = bytes.size(); n > 0; n /= 2)
        while (write(fd, bytes.data(), n) > 0) {}
}

}  // namespace

// A stop while a scan removes an earlier scan's point files under its names
// as it starts. The report said "no output is left incomplete" and left the
// earlier set cut in its middle, unsaid: it names what is left of it, result
// by result, and those files are indeed all that is left of it. The
// program's standard output is a pipe of the test: read up to the question
// of the data file, then filled to its last byte by the test before the
// answer, so that the warning of the first name the removal leaves (a
// directory beyond the scan's count) waits in its write, the names before it
// emptied, those after it untouched. The stop comes there.
TEST(StopSignal, AStopWhileAScanRemovesAnEarlierScansPointFilesNamesWhatIsLeft)
{
    testenv::ScratchDir dir;
    write_arm(32);
    const std::string results = dir.results();
    const std::vector<std::string> earlier = {"eXC_  0", "eXC_  1",   "eXC_  3",     "eXC_  4",
                                              "eXC_1234", "eXC_99998", "eXtrC_  0", "eXtrC_  4"};
    for (const std::string& f : earlier) testenv::write_file(results + "/" + f, "an earlier point\n");
    fs::create_directory(results + "/eXC_  2");
    int out[2] = {-1, -1};
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[0], F_SETPIPE_SZ, 4096);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    // The test's own way in to the pipe, not blocking, apart from the
    // program's (which must block).
    const int filler = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string pipe_name = fs::read_symlink("/proc/self/fd/" + std::to_string(out[1])).string();
    Program::Start s = start("");
    s.out = out[1];
    std::string err, said;
    {
        Program p(s);
        close(out[1]);
        // Detuning in 2 points, two values: the cavity and transmitted fields, lock mode.
        p.send("y\n1\n8\n-0.01\n0.01\n2\n2\n3\n7\n1\n");
        ASSERT_TRUE(p.wait_until(
            [&] {
                drain(out[0], said);
                return contains(said, "->Data file name ?") && waits_for_input(p.pid());
            },
            "the question of the data file"))
            << said << testenv::read_file("err.log");
        drain(out[0], said);
        fill(filler);
        p.send("d.dat\n");
        ASSERT_TRUE(p.wait_until([&] { return blocked_write(p.pid()) == pipe_name; },
                                 "the warning of the directory, waiting in its write"))
            << testenv::read_file("err.log");
        EXPECT_FALSE(fs::exists(results + "/eXC_  1"));
        EXPECT_TRUE(fs::exists(results + "/eXC_  3"));
        p.signal(SIGINT);
        const std::optional<int> st = p.end("SIGINT, in the removal of an earlier scan's point files", kStopped);
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 130) << err;
    }
    close(filler);
    close(out[0]);
    EXPECT_EQ(err, "sulvo: stopped by SIGINT, kind FP, the dialogue of the parameter variation, at the removal of an "
                   "earlier scan's point files\nsulvo: left under this scan's names, not removed: 4 point files of an "
                   "earlier scan, \"" + results + "/eXC_  3\" to \"" + results + "/eXC_99998\"; 2 point files of an "
                   "earlier scan, \"" + results + "/eXtrC_  0\" to \"" + results + "/eXtrC_  4\"\nsulvo: no output "
                   "is left incomplete\n");
    // What is left: the files named, untouched, and the directory; no data file.
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(results)) listing.push_back(e.path().filename().string());
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(listing, (std::vector<std::string>{"FPconvCAR", "e0", "eXC_  2", "eXC_  3", "eXC_  4", "eXC_1234",
                                                 "eXC_99998", "eXtrC_  0", "eXtrC_  4", "results.out"}));
    for (const char* f : {"eXC_  3", "eXC_  4", "eXC_1234", "eXC_99998", "eXtrC_  0", "eXtrC_  4"})
        EXPECT_EQ(testenv::read_file(results + "/" + f), "an earlier point\n") << f;
}

// A stop while the answer to the last question (the data file's name) is
// at hand in a pipe, not yet read: the stop cuts the read short, as it does
// any read, and its report names the earlier scan's point files left under
// the scan's names, as it does once the answer is read (a Ctrl-C comes most
// often right after the answer; through a terminal the line typed is at hand
// the same way). It named none: the answer was not read. A stop while no
// answer has come names none. The program is held in its wait for the
// answer while the answer is written and the stop sent, so that its read
// finds both.
TEST(StopSignal, AStopWithTheLastAnswerAtHandInAPipeNamesTheEarlierPointFilesLeft)
{
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        testenv::ScratchDir dir;
        write_arm(16);
        const std::string results = dir.results();
        for (int i = 0; i < 3; ++i) testenv::write_file(results + "/eXC_  " + std::to_string(i), "an earlier point\n");
        std::string err;
        {
            Program p(start(""));
            // Detuning in 2 points, one value: the cavity field, lock mode.
            p.send("y\n1\n8\n-0.01\n0.01\n2\n1\n3\n1\n");
            ASSERT_TRUE(p.wait_until(
                [&] {
                    return contains(testenv::read_file("out.log"), "->Data file name ?") && waits_for_input(p.pid());
                },
                "the question of the data file"))
                << testenv::read_file("err.log");
            ASSERT_TRUE(p.hold()) << testenv::read_file("err.log");
            if (answered) p.send("d.dat\n");
            p.signal(SIGINT);
            p.signal(SIGCONT);
            const std::optional<int> st = p.end("SIGINT, in the read of the data file's name");
            ASSERT_TRUE(st.has_value());
            err = testenv::read_file("err.log");
            EXPECT_EQ(exit_status(*st), 130) << err;
        }
        const std::string left = "sulvo: left under this scan's names, not removed: 3 point files of an earlier "
                                 "scan, \"" + results + "/eXC_  0\" to \"" + results + "/eXC_  2\"\n";
        EXPECT_EQ(err, "sulvo: stopped by SIGINT, kind FP, the dialogue of the parameter variation, at a read of the "
                       "terminal\n" + (answered ? left : "") + "sulvo: no output is left incomplete\n");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(testenv::read_file(results + "/eXC_  " + std::to_string(i)), "an earlier point\n") << i;
        EXPECT_FALSE(fs::exists(results + "/d.dat"));
    }
}

namespace {

// The program's run in a child (runchild::run), with the stop raised as the
// step `step` of the scan's start begins (sulvo::seam::on_scan_start).
int run_stopped_at_scan_step(const std::string& step)
{
    return runchild::run([&] {
        sulvo::seam::on_scan_start([step](std::string_view s) {
            if (s == step) stopsignal::g_signal = SIGTERM;
        });
    });
}

}  // namespace

// A stop in the first moments of a scan, before its removal of an earlier
// scan's point files has removed any: right after the last answer (the
// data file's name, whose check comes first) or as the search for those
// files begins. The scan once looked up every name its results may take
// (99999 a result), a second or more, and a stop in that time named none of
// the earlier files left. The search reads the folder once and honours no
// stop until it has found them all, so the report names each of the 3005
// files an earlier scan left under the names of the two results, none of
// the names of another form beside them, and says the input found under a
// point's name (a hard link of the run parameter file) as that input,
// apart: the range of the earlier files spans none of it. Every file is
// left as it was.
TEST(StopSignal, AStopAsAScanStartsNamesEveryEarlierPointFileLeft)
{
    struct Step {
        const char* step;  // where the stop is raised
        const char* at;    // where the report says the run stopped
    };
    for (const Step& c : {Step{"the search", "the removal of an earlier scan's point files"},
                          Step{"the check of the data file", "the check of the file names of the scan"}}) {
        SCOPED_TRACE(c.step);
        testenv::ScratchDir dir;
        write_arm(16);
        const std::string results = dir.results();
        std::vector<std::string> earlier;
        for (int i = 0; i < 3000; ++i) {
            const std::string n = std::to_string(i);
            if (i != 1500) earlier.push_back("eXC_" + std::string(n.size() < 3 ? 3 - n.size() : 0, ' ') + n);
        }
        earlier.push_back("eXC_99998");
        for (int i = 0; i < 5; ++i) earlier.push_back("eXtrC_  " + std::to_string(i));
        for (const std::string& f : earlier) testenv::write_file(results + "/" + f, "an earlier point\n");
        fs::create_hard_link("params.in", results + "/eXC_1500");
        const std::vector<std::string> other_forms = {"eXC_012", "eXC_+12", "eXC_   12", "eXC_1234 ", "eXC_99999",
                                                      "eXC_100000", "eXC_", "eXC_  -1", "eXrefC_  0", "xeXC_  1"};
        for (const std::string& f : other_forms) testenv::write_file(results + "/" + f, "not a point\n");
        // What the folder holds after the stop: this, and the first run's outputs.
        std::vector<std::string> before = {"FPconvCAR", "e0", "results.out"};
        for (const auto& e : fs::directory_iterator(results)) before.push_back(e.path().filename().string());
        std::sort(before.begin(), before.end());
        // Detuning in 2 points, two values: the cavity and transmitted fields, lock mode.
        testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n2\n2\n3\n7\n1\nd.dat\n");
        ASSERT_EQ(run_stopped_at_scan_step(c.step), 143) << testenv::read_file("report.txt");
        const std::string r = results + "/";
        EXPECT_EQ(testenv::read_file("report.txt"),
                  "sulvo: stopped by SIGTERM, kind FP, the dialogue of the parameter variation, at " +
                      std::string(c.at) + "\nsulvo: left under this scan's names, not removed: 3000 point files of "
                      "an earlier scan, \"" + r + "eXC_  0\" to \"" + r + "eXC_1499\", \"" + r + "eXC_1501\" to \"" +
                      r + "eXC_99998\"; \"" + r + "eXC_1500\" (it is the run parameter file \"params.in\"); 5 point "
                      "files of an earlier scan, \"" + r + "eXtrC_  0\" to \"" + r + "eXtrC_  4\"\nsulvo: no output "
                      "is left incomplete");
        std::vector<std::string> after;
        for (const auto& e : fs::directory_iterator(results)) after.push_back(e.path().filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        for (const std::string& f : {earlier.front(), earlier.back()})
            EXPECT_EQ(testenv::read_file(results + "/" + f), "an earlier point\n") << f;
        EXPECT_FALSE(contains(testenv::read_file("out.log"), "removed under")) << testenv::read_file("out.log");
    }
}

namespace {

// The run in a child with a stop raised as the `nth` step `step` of the
// scan's start begins, and a second stop signal (SIGUSR2) right after it:
// the program ends at once there, with its line.
int run_with_two_stops_at_scan_step(const std::string& step, int nth)
{
    return runchild::run([step, nth] {
        sulvo::seam::on_scan_start([step, nth](std::string_view s) {
            static int count = 0;
            if (s != step || ++count != nth) return;
            stopsignal::g_signal = SIGTERM;
            raise(SIGUSR2);
        });
    });
}

}  // namespace

// A second stop signal as a scan starts: after its last answer, before the
// search for an earlier scan's point files has ended, and at steps of their
// removal. Its line says what the scan's names may still hold then: any
// earlier point file, before the search has ended; during the removal, the
// entries it left (a hard link of the run parameter file under a point's
// name) and those it has not reached, each result's in a range, none that
// it has removed. It said nothing of them: a user took the names for this
// scan's alone.
TEST(StopSignal, ASecondStopAsAScanStartsNamesTheEarlierPointFilesLeftThen)
{
    struct Row {
        const char* step;
        int nth;       // the step's call at which the stops come
        int removed;   // the point files removed by then, from eXC_  0 on (the fifth is kept)
    };
    for (const Row& c : {Row{"the check of the data file", 1, 0}, Row{"the removal of an entry", 1, 0},
                         Row{"the removal of an entry", 7, 5}, Row{"the removal of an entry", 12, 10}}) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.nth));
        testenv::ScratchDir dir;
        write_arm(16);
        const std::string results = dir.results(), r = results + "/";
        std::vector<std::string> earlier;
        for (int i = 0; i < 10; ++i)
            if (i != 4) earlier.push_back("eXC_  " + std::to_string(i));
        for (int i = 0; i < 3; ++i) earlier.push_back("eXtrC_  " + std::to_string(i));
        for (const std::string& f : earlier) testenv::write_file(r + f, "an earlier point\n");
        fs::create_hard_link("params.in", r + "eXC_  4");
        // Detuning in 2 points, two values: the cavity and transmitted fields, lock mode.
        testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n2\n2\n3\n7\n1\nd.dat\n");
        ASSERT_EQ(run_with_two_stops_at_scan_step(c.step, c.nth), -1) << testenv::read_file("err.log");
        const std::string not_reached = " (the stop cut the look at the entries short: any of them may be a point "
                                        "file of an earlier scan)";
        std::string left;
        if (c.nth == 1 && c.removed == 0 && std::string(c.step) == "the check of the data file") {
            for (const char* name : {"eXC_", "eXtrC_"})
                left += std::string(left.empty() ? "" : "; ") + "any point file of an earlier scan under the names \"" +
                        r + name + "  0\" to \"" + r + name + "99998\" (the search for them had not ended)";
        } else {
            if (c.removed >= 5) left = "\"" + r + "eXC_  4\" (it is the run parameter file \"params.in\"); ";
            const int first = c.removed >= 5 ? c.removed + 1 : c.removed;
            if (first < 10)
                left += std::to_string(10 - first) + " entries not reached, \"" + r + "eXC_  " +
                        std::to_string(first) + "\" to \"" + r + "eXC_  9\"" + not_reached + "; ";
            const int tr = c.removed == 10 ? 1 : 0;
            left += std::to_string(3 - tr) + " entries not reached, \"" + r + "eXtrC_  " + std::to_string(tr) +
                    "\" to \"" + r + "eXtrC_  2\"" + not_reached;
        }
        EXPECT_EQ(testenv::read_file("err.log"), "sulvo: SIGUSR2 after SIGTERM: the program ends at once; left under "
                                                 "this scan's names, not removed: " + left + "\n");
        // What the line says is left is there; what it does not name is removed.
        for (int i = 0; i < 10; ++i) {
            const bool gone = i != 4 && i < (c.removed >= 5 ? c.removed + 1 : c.removed);
            EXPECT_EQ(fs::exists(r + "eXC_  " + std::to_string(i)), !gone) << i;
        }
        EXPECT_EQ(fs::exists(r + "eXtrC_  0"), c.removed < 10);
        EXPECT_TRUE(fs::exists(r + "eXtrC_  2"));
        EXPECT_TRUE(fs::exists("params.in"));
    }
}

// A stop in the dialogue once a field result of the scan is chosen, its
// answers given through a pipe: the names of its point files are known, and
// an answer at hand would have been read. A stop as the dialogue checks the
// names of a result chosen (the check of a long scan's names takes seconds)
// named none of the earlier scan's point files under them; it names those
// under the names of the results chosen so far, the one being checked
// included, as a stop at the last question does, and none when no answer is
// at hand (a user typing). The report's search of the folder takes moments
// (0.1 to 0.2 s for 30000 files): a second stop during it, after a first at
// the check or at the last question (the data file's name written into the
// pipe as the question is asked, so that the stop cuts its read short), said
// only "SIGUSR2 after SIGTERM: the program ends at once"; it says that any
// earlier point file may be left under those names. The program runs in a
// child, its answers in a FIFO that the test and the child hold open.
TEST(StopSignal, AStopWithAnswersAtHandNamesTheEarlierPointFilesOfTheResultsChosen)
{
    struct Row {
        const char* step;    // the step of the scan's start where the first stop comes
        int nth;             // at its nth call
        const char* piped;   // the answers in the pipe from the start
        const char* added;   // the answers the child adds to the pipe at the step
        bool second;         // a second stop during the search of the folder
        const char* at;      // where the report says the run stopped
        std::vector<std::string> named;  // the results whose earlier point files are named
    };
    // Detuning in 2 points, two values: the cavity and transmitted fields, lock mode.
    const std::string slots = "y\n1\n8\n-0.01\n0.01\n2\n2\n3\n7\n";
    const std::string all = slots + "1\nd.dat\n", to_lock = slots + "1\n";
    const char* check = "the check of a field result's names";
    const char* checking = "the check of the file names of the scan";
    const Row rows[] = {
        {check, 1, all.c_str(), "", false, checking, {"eXC_"}},
        {check, 2, all.c_str(), "", false, checking, {"eXC_", "eXtrC_"}},
        {check, 1, "y\n1\n8\n-0.01\n0.01\n2\n2\n3\n", "", false, checking, {}},
        {check, 1, all.c_str(), "", true, "", {"eXC_"}},
        {"the question of the data file", 1, to_lock.c_str(), "d.dat\n", false, "a read of the terminal",
         {"eXC_", "eXtrC_"}},
        {"the question of the data file", 1, to_lock.c_str(), "d.dat\n", true, "", {"eXC_", "eXtrC_"}},
    };
    // A row's failed assertion ends that row alone.
    auto check_row = [](const Row& c) {
        testenv::ScratchDir dir;
        write_arm(16);
        const std::string r = dir.results() + "/";
        std::vector<std::string> earlier;
        for (int i = 0; i < 5; ++i) earlier.push_back("eXC_  " + std::to_string(i));
        for (int i = 0; i < 3; ++i) earlier.push_back("eXtrC_  " + std::to_string(i));
        for (const std::string& f : earlier) testenv::write_file(r + f, "an earlier point\n");
        ASSERT_EQ(mkfifo("answers", 0600), 0);
        const int pipe = open("answers", O_RDWR | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        const std::string piped = c.piped;
        ASSERT_EQ(write(pipe, piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
        const int status = runchild::run([&c, pipe] {
            sulvo::seam::on_scan_start([&c, pipe, calls = 0](std::string_view s) mutable {
                if (s == c.step && ++calls == c.nth) {
                    const std::string added = c.added;
                    if (write(pipe, added.data(), added.size()) != static_cast<ssize_t>(added.size())) _exit(99);
                    stopsignal::g_signal = SIGTERM;
                }
                if (c.second && s == "an entry of the folder" && stopsignal::pending()) raise(SIGUSR2);
            });
        });
        close(pipe);
        const std::string err = testenv::read_file("err.log"), report = testenv::read_file("report.txt");
        std::string named;
        for (const std::string& stem : c.named) {
            const bool cavity = stem == "eXC_";
            named += (named.empty() ? "" : "; ") +
                     (c.second ? "any point file of an earlier scan under the names \"" + r + stem + "  0\" to \"" + r +
                                     stem + "99998\" (the search for them had not ended)"
                               : std::to_string(cavity ? 5 : 3) + " point files of an earlier scan, \"" + r + stem +
                                     "  0\" to \"" + r + stem + "  " + (cavity ? "4" : "2") + "\"");
        }
        const std::string left = named.empty() ? "" : "left under this scan's names, not removed: " + named;
        if (c.second) {
            ASSERT_EQ(status, -1) << err << report;
            const std::string line = "sulvo: SIGUSR2 after SIGTERM: the program ends at once";
            EXPECT_EQ(err, line + (left.empty() ? "" : "; " + left) + "\n");
        } else {
            ASSERT_EQ(status, 143) << err << report;
            EXPECT_EQ(report, "sulvo: stopped by SIGTERM, kind FP, the dialogue of the parameter variation, at " +
                                  std::string(c.at) + "\n" + (left.empty() ? "" : "sulvo: " + left + "\n") +
                                  "sulvo: no output is left incomplete");
        }
        for (const std::string& f : earlier) EXPECT_EQ(testenv::read_file(r + f), "an earlier point\n") << f;
        EXPECT_FALSE(fs::exists(r + "d.dat"));
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.nth) + (c.second ? ", two stops" : "") + ", " +
                     std::to_string(std::string(c.piped).size()) + " bytes piped");
        check_row(c);
    }
}

// A scan's start over 2000 directories under its point names beyond its
// count, each kept and said. The words of a second stop, made again as the
// removal deals with each entry, appended every entry kept, so that an entry
// cost in proportion to all those kept before it (6000 directories took 11 s,
// 16000 took 91 s). What the line shows of them is cut to what it holds
// anyway: the words the run's progress holds at each entry stay within a
// bound of that size, so that their cost grows with the entries in
// proportion, and two stops as the last entry's removal begins still give a
// line that names the first directories kept and says it is cut, where an
// entry's words end: the results folder's path holds ", " and "; ", inside
// which a cut at the last separator that fits fell.
TEST(StopSignal, TheWordsOfASecondStopStayBoundedAsAScanKeepsThousandsOfEntries)
{
    testenv::ScratchDir dir;
    write_arm(16);
    const std::string r = dir.path() + "/a, b; c/";
    fs::create_directory(r);
    setenv("TMPDIR", r.c_str(), 1);
    constexpr int kept = 2000;
    auto point = [](int i) {
        const std::string n = std::to_string(i);
        return "eXC_" + std::string(n.size() < 3 ? 3 - n.size() : 0, ' ') + n;
    };
    // The scan's own two points are free: a directory there is refused by the dialogue.
    for (int i = 2; i < kept + 2; ++i) fs::create_directory(r + point(i));
    // Detuning in 2 points, one value: the cavity field, lock mode.
    testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n2\n1\n3\n1\nd.dat\n");
    const int status = runchild::run([] {
        sulvo::seam::on_scan_start([longest = std::size_t{0}, entries = 0](std::string_view s) mutable {
            if (s != "the removal of an entry") return;
            longest = std::max(longest, sulvo::progress().earlier_points.text.size());
            if (++entries < kept) return;
            std::ofstream("longest") << longest;
            stopsignal::g_signal = SIGTERM;
            raise(SIGUSR2);
        });
    });
    const std::string line = testenv::read_file("err.log");
    ASSERT_EQ(status, -1) << line;
    EXPECT_LE(std::stoul(testenv::read_file("longest")), stopsignal::words_size + 1024);
    EXPECT_TRUE(line.starts_with("sulvo: SIGUSR2 after SIGTERM: the program ends at once; left under this scan's "
                                 "names, not removed: \"" + r + point(2) + "\" (it is a directory); \"" + r +
                                 point(3) + "\" (it is a directory); "))
        << line;
    EXPECT_TRUE(line.ends_with("\" (it is a directory)" + std::string(stopsignal::words_cut) + "\n")) << line;
    EXPECT_TRUE(fs::is_directory(r + point(kept + 1)));
}

// A stop as the search for an earlier scan's point files reads a folder too
// large to be read within the search's grace (half a second; a million
// entries take 0.2 to 0.8 s): the search is cut short, so the stop waits
// moments only, and its report says that names the search had not reached
// may hold more, for each result whose folder it cut. The folder is made
// slow here by a pause of 0.6 s at an entry of its reading: at the first,
// before any name is found (the removal then has no name to look for a stop
// at, and the stop is said before it begins), or at the second.
TEST(StopSignal, AStopCutsTheSearchOfALargeFolderShortAndSaysSo)
{
    for (const int slow : {1, 2}) {
        SCOPED_TRACE(slow);
        testenv::ScratchDir dir;
        write_arm(16);
        const std::string results = dir.results();
        std::vector<std::string> earlier;
        for (int i = 0; i < 5; ++i) {
            earlier.push_back("eXC_  " + std::to_string(i));
            earlier.push_back("eXtrC_  " + std::to_string(i));
        }
        for (const std::string& f : earlier) testenv::write_file(results + "/" + f, "an earlier point\n");
        // Detuning in 2 points, two values: the cavity and transmitted fields, lock mode.
        testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n2\n2\n3\n7\n1\nd.dat\n");
        const int status = runchild::run([slow] {
            sulvo::seam::on_scan_start([slow, entries = 0](std::string_view s) mutable {
                if (s == "the search") stopsignal::g_signal = SIGTERM;
                if (s == "an entry of the folder" && ++entries == slow)
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
            });
        });
        const std::string report = testenv::read_file("report.txt");
        ASSERT_EQ(status, 143) << report;
        const std::string r = results + "/";
        EXPECT_TRUE(report.starts_with("sulvo: stopped by SIGTERM, kind FP, the dialogue of the parameter variation, "
                                       "at the removal of an earlier scan's point files\nsulvo: left under this "
                                       "scan's names, not removed: "))
            << report;
        for (const char* stem : {"eXC_", "eXtrC_"}) {
            EXPECT_TRUE(contains(report, "any other point file of an earlier scan under the names \"" + r + stem +
                                             "  0\" to \"" + r + stem + "99998\" (the search for them was cut short "
                                             "by the stop)"))
                << report;
        }
        // Found before the cut, a name is not looked at in the time left:
        // it is no point file the report has seen.
        EXPECT_FALSE(contains(report, "point files of an earlier scan, ")) << report;
        EXPECT_FALSE(contains(report, "point file of an earlier scan, ")) << report;
        EXPECT_TRUE(report.ends_with("\nsulvo: no output is left incomplete")) << report;
        for (const std::string& f : earlier)
            EXPECT_EQ(testenv::read_file(results + "/" + f), "an earlier point\n") << f;
        EXPECT_FALSE(contains(testenv::read_file("out.log"), "removed under")) << testenv::read_file("out.log");
    }
}

// A stop that cuts short the look at the entries that the search found
// under the scan's names (a folder whose look outlasts the grace of a stop:
// a busy machine, a slow file system). Each entry is counted as an earlier
// point file only once the look has seen it: a symbolic link to the mirror
// file under a point's name, not reached, was counted among the point files
// and spanned by their range, as if the scan had found it one of them. The
// entries not reached are said apart, with their names, as entries that
// may be point files; one seen that is no point file (a second link to the
// mirror file) is said with its cause. Twenty entries, links at points 3
// and 10; the look is made slow by a pause of 0.6 s before its 11th entry,
// or the search before its last read of the folder (every name found, none
// looked at). Every entry is left as it was.
TEST(StopSignal, AStopThatCutsTheLookSaysTheEntriesNotReachedApart)
{
    struct Case {
        const char* step;  // the step of the scan's start made slow
        bool last_read;    // at the search's last read of the folder (else: at the 11th step)
        const char* left;  // what the report says is left, "R/" for the results folder
    };
    const std::string link = "(it leads to the mirror file \"mirrors.in\")";
    const std::string not_reached = "(the stop cut the look at the entries short: any of them may be a point file of "
                                    "an earlier scan)";
    const Case cases[] = {
        {"a look at an entry", false,
         "9 point files of an earlier scan, \"R/eXC_  0\" to \"R/eXC_  2\", \"R/eXC_  4\" to \"R/eXC_  9\"; "
         "\"R/eXC_  3\" LINK; 10 entries not reached, \"R/eXC_ 10\" to \"R/eXC_ 19\" NOTREACHED"},
        {"an entry of the folder", true,
         "20 entries not reached, \"R/eXC_  0\" to \"R/eXC_ 19\" NOTREACHED; any other point file of an earlier "
         "scan under the names \"R/eXC_  0\" to \"R/eXC_99998\" (the search for them was cut short by the stop)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        testenv::ScratchDir dir;
        write_arm(16);
        const std::string results = dir.results();
        const std::string mirrors = fs::absolute("mirrors.in").string();
        for (int i = 0; i < 20; ++i) {
            const std::string n = std::to_string(i);
            const std::string name = results + "/eXC_" + std::string(3 - n.size(), ' ') + n;
            if (i == 3 || i == 10) fs::create_symlink(mirrors, name);
            else testenv::write_file(name, "an earlier point\n");
        }
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(results)) before.push_back(e.path().filename().string());
        before.insert(before.end(), {"FPconvCAR", "e0", "results.out"});
        std::sort(before.begin(), before.end());
        // Detuning in 2 points, one value: the cavity field, lock mode.
        testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n2\n1\n3\n1\nd.dat\n");
        const int status = runchild::run([&c, &results] {
            sulvo::seam::on_scan_start([&c, &results, steps = 0, slow = 11](std::string_view s) mutable {
                if (s == "the search") {
                    stopsignal::g_signal = SIGTERM;
                    // Its reads give every entry, "." and ".." among them,
                    // then the end: the pause comes before that last read.
                    if (c.last_read) slow = static_cast<int>(std::distance(fs::directory_iterator(results),
                                                                          fs::directory_iterator())) + 3;
                }
                if (s == c.step && ++steps == slow) std::this_thread::sleep_for(std::chrono::milliseconds(600));
            });
        });
        const std::string report = testenv::read_file("report.txt");
        ASSERT_EQ(status, 143) << report;
        std::string left = c.left;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"R/", results + "/"}, {"LINK", link},
                                       {"NOTREACHED", not_reached}})
            for (std::size_t at = left.find(from); at != std::string::npos; at = left.find(from, at + to.size()))
                left.replace(at, from.size(), to);
        EXPECT_EQ(report, "sulvo: stopped by SIGTERM, kind FP, the dialogue of the parameter variation, at the "
                          "removal of an earlier scan's point files\nsulvo: left under this scan's names, not "
                          "removed: " + left + "\nsulvo: no output is left incomplete");
        std::vector<std::string> after;
        for (const auto& e : fs::directory_iterator(results)) after.push_back(e.path().filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        for (const char* l : {"/eXC_  3", "/eXC_ 10"}) EXPECT_TRUE(fs::is_symlink(results + l)) << l;
    }
}

// A stop in a scan's point that leaves one of the point's outputs not
// written says it of that one file in the singular: an FP scan of one field
// result, stopped in its first point's passes, after the first record of
// the history file.
TEST(StopSignal, AStopThatLeavesOneFileNotWrittenSaysTheFile)
{
    testenv::ScratchDir dir;
    write_arm(16);
    const std::string results = dir.results();
    // Detuning in 2 points, one value: the cavity field, lock mode.
    testenv::write_file("answers", "y\n1\n8\n-0.01\n0.01\n2\n1\n3\n1\nd.dat\n");
    const int status = runchild::run([] {
        textio::seam::after_writing([](const std::string& name) {
            if (name.ends_with("/FPconvCAR") && sulvo::progress().part.rfind("point 1 ", 0) == 0)
                stopsignal::g_signal = SIGTERM;
        });
    });
    const std::string report = testenv::read_file("report.txt");
    ASSERT_EQ(status, 143) << report;
    const std::string last = report.substr(report.rfind('\n') + 1);
    EXPECT_EQ(last, "sulvo: left incomplete: the results file \"" + results + "/results.out\" (no report of this "
                    "point); the data file \"" + results + "/d.dat\" (its header only); the history file \"" +
                    results + "/FPconvCAR\" (its records up to the stop); not written: the file \"eXC_  0\"")
        << report;
}

// A longer scan over a shorter one's point files, stopped as its 4th point
// starts: a 5-point scan, then a 9-point scan held once its data file holds
// its 3rd point. Its point files were written over the earlier ones only as
// far as it came, so the files of the earlier scan's points 4 and 5 stood
// under its names beside a data file of 3 rows. The earlier files are removed
// as the scan starts: what the results folder holds under its names is its
// own points, in an unbroken run from the first, wherever in its 4th point
// (or after) the stop came.
TEST(StopSignal, AStoppedScanLeavesOnlyItsOwnPointFiles)
{
    testenv::ScratchDir dir;
    write_arm(64);
    const std::string results = dir.results();
    // Detunings that the two scans do not share, so that no point file of
    // one holds the same field as one of the other.
    auto scan = [](const char* range, int points) {
        return "y\n1\n8\n" + std::string(range) + std::to_string(points) + "\n2\n1\n3\n1\nd.dat\n";
    };
    testenv::write_file("answers", scan("-0.01\n0.01\n", 5));
    {
        Program p(start("answers"));
        const std::optional<int> st = p.end("the end of the 5-point scan", deadline::kRun);
        ASSERT_TRUE(st.has_value());
        ASSERT_EQ(exit_status(*st), 0) << testenv::read_file("err.log");
    }
    std::vector<std::string> earlier;
    for (int i = 0; i < 5; ++i) earlier.push_back(testenv::read_file(results + "/eXC_  " + std::to_string(i)));
    fs::remove(results + "/d.dat");
    testenv::write_file("answers", scan("-0.0093\n0.0107\n", 9));
    std::string err;
    {
        Program p(start("answers"));
        // The header, a blank record, then a row a point.
        ASSERT_TRUE(p.wait_until([&] { return testenv::read_lines(results + "/d.dat").size() >= 5; },
                                 "the 3rd point in the data file"));
        ASSERT_TRUE(p.hold()) << testenv::read_file("err.log");
        p.signal(SIGINT);
        p.signal(SIGCONT);
        const std::optional<int> st = p.end("SIGINT, in the scan");
        ASSERT_TRUE(st.has_value());
        err = testenv::read_file("err.log");
        EXPECT_EQ(exit_status(*st), 130) << err;
    }
    const std::size_t rows = testenv::read_lines(results + "/d.dat").size() - 2;
    ASSERT_GE(rows, 3u);
    ASSERT_LT(rows, 9u) << "the scan ended before the stop";
    std::vector<std::string> points;
    for (const auto& e : fs::directory_iterator(results))
        if (const std::string n = e.path().filename().string(); n.rfind("eXC_", 0) == 0) points.push_back(n);
    std::sort(points.begin(), points.end());
    // The points of the data file's rows, and the next point's file when the
    // stop came between its field file and its row.
    ASSERT_GE(points.size(), rows) << err;
    ASSERT_LE(points.size(), rows + 1) << err;
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i]);
        EXPECT_EQ(points[i], "eXC_  " + std::to_string(i));
        const std::string text = testenv::read_file(results + "/" + points[i]);
        EXPECT_TRUE(std::find(earlier.begin(), earlier.end(), text) == earlier.end()) << "an earlier scan's point";
    }
}
