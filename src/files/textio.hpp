// Shared text layer of the program: fixed-length texts, run-ending errors, the
// record reader, the free-format record writer, the fixed-width number formats
// and output files. Nothing else in the program parses or formats numbers.
#pragma once

#include <climits>
#include <complex>
#include <cstdio>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace textio {

// ---------------------------------------------------------------------------
// Fixed-length, blank-padded texts
// ---------------------------------------------------------------------------

// `s` cut or blank-padded to exactly `len` characters.
std::string fixed(std::string_view s, std::size_t len);
// `s` without its trailing blanks (leading blanks stay).
std::string_view trim(std::string_view s);
// Comparison of two texts ignoring trailing blanks.
bool same(std::string_view a, std::string_view b);
// The length of a name in the unit its limit counts, bytes: "82 bytes long",
// with its count of characters when it is UTF-8 text that holds characters
// beyond ASCII ("82 bytes long (41 characters of UTF-8)"). A fixed-length
// text record, a directory entry and a path hold bytes, so a character
// beyond ASCII takes 2 to 4 of them.
std::string byte_length(std::string_view s);
// A byte as two upper-case hexadecimal digits ("0A", "C2"), as the messages
// show a byte that is no text.
std::string hex_byte(unsigned char b);
// A model's mode flag: "lock" (trailing blanks dropped, letter case significant)
// turns its locks on; any other text leaves the kernels as they are.
bool is_lock(std::string_view flag);

// ---------------------------------------------------------------------------
// Errors that end the run. They are thrown so that open files are closed and
// flushed while the stack unwinds; the program's main catches them, prints the
// message on standard error and exits with the status.
// ---------------------------------------------------------------------------

struct RunError : std::runtime_error {
    int status;
    RunError(int st, const std::string& msg) : std::runtime_error(msg), status(st) {}
};

// A fatal error of the physics or of the configuration: `line` is printed as
// it stands (callers give the leading blank of a free-format record when the
// message is one), exit status 1.
[[noreturn]] void fatal(const std::string& line);

// A missing/unreadable input file, a record that cannot be read as its type,
// an output file that cannot be written, or the end of terminal input:
// one clear message naming the file and the record number, exit status 2.
// `record` <= 0 means "no particular record". A record whose reader named it
// (RecordReader::keep_names) is named so: "file "params.in", record 26
// (lambda): ...". The terminal is the file "terminal": its records are lines,
// named by the question they answer.
[[noreturn]] void input_error(const std::string& file, long record, const std::string& what);

// A record and its name as the records reference gives it ("lambda", "ITMx
// t11"; empty: a record without a name).
struct NamedRecord {
    long record = 0;
    std::string name;
};
// "record 26 (lambda)", "record 26" without a name; for several records, in
// the order of the file, "records 2 (fenx), 4 (ndimx) and 26 (lambda)".
std::string record_words(const std::vector<NamedRecord>& records);
// A check between records: the message names each of them. Status 2.
[[noreturn]] void input_error(const std::string& file, const std::vector<NamedRecord>& records,
                              const std::string& what);
// The name of record `record` of `file` given at its last reading by a reader
// that keeps its names (empty when none did), and the record that holds the
// value named `name` (0 when none).
std::string record_name(std::string_view file, long record);
long record_of(std::string_view file, std::string_view name);
// The record of `file` that holds `name`, with its name: for the messages of
// checks made after the file is read.
inline NamedRecord named_record(std::string_view file, std::string_view name)
{
    return {record_of(file, name), std::string(name)};
}
// The records of `file` named `names`, in words for a message: "file
// "mirrors.in", records 5 (ETMx rayc1) and 34 (ITMx rayc11)" (a name no
// record holds is left out).
std::string cite_records(std::string_view file, const std::vector<std::string>& names);

// The role in which a file list names a file: `file` is read as `role` ("the
// run parameter file"), named by record `record` of `list` ("paramfiles.in",
// record 1 (filene0)). A list names one file in each role: a new note of a
// role replaces the earlier one. A reader that reads the file in that role
// says so in the refusals that its records do not stand where they are due
// (RecordReader::read_as), so that a file read in the role of another (the
// names of the file list swapped) is seen to be read so.
void note_role(const std::string& role, const std::string& file, const std::string& list, const NamedRecord& record);
// The two roles the file list gives, in the words of the messages: the file
// list's reader notes them, the readers of the two files read in them.
inline constexpr const char* run_parameter_file_role = "the run parameter file";
inline constexpr const char* mirror_file_role = "the mirror file";

