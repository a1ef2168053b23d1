// The writer of standard error: every line prefixed with the program's name,
// every control byte escaped (C0, DEL and the C1 controls, raw or written in
// UTF-8), valid UTF-8 text kept; and the check of the streams before their
// first byte, in a child process whose standard error is an input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/lookahead.hpp"
#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "support/deadline.hpp"
#include "support/testenv.hpp"

namespace {

// A text and what the terminal is shown of it.
struct Shown {
    const char* what;
    std::string in;
    std::string out;
};

}  // namespace

TEST(Streams, VisibleEscapesEveryControlAndKeepsUtf8Text)
{
    const Shown cases[] = {
        {"plain text", "map \"a.map\"", "map \"a.map\""},
        {"tab and line end kept", "a\tb\nc", "a\tb\nc"},
        {"C0 controls", std::string("a\x1B[2Jb\rc\0d", 10), "a\\x1B[2Jb\\x0Dc\\x00d"},
        {"DEL", "a\x7F", "a\\x7F"},
        {"C1 control as a raw byte (CSI)", "a\x9B" "31mb", "a\\x9B31mb"},
        {"C1 controls written in UTF-8 (NEL, CSI)", "a\xC2\x85" "b\xC2\x9B" "c", "a\\xC2\\x85b\\xC2\\x9Bc"},
        {"first and last C1 in UTF-8", "\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
        {"the first character after C1 kept (no-break space)", "\xC2\xA0", "\xC2\xA0"},
        {"UTF-8 letters and signs kept", "é ² ā € 𝄞", "é ² ā € 𝄞"},
        {"a continuation byte 0x80-0x9F inside a valid character kept", "\xC4\x81\xE2\x82\xAC", "ā€"},
        {"a C1 control in an overlong form", "\xE0\x82\x85", "\\xE0\\x82\\x85"},
        {"Latin-1 byte (no UTF-8)", "caf\xE9", "caf\\xE9"},
        {"a cut character at the end", "x\xC3", "x\\xC3"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    };
    for (const Shown& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(streams::visible(c.in), c.out);
    }
}

TEST(Streams, EveryLineOfStandardErrorIsPrefixedAndEscaped)
{
    const Shown cases[] = {
        {"a free-format record", " The beam file x holds no usable power -> Exit",
         "sulvo: The beam file x holds no usable power -> Exit\n"},
        {"already prefixed", "sulvo: stopped by SIGTERM\nsulvo: left incomplete: x",
         "sulvo: stopped by SIGTERM\nsulvo: left incomplete: x\n"},
        {"a line end inside a quoted name", "file \"a\nb\": missing", "sulvo: file \"a\nsulvo: b\": missing\n"},
        {"blank lines dropped", "one\n\n   \ntwo\n", "sulvo: one\nsulvo: two\n"},
        {"a C1 control in a name", "map \"\xC2\x9B" "2J\"", "sulvo: map \"\\xC2\\x9B2J\"\n"},
    };
    for (const Shown& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(streams::error_lines(c.in), c.out);
    }
}

namespace {

std::vector<textio::NamedFile> g_inputs;
void finder(std::vector<textio::NamedFile>& in) { in = g_inputs; }

}  // namespace

// A child process with its standard error appended to an input and its
// standard output a pipe: a message written before anything else checks the
// streams first, so the input stays as it was, and the reason is said on
// standard output; the signal handler's line goes there too.
TEST(Streams, AStreamThatWritesAnInputIsRefusedBeforeItsFirstByte)
{
    testenv::ScratchDir dir;
    testenv::write_file("params.in", "record\n");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        const int in = open("params.in", O_WRONLY | O_APPEND);
        dup2(in, 2);
        g_inputs = {{textio::file_id("params.in"), "the run parameter file \"params.in\""}};
        streams::seam::forget_check();
        streams::find_inputs_with(finder);
        streams::error("a message for standard error");
        streams::SignalLine line;
        line.add("SIGUSR1 after SIGTERM");
        line.write();
        _exit(streams::finish(0));
    }
    close(out[1]);
    std::string got;
    deadline::read_until(out[0], got, "", deadline::kEnd, "the child's standard output");
    close(out[0]);
    const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the child's end");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << *st;
    EXPECT_EQ(testenv::read_file("params.in"), "record\n");
    EXPECT_EQ(got, "sulvo: standard error is the run parameter file \"params.in\"" + std::string(streams::input_rule) +
                       "\nsulvo: a message for standard error\nsulvo: SIGUSR1 after SIGTERM\n");
}

namespace {

// A child process whose standard output appends to "log" and whose standard
// error is a pipe: `prepare` runs first, then a line is said and the
// program's end taken (streams::finish). Its exit status and standard error.
struct Child {
    int status = -1;
    std::string err;
};
Child say_into_log(void (*prepare)())
{
    Child c;
    int err[2];
    if (pipe(err) != 0) return c;
    const pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        const int log = open("log", O_WRONLY | O_APPEND | O_CREAT, 0644);
        dup2(log, 1);
        g_inputs.clear();
        streams::seam::forget_check();
        streams::find_inputs_with(finder);
        prepare();
        streams::say(" a line of the run");
        _exit(streams::finish(0));
    }
    close(err[1]);
    deadline::read_until(err[0], c.err, "", deadline::kEnd, "the child's standard error");
    close(err[0]);
    if (const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the child's end"))
        c.status = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    return c;
}

// Another run's hold of its log, taken as a run takes it: a shared lock of a
// description of its own, kept open.
void hold_log_as_another_run()
{
    const int fd = open("log", O_RDONLY | O_CLOEXEC);
    struct flock rd = {};
    rd.l_type = F_RDLCK;
    rd.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &rd) != 0) _exit(99);
}

}  // namespace

