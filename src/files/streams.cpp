#include "files/streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace streams {

namespace {

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

InputsFinder g_finder = nullptr;
bool g_checked = false;
// The finder at work: whatever it would write meanwhile is dropped, for no
// byte goes out before the check has ended.
bool g_checking = false;

// Per stream (index 1: standard output, 2: standard error): why it is
// refused ("" while it is safe) and whether that has been said.
std::string g_reason[3];
bool g_said[3] = {false, false, false};

// The descriptor the handler's line goes to: -1 before the check and when
// both streams are refused. Written before the handler is installed.
std::atomic<int> g_signal_fd{-1};

// The standard descriptors the program was started without (index 0, 1, 2).
bool g_closed[3] = {false, false, false};

const char* stream_name(int fd) { return fd == 1 ? "standard output" : "standard error"; }

bool is_refused(int fd) { return !g_reason[fd].empty(); }

// Where standard error's text goes: standard error, or standard output when
// standard error is refused; -1 when both are.
int error_fd()
{
    if (!is_refused(2)) return 2;
    if (!is_refused(1)) return 1;
    return -1;
}

// The file standard input reads, when it is a file with a name (the answers
// of the dialogue): an input of the run too. A terminal or /dev/null is a
// device, an anonymous pipe has no name a stream could reach.
bool standard_input(textio::NamedFile& f)
{
    const textio::FileId id = textio::descriptor_id(0);
    if (!id.exists || id.device || (!id.path.empty() && id.path[0] != '/')) return false;
    struct stat st = {};
    if (::fstat(0, &st) != 0 || S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
    f = {id, "the file open on standard input" + (id.path.empty() ? std::string() : ", \"" + id.path + "\"")};
    return true;
}

// The inputs of the run, with the file standard input reads, into the one
// table that every opening of an output reads too (textio::note_inputs).
void keep_inputs(std::vector<textio::NamedFile> inputs)
{
    if (textio::NamedFile in; standard_input(in)) inputs.push_back(std::move(in));
    textio::note_inputs(std::move(inputs));
}

// A descriptor that is no file of the run's, for the standard descriptor
// `fd`: /dev/null, or, where it cannot be opened (a /dev left empty), a pipe
// of which `fd` keeps one end alone, so that standard input reads the end of
// input at once and a write fails (no reader: EPIPE) without waiting.
// False when neither can be had.
bool nothing_on(int fd)
{
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0) {
        const bool on = null == fd || ::dup2(null, fd) == fd;
        if (null != fd) ::close(null);
        return on;
    }
    int p[2];
    if (::pipe(p) != 0) return false;
    const int end = fd == 0 ? p[0] : p[1];
    const bool on = end == fd || ::dup2(end, fd) == fd;
    for (const int e : p)
        if (e != fd) ::close(e);
    return on;
}

// Puts the refused stream `fd` on nothing (nothing_on; closed when even that
// fails); standard output's buffered bytes are dropped, not written.
void put_away(int fd)
{
    if (fd == 1) {
        std::cout.clear();
        __fpurge(stdout);
    } else {
        std::fflush(stderr);
    }
    if (!nothing_on(fd)) ::close(fd);
}

// Compares each stream not yet refused with `inputs`; refuses those that
// write one.
void compare(const std::vector<textio::NamedFile>& inputs)
{
    for (const int fd : {1, 2}) {
        if (is_refused(fd)) continue;
        const textio::FileId id = textio::descriptor_id(fd);
        if (!id.exists || id.device) continue;
        for (const textio::NamedFile& i : inputs)
            if (textio::same_file(id, i.id)) {
                g_reason[fd] = std::string("sulvo: ") + stream_name(fd) + " is " + i.what + input_rule;
                break;
            }
        if (is_refused(fd)) put_away(fd);
    }
    g_signal_fd.store(error_fd(), std::memory_order_release);
}

// True when `fd` writes no file with a name, which an input could be: a
// terminal or another device, a socket, a pipe without a name, a descriptor
// not open.
bool writes_no_named_file(int fd)
{
    const textio::FileId id = textio::descriptor_id(fd);
    if (!id.exists || id.device || (!id.path.empty() && id.path[0] != '/')) return true;
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || (S_ISFIFO(st.st_mode) && id.path.empty()));
}

