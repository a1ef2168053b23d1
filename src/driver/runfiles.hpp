// The files of one run: those it reads (the file list "paramfiles.in", the run
// parameter and mirror files, the map and beam files) and those it writes (the
// results file, the input beam "e0", the history and field files of its kind,
// the data and field files of a variation). No output may replace an input or
// another output: names are compared as the files they denote, so that
// "RESULTS/../params.in", a results directory "." or a symbolic link (also one
// whose target does not exist yet) give no way round the check, nor does a
// hard link (two names of one file); nor may it replace a file the process
// was started with open (the answers standard input reads, the log standard
// output or error writes, a descriptor another program passed on). An output
// may be a regular file or a device (/dev/null), not a pipe or a socket, and
// its final target, links followed, must be a file this user can write where
// it is. Nor may the log that standard output or standard error writes be
// an input ("sulvo >> params.in"): a file the standard input reads is one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/textio.hpp"
#include "files/outputs.hpp"

namespace sulvo::runfiles {

// One file of the run: its path as opened, what it is in words (e.g. the run
// parameter file "params.in"), and the file and record that named it (record
// 0: no particular record; an empty file: a name the program gives).
struct File {
    std::string path;
    std::string what;
    std::string named_in;
    long record = 0;
    textio::FileId id;  // the file it denotes (set by start-up; an output's is kept by its record alone)
    bool whole = false;  // an output written whole, through a temporary beside it
    int fd = -1;         // a file open at start-up: its descriptor
};

// True when the links along `path` lead round in a loop.
bool link_loop(const std::string& path);

// What makes `path` no output the run can write, in words ("is a FIFO (named
// pipe)", "is a socket"); empty for a regular file, a device or a name not
// there yet. The run reopens its outputs (the results file for every block,
// the history and field files at every run of a model): a reader of a pipe
// would get the first part and the run would then wait for ever.
std::string not_writable_kind(const std::string& path);
// The rule that a refusal of such an output states.
inline constexpr const char* output_kind_rule = "an output of the run must be a regular file or a device";

// Two names of `paths` that denote one file (textio::same_file), as their
// indexes, first < second: the first name that shares its file with an
// earlier one, and the first of those; {0, 0} when there are none. Time and
// memory grow in proportion to the number of names (the field files of a
// long scan); a stop is looked for before each name, the stop naming
// `stop_at`.
std::pair<std::size_t, std::size_t> shared_file(const std::vector<std::string>& paths, std::string_view stop_at);

// The history and field files that the first run of a kind writes into the
// results directory (the kind's model reports; the variation's point files
// are named by the plot tables), in the order it writes them: each name and
// whether it is written whole (a field file) or record by record (a history
// file, the free scan's table).
struct KindFile {
    std::string name;
    bool whole;
};
std::vector<KindFile> kind_files(std::string_view kind);

struct Files {
    std::vector<File> inputs;
    std::vector<File> outputs;
    // The files open when the run started: standard input (the answers),
    // output and error (a log), any descriptor it inherited.
    std::vector<File> open_files;