// ---------------------------------------------------------------------------
// Record reader: one value per read, taken from the start of the next record;
// the rest of that record is ignored. An empty or blank record holds no value,
// so the read moves on to the next one. An unquoted text ends at a blank, comma
// or slash; quoted texts ('..' or "..") may hold blanks. Reals accept a Fortran
// exponent letter D. A complex value is "(re,im)".
//
// What follows a value after a blank is a comment ("0.4   ! fenx"); a comma
// or slash right after it ends it as it stands ("0.4," or "0.4/"). Every read
// is of a value that is due, so a record that would give none, or another
// value than the one written, ends the run (status 2) naming the record and
// what is wrong: a record that begins with a comma or a slash (it holds no
// value: "/ 3.0e-5", an unquoted "/data/params.in"); a value that a comma or
// slash cuts short, more text following it directly ("run1/results.out" read
// as "run1", "1,064e-6" read as 1); text right after a closing quote or
// parenthesis ("'res'ults.out" read as "res"); a quote that is not closed (the
// text would take in the comment). A name would denote another file than the
// one meant, a number another value.
// Records are numbered as the lines of the file, blank lines included.
//
// A record is named in the call that reads it, and only there: read(v,
// "lambda") takes the next record that holds a value and names it "lambda" in
// every message about it, from the bytes of its line to the checks of its
// value made after the read (refuse): "record 26 (lambda): ...". A read
// without a name names its record by its number alone, never by the name of
// another. A number record that holds text (a title line met where a value is
// due) says that a record may be missing above it.
//
// Bounded input: a record holds at most max_record_bytes bytes before its line
// end. A longer line, a NUL byte (binary data, UTF-16 text) or a CR alone
// inside a line ends the run (status 2) as soon as it is read, naming the file
// (or the terminal) and the line: whatever an input holds (/dev/zero, random
// bytes, one line of a gigabyte), the reader holds at most one record. A stop
// signal is looked for at every line, so a read of an input that never ends
// (a pipe that always has data) stops as a wait for input does.
//
// A CR alone is told by the line it stands in (the text up to an LF or the
// input's end): a line ended by LF that holds one CR alone is one record with a
// stray CR in it ("1.064E-6\r0.5\n", refused at its column); a line that
// holds two or more, or one and no LF after it, is a run of records whose line
// ends are CR (old Mac text, or a file whose line ends turn to CR from that
// record on). A CR before an LF, or as the input's last byte, is a line end.
// ---------------------------------------------------------------------------

inline constexpr std::size_t max_record_bytes = 4096;

// The end of a refusal of a value read from a file that may have come from
// the record below its own: a record line deleted above it moves every later
// value up by one record.
inline constexpr const char* record_may_be_missing = "; a record may be missing above it";

class RecordReader {
public:
    // Opens a file; a missing or unreadable file ends the run (input_error).
    // A FIFO (named pipe) gives its text once, but the run reads its inputs
    // again by their names (the run parameter file at every point of a scan
    // and every offset point of Free, the maps and the beam file at every
    // build): the text of a FIFO's first reading is kept, and a later reading
    // of the name, while it is still a FIFO, reads that text rather than wait
    // for ever at the pipe. A regular file is read anew every time.
    explicit RecordReader(const std::string& path);
    // Reads from a stream that the caller owns (the terminal: name "terminal").
    RecordReader(std::istream& in, std::string name);
    ~RecordReader();
    RecordReader(RecordReader&&) noexcept;

