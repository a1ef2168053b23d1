// The inputs the standard streams are compared with before their first byte
// (runfiles::stream_inputs): what the look ahead takes, and what it costs on
// a large file given in the wrong place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "files/stopsignal.hpp"
#include "files/lookahead.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"
#include "support/alloc_count.hpp"
#include "support/deadline.hpp"
#include "support/stat_count.hpp"
#include "support/testenv.hpp"

namespace fs = std::filesystem;

namespace {

// A surface map of n x n samples, each distinct (a measured map's heights):
// counts, limits, samples, one to a line.
std::string measured_map(int n)
{
    std::string m = std::to_string(n) + "\n" + std::to_string(n) + "\n-0.17\n0.17\n-0.17\n0.17\n";
    for (long k = 0; k < long(n) * n; ++k) m += textio::free_real(1e-9 + 1e-15 * double(k)) + "\n";
    return m;
}

// The inputs found, and the names the C library was asked to look up for them.
struct Found {
    std::vector<std::string> what;
    long lookups = 0;
};

Found find_inputs()
{
    Found f;
    stat_count::calls = 0;
    stat_count::on = true;
    std::vector<textio::NamedFile> in;
    sulvo::runfiles::stream_inputs(in);
    stat_count::on = false;
    f.lookups = stat_count::calls;
    for (const textio::NamedFile& n : in) f.what.push_back(n.what);
    return f;
}

bool names(const Found& f, const std::string& part)
{
    for (const std::string& w : f.what)
        if (w.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// A map of 300 x 300 distinct samples in the wrong place of the file list:
// given as the mirror file (its second record), or named on a fourth line.
// The look ahead looked up every distinct first word of every line, a map's
// samples among them: 90000 look-ups (a 2001 x 2001 map took 10 to 90 s,
// the stop signals held). The mirror file's look ahead ends at its bound of
// records, and a line after the file list's second record names no file the
// run reads: a bounded number of look-ups, and the map named on the fourth
// line is no input.
TEST(StreamInputs, AMapInTheWrongPlaceOfTheFileListCostsBoundedLookUps)
{
    struct Case {
        const char* what;
        std::string list;  // paramfiles.in
        bool map_taken;    // the map is an input (the mirror file)
    };
    const Case cases[] = {
        {"a map given as the mirror file", "params.in\n'CARTES/big.map'\nresults.out\n", true},
        {"a map named on a fourth line", "params.in\nmirrors.in\nresults.out\n'CARTES/big.map'\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {}, {});
        fs::create_directories("CARTES");
        testenv::write_file("CARTES/big.map", measured_map(300));
        testenv::write_file("paramfiles.in", c.list);
        const Found f = find_inputs();
        EXPECT_LE(f.lookups, textio::look_ahead_records + 200);
        EXPECT_EQ(names(f, "big.map"), c.map_taken);
    }
}

// A file of 10000 lines, each a distinct word (a word list, a log given by
// mistake as the mirror file), whose last line names a map that exists: the
// look ahead reads the records a mirror file can have and no more, so it
// looks up a bounded number of names and never reaches the map (which the
// run, reading the mirror file's records, never reads either). With CR line
// ends too: counted at LF alone, the whole file was one record, read to its
// end with a look-up per word (2 000 000 such lines: 10 s, the stop signals
// held).
TEST(StreamInputs, TheLookUpsOfAFileAreBounded)
{
    for (const char* end : {"\n", "\r"}) {
        SCOPED_TRACE(end[0] == '\n' ? "LF line ends" : "CR line ends");
        testenv::ScratchDir dir;
        testenv::write_example("fp", {}, {});
        fs::create_directories("CARTES");
        testenv::write_file("CARTES/etm.map", "1\n1\n-0.1\n0.1\n-0.1\n0.1\n0\n");
        std::string words;
        for (int k = 0; k < 10000; ++k) words += "word" + std::to_string(k) + " ! a line of notes" + end;
        testenv::write_file("notes.txt", words + "etm.map" + end);
        testenv::write_file("paramfiles.in", "params.in\nnotes.txt\nresults.out\n");
        const Found f = find_inputs();
        EXPECT_LE(f.lookups, textio::look_ahead_records + 200);
        EXPECT_FALSE(names(f, "etm.map"));
    }
}

// Large files of few records in the wrong place: line ends or NUL bytes by
// the gigabyte as the mirror file, or before the file list's records. Each
// is read up to its byte bound and no further (a name after that is not
// reached), the file list too. Bounded
// in records alone, each was read to its end with the stop signals held
// (1 GB: a stop honoured up to 2.3 s late; before the file list's records,
// 3 to 8 s).
TEST(StreamInputs, AFileOfFewRecordsIsReadUpToItsByteBound)
{
    struct Case {
        const char* what;
        std::string fill;  // repeated to the bound and a little beyond
        std::size_t bound;
        bool file_list;    // before the file list's records (else the mirror file's)
    };
    const Case cases[] = {
        {"line ends as the mirror file", "\n", textio::look_ahead_bytes, false},
        {"NUL bytes as the mirror file", std::string(1, '\0'), textio::look_ahead_bytes, false},
        {"line ends before the file list's records", "\n", textio::look_ahead_bytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {}, {});
        fs::create_directories("CARTES");
        testenv::write_file("CARTES/etm.map", "1\n1\n-0.1\n0.1\n-0.1\n0.1\n0\n");
        std::string fill;
        fill.reserve(c.bound + 4096);
        while (fill.size() < c.bound + 4096) fill += c.fill;
        if (c.file_list) {
            testenv::write_file("paramfiles.in", fill + "params.in\nmirrors.in\nresults.out\n");
        } else {
            testenv::write_file("filler.in", fill + "\netm.map\n");
            testenv::write_file("paramfiles.in", "params.in\nfiller.in\nresults.out\n");
        }
        const Found f = find_inputs();
        EXPECT_FALSE(names(f, c.file_list ? "mirrors.in" : "etm.map")) << ::testing::PrintToString(f.what);
    }
}

// The file list is read through a small buffer: a file list of 4 GiB (its
// three records, then a hole) costs no allocation of 256 KiB or more, and its
// names are read. An allocation of that size is refused here
// (std::bad_alloc), so a buffer grown to the file's or the bound's size fails
// at once.
TEST(StreamInputs, TheFileListIsReadThroughASmallBuffer)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    testenv::write_file("paramfiles.in", "params.in\nmirrors.in\nresults.out\n");
    ASSERT_EQ(truncate("paramfiles.in", off_t(4) << 30), 0);
    alloc_count::big_allocs = 0;
    alloc_count::big_size = std::size_t(256) << 10;
    alloc_count::on_big = [] { throw std::bad_alloc(); };
    Found f;
    EXPECT_NO_THROW(f = find_inputs());
    stat_count::on = false;
    alloc_count::on_big = nullptr;
    alloc_count::big_size = ~std::size_t(0);
    EXPECT_EQ(alloc_count::big_allocs, 0);
    EXPECT_TRUE(names(f, "the run parameter file \"params.in\"")) << ::testing::PrintToString(f.what);
    EXPECT_TRUE(names(f, "the mirror file \"mirrors.in\"")) << ::testing::PrintToString(f.what);
}

namespace {

// A look-up made longer than the look's grace. The first stop arms the
// program's tick (SIGALRM every 0.1 s, to cut blocked calls short), which
// would end a usleep() at the tick, the look-up then shorter than the grace
// and the test a race; sleep_for sleeps on after each interruption for the
// time left.
void sleep_through_ticks(std::chrono::milliseconds t) { std::this_thread::sleep_for(t); }

// The CPU time of the calling thread, and a look-up that costs `t` of it (a
// name through thousands of folders: its cost is the kernel's work).
std::chrono::nanoseconds thread_work()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
void work_for(std::chrono::milliseconds t)
{
    const auto from = thread_work();
    while (thread_work() - from < t) {
    }
}

// The look-up at which SIGTERM is sent to the process itself.
long g_stop_at = 0;
void stop_here()
{
    if (stat_count::calls == g_stop_at) raise(SIGTERM);
}

// A look-up as slow as one through thousands of folders (`d/d/.../d/x`),
// SIGTERM sent at the g_stop_at-th.
void slow_look_up()
{
    usleep(2000);
    stop_here();
}

// A child that runs the check of the standard streams, standard output on
// "out.log" and standard error appended to `err_file`, `on_call` called at
// each look-up and SIGTERM sent at the fifth, then the run: its exit status
// (2: a stream refused), where the run stopped ("said.txt") and the look-ups
// the check made ("calls.txt").
std::optional<int> check_stopped_at_a_look_up(const char* err_file, void (*on_call)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        stopsignal::install();
        const int out = open("out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file, O_WRONLY | O_APPEND);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(99);
        streams::seam::forget_check();
        streams::find_inputs_with(sulvo::runfiles::stream_inputs);
        g_stop_at = 5;
        stat_count::calls = 0;
        stat_count::on_call = on_call;
        stat_count::on = true;
        streams::check();
        stat_count::on = false;
        const long calls = stat_count::calls;
        std::string said = "no stop";
        try {
            sulvo::run();
        } catch (const stopsignal::Stopped& e) {
            said = sulvo::progress().part + ", at " + e.at;
        } catch (const textio::RunError& e) {
            said = e.what();
        }
        testenv::write_file("said.txt", said);
        testenv::write_file("calls.txt", std::to_string(calls));
        _exit(streams::refused() ? 2 : 0);
    }
    if (pid < 0) return std::nullopt;
    return deadline::wait_child(pid, deadline::kRun, "the run stopped during its check");
}

}  // namespace

// SIGTERM sent while the check of the standard streams looks at a map given
// as the mirror file, standard error appended to that map. The stop waits for
// the check's end, which comes within moments (stopsignal::look_grace: a stop
// that cut it short at once would leave the map unnamed, and the stop's
// report would go into it), and the run then stops naming that check. It was
// reported at "the opening of the file paramfiles.in", the next look for a
// stop, after a hold as long as the finder's look-ups (10 to 90 s on a 2001
// x 2001 map).
TEST(StreamInputs, AStopDuringTheCheckIsReportedAsTheCheck)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    fs::create_directories("CARTES");
    const std::string map = measured_map(100);
    testenv::write_file("CARTES/big.map", map);
    testenv::write_file("paramfiles.in", "params.in\n'CARTES/big.map'\nresults.out\n");
    const std::optional<int> st = check_stopped_at_a_look_up("CARTES/big.map", stop_here);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << *st;
    EXPECT_EQ(testenv::read_file("said.txt"), "the start-up, at the check of the standard streams");
    EXPECT_EQ(testenv::read_file("CARTES/big.map"), map) << "the map changed";
}

// A mirror file of 4000 lines, each a word the look looks up, each look-up
// slow: a stop sent at the fifth waited for the look's end, thousands of
// look-ups later (4000 words through 1995 folders each: honoured 1.1 s late
// here, 2 to 3.7 s at a load of 30). It is looked for between look-ups and
// cuts the look short after moments (stopsignal::look_grace). Standard
// error, appended to the mirror file, is refused as that input, known
// before its words; standard output, a log the look had yet to compare with
// the words' files, is refused too: neither is written.
TEST(StreamInputs, AStopIsHonouredBetweenSlowLookUps)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    std::string words;
    for (int k = 0; k < 4000; ++k) words += "w" + std::to_string(k) + " ! a word looked up\n";
    testenv::write_file("words.in", words);
    testenv::write_file("paramfiles.in", "params.in\nwords.in\nresults.out\n");
    const std::optional<int> st = check_stopped_at_a_look_up("words.in", slow_look_up);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << *st;
    EXPECT_EQ(testenv::read_file("said.txt"), "the start-up, at the check of the standard streams");
    // 0.1 s of 2 ms look-ups after the stop, against more than 4000.
    EXPECT_LT(std::stol(testenv::read_file("calls.txt")), 1000);
    EXPECT_EQ(testenv::read_file("out.log"), "");
    EXPECT_EQ(testenv::read_file("words.in"), words) << "the mirror file changed";
}

namespace {

// The kinds of stream a test gives standard error (or output): a log, a pipe,
// a terminal (a pseudo-terminal), /dev/null.
enum class Stream { log, pipe, terminal, null };

const char* stream_words(Stream s)
{
    switch (s) {
    case Stream::log: return "a log";
    case Stream::pipe: return "a pipe";
    case Stream::terminal: return "a terminal";
    case Stream::null: return "/dev/null";
    }
    return "";
}

// One end for the child to write and one for the test to read: a pipe, or a
// pseudo-terminal's two sides (its master read without waiting); for a log,
// the file `log` ("" to read), for /dev/null the device (nothing to read).
struct Ends {
    int write = -1, read = -1;
    std::string log;

