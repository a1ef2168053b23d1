// Stop requests from outside the run. Every asynchronous signal whose default
// action ends the process is one: SIGINT (an interrupt from the terminal),
// SIGTERM (a batch system or a user ending the job), SIGHUP (the terminal or
// the ssh connection of the run closed), SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM
// sent from outside, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU (a
// batch system's CPU limit) and the real-time signals. Each ends the run as
// SIGTERM does, so that no signal leaves the temporary of a field file behind
// (SIGQUIT and SIGXCPU, whose default dumps a core, included). The
// synchronous faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS,
// SIGABRT) keep their default action: after one the program cannot go on.
//
// The handler only records the signal. The run looks at the record where it
// can stop cleanly: at every pass of every model (numguard::pass_error), at a
// terminal read, at the opening of a file, between the rounds of a field file,
// between the points of a parameter variation and the names of a scan's files
// that the dialogue checks or removes, and between the steps of the set-up
// that a large grid makes long (each mirror map and each step of a mirror's
// build, each kernel, the input beam column by column, the start of a model's
// passes).
// There it throws `Stopped`,
// which unwinds the stack like any run-ending error: the history files are
// closed with every record up to the stop, a field file being written loses
// only its temporary, and main reports where the run stopped and exits with
// the status of a process ended by the signal (128 + signal: 129 for SIGHUP,
// 130 for SIGINT, 131 for SIGQUIT, 138 for SIGUSR1, 143 for SIGTERM).
//
// A second stop signal, of any kind, ends the program at once: the handler
// removes the temporaries of the field files being written (the output core
// publishes them, textio::unlink_published_temporaries), says so in one line
// on standard error (streams::SignalLine: a fixed buffer written with
// write(2), given up after a tenth of a second when the stream takes
// nothing), saying in the words of a stop report what that report would
// say at that moment (prepare_stop_words), and ends
// the process by that signal's default action (SIGQUIT and
// SIGXCPU, whose action would dump a core, by _exit with the status 128 +
// signal instead). A signal
// that the parent set to be ignored (nohup for SIGHUP, a non-interactive
// shell for the SIGINT of its background jobs) stays ignored. SIGPIPE and
// SIGXFSZ, which a failed write raises, are ignored: the write fails instead
// (ignore_write_signals). The stop signals blocked in the mask the program
// inherits (a job started with SIGTERM or SIGALRM blocked) are let in at the
// installation: a stop, and the tick below, must reach the run.
//
// The outputs that the stop leaves open are named by the output core
// (textio::take_unwound_outputs), the part of the run by the driver.
//
// A write that blocks (a terminal held with Ctrl-S, a pipe nobody reads, a
// device such as a pseudo-terminal nobody reads) does not hold a stop up. The
// stop signals reach the thread that runs the model and writes every output,
// the one that installs the handler: every other thread (the pool's workers)
// blocks them. The handler interrupts a blocked system call (no SA_RESTART),
// but a write that had written part of its bytes returns that count, and the
// C library writes the rest again, which blocks anew. So the first stop
// signal also starts a tick: a timer sends SIGALRM to that thread alone every
// 0.1 s, until the program ends. The handler knows the tick by its origin
// (si_code SI_TIMER): it only cuts a blocked call short, never counts as a
// stop, while a SIGALRM sent from outside (kill, alarm) is a stop like the
// others. A write that stays blocked then fails with EINTR within a tick; a
// write that makes progress goes on. An output whose write fails so with a
// stop pending (interrupted()) stops the run there instead of reporting a
// failed write; standard output writes no further line, and the run stops at
// its next look for the stop (the next pass, read or point). The tick also
// ends a wait entered just after a look at pending(), which the signal
// itself could no longer interrupt.
#pragma once

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "files/textio.hpp"