    // The value of the next record that holds one, that record named `name`.
    void read(double& v, std::string_view name = {});
    void read(int& v, std::string_view name = {});
    void read(std::complex<double>& v, std::string_view name = {});
    // Text of declared length `len`: cut or blank-padded.
    void read(std::string& v, std::size_t len, std::string_view name = {});
    // A keyword of at most `len` bytes (a basis "HG", a form "cos", a kind
    // "FP"): read as a text of that length, its first `len` bytes deciding.
    // A text that holds more than blanks beyond them ("HGX", 'HG,LG', "Yes"
    // for "Y") is read so all the same, and one warning line names the
    // record, the keyword read and the rest, which is read as a comment,
    // and, given `effect`, what the keyword read does (effect(keyword), the
    // keyword without its padding). The line shows the record's control bytes
    // and any byte of no UTF-8 character (a character the cut splits) as
    // their codes, as standard error does (streams::visible).
    void read_keyword(std::string& v, std::size_t len, std::string_view name = {},
                      const std::function<std::string(std::string_view)>& effect = {});
    // A text whole, as written (a file name, which a cut would turn into the
    // name of another file). With `why` (an answer that is asked again when it
    // is refused), a refusal ends no run: the text is empty and `why` holds the
    // refusal in words ("" when none). The end of the input still ends the run.
    std::string read_text(std::string_view name = {}, std::string* why = nullptr);
    // For an answer that is asked again when it cannot be read (a number
    // typed on a terminal): the number into `v`, or false with `why` holding
    // why it cannot be read, in the words a read above ends the run with. An
    // integer that is a whole number beyond the range of an int is read as
    // the nearest int (INT_MAX or INT_MIN): an answer beyond every bound its
    // question has. The end of the input still ends the run.
    bool read(double& v, std::string_view name, std::string& why);
    bool read(int& v, std::string_view name, std::string& why);

    // The names of the records read are kept after the reader is gone, for the
    // messages of checks made later (input_error, record_of). For small files:
    // the run parameter, mirror and file-list files.
    void keep_names();
    // Ends the run (status 2) at the record read last, naming it.
    [[noreturn]] void refuse(const std::string& what) const;
    // The file is read in `role` ("the run parameter file"). When a file list
    // named it in that role (note_role), the refusals that its records do not
    // stand where they are due (a text or a real where a count is due, a value
    // out of its range: a record may be missing above it; the end of the file
    // where a record is due) end by saying so: "; "mirrors.in" is read as the
    // run parameter file, named by record 1 (filene0) of "paramfiles.in"".
    void read_as(const std::string& role);
    // The end of a refusal of one record of a file that a record missing
    // above it could explain: that it may be (or, below a blank line that
    // skip kept, that line: shift_cause), and the role the file is read in
    // (read_as). Empty for the terminal, whose answers are no records of a
    // file.
    std::string missing_above() const;

    // For the reading of the map names alone (the mirror file's, for the
    // start-up's check of the outputs): a line too long for a record is read
    // to its end and dropped (up to a megabyte; past that the input ends
    // there), so that the records after it keep their places. It is refused
    // all the same when read.
    void pass_over_long_lines() { pass_over_long_ = true; }
    // A file list, run parameter file or mirror file: no line is read beyond
    // the part of it that the check of the standard streams looks at (its
    // first look_ahead_records lines that hold a byte other than a blank, a
    // tab or a CR, its first look_ahead_bytes bytes: files/lookahead.hpp), so that no
    // name the run takes from it escaped that check. A line beyond is refused
    // when read, naming the bound, whatever it holds (a blank line too: the
    // run reads no byte further).
    void within_look() { within_look_ = true; }

    // Passes over `n` records, whatever they hold (no name): a group of
    // titles, or of spare records. Such a record is the next line, blank or
    // not: files written with blank titles keep their places. A blank line
    // put before one for spacing is read as that record, and every record
    // after it is read one line late, the group's last line read as the value
    // after it. So the first of the group's blank lines is kept as the likely
    // cause of a later refusal while the value read first after the group is
    // what that last line would be: a text where a number is due, or a text
    // that holds no letter or digit (a rule of dashes or stars, the "-" of a
    // spare). A value that is neither (a number, a keyword) shows the blank
    // line in its place, and it is dropped. A blank line kept stays so through
    // the groups after it: the first of them is the one named.
    enum Passed { titles, spares };
    void skip(int n = 1, Passed what = titles);
    // The end of a refusal of the value read last when a blank line kept by
    // skip lies above it: "; line 8 of "params.in" is blank where a title is
    // due: ..."; empty otherwise. For refusals that a record read one line
    // late explains (a text where a number is due, a value outside its range
    // or none of its keywords), not for faults of the line itself.
    std::string shift_cause() const;
    // True when no record holding a value is left. A record found ahead is
    // kept for the next read, which refuses it if its line is at fault, by
    // the name that read gives it.
    bool at_end();
    // Passes over the records left, returning how many of them start with a
    // number, real or complex (a trailing text record is no value); `first`,
    // when given, receives the record of the first of them (0: none).
    long count_numbers_left(long* first = nullptr);