    Ends(Stream s, const std::string& log_name)
    {
        if (s == Stream::pipe) {
            int p[2];
            if (pipe(p) == 0) read = p[0], write = p[1];
        } else if (s == Stream::terminal) {
            read = posix_openpt(O_RDWR | O_NOCTTY);
            if (read >= 0 && grantpt(read) == 0 && unlockpt(read) == 0) {
                write = open(ptsname(read), O_WRONLY | O_NOCTTY);
                fcntl(read, F_SETFL, O_NONBLOCK);
            }
        } else if (s == Stream::null) {
            write = open("/dev/null", O_WRONLY);
        } else {
            log = log_name;
            write = open(log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
    }
    ~Ends()
    {
        for (const int fd : {write, read})
            if (fd >= 0) close(fd);
    }
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;

    // What the child wrote, once it has ended (a terminal's CRs dropped).
    std::string text()
    {
        if (!log.empty()) return testenv::read_file(log);
        if (write >= 0) close(write);
        write = -1;
        std::string t;
        char b[4096];
        ssize_t n;
        while (read >= 0 && (n = ::read(read, b, sizeof b)) > 0) t.append(b, std::size_t(n));
        std::erase(t, '\r');
        return t;
    }
};

// A child that runs the check of the standard streams with standard output
// and standard error on `out` and `err`, the stop signals of its own (their
// default, then the handler), `on_call` called at each look-up the check
// makes, SIGTERM recorded before the check begins when `stop_first` (a stop
// sent before the program started, let in at the installation); then the
// run, and the report of its stop as the program writes it: whether it was
// written ("said.txt": "said", or "said nowhere"). The check's look-ups
// ("calls.txt") and CPU time in ms ("work.txt"). Its wait status.
std::optional<int> check_with_streams(const Ends& out, const Ends& err, void (*on_call)(), bool stop_first = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) signal(sig, SIG_DFL);
        stopsignal::install();
        if (out.write < 0 || err.write < 0 || dup2(out.write, 1) < 0 || dup2(err.write, 2) < 0) _exit(99);
        for (const int fd : {out.write, out.read, err.write, err.read})
            if (fd > 2) close(fd);
        streams::seam::forget_check();
        streams::find_inputs_with(sulvo::runfiles::stream_inputs);
        stat_count::calls = 0;
        stat_count::on_call = on_call;
        if (stop_first) raise(SIGTERM);
        const auto work = thread_work();
        stat_count::on = true;
        streams::check();
        stat_count::on = false;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(thread_work() - work).count();
        testenv::write_file("calls.txt", std::to_string(stat_count::calls));
        testenv::write_file("work.txt", std::to_string(ms));
        bool said = false;
        try {
            sulvo::run();
        } catch (const stopsignal::Stopped& e) {
            said = streams::error(sulvo::stop_message(e, sulvo::progress(), {}));
        } catch (const textio::RunError&) {
        }
        testenv::write_file("said.txt", said ? "said" : "said nowhere");
        _exit(0);
    }
    if (pid < 0) return std::nullopt;
    return deadline::wait_child(pid, deadline::kRun, "the check of the standard streams");
}

// The stop at the fifth look-up, and a sixth look-up longer than the
// look's grace (stopsignal::look_grace): the look is cut short at its next
// step.
void stop_then_wait()
{
    if (stat_count::calls == 5) raise(SIGTERM);
    if (stat_count::calls == 6) sleep_through_ticks(std::chrono::milliseconds(150));
}

}  // namespace

// A look cut short by a stop refuses a stream that writes a file with a name
// (the log on standard output: a file it had yet to compare with the inputs)
// and no other: standard error on a terminal, /dev/null or a pipe is no
// input, and the stop's report is said there, with why the log is refused.
// A cut look that refused every stream said the report nowhere.
TEST(StreamInputs, ACutLookRefusesOnlyAStreamThatWritesANamedFile)
{
    for (const Stream s : {Stream::terminal, Stream::null, Stream::pipe}) {
        SCOPED_TRACE(std::string("standard error on ") + stream_words(s));
        testenv::ScratchDir dir;
        testenv::write_example("fp", {}, {});
        Ends out(Stream::log, "out.log"), err(s, "");
        ASSERT_GE(err.write, 0);
        const std::optional<int> st = check_with_streams(out, err, stop_then_wait);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
        EXPECT_EQ(testenv::read_file("said.txt"), "said");
        EXPECT_EQ(testenv::read_file("out.log"), "");
        if (s == Stream::null) continue;
        const std::string said = err.text();
        EXPECT_NE(said.find("sulvo: standard output writes the file \"" + dir.path() + "/out.log\"" +
                            streams::unchecked_rule + "\n"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("sulvo: stopped by SIGTERM, the start-up, at the check of the standard streams"),
                  std::string::npos)
            << said;
    }
}

namespace {

// A wait of the look that costs it no work: the third look-up comes back
// 0.5 s late, as on a machine whose CPUs are all busy.
void wait_at_the_third_look_up()
{
    if (stat_count::calls == 3) sleep_through_ticks(std::chrono::milliseconds(500));
}

// Each look-up of a word of the mirror file ("w17") costs 5 ms of CPU time.
void costly_look_up()
{
    if (std::string_view(stat_count::path).find("/w") != std::string_view::npos) work_for(std::chrono::milliseconds(5));
}

// The stream appended to the input `file` (`2>> mirrors.in`).
void append_to(Ends& e, const char* file)
{
    close(e.write);
    e.log = file;
    e.write = open(file, O_WRONLY | O_APPEND);
}

}  // namespace

// A stop pending as the program starts (sent before it, let in at the
// installation), standard error appended to the mirror file, standard output
// a log: the check's look ends, whatever the clock says meanwhile, so
// standard error is refused as that input and the report is said on the log
// (with why standard error is refused), the mirror file unchanged. The stop
// waited 0.1 s by the clock: on a busy machine (70000 blank lines before the
// file list's records, 30 runs side by side at a load of 45) the look was cut
// short, the log refused as unchecked too, and the stop said nowhere; here a
// look-up 0.5 s late stands for that.
TEST(StreamInputs, AStopPendingAtTheStartWaitsForTheLooksWorkNotTheClock)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    const std::string mirrors = testenv::read_file("mirrors.in");
    Ends out(Stream::log, "out.log"), err(Stream::null, "");
    append_to(err, "mirrors.in");
    ASSERT_GE(out.write, 0);
    ASSERT_GE(err.write, 0);
    const std::optional<int> st = check_with_streams(out, err, wait_at_the_third_look_up, true);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_GT(std::stol(testenv::read_file("calls.txt")), 3);
    EXPECT_EQ(testenv::read_file("said.txt"), "said");
    EXPECT_EQ(testenv::read_file("mirrors.in"), mirrors) << "the mirror file changed";
    const std::string said = out.text();
    EXPECT_NE(said.find("sulvo: standard error is the mirror file \"mirrors.in\"" + std::string(streams::input_rule) +
                        "\nsulvo: stopped by SIGTERM, the start-up, at the check of the standard streams"),
              std::string::npos)
        << said;
}

// The same stop, the mirror file 4000 lines of a word each, every look-up
// costing 5 ms of CPU time (20 s for all): the look is cut short within
// about a second of its own work, the stop honoured there; standard error,
// appended to the mirror file (known before its words), is refused as that
// input, and the report said on standard output, a pipe.
TEST(StreamInputs, AStopPendingAtTheStartEndsTheLookWithinASecondOfItsWork)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    std::string words;
    for (int k = 0; k < 4000; ++k) words += "w" + std::to_string(k) + " ! a word looked up\n";
    testenv::write_file("words.in", words);
    testenv::write_file("paramfiles.in", "params.in\nwords.in\nresults.out\n");
    Ends out(Stream::pipe, ""), err(Stream::null, "");
    append_to(err, "words.in");
    ASSERT_GE(out.write, 0);
    ASSERT_GE(err.write, 0);
    const std::optional<int> st = check_with_streams(out, err, costly_look_up, true);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    // 1 s of 5 ms look-ups: about 200, against more than 4000.
    EXPECT_LT(std::stol(testenv::read_file("calls.txt")), 400);
    EXPECT_LT(std::stol(testenv::read_file("work.txt")), 2000);
    EXPECT_EQ(testenv::read_file("said.txt"), "said");
    EXPECT_EQ(testenv::read_file("words.in"), words) << "the mirror file changed";
    const std::string said = out.text();
    EXPECT_NE(said.find("sulvo: standard error is the mirror file \"words.in\"" + std::string(streams::input_rule) +
                        "\nsulvo: stopped by SIGTERM, the start-up, at the check of the standard streams"),
              std::string::npos)
        << said;
}