// A look cut short by a stop may not have named the file a stream writes: a
// stream that writes a file with a name (a log) is refused; a terminal, a
// device or a pipe is no input.
void refuse_unchecked()
{
    for (const int fd : {1, 2}) {
        if (is_refused(fd) || writes_no_named_file(fd)) continue;
        const textio::FileId id = textio::descriptor_id(fd);
        g_reason[fd] = std::string("sulvo: ") + stream_name(fd) + " writes " +
                       (id.path.empty() ? std::string("a file") : "the file \"" + id.path + "\"") + unchecked_rule;
        put_away(fd);
    }
    g_signal_fd.store(error_fd(), std::memory_order_release);
}

// The stream of the handler's line while a look at the inputs runs (a
// second stop signal then ends the program at once): one not refused that
// writes no file with a name, standard error first; -1 when neither does.
// A log may be an input the look has yet to find.
int stream_writing_no_named_file()
{
    for (const int fd : {2, 1})
        if (!is_refused(fd) && writes_no_named_file(fd)) return fd;
    return -1;
}

// Runs `look` with the stops set aside (stopsignal::SetAside), the handler's
// line on stream_writing_no_named_file() meanwhile; the inputs it finds go
// into `found`. Returns true when a stop cut it short.
template <class Look>
bool look_aside(const Look& look, std::vector<textio::NamedFile>& found)
{
    g_signal_fd.store(stream_writing_no_named_file(), std::memory_order_release);
    const stopsignal::SetAside aside;
    try {
        look(found);
    } catch (const stopsignal::Stopped&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A call between the comparison with the inputs and the holds (seam).
void (*g_before_holds)() = nullptr;

// Holds the file of each stream not yet refused for the run (textio::
// hold_stream), or refuses the stream when another run holds that file (its
// results file, a history file, its log): the two runs would mix their lines
// in it. The hold and the look at the others' are one step, so that two
// runs that come at one instant never both write one log.
void hold_or_refuse()
{
    if (g_before_holds) g_before_holds();
    for (const int fd : {1, 2}) {
        if (is_refused(fd)) continue;
        const textio::OtherRun other = textio::hold_stream(fd);
        if (other == textio::OtherRun::none) continue;
        const textio::FileId id = textio::descriptor_id(fd);
        // Without /proc the file has no path to name.
        const std::string file = !id.path.empty() && id.path[0] == '/' ? "the file \"" + id.path + "\", which"
                                                                          : "a file that";
        g_reason[fd] = std::string("sulvo: ") + stream_name(fd) + " is " + file + " another run holds as its " +
                       (other == textio::OtherRun::output ? "output" : "log") + ": " + textio::another_run_rule;
        put_away(fd);
    }
    g_signal_fd.store(error_fd(), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Writes all of `text` on `fd`, unless it blocks after a stop: once a stop
// is pending the program's last lines (the stop report, the failures kept
// for the end) are waited for 1 s in all, then given up, so that a held
// terminal does not keep a stopped run alive.
bool write_all(int fd, std::string_view text)
{
    // The moment, after a stop, when the program's last lines are given up.
    static std::chrono::steady_clock::time_point give_up;
    static bool counting = false;
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        if (stopsignal::pending()) {
            const auto now = std::chrono::steady_clock::now();
            if (!counting) {
                counting = true;
                give_up = now + std::chrono::seconds(1);
            } else if (now >= give_up) {
                return false;
            }
        }
        const ssize_t k = ::write(fd, p, n);
        if (k > 0) {
            p += k;
            n -= static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;  // the tick, after a stop: the clock is looked at again
        if (k < 0 && errno == EAGAIN) {
            // A stream made non-blocking by whoever shares it: wait for room.
            pollfd w = {fd, POLLOUT, 0};
            poll(&w, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

// The reasons of refused streams not yet said, on the safe stream `fd`: before
// a message of standard error, after the lines held for standard output
// (confirm), at the end (finish).
void say_reasons_on(int fd)
{
    const int other = fd == 1 ? 2 : 1;
    if (fd < 0 || !is_refused(other) || g_said[other]) return;
    g_said[other] = true;
    if (fd == 1) std::cout.flush();
    write_all(fd, visible(g_reason[other]) + "\n");
}

// Standard output's failure bookkeeping and the lines held for it.
std::mutex g_mutex;
std::vector<std::string> g_deferred;
bool g_output_failed = false;
bool g_output_held = false;
std::string g_held_lines;

void write_output(std::string_view text)
{
    check();
    if (g_checking || is_refused(1)) return;
    // Each line leaves at once, also when standard output is a file or a pipe:
    // a log of a long run shows where it is, and a killed run keeps its lines.
    // The lines are few (progress, reports, the dialogue), so this costs nothing.
    errno = 0;
    std::cout << text;
    std::cout.flush();
    check_output();
}

}  // namespace

void fill_closed_descriptors()
{
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_closed[fd] = true;
        nothing_on(fd);
    }
}

void find_inputs_with(InputsFinder finder) { g_finder = finder; }

bool check()
{
    if (g_checked || g_checking) return refused();
    g_checking = true;
    std::vector<textio::NamedFile> inputs;
    // The finder reads files; whatever fails there is found again, and said,
    // when the run reads them itself. A stop waits for the check's end, which
    // comes within moments for the inputs of a run: the run reports the stop
    // as it begins, naming this check, the streams known. One that waits
    // longer (files that a mistake made huge, or that name paths through
    // thousands of folders) cuts the finder short.
    const bool cut = g_finder && look_aside(g_finder, inputs);
    g_checking = false;
    g_checked = true;
    keep_inputs(std::move(inputs));
    // Standard output closed: the run's log, its reports and the dialogue's
    // questions would be lost.
    if (g_closed[1]) {
        g_reason[1] = std::string("sulvo: standard output is closed") + closed_rule;
        put_away(1);
    }
    compare(textio::noted_inputs());
    if (cut) refuse_unchecked();
    // A log that passed is this run's: a later run refuses it.
    hold_or_refuse();
    return refused();
}

void confirm(std::vector<textio::NamedFile> inputs)
{
    check();
    keep_inputs(std::move(inputs));
    compare(textio::noted_inputs());
    release_output();
    if (!refused()) return;
    say_reasons_on(error_fd());
    throw textio::RunError(2, "");
}

void look_further(const std::function<void(std::vector<textio::NamedFile>&)>& look, bool last)
{
    check();
    const bool was_refused[3] = {false, is_refused(1), is_refused(2)};
    std::vector<textio::NamedFile> found;
    const bool cut = look_aside(look, found);
    std::vector<textio::NamedFile> inputs = textio::noted_inputs();
    for (textio::NamedFile& f : found) inputs.push_back(std::move(f));
    textio::note_inputs(std::move(inputs));
    compare(textio::noted_inputs());
    // A stop that came meanwhile is reported now, on a stream that writes
    // none of the inputs found, nor, unless this look was the last, a file
    // with a name: the inputs named further on are never looked into.
    if (cut || (stopsignal::pending() && !last)) refuse_unchecked();
    stopsignal::check(stopsignal::stream_check);
    if (was_refused[1] == is_refused(1) && was_refused[2] == is_refused(2)) return;
    release_output();
    say_reasons_on(error_fd());
    throw textio::RunError(2, "");
}

bool refused() { return is_refused(1) || is_refused(2); }

void say(std::string_view line)
{
    if (g_output_held) {
        g_held_lines.append(line).push_back('\n');
        return;
    }
    std::string text(line);
    text.push_back('\n');
    write_output(text);
}

void out_text(std::string_view text) { write_output(text); }

void hold_output() { g_output_held = true; }

void release_output()
{
    if (!g_output_held) return;
    g_output_held = false;
    std::string lines;
    lines.swap(g_held_lines);
    if (!lines.empty()) write_output(lines);
}

void check_output()
{
    const int err = errno;
    if (g_output_failed || (std::cout.good() && !std::ferror(stdout))) return;
    g_output_failed = true;
    // A write that blocked (a terminal held with Ctrl-S, a pipe nobody reads)
    // until a stop cut it short is no failure of standard output: the run
    // stops at its next look for the stop, which the report names, and
    // writes no further line there.
    if (stopsignal::interrupted(err)) return;
    defer_failure("sulvo: standard output cannot be written (" + textio::why_failed(err) +
                  "): terminal lines of the run are lost");
}

std::string visible(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    auto escape = [&out](unsigned char b) { out += "\\x" + textio::hex_byte(b); };
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) escape(b);
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The length and smallest value of a UTF-8 sequence led by `b`.
        std::size_t len = 0;
        char32_t c = 0, least = 0;
        if (b >= 0xC2 && b <= 0xDF) len = 2, c = b & 0x1F, least = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, c = b & 0x0F, least = 0x800;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, c = b & 0x07, least = 0x10000;
        bool valid = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const unsigned char t = byte(i + k);
            valid = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        valid = valid && c >= least && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!valid) {
            // A byte of no UTF-8 character: in an 8-bit terminal 0x80 to 0x9F are controls.
            escape(b);
            ++i;
            continue;
        }
        if (c <= 0x9F) {
            // A C1 control written in UTF-8.
            for (std::size_t k = 0; k < len; ++k) escape(byte(i + k));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string one_line(std::string_view s)
{
    const std::string v = visible(s);
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\n') out += "\\x0A";
        else out += c;
    }
    return out;
}

std::string error_lines(std::string_view text)
{
    // Every line on standard error begins with the program's name, so that a
    // log that mixes the outputs of several programs says whose message it
    // is. A fatal message of the physics is a free-format record, its first
    // character a blank: the name takes the place of the blank, the words
    // stay as they are.
    const std::string_view prefix = "sulvo: ";
    std::string out;
    std::size_t a = 0;
    while (a <= text.size()) {
        std::size_t b = text.find('\n', a);
        if (b == std::string_view::npos) b = text.size();
        std::string_view l = text.substr(a, b - a);
        if (l.rfind(prefix, 0) != 0) {
            while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
        }
        if (!l.empty()) {
            if (l.rfind(prefix, 0) != 0) out += prefix;
            out += visible(l);
            out += '\n';
        }
        a = b + 1;
    }
    return out;
}

bool error(std::string_view text)
{
    check();
    const int fd = error_fd();
    if (g_checking || fd < 0) return false;
    // After every line already written on standard output.
    std::cout.flush();
    say_reasons_on(fd);
    return write_all(fd, error_lines(text));
}

void defer_failure(const std::string& message)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_deferred.push_back(message);
}

std::vector<std::string> deferred_failures()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_deferred;
}

int finish(int status)
{
    release_output();
    std::cout.flush();
    std::fflush(nullptr);
    // Failures that could not end the run where they were found (a file whose
    // closing failed, lines of standard output lost): the run did not leave
    // every output it was asked to write whole.
    check_output();
    const std::vector<std::string> failures = deferred_failures();
    for (const std::string& f : failures) error(f);
    if (!failures.empty() && status == 0) status = 2;
    if (refused()) {
        check();
        say_reasons_on(error_fd());
        if (status < 128) status = 2;
    }
    return status;
}

void SignalLine::add(const char* s) noexcept
{
    while (*s != '\0' && n_ < sizeof text_ - 1) text_[n_++] = *s++;
}

void SignalLine::add(std::string_view s) noexcept
{
    for (const char c : s) {
        if (n_ >= sizeof text_ - 1) return;
        text_[n_++] = c;
    }
}

void SignalLine::add_number(int v) noexcept
{
    char digits[12];
    int k = 0;
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        digits[k++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && k < 11);
    if (v < 0 && n_ < sizeof text_ - 1) text_[n_++] = '-';
    while (k > 0 && n_ < sizeof text_ - 1) text_[n_++] = digits[--k];
}

namespace {

// Nanoseconds of the steady clock (clock_gettime, safe in a handler).
long long steady_ns() noexcept
{
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

void SignalLine::write(long wait) noexcept
{
    const int fd = g_signal_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    text_[n_++] = '\n';
    const long long until = steady_ns() + wait;
    // Gathered whole and written in one call: a stream that blocks (a held
    // terminal) costs one tick, not one a piece.
    const char* p = text_;
    std::size_t left = n_;
    while (left > 0) {
        const ssize_t k = ::write(fd, p, left);
        if (k > 0) {
            p += k;
            left -= static_cast<std::size_t>(k);
            continue;
        }
        const int err = k < 0 ? errno : 0;
        if ((err != EINTR && err != EAGAIN) || wait <= 0) return;
        const long long now = steady_ns();
        if (now >= until) return;
        if (err == EAGAIN) {
            // A stream made non-blocking by whoever shares it: wait for room.
            pollfd w = {fd, POLLOUT, 0};
            ::poll(&w, 1, static_cast<int>((until - now) / 1'000'000 + 1));
        }
    }
}

namespace seam {
void before_holds(void (*call)()) { g_before_holds = call; }

void forget_check()
{
    g_checked = false;
    for (int fd : {1, 2}) {
        g_reason[fd].clear();
        g_said[fd] = false;
    }
    g_signal_fd.store(-1);
}
}  // namespace seam

}  // namespace streams