    // Number of the last line passed (its line in the file, from 1; blank
    // lines that at_end passed over count), 0 before any.
    long record() const { return record_; }
    // The record read last, with the name its read gave it.
    const NamedRecord& last() const { return last_; }
    const std::string& name() const { return name_; }
    // The comment of the last record read: what follows its value after a
    // blank, blanks around it dropped; empty when the record holds the value
    // alone.
    const std::string& comment() const { return comment_; }

private:
    // Reads the next line into line_ (a byte-order mark before the first
    // record dropped); false at the end of the input.
    bool next_line();
    // Reads one line of at most max_record_bytes bytes (and its line end)
    // into line_, stopping at a longer one; a line at fault (too long, a NUL
    // byte, a CR alone, a UTF-16 mark) leaves its refusal in fault_, for the
    // reader that takes the line as its record. False at the end of the
    // input, nothing read.
    bool bounded_line();
    bool terminal() const { return name_ == "terminal"; }
    // Throws stopsignal's stop when a stop signal is pending.
    void look_for_stop() const;
    // Takes the next line as record record_ + 1, refusing it (by `name`) when
    // it is at fault; false at the end of the input.
    bool take_line(std::string_view name);
    // Next record that holds a value, named `name`; returns its text from the
    // first non-blank.
    std::string_view next_value_record(std::string_view name);
    // The value at the start of a record. Quotes delimit a text only for a
    // text read and a parenthesis a pair only for a complex read; otherwise
    // the value ends at a blank, comma or slash.
    enum class Kind { number, text, complex };
    // `end` receives the position in `rec` just after the value (after its
    // closing quote or parenthesis; npos for a quote that is not closed).
    std::string token(std::string_view rec, Kind kind, std::size_t& end) const;
    // The value of the record `rec`, its comment kept; a record that gives
    // no value, or another one than written, leaves `why` holding the refusal.
    // A text read into `len` bytes (npos: whole) is never shown a quoted
    // form that the cut would shorten.
    std::string value(std::string_view rec, Kind kind, std::string& why, std::size_t len = std::string::npos);
    // The value of the next record that holds one, named `name`; a refusal
    // ends the run.
    std::string value(Kind kind, std::string_view name, std::size_t len = std::string::npos);
    // The end of the input where a record (`value`: a value) named `name` is due.
    [[noreturn]] void ended_early(bool value, std::string_view name) const;
    // A number that the record cannot give: its text, and whether it looks
    // like a title line rather than a mistyped number (or, for a `count`, a
    // real number: most often the next record's value, read one record early).
    [[noreturn]] void not_a_number(const std::string& t, const char* type, bool count = false) const;

    // A file opened here, read as the terminal is: a read that waits (a
    // FIFO whose writer is slow) ends for a stop signal.
    struct File;
    std::unique_ptr<File> file_;
    std::unique_ptr<std::istream> kept_;  // the kept text of a FIFO read before
    std::string* keep_into_ = nullptr;    // the first reading of such a FIFO: its bytes are kept here
    std::istream* in_;
    std::string name_;
    std::string line_;
    std::string buf_;     // the line as read, at most max_record_bytes + 1 bytes
    std::string fault_;   // why line_ cannot be a record ("": it can)
    long record_ = 0;
    NamedRecord last_;    // the record read last and its name
    bool ahead_ = false;  // line_ holds the record after record_, read by at_end
    std::string comment_;
    bool keep_ = false;
    bool ended_ = false;  // the end of the input was met: no further read
    bool pass_over_long_ = false;
    bool within_look_ = false;
    std::size_t offset_ = 0;  // bytes read, line ends included
    long values_ = 0;         // lines read that hold a byte other than a blank, tab or CR
    std::string role_;    // "; "<file>" is read as <role>, named by ...", or empty (read_as)
    long blank_kept_ = 0;       // the blank line skip kept as the likely cause of a shift (0: none)
    bool blank_spare_ = false;  // ... read where a spare record is due (else a title)
    bool blank_settled_ = false;  // ... and the value read first after its group was what a shift gives
    // Settles the blank line kept by the value read first after its group:
    // kept when `shifted` (the value is what the group's last line would be).
    void settle_blank(bool shifted);
};