// Two runs that come to one log at the same instant: the other run takes its
// hold just after this run's look at the holds of others. The look and the
// hold were two steps, so both runs passed and wrote one log. Now the hold is
// taken first and the others' looked for after it: this run sees the other,
// is refused (status 2, said on standard error) and writes nothing.
TEST(Streams, TwoRunsThatComeToOneLogAtOneInstantNeverBothWriteIt)
{
    testenv::ScratchDir dir;
    const Child c = say_into_log([] { streams::seam::before_holds(hold_log_as_another_run); });
    EXPECT_EQ(c.status, 2) << c.err;
    EXPECT_EQ(testenv::read_file("log"), "");
    EXPECT_EQ(c.err, "sulvo: standard output is the file \"" + dir.path() + "/log\", which another run holds as its log: " +
                         textio::another_run_rule + "\n");
}

// A stop signal that comes while the check looks ahead at the inputs waits
// for the check's end: the stop signals are held while a stop is set aside.
// Let in, it cut the look-ahead short (the readers look for a stop at every
// block they read): the input was not known, the stream that writes it
// passed, and the run's next line went into it.
TEST(Streams, AStopDuringTheLookAheadWaitsForTheCheck)
{
    testenv::ScratchDir dir;
    testenv::write_file("params.in", "record\n");
    g_inputs = {{textio::file_id("params.in"), "the run parameter file \"params.in\""}};
    const pid_t pid = fork();
    if (pid == 0) {
        for (const int sig : {SIGTERM, SIGUSR1}) signal(sig, SIG_DFL);
        stopsignal::install();
        const int log = open("params.in", O_WRONLY | O_APPEND);
        const int out = open("out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(log, 2);
        streams::seam::forget_check();
        streams::find_inputs_with([](std::vector<textio::NamedFile>& in) {
            raise(SIGUSR1);
            textio::first_words("params.in", [](std::string_view) {}, textio::look_ahead_records,
                                textio::look_ahead_bytes);
            in = g_inputs;
        });
        streams::error("a message of the run");
        _exit(streams::finish(0));
    }
    ASSERT_GT(pid, 0);
    const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the child's end");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(testenv::read_file("params.in"), "record\n");
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << *st;
    EXPECT_EQ(testenv::read_file("out.log"), "sulvo: standard error is the run parameter file \"params.in\"" +
                                                 std::string(streams::input_rule) +
                                                 "\nsulvo: a message of the run\n");
}

namespace {

// What a SignalLine built by `build` writes, in a child process whose
// standard error is a pipe (after the check of the streams).
std::string signal_line(void (*build)(streams::SignalLine&))
{
    int err[2];
    if (pipe(err) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        g_inputs.clear();
        streams::seam::forget_check();
        streams::find_inputs_with(finder);
        streams::check();
        streams::SignalLine line;
        build(line);
        line.write();
        _exit(0);
    }
    close(err[1]);
    std::string got;
    deadline::read_until(err[0], got, "", deadline::kEnd, "the child's standard error");
    close(err[0]);
    deadline::wait_child(pid, deadline::kEnd, "the child's end");
    return got;
}

}  // namespace

// The handler's line is cut at its buffer's end, SignalLine::capacity (4096)
// bytes with its line end: texts and numbers beyond are dropped, the line
// end always written, nothing beyond the buffer.
TEST(Streams, TheSignalLineIsCutAtItsBuffersEnd)
{
    struct Row {
        const char* what;
        void (*build)(streams::SignalLine&);
        std::string line;
    };
    constexpr std::size_t size = streams::SignalLine::capacity;
    static const std::string longer(size + 44, 'x');
    const Row rows[] = {
        {"a short line", [](streams::SignalLine& l) { l.add("SIGINT after SIGTERM"); }, "sulvo: SIGINT after SIGTERM\n"},
        {"a text beyond the buffer", [](streams::SignalLine& l) { l.add(longer.c_str()); },
         "sulvo: " + std::string(size - 8, 'x') + "\n"},
        {"a number at the buffer's end",
         [](streams::SignalLine& l) {
             l.add(longer.substr(0, size - 11).c_str());
             l.add_number(-123456);
             l.add("more");
         },
         "sulvo: " + std::string(size - 11, 'x') + "-12\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string got = signal_line(r.build);
        EXPECT_EQ(got, r.line);
        EXPECT_LE(got.size(), size);
    }
}

// The words a second stop's line says of the outputs, longer than their
// storage: a results folder whose path takes 1.6 KB (in two-byte characters,
// and ", " and "; " within it), more outputs than the line holds, the field
// file being written among them. The handler's line keeps the words up to the
// last place that ends a clause or a name and says it is cut: it never ends
// inside a path (a cut at the last ", " or "; " would), nor with half a
// character, the words on the field file's temporary stand in their place,
// and nothing beyond the storage is read or written.
TEST(Streams, SecondStopWordsLongerThanTheirStorageAreCutWhereANameEndsAndSaySo)
{
    std::string folder = "/a, b; c";
    while (folder.size() < 1600) folder += "\xC3\xA9";  // "é"
    std::string text = "; left incomplete: the field file \"" + folder + "/erecC\" (not written: ";
    const std::size_t fate = text.size();
    text += "; it still holds an earlier run's fields)";
    std::vector<std::size_t> cuts = {text.size()};
    const std::size_t room = stopsignal::words_size - 1 - stopsignal::words_cut.size();
    for (int k = 0; text.size() < room - 600; ++k) {
        text += "; the history file \"" + folder.substr(0, 300) + "/story" + std::to_string(k) +
                "\" (its records up to the stop)";
        cuts.push_back(text.size());
    }
    // The storage ends just after a ", " and a "; " inside the last path.
    const std::string item = "; the history file \"/";
    text += item + std::string(room - 20 - text.size() - item.size() - 2, 'p') + "/x, y; z/storyN\" (its records up "
            "to the stop)";
    cuts.push_back(text.size());
    text += "; not written: the files ";
    for (int k = 0; text.size() < 9000; ++k) {
        text += (k ? ", \"e" : "\"e") + std::to_string(k) + "\"";
        cuts.push_back(text.size());
    }
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        streams::seam::forget_check();
        streams::find_inputs_with([](std::vector<textio::NamedFile>&) {});
        streams::check();
        stopsignal::install();
        stopsignal::prepare_stop_words(text, cuts, fate);
        stopsignal::g_signal = SIGTERM;
        raise(SIGUSR2);
        _exit(3);  // not reached: the second stop ends the process
    }
    close(err[1]);
    std::string got;
    deadline::read_until(err[0], got, "", deadline::kEnd, "the child's standard error");
    close(err[0]);
    const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the child's end");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGUSR2) << *st;
    const std::string marker(stopsignal::words_cut);
    const std::string head = "sulvo: SIGUSR2 after SIGTERM: the program ends at once";
    ASSERT_EQ(got.rfind(head, 0), 0u) << got;
    ASSERT_TRUE(got.size() > head.size() + marker.size() && got.back() == '\n');
    EXPECT_TRUE(testenv::whole_utf8(got));
    const std::string removed(stopsignal::temporary_removed);
    const std::string words = got.substr(head.size(), got.size() - 1 - head.size());
    ASSERT_EQ(words.compare(fate, removed.size(), removed), 0) << words;
    ASSERT_EQ(words.compare(words.size() - marker.size(), marker.size(), marker), 0) << words;
    const std::size_t after = fate + removed.size();
    const std::string kept = words.substr(0, fate) + words.substr(after, words.size() - after - marker.size());
    EXPECT_EQ(kept, text.substr(0, kept.size()));
    EXPECT_NE(std::find(cuts.begin(), cuts.end(), kept.size()), cuts.end()) << "cut where no name ends: " << kept;
    // The last place that leaves room for the words that say it is cut.
    std::size_t last = 0;
    for (const std::size_t c : cuts)
        if (c <= room) last = std::max(last, c);
    EXPECT_EQ(kept.size(), last);
}