    // The input, output or file open at start-up that `path` denotes, or
    // nullptr (always for a character device such as /dev/null).
    const File* clash(const std::string& path) const;
};

// The files of the run in progress, as start-up found them.
const Files& current();

// The identities of the run's files (Files::clash), taken once, for a look
// at many names in a row (the removal of an earlier scan's point files): a
// look-up then costs no call to the system, where clash looks up the path
// and every output's record anew. The files are those of `files` when this
// is made; an output written since (a new file put in its place) is not seen.
class Identities {
public:
    explicit Identities(const Files& files = current());
    // The file of the run that `id` denotes (textio::same_file: the same
    // path, or the same existing file), as clash finds it; nullptr for none
    // and always for a character device.
    const File* of(const textio::FileId& id) const;

private:
    // Each file by its path and by its (device, inode), with its place in
    // the order clash tries them: of two matches the earlier is the one.
    std::unordered_map<std::string, std::pair<std::size_t, const File*>> by_path_;
    std::map<std::pair<dev_t, ino_t>, std::pair<std::size_t, const File*>> by_file_;
};

// Notes the files open in the process (every descriptor, standard input
// included), before the run opens any file of its own: the files it was
// started with (none are compared when this was not called).
void note_open_files();

// Reads the three names of "paramfiles.in" (the run parameter file, the
// mirror file, the results file) into init::filene0, filenmir and filenout,
// no further than the check of the standard streams read it (a record beyond
// is refused, naming the bound: RecordReader::within_look), and keeps the
// records they stand in, for the messages that name them. A file list that
// the check could not read (a pipe) named it none of its files: each of the
// two inputs it names, with the files that one names, is looked into as
// stream_inputs looks, and the streams compared with them
// (streams::look_further), as soon as its name is read. The
// results file is the one output a record names: when its record holds more
// than the name (text after a blank, read as a comment), one warning line
// on standard output says which name the run writes, so that a name with a
// blank written without quotes ("my results.out" writes "my") is seen. A
// folder without a file list, and a run parameter file that cannot be read,
// end the run (status 2) saying so: the working folder named, or the record
// of the file list that named the file. A run parameter file given as a
// pipe serves every point with the text of its first reading (a FIFO read by
// name is kept: textio::RecordReader). A mirror file that is a FIFO (named
// pipe) ends the run (status 2): the run reads the mirror file more than once.
void read_file_list();

// The mirror file named by the file list, before its first reading: one that
// cannot be read ends the run (status 2) naming the record of "paramfiles.in"
// that named it (the run parameter file is checked so by read_file_list).
void require_mirror_file();

// The inputs the standard streams are compared with before their first byte
// (streams::find_inputs_with), found without the run's own reading, into
// `in`: the file list, the run parameter and mirror files its first two
// records name (the third names an output), the beam file the run parameters
// name and the map files the mirror file names. Only regular files are read
// for that (a pipe would lose to this reading what the run reads); a file
// that cannot be read names nothing more. The file list is read as far as
// the run reads it (textio::RecordReader::within_look); the beam and map
// files are every file of the map directory that the first word of a line
// of those two files names, whatever records stand before it and whatever
// faults its line has (init::files_named_in), within the bounds the run
// reads those files by (files/lookahead.hpp). A stop cuts it short between
// two steps (stopsignal::check_in_look): `in` then holds the inputs found so
// far.
void stream_inputs(std::vector<textio::NamedFile>& in);

// The file list "paramfiles.in", the first file the run needs: a missing or
// unreadable one ends the run (status 2), naming it as its reading would. The
// start-up asks it when the results directory is refused, so that a folder
// without a file list is told that first.
void require_file_list();

// Start-up check, once the run parameters are read and before anything is
// written: gathers the inputs (paramfiles.in, the two parameter files, the
// beam file and the map files the mirror file names) and the outputs (results
// file, "e0", the kind's history and field files), and ends the run (status 2,
// naming the record that gave the name) when standard output or standard
// error writes an input (streams::confirm; the lines of start-up are held
// until here), or when
// an output would replace an input, another output or a file open at start-up
// (standard input, output or error, an inherited descriptor:
// note_open_files), names a loop of symbolic links, is a pipe or a socket, is
// held by another run that writes it (textio::held_by_another_run), or leads
// to a target that cannot be written (textio::target_problem: its directory
// missing or not writable, the name of its temporary too long, another user's
// file in a sticky folder). The targets and files found are kept, with the
// inputs: an output is later opened only where its name led at start-up, into
// the file found there or a new one (textio::remember_checked), never into
// an input (kept by streams::confirm), and held from its first writing to the
// run's end, as every output is (files/outputs.hpp).
void check_startup();

}  // namespace sulvo::runfiles