namespace {

// The two stop signals of a row, sent 1 ms apart at the fifth look-up of the
// check; "went on" is written when the program outlives the second.
int g_first = 0, g_second = 0;
void two_stops()
{
    if (stat_count::calls != 5) return;
    raise(g_first);
    usleep(1000);
    raise(g_second);
    testenv::write_file("went-on.txt", "the check went on after the second stop signal");
}

}  // namespace

// Two stop signals 1 ms apart while the check of the standard streams looks
// at the inputs: the second ends the program at once, by that signal (a
// second SIGQUIT by _exit(131), without a core), with its one line on a
// stream that writes no file with a name (standard error, else standard
// output, on a terminal or a pipe; standard error when both are terminals or
// both pipes), nowhere when both write named files (a log may be an input
// the look has yet to find). The signals were held during the look: the
// program went on, was stopped 0.1 s later by the lower-numbered signal's
// default action (SIGTERM after SIGINT either way), and wrote no line.
TEST(StreamInputs, ASecondStopSignalDuringTheCheckEndsTheProgramAtOnce)
{
    const std::pair<int, int> pairs[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGHUP, SIGHUP}, {SIGUSR1, SIGQUIT}};
    const std::pair<Stream, Stream> streams_of[] = {
        {Stream::log, Stream::pipe}, {Stream::log, Stream::terminal}, {Stream::pipe, Stream::log},
        {Stream::log, Stream::log},  {Stream::pipe, Stream::pipe},    {Stream::terminal, Stream::terminal}};
    for (const auto& [first, second] : pairs)
        for (const auto& [out_kind, err_kind] : streams_of) {
            SCOPED_TRACE(stopsignal::name(second) + " after " + stopsignal::name(first) + ", standard output on " +
                         stream_words(out_kind) + ", standard error on " + stream_words(err_kind));
            testenv::ScratchDir dir;
            testenv::write_example("fp", {}, {});
            Ends out(out_kind, "out.log"), err(err_kind, "err.log");
            ASSERT_GE(out.write, 0);
            ASSERT_GE(err.write, 0);
            g_first = first;
            g_second = second;
            const std::optional<int> st = check_with_streams(out, err, two_stops);
            ASSERT_TRUE(st.has_value());
            if (second == SIGQUIT) {
                EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + SIGQUIT) << *st;
            } else {
                EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == second) << *st;
            }
            EXPECT_FALSE(fs::exists("went-on.txt"));
            const std::string line = "sulvo: " + stopsignal::name(second) + " after " + stopsignal::name(first) +
                                     ": the program ends at once\n";
            const std::string o = out.text(), e = err.text();
            if (err_kind != Stream::log) {
                EXPECT_EQ(e, line);
                EXPECT_EQ(o, "");
            } else if (out_kind != Stream::log) {
                EXPECT_EQ(o, line);
                EXPECT_EQ(e, "");
            } else {
                EXPECT_EQ(o + e, "");
            }
        }
}