namespace stopsignal {

// The signal received (0: none). Lock-free, so the handler may store it.
extern std::atomic<int> g_signal;
static_assert(std::atomic<int>::is_always_lock_free);

// Installs the handler of the stop signals (once, before the run writes
// anything, on the thread that runs the model and writes the outputs: the
// tick goes to it), leaving a signal alone that is ignored at the start, and
// lets them in on this thread. The handler's line goes to the stream that
// streams::check chose, nowhere before that check (during its look, to a
// stream that writes no file with a name).
// Blocking system calls are not restarted after the handler: an open, a read
// or a write that waits returns, and the caller asks pending() before it
// takes that for an error or the end of its input.
void install();

// SIGPIPE (standard output into a pipe whose reader has gone: `sulvo | head
// -1`) and SIGXFSZ (a write beyond the file size limit: `ulimit -f`) would end
// the program mid-write, unsaid, leaving the temporary of the field file
// being written. Both are ignored from the start, so that such a write fails
// with EPIPE or EFBIG and the run treats it as the failed write it is: a
// field file keeps its earlier content and the run ends with status 2 naming
// it, lines lost on standard output are said at the end (status 2). The
// program starts no other program, to which the ignored dispositions would
// pass on.
void ignore_write_signals();

// The signal received, 0 when none: a relaxed load, cheap enough for every pass.
inline int pending() { return g_signal.load(std::memory_order_relaxed); }

// True when a system call failed with `err` because a stop cut it short: the
// error is EINTR and a stop is pending. The caller then stops, naming what it
// was doing, instead of taking it for a failure of its file.
inline bool interrupted(int err) { return err == EINTR && pending(); }

// "SIGINT", "SIGTERM", "SIGUSR1", "SIGRTMIN+3", or "signal N".
std::string name(int sig);

// The stop signals held back on the calling thread while the object lives (a
// temporary is created and its name published): one that arrives meanwhile is
// delivered when it goes.
class Held {
public:
    Held();
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    sigset_t old_;
};

// What the line of a second stop signal says of the outputs, prepared
// outside the handler and copied into fixed storage that the handler reads:
// `text`, what a stop report would say at that moment, in its words, each
// clause after "; " ("; left under this scan's names, not removed: ...;
// left incomplete: ...", its names escaped for one line); `cuts`, the places
// in it, in increasing order, where it may be cut (after a clause, after a
// name of a list); `fate`, the place of the words on the temporary of the
// field file being written, which the handler gives as it finds it
// (temporary_removed or temporary_left; npos when no field file is being
// written). The driver prepares them whenever what the outputs hold changes
// (textio::on_outputs_changed), the stop signals held, so the line is never
// out of step with the files. A text longer than its storage is cut at its
// last cut that fits, and says so (words_cut).
void prepare_stop_words(std::string_view text, std::span<const std::size_t> cuts, std::size_t fate) noexcept;
// The storage of the text, its terminator included.
inline constexpr std::size_t words_size = 7424;
// What ends a text cut to its storage.
inline constexpr std::string_view words_cut = " ... (more than the line holds)";
// The words on the temporary of the field file being written, in a stop's
// report (removed as the stop unwinds) and in the line of a second stop
// (removed by the handler, or left when its folder refuses the removal).
inline constexpr std::string_view temporary_removed = "its temporary is removed";
inline constexpr std::string_view temporary_left = "its temporary cannot be removed: it is left in its folder";

// Copies `text` into `to` (`size` bytes, its terminator included): whole
// when it fits, otherwise cut at the last of `cuts` that leaves room for
// words_cut, or, when none does (one clause longer than the storage), at the
// last whole UTF-8 character that does, words_cut after it. The line never
// names half of a file, nor half of a character. Returns the length of
// `text` copied before words_cut (the whole text's length when it fits).
std::size_t copy_words(char* to, std::size_t size, std::string_view text, std::span<const std::size_t> cuts) noexcept;

// The words prepared, as the handler adds them after its own, the field
// file's temporary said removed (for tests).
std::string prepared_words();

// The stop hidden from pending() while a SetAside lives (0: none).
extern std::atomic<int> g_set_aside;

// A stop set aside while the object lives, for the check of the standard
// streams, which looks into the inputs before either stream writes: a stop
// already recorded (one let in at the installation) and the first stop
// signal that comes meanwhile are hidden from pending(), to be recorded
// again when the object goes. The check's look asks check_in_look between
// its steps: a look of the usual inputs ends within the bounds below, and
// the stop is reported after it, the streams known. The signals are not
// held: a second stop signal ends the program at once, as at any time, its
// line on the stream the check chose for the look (streams::SignalLine).
class SetAside {
public:
    SetAside();
    ~SetAside();
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;
};

// How long a stop that comes during the check's look waits for its end:
// far more than a look at the inputs of a run takes (a millisecond or two),
// far less than a user waits for a stop to be honoured.
inline constexpr std::chrono::milliseconds look_grace{100};

// How much of the look's own work a stop already recorded as the look
// begins waits for (a stop sent before the program started, let in at the
// installation): CPU time of the thread that looks, user and system, which a
// busy machine does not stretch. Nobody waits at a terminal for that stop,
// and the clock is no measure of the look there: at a load of 30 on 8 CPUs
// the look at a file list behind 70 kB of blank lines outlasted look_grace in
// half the runs, and both streams (a log, and standard error into an input)
// were refused, the stop said nowhere. A thousand times what the look at a run's inputs costs, so that a
// look made long by files a mistake made huge still ends within a second of
// its work.
inline constexpr std::chrono::milliseconds look_work{1000};

// Between two steps of a look at the inputs (a block read, a name looked
// up): stops there (Stopped, naming `where`) when a stop is pending, or when
// one set aside (SetAside) or held back (Held) has waited look_grace, or,
// for a stop recorded before the look began, when the look has done
// look_work since it first saw the stop, so that a look made long by what
// the files hold or name (megabytes of words, each a path through thousands
// of folders) is honoured within moments.
void check_in_look(std::string_view where);
// Where a stop that came before or during the check of the standard streams
// is said to have stopped the run.
inline constexpr const char* stream_check = "the check of the standard streams";

// Standard input (or another descriptor) for the terminal reader, read so that
// a stop signal is never missed: a read that has to wait for input waits for
// the stop signals too (they are unblocked only inside that wait), and a
// pending stop gives the end of input, so that the reader, which asks
// pending() before it takes the end of its input, stops there.
class Input : public std::streambuf {
public:
    explicit Input(int fd = 0) : fd_(fd) {}
    // True when input is at hand unread: in the buffer, or ready on the
    // descriptor (a line typed on a terminal, bytes in a pipe), so that a
    // read made now would not wait. A pending stop still gives the end of
    // input at the next read.
    bool waiting() const;

protected:
    int_type underflow() override;

private:
    int fd_;
    char buf_[4096];
};

// The run-ending error of a stop request: status 128 + signal.
struct Stopped : textio::RunError {
    int signal;
    std::string at;        // where the run stopped ("pass 4000 of CITF, carrier", "a read of the terminal")
    bool in_pass = false;  // stopped in the passes of a model (between two, or writing a history record)
    Stopped(int sig, std::string where);
};

// Throws Stopped for the pending signal (pending() must be non-zero).
[[noreturn]] void stop(std::string_view where);
[[noreturn]] void stop_pass(std::string_view model, std::string_view component, long pass);

// Stops when a signal is pending.
inline void check(std::string_view where)
{
    if (pending()) stop(where);
}

// Seams for the tests: a call made each time the words of a second stop
// have been prepared, the stop signals still held (an empty function: none).
namespace seam {
void after_prepare(std::function<void()> hook);
}  // namespace seam

// Runs `read`, the reading of one record by the reading of the map names
// alone (the mirror file's, for the start-up's check of the outputs): a
// record that cannot be read is passed over, for the run refuses it when it
// reads the input itself; a stop still ends the reading.
template <class Read>
void passing_over_bad_records(Read read)
{
    try {
        read();
    } catch (const Stopped&) {
        throw;
    } catch (const textio::RunError&) {
    }
}

}  // namespace stopsignal