// The warnings of the record readers (a keyword record holding more than its
// keyword) are said once a run: the run parameter and mirror files are read
// again at every point of a variation, and a warning said at an earlier
// reading is not said again. A new run in the same process (a test's) calls
// this to have them said anew.
void forget_said_warnings();

// Parsing of one token (no surrounding blanks). Return false when the token is
// not a value of that type. Used by the record reader and by terminal dialogues.
bool parse_real(std::string_view tok, double& v);
bool parse_int(std::string_view tok, int& v);

// ---------------------------------------------------------------------------
// Number formats
// ---------------------------------------------------------------------------

// Free-format real: shortest digits that read back to the same double; plain
// notation for decimal exponents -6..6 ("300.", "0.5", "0.000001"), otherwise
// "1.E-7", "1.25E+8"; "0.", "NaN", "Infinity", "-Infinity".
std::string free_real(double v);
// A computed figure at the precision it carries: v rounded to `digits`
// significant digits, then written as free_real writes it (57963.315200000005
// to 6 digits gives "57963.3", 2.5 gives "2.5"); non-finite values as free_real.
std::string free_real_rounded(double v, int digits);
// The significant digits of a computed figure in a message, as in the reports.
inline constexpr int figure_digits = 6;
std::string free_int(long long v);
std::string free_complex(std::complex<double> v);  // "(re,im)"

// The same texts written into a buffer the caller holds, nothing allocated:
// put_free_real writes at most free_real_max characters (a sign, "0.", five
// zeros and 17 digits make the longest), put_free_complex twice that and
// three; each returns the end of what it wrote.
inline constexpr std::size_t free_real_max = 32;
char* put_free_real(char* out, double v);
char* put_free_complex(char* out, std::complex<double> v);

// Fixed formats, right-aligned in `w` characters; a value too wide for its
// field fills it with asterisks; non-finite values are "+Inf", "-Inf", "NaN".
std::string F(double v, int w, int d);   // Fw.d
std::string ES(double v, int w, int d);  // ESw.d: d.ddddE+xx, beyond +-99: d.dddd+xxx
// A figure in a message: ES12.2 without its leading blanks ("1.49E-04").
std::string brief_es(double v);
std::string I(long long v, int w = 0);   // Iw; w = 0: the fewest digits
std::string A(std::string_view s, int w); // Aw: right-aligned, or the first w characters

// ---------------------------------------------------------------------------
// Free-format record writer: a record begins with one blank; items are
// separated by one blank, except a text item directly after a text item.
// Texts are written as given (callers pass them at full declared length).
// ---------------------------------------------------------------------------

class Rec {
public:
    Rec& operator<<(double v);
    Rec& operator<<(int v) { return integer(v); }
    Rec& operator<<(long v) { return integer(v); }
    Rec& operator<<(long long v) { return integer(v); }
    Rec& operator<<(std::complex<double> v);
    Rec& operator<<(std::string_view s);
    Rec& operator<<(const char* s) { return *this << std::string_view(s); }
    Rec& operator<<(const std::string& s) { return *this << std::string_view(s); }
    Rec& integer(long long v);
    const std::string& str() const { return s_; }
    operator const std::string&() const { return s_; }
    // Empties the record for the next one, keeping its storage: a writer of
    // many records reuses one Rec and allocates nothing a record.
    void clear();

private:
    void item(std::string_view t, bool is_text);
    std::string s_;
    bool last_text_ = false;
    bool empty_ = true;
};

// ---------------------------------------------------------------------------
// Output files: one core for every file the run writes (the results file, the
// history files, the data file of a variation, the field files). It opens the
// file, writes and checks every write, flushes and closes it, keeps a failure
// that cannot end the run where it is found for the run's end, and, for a file
// written whole, writes a temporary beside it and renames it over the file
// when complete. Opening failures end the run with input_error (status 2); so
// does a failed write, naming the file as the run was given it and the cause
// ("write failed (no space left on device)"); the file is then cut back to
// the end of its last whole record. Every opening goes to the target the
// run's checks found for the name (remember_checked), without following a
// final link and without waiting: a link or a pipe put there since is refused.
// ---------------------------------------------------------------------------

