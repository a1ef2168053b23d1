// The two standard streams, one writer each. Standard output carries the
// run's log (progress, reports, the dialogue), standard error the messages:
// nothing else in the program writes either of them.
//
// Before the first byte either stream writes, both are checked once (check):
// a stream that writes a file the run reads (">> params.in", "2>>
// CARTES/etm_surface.map", the file standard input reads) or a file another
// run holds as its output (">> A/RESULTS/results.out" while A runs) is
// refused. The inputs are those the driver's finder gives (find_inputs_with):
// it reads the file list and the files it names for that, if need be, so that
// a run that fails at its first step (a bad argument, a bad SULVO_THREADS, a
// missing TMPDIR folder) writes its message nowhere it must not. A refused
// stream is put on /dev/null at once (whatever writes it, the C library or a
// sanitizer included, writes nothing into the file), the reason is said once
// on the other stream when that one is safe, and the run ends with status 2.
// A stop that waits longer than moments for the finder's end cuts it short
// (stopsignal::check_in_look): a stream that writes a file with a name is then
// refused as well, for the finder had yet to learn whether that file is an
// input (the stop's report goes to a terminal, a device or a pipe, or
// nowhere). A file list given as a pipe, which the finder leaves to the run,
// names it nothing: the run looks into each input the file list names as
// soon as it has read the name, and compares the streams with what it finds
// there (look_further), before it opens that input.
// The start-up compares the streams again with the inputs as the run itself
// has read them (confirm): a name the finder could not learn (the beam file
// of a run parameter file that is a pipe, read once only) is caught there,
// while standard output is still held (hold_output) and standard error has
// written nothing.
//
// Standard error: every line begins with "sulvo: " and has its control bytes
// escaped (visible), so that a name read from an input (a map name holding an
// escape sequence) can neither reprogram a terminal nor pass for a line of its
// own. Its writes are stop-aware: once a stop is pending, a standard error
// that blocks (a terminal held with Ctrl-S) is waited for 1 s in all.
// Standard error refused, its lines go to standard output when that is safe.
//
// The signal handler's line (SignalLine) is built in a fixed buffer and
// written with write(2) alone, to the stream the check chose (while the
// check looks at the inputs, only to one that writes no file with a name).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/outputs.hpp"