namespace {

// The look-ups of the files that the look has found, each named by its own
// line: files_named_in looks each name up once as it finds it, the check a
// second time (textio::file_id, which walks every folder of the path and
// every link). SIGTERM comes at the first look-up of the last found file,
// and the first look-up made again lasts longer than the look's grace: the
// stop may cut the look short at the check's next look-up. Each look-up
// made again is counted in "again.txt".
constexpr int kFound = 40;
void stop_before_the_found_files()
{
    static std::vector<std::string> seen;
    static int again = 0;
    const std::string p = stat_count::path;
    if (p.find("/d/d/") == std::string::npos || p.find("/x") == std::string::npos) return;
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) {
        testenv::write_file("again.txt", std::to_string(++again));
        if (again == 1) sleep_through_ticks(std::chrono::milliseconds(150));
        return;
    }
    seen.push_back(p);
    if (p.ends_with("/x" + std::to_string(kFound - 1))) raise(SIGTERM);
}

}  // namespace

// A mirror file whose lines name real files through 500 folders each
// (`d/d/.../d/x7`, in the map directory): the check looks each up to compare
// it with the streams, and a stop that comes meanwhile is looked for before
// each of those look-ups, as before each look-up of a word: it cuts the
// look short at the first after its grace, and no found file is looked up
// after that. Without that look before each, all of them were, the stop
// waiting (40 paths through 500 folders: 0.7 s here, in proportion to the
// files and to the square of the folders).
TEST(StreamInputs, AStopIsHonouredBetweenTheLookUpsOfTheFilesFound)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    std::string deep;
    for (int k = 0; k < 500; ++k) deep += "d/";
    fs::create_directories("CARTES/" + deep);
    std::string words;
    for (int k = 0; k < kFound; ++k) {
        testenv::write_file("CARTES/" + deep + "x" + std::to_string(k), "1\n1\n-0.1\n0.1\n-0.1\n0.1\n0\n");
        words += deep + "x" + std::to_string(k) + " ! a map through 500 folders\n";
    }
    testenv::write_file("words.in", words);
    testenv::write_file("paramfiles.in", "params.in\nwords.in\nresults.out\n");
    Ends out(Stream::log, "out.log"), err(Stream::pipe, "");
    const std::optional<int> st = check_with_streams(out, err, stop_before_the_found_files);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_EQ(testenv::read_file("said.txt"), "said");
    EXPECT_EQ(testenv::read_file("again.txt"), "1") << "found files looked up by the check, the stop pending";
    EXPECT_NE(err.text().find("sulvo: stopped by SIGTERM, the start-up, at the check of the standard streams"),
              std::string::npos);
}