// Why a file could not be opened for writing ("is a directory", "permission
// denied", "its directory does not exist", ...), from the error of the open.
std::string why_not_opened(int err);
// Why a write, a close or a rename failed ("no space left on device", "file
// too large", "disk quota exceeded", ...), from its error.
std::string why_failed(int err);

struct OpenOutput;

class OutFile {
public:
    // create: a new file (an existing one is truncated); append: added at the
    // end, the file created when missing; append_existing: added at the end of
    // a file that must exist already (a missing one ends the run, status 2);
    // history: a convergence history (see HistoryFile); whole: a file that is
    // whole or absent (see WholeFile).
    enum Mode { create, append, append_existing, history, whole };
    OutFile(const std::string& path, Mode mode);
    // Closed if still open; a close that fails here cannot end the run at
    // once, so it is kept for the run's end (streams::deferred_failures). A file
    // written whole and not committed loses its temporary.
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Writes one line (a newline is added). A history file flushes it.
    void line(std::string_view s);
    // Writes a block of whole lines, each already ended by its newline.
    void lines(std::string_view block);
    void flush();
    // Flushes and closes the file; a failure (on a network file system, a
    // quota or a full server often shows only here) ends the run, status 2.
    // A file written whole is closed and renamed over its name.
    void close();
    const std::string& path() const { return path_; }
    // Records (lines) written by this run.
    long records() const { return count_; }
    // What a stop report says of the file if the run stopped now: its kind,
    // and the records that have reached it.
    OpenOutput as_open() const;
    // The records a stop report counts in it: a history file's records of
    // this run, a file emptied at its opening those known whole on disk, -1
    // for any other.
    long as_records() const { return mode_ == history ? count_ : emptied_ ? whole_records_ : -1; }
    // The file's rank among the openings of the run.
    long order() const { return order_; }
    // A regular file (not a device, nor the results text a start-up holds
    // back): a writer may hold the stop signals while it writes, for its
    // writes do not block.
    bool regular() const { return regular_; }

protected:
    // The temporary's path of a file written whole; empty when the name is
    // written directly (a device) or in any other mode.
    const std::string& temporary_path() const { return part_; }
    // A history file without a record of this run: its earlier records go,
    // as its first record would replace them (see HistoryFile::clear).
    void clear_history();

private:
    void open_whole();
    // Puts the file among the open outputs, and says so to the words of a second stop.
    void list();
    // Cuts a history file's earlier records (the file, not its name: a
    // regular file is truncated on the descriptor the run holds), `record`
    // naming the record a failure is said at.
    void replace_earlier(long record);
    // The file the name denotes now, links followed, refused (at `record`)
    // when the run's checks found it elsewhere or its links loop.
    std::string checked_target(long record) const;
    // Flushes the buffered records; on a failure the file is cut back to the
    // end of its last whole record, and the error is returned (0: flushed).
    int flush_records();
    void cut_to_whole_records();
    [[noreturn]] void write_failed(long record, int err);
    // Ends the run (at `record`) when the name no longer leads to the file
    // open here (a file moved over it, its removal): the records would be lost.
    void check_in_place(long record);
    // Why the opening of the target failed, naming the target when links
    // lead there and the folder where a file cannot be made.
    std::string why_not_opened_at(int err) const;
    std::string path_;
    Mode mode_;
    std::FILE* f_ = nullptr;
    long count_ = 0;
    bool failed_ = false;       // a write failure already ended the run
    bool had_content_ = false;  // a history file held an earlier run's records
    bool emptied_ = false;      // a regular file emptied at its opening (create)
    long long whole_end_ = 0;   // the file's length at the end of its last record known whole on disk
    long whole_records_ = 0;    // ... and the records written up to there
    std::string target_;        // the file its name denotes (links followed)
    std::string part_;          // ... and its temporary ("" when written directly)
    bool folder_known_ = false;  // the folder the file was opened in (written record by record)
    dev_t folder_dev_ = 0;
    ino_t folder_ino_ = 0;
    int slot_ = -1;             // the temporary's slot among the published ones
    int unwinding_ = 0;         // exceptions in flight when the file was opened
    long order_ = 0;            // the file's rank among the openings of the run
    bool regular_ = false;      // a regular file (not a device, not the held results text)
    bool listed_ = false;       // among the open outputs (open_outputs)
};