namespace streams {

// ---------------------------------------------------------------------------
// The check of the streams
// ---------------------------------------------------------------------------

// The first call of the program: each of the descriptors 0, 1 and 2 that it
// was started without (`sulvo <&- > log 2>&-`) is noted and opened on
// /dev/null (where /dev/null cannot be opened, on one end of a pipe whose
// other end is closed: the end of input at once, a write that fails), so
// that no file of the program's ever takes one (its reader of
// params.in would otherwise be "standard error", and the check would find
// the log to be an input). Then standard input closed reads as the end of
// input, standard error closed takes the messages and the run goes on, and
// standard output closed is refused by the check (the run's log would go
// nowhere).
void fill_closed_descriptors();

// The files the run reads, as far as they can be known before it reads them
// itself (the driver's finder: the file list, the run parameter and mirror
// files, the beam and map files they name). Set before anything is written.
// A stop may cut the finder short (stopsignal::Stopped): the inputs it has
// put into its argument by then are those the streams are compared with.
using InputsFinder = void (*)(std::vector<textio::NamedFile>&);
void find_inputs_with(InputsFinder finder);

// Checks both streams, once (later calls return the first answer): each
// against the finder's inputs and the file standard input reads, and against
// the files another run holds. Returns true when a stream is refused (put on
// /dev/null, its reason kept for the other stream).
bool check();
// The start-up's comparison with the inputs as the run has read them (a run
// parameter file that is a pipe, which the finder leaves alone, names its
// beam file there): a stream
// that writes one is refused as check() refuses. Then the lines held for
// standard output are written (or dropped, standard output refused), and a
// refused stream ends the run: its reason said on the other stream, then
// textio::RunError(2) with an empty message (nothing more to say).
// Both keep the inputs they compare, with the file standard input reads, in
// the run's one table of inputs (textio::note_inputs), which every opening
// of an output reads: the finder's until the start-up's replace them.
void confirm(std::vector<textio::NamedFile> inputs);
// A file list read from a file the check's look could not read (a pipe,
// which the run alone reads) named nothing to that check: the inputs that
// `look` finds from a name the run has just read from it (the run parameter
// file and its beam file, the mirror file and its maps), before the run
// opens that file, join those the streams are compared with, under the
// check's rules (the stops set aside; a stop that cuts the look short
// refuses a stream that writes a file with a name). A stream refused here
// ends the run as confirm() ends it; a stop stops it here, naming the check
// (stopsignal::Stopped). A stop reported here before the `last` of these
// looks cuts the run's look into the file list's inputs short as well: the
// inputs it names further on are never looked into, and a stream that
// writes a file with a name (which may be one of them) is refused first.
void look_further(const std::function<void(std::vector<textio::NamedFile>&)>& look, bool last);
// True when a stream has been refused.
bool refused();
// The words of a refusal: "standard output is the run parameter file
// \"params.in\": an input of the run is never written (...)".
inline constexpr const char* input_rule =
    ": an input of the run is never written (give the run's log a file of its own)";
// The words of a stream refused because a stop cut the check short.
inline constexpr const char* unchecked_rule =
    ": a stop cut the check of the standard streams short before it had compared this file with every input of the"
    " run, so nothing is written into it";
// The words of standard output refused for being closed at the start.
inline constexpr const char* closed_rule =
    ": the run's log would be lost (give it a file, or /dev/null to discard it)";

// ---------------------------------------------------------------------------
// Standard output
// ---------------------------------------------------------------------------

// One line (a free-format record, without its line end), flushed at once.
void say(std::string_view line);
// Text as it is (the usage), flushed.
void out_text(std::string_view text);
// The lines of the start-up, held back until the run has compared the
// streams with the inputs it has read (confirm): hold_output keeps every
// line say() gives in memory; release_output writes them when standard
// output is safe, drops them otherwise, and lets the next lines go at once.
void hold_output();
void release_output();

// Looks whether standard output has failed since the last look (a full disk
// under a log, "> /dev/full") and keeps one failure for it; none for a write
// that blocked until a stop cut it short.
void check_output();

// ---------------------------------------------------------------------------
// Standard error
// ---------------------------------------------------------------------------

// A message as a terminal shows it: each control byte (below 0x20 but the
// tab and the line end, DEL, and the C1 controls 0x80 to 0x9F) and each byte
// that is no part of valid UTF-8 written as "\xHH"; a C1 control written in
// UTF-8 (U+0080 to U+009F, the bytes C2 80 to C2 9F) as its two bytes so.
// Valid UTF-8 text ("é", "²") stays as it is.
std::string visible(std::string_view s);

// A name shown inside one line of a message (a folder TMPDIR names): as
// visible() shows it, and its line ends written "\x0A" too.
std::string one_line(std::string_view s);

// Every line of `text` as standard error writes it: "sulvo: " before it (a
// line that begins so keeps its prefix; the leading blanks of a free-format
// record give way to it), blank lines dropped, escaped (visible), each with
// its line end.
std::string error_lines(std::string_view text);

// Writes `text` (one message, one or several lines) on standard error as
// error_lines makes it, after every line already written on standard output.
// Returns whether it was all written.
bool error(std::string_view text);

// Failures that cannot end the run where they are found: a file closed by a
// destructor, a line of standard output that could not be written. Each is
// kept as its message line; finish() writes them on standard error.
void defer_failure(const std::string& message);
std::vector<std::string> deferred_failures();

// The program's last words: the held lines, standard output flushed and
// looked at, the failures kept and the reasons of a refused stream not yet
// said. Returns the exit status: `status`, or 2 when it was 0 and a failure
// was kept, or 2 when a stream was refused (unless a signal stopped the run).
int finish(int status);

// ---------------------------------------------------------------------------
// The signal handler's line
// ---------------------------------------------------------------------------

// One line of standard error built and written by a signal handler: a fixed
// buffer that begins with "sulvo: ", filled with texts and numbers, written
// with write(2) alone to the stream check() chose (standard error, standard
// output when standard error is refused, nowhere before the check or when
// both are refused); while the check's look runs (or a look_further), to a
// stream that writes no file with a name (a terminal, a device, a pipe),
// standard error first, nowhere when neither does, for a log may be an
// input the look has yet to find. Nothing else is called. Its capacity, the
// line end included, holds the handler's own words and the whole of the
// prepared words of a second stop (stopsignal::prepare_stop_words), each cut
// to its storage; it is written in one call.
class SignalLine {
public:
    static constexpr std::size_t capacity = 8192;
    // How long write() waits for a stream that takes nothing (a pipe full
    // and never read, a terminal held with Ctrl-S), in nanoseconds: the
    // line of a stop that ends the program at once ends it within moments.
    static constexpr long line_wait = 100'000'000;
    SignalLine() noexcept { add("sulvo: "); }
    // Texts of the program's own (no control bytes).
    void add(const char* s) noexcept;
    void add(std::string_view s) noexcept;
    void add_number(int v) noexcept;
    // The line end is added here. A write that blocks is given up once
    // `wait` nanoseconds have passed, as soon as a signal cuts it short (the
    // caller lets one in that comes often enough: the stop's tick); one that
    // makes progress goes on until then. 0: no bound.
    void write(long wait = 0) noexcept;

private:
    char text_[capacity];
    std::size_t n_ = 0;
};

// Seams for the tests: forgets the check, so that the next write checks
// again; a call made by the check between its comparison with the inputs
// and the holds of the streams' files (nullptr: none).
namespace seam {
void forget_check();
void before_holds(void (*call)());
}  // namespace seam

}  // namespace streams
