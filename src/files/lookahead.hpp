// The check of the standard streams' look at the inputs: the names a file
// list, a run parameter file or a mirror file holds, whatever its records
// hold, for the comparison of the standard streams with the files the run
// reads (its beam and map files among them), before either stream writes. A
// record missing or added moves every later value to another record, and a
// line at fault ends the record reader there; this reading knows no
// positions and no faults.
//
// The look runs with the stop signals set aside (stopsignal::SetAside), so
// its cost is a stop's latency: it reads a bounded part of each file, in
// records and in bytes, whatever the file holds (a map or a word list given
// in the wrong place, gigabytes of line ends or NUL bytes, one endless
// line), never a pipe, and looks for a stop between its steps
// (stopsignal::check_in_look). The run reads those three files no further
// (RecordReader::within_look), so every name it takes from them was looked at.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

namespace textio {

// Calls `take` with the first word of every line of the regular file at
// `path`, as a read of a text record takes it: after the leading blanks, a
// quoted text ('..' or "..", a doubled quote one quote) or an unquoted one,
// which ends at a blank, comma or slash. Also the word that a line at fault
// would have given: an unquoted word with a slash or comma in it is given
// up to its first blank too ("sub/x.map"), a quote left open up to the
// line's end and up to its first blank; a CR ends a line as an LF does, a
// NUL byte ends a word. Blanks, tabs and control bytes (a form feed, a
// vertical tab, an ESC) before the word are passed over: the word a user
// meant stands after them, though the record reader refuses such a line.
// A control byte right after the word, which a read takes into it, and a
// UTF-8 byte-order mark before it on a later line (files joined into one)
// are left out of the word meant, given besides. A word longer than a path
// can be is passed over.
//
// Only the first `records` records are read, a record being a line that
// holds a byte other than a blank or tab, ended by an LF or by a CR (CR LF
// is one end): the record reader refuses a line with a CR alone in it, so a
// file it reads to its name holds no fewer records. And no byte past the
// first `bytes` of the file is read: a file of blank lines, of NUL bytes or
// of one endless line is read that far and no further (the words of the
// line the bound cuts are given as they stand there). Lines of any length
// are read in bounded memory (a buffer of the file and the word); the holes
// of a sparse file are passed over unread. A stop ends the reading between
// two blocks as stopsignal::check_in_look says (Stopped), never cuts the
// words short unsaid.
// Returns false, having read nothing, when the file cannot be opened or is
// no regular file (a pipe is left to the run, which reads it once).
bool first_words(const std::string& path, const std::function<void(std::string_view)>& take, long records,
                 std::size_t bytes);

// A regular file read as a stream by the look, opened as first_words opens
// it (never a pipe), in blocks of 64 KiB, no byte past `bytes`; a stop is
// looked for at each block (stopsignal::check_in_look). A file that cannot be
// opened, or is no regular file, reads as empty (good() is false).
class LookInput : public std::istream {
public:
    LookInput(const std::string& path, std::size_t bytes);
    ~LookInput() override;
    LookInput(const LookInput&) = delete;
    LookInput& operator=(const LookInput&) = delete;

private:
    class Blocks;
    std::unique_ptr<Blocks> blocks_;
};

// The longest word first_words gives (a path's limit).
inline constexpr std::size_t max_word_bytes = 4096;

// The bounds of the look at the file list, a run parameter file or a mirror
// file, and of the run's reading of them: far more than any holds (a mirror
// file has 154 records, a run parameter file fewer, the file list three:
// 7 kB in the examples, 0.6 MB if every line were as long as a record may
// be), so no record missing or notes added move a name beyond them, while a
// map or another large file given in their place by mistake costs at most
// this many records (lines that hold a byte other than a blank, a tab or a
// line end, LF or CR: blank lines are not counted, by the look nor by the
// run's reader, which passes over a CR as a blank), a bounded number of names
// looked up, and this many bytes read.
inline constexpr long look_ahead_records = 4096;
inline constexpr std::size_t look_ahead_bytes = std::size_t(4) << 20;

}  // namespace textio