// A convergence history file of a model. Every run of the model opens it; its
// earlier content is replaced by the first record the run writes, so a run
// that ends before its first record leaves the previous run's records in
// place. Each record reaches the file whole as it is written (it is flushed),
// so a run ended by any means leaves every record it wrote.
class HistoryFile : public OutFile {
public:
    explicit HistoryFile(const std::string& path) : OutFile(path, history) {}
    // Empties the file before any record of this run: a part of the model
    // that does not run this time (a sideband pair switched off) leaves no
    // record, and no earlier run's either. The file the run opened and holds
    // is truncated through its descriptor: its name leads to a file at every
    // moment (nothing is unlinked, renamed or made anew), and a name moved or
    // removed meanwhile ends the run as for a record. Counted among the
    // run's writings, as a first record is; nothing once a record is written.
    void clear() { clear_history(); }
};

// An output that an error or a stop left open: the stack unwound through it
// before it was closed. A stop report names these.
struct OpenOutput {
    enum Kind { text, history, field };
    Kind kind;
    std::string path;
    long records = -1;         // history files: the records this run wrote; emptied text files: the records it holds
    bool had_content = false;  // history files: the file held records of an earlier run when opened
    bool emptied = false;      // text files: a regular file emptied as it was opened, so it holds this run's alone
};
// The outputs left open by the unwinding since the last call, in the order
// they were opened; the list is emptied.
std::vector<OpenOutput> take_unwound_outputs();
// The outputs that a stop would leave open now: those open (a field file
// with its temporary, a file written record by record with the records that
// have reached it) and those the unwinding has left open and no report has
// taken yet, in the order they were opened. For the words of a second stop.
std::vector<OpenOutput> open_outputs();

// Temporaries of files written whole while they are written (and those the
// start-up holds back), for a program ended at once by a signal: removes
// every one of them whose name still leads to the file the run made, in the
// folder the run made it in, calling only what a signal handler may call
// (fstatat, unlinkat), from storage nothing frees or moves (outputs.hpp);
// returns how many it removed, and counts in `failed` (when given) those it
// could not remove. Each writer publishes its own temporary and withdraws
// only its own.
int unlink_published_temporaries(int* failed = nullptr) noexcept;


// Seams for the tests of the output core: faults that no file system here
// gives on demand. Zero/empty: the calls as they are.
namespace seam {
// The error the next close of an output returns, in place of the result of
// the close call itself (the file is closed all the same).
extern int fail_close;
// The error the next giving of a replaced file's permissions to its temporary returns.
extern int fail_fchmod;
// The six characters of each temporary's name, in place of random ones.
extern std::string (*temporary_suffix)();
}  // namespace seam

// ---------------------------------------------------------------------------
// Report rows: a report block is a table of rows, each a label followed by
// its value. A text row is a free-format record holding its label; a count row
// a free-format record of label and integer; a value row the label, the value
// in ESw.d and the unit directly after it (a row without a unit ends after the
// number).
// ---------------------------------------------------------------------------

struct Row {
    enum Kind { text, count, value, blank };
    Kind kind = text;
    std::string label;
    double v = 0;
    long long n = 0;
    std::string unit;
    int w = 12, d = 5;

    std::string str() const;
};

inline Row text_row(std::string label) { return {Row::text, std::move(label), 0, 0, "", 12, 5}; }
inline Row count_row(std::string label, long long n) { return {Row::count, std::move(label), 0, n, "", 12, 5}; }
inline Row value_row(std::string label, double v, std::string unit = "", int w = 12, int d = 5)
{
    return {Row::value, std::move(label), v, 0, std::move(unit), w, d};
}
// An empty record (an empty line).
inline Row blank_row() { return {Row::blank, "", 0, 0, "", 12, 5}; }

// Report values that divide: the quotient as the division gives it (an
// infinity or NaN when the denominator is zero), the labels of the rows whose
// denominator was zero kept for one warning line each on the terminal.
struct Quotients {
    std::vector<std::string> undefined;
    double operator()(const std::string& label, double num, double den)
    {
        if (den == 0) undefined.push_back(label);
        return num / den;
    }
    // "warning: zero denominator in the report value <label>", one line a row.
    void warn() const;
};

// Writes every row of a table, one record each, then flushes the file.
void write_rows(OutFile& f, const std::vector<Row>& rows);

// One free-format record on the terminal (standard output), flushed at once:
// the writer of standard output (streams::say).
void say(std::string_view line);

}  // namespace textio