namespace {

// The stop at the look-up of the file list's input g_stop_in as the run
// looks into it, the file list being a pipe (streams::look_further); with
// g_slow, the look-ups after it longer than the look's grace (two of them),
// which cuts that look short.
const char* g_stop_in = "";
bool g_slow = false, g_raised = false;
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
int g_slept = 0;
void stop_in_the_look_further()
{
    if (!g_raised && std::string_view(stat_count::path) == g_stop_in) {
        g_raised = true;
        raise(SIGTERM);
    } else if (g_raised && g_slow && g_slept < 2) {
        ++g_slept;
        sleep_through_ticks(std::chrono::milliseconds(150));
    }
}

// A child that runs the check of the standard streams and the run, its file
// list "paramfiles.in" read from the descriptor `list` (a named pipe's
// writer, or a pipe given as /dev/fd/3), standard output and error on `out`
// and `err`, stop_in_the_look_further at each look-up; the stop's report
// written as the program writes it ("said.txt", as check_with_streams).
std::optional<int> run_with_a_piped_list(int list, const Ends& out, const Ends& err)
{
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        stopsignal::install();
        if (out.write < 0 || err.write < 0 || dup2(out.write, 1) < 0 || dup2(err.write, 2) < 0) _exit(99);
        if (list >= 0 && dup2(list, 3) < 0) _exit(99);
        streams::seam::forget_check();
        streams::find_inputs_with(sulvo::runfiles::stream_inputs);
        stat_count::on_call = stop_in_the_look_further;
        stat_count::on = true;
        streams::check();
        bool said = false;
        try {
            sulvo::run();
        } catch (const stopsignal::Stopped& e) {
            said = streams::error(sulvo::stop_message(e, sulvo::progress(), {}));
        } catch (const textio::RunError&) {
        }
        stat_count::on = false;
        testenv::write_file("said.txt", said ? "said" : "said nowhere");
        _exit(0);
    }
    if (pid < 0) return std::nullopt;
    return deadline::wait_child(pid, deadline::kRun, "the run stopped in its look into the file list's inputs");
}

}  // namespace

// A file list given as a pipe (a named pipe, or /dev/fd/3 of a pipe) names
// its inputs to the run alone, which looks into each as it reads its name
// (streams::look_further). A stop during the look into the run parameter
// file is reported there, naming the check of the standard streams, before
// the run reads the mirror file's name and looks into it: a stream that
// writes the mirror file (standard error appended to it, standard output a
// pipe; or the log on standard output, standard error a pipe) is refused,
// the refusal and the report said on the other stream, and the mirror file
// stays as it was, whether that look ends within its grace or a slow
// look-up cuts it short. A stream refused only when a look is cut short
// lets the report into the mirror file after a look that ends within its
// grace, and a look cut short without that refusal lets it in too. A stop
// during the look into the mirror file, the last input the file list names,
// ends a look that has compared the streams with every input: a log that is
// none of them takes the report. Unless slow look-ups cut that last look
// short before it reached the map the mirror file names (its tenth record):
// a stream appended to that map is refused all the same, the report said on
// the other, and the map stays as it was (refusing nothing after a last
// look, cut or not, appended the report to the map).
TEST(StreamInputs, AStopInTheLookIntoAPipedFileListsInputsIsReportedThere)
{
    struct Row {
        bool fifo;        // a named pipe, else /dev/fd/3 of a pipe
        bool log_on_out;  // the log (appended to) on standard output, else on standard error
        bool slow;        // the look cut short by slow look-ups
        const char* stop_at;
        const char* log;
        bool refused;  // the stream appended to `log` refused, the report said on the other
    };
    const Row rows[] = {{true, false, false, "params.in", "mirrors.in", true},
                        {false, false, true, "params.in", "mirrors.in", true},
                        {true, true, true, "params.in", "mirrors.in", true},
                        {false, true, false, "params.in", "mirrors.in", true},
                        {true, false, false, "mirrors.in", "run.log", false},
                        {true, false, true, "mirrors.in", "CARTES/etm_surface.map", true},
                        {false, true, true, "mirrors.in", "CARTES/etm_surface.map", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.fifo ? "a named pipe" : "/dev/fd/3 of a pipe") + ", the stop in the look into " +
                     r.stop_at + (r.slow ? ", cut short" : "") + ", standard " + (r.log_on_out ? "output" : "error") +
                     " appended to " + r.log);
        testenv::ScratchDir dir;
        testenv::write_example("fp", {}, {{"ndefich12", "etm_surface.map"}});
        fs::create_directories("CARTES");
        testenv::write_file("CARTES/etm_surface.map", "1\n1\n-0.1\n0.1\n-0.1\n0.1\n0\n");
        testenv::write_file("run.log", "");
        const std::string list = testenv::read_file("paramfiles.in"), mirrors = testenv::read_file("mirrors.in");
        const std::string map = testenv::read_file("CARTES/etm_surface.map");
        fs::remove("paramfiles.in");
        std::optional<testenv::FifoWriter> writer;
        int piped[2] = {-1, -1};
        if (r.fifo) {
            writer.emplace("paramfiles.in", list);
            ASSERT_TRUE(writer->started());
        } else {
            ASSERT_EQ(pipe(piped), 0);
            ASSERT_EQ(write(piped[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
            close(piped[1]);
            ASSERT_EQ(symlink("/dev/fd/3", "paramfiles.in"), 0);
        }
        // The stream that appends to r.log (`2>> mirrors.in`), and the other, a pipe.
        Ends log(Stream::null, ""), other(Stream::pipe, "");
        close(log.write);
        log.log = r.log;
        log.write = open(r.log, O_WRONLY | O_APPEND);
        ASSERT_GE(log.write, 0);
        ASSERT_GE(other.write, 0);
        g_stop_in = r.stop_at;
        g_slow = r.slow;
        g_raised = false;
        g_slept = 0;
        const std::optional<int> st =
            r.log_on_out ? run_with_a_piped_list(piped[0], log, other) : run_with_a_piped_list(piped[0], other, log);
        if (piped[0] >= 0) close(piped[0]);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
        EXPECT_EQ(testenv::read_file("mirrors.in"), mirrors) << "the mirror file changed";
        EXPECT_EQ(testenv::read_file("CARTES/etm_surface.map"), map) << "the map changed";
        EXPECT_EQ(testenv::read_file("said.txt"), "said");
        const std::string report = "sulvo: stopped by SIGTERM, the start-up, at the check of the standard streams";
        const std::string refusal = std::string("sulvo: standard ") + (r.log_on_out ? "output" : "error") +
                                    " writes the file \"" + dir.path() + "/" + r.log + "\"" + streams::unchecked_rule +
                                    "\n";
        const std::string said = other.text(), logged = log.text();
        if (r.refused) {
            EXPECT_TRUE(contains(said, refusal) && contains(said, report)) << said;
        } else {
            EXPECT_TRUE(contains(logged, report) && !contains(logged + said, refusal)) << logged << said;
        }
    }
}
