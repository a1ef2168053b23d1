// Output files that are whole or absent, the file a name finally denotes, the
// one rule that says when two names are one file, and what keeps an output's
// final target from being written.
//
// WholeFile: a field file of a large grid takes seconds to write; a run that
// ends meanwhile (a full disk, a stop signal) must not leave a cut file under
// the name, where it would pass for a result. The records go to a temporary
// beside the file the name denotes (its links followed), and commit() renames
// it to that file: the rename within one directory is atomic, so the name
// holds either the earlier file or the whole new one. The temporary is a new
// file made for this writing alone: it is created under a name no file had
// (".eXC.<6 random characters>.part" for "eXC"), never opened through a file
// or link already there, and the file it replaces keeps its mode. A WholeFile
// destroyed before its commit (an error unwinding the stack) removes its
// temporary.
//
// Only a regular file (or nothing) is replaced so: a name that denotes a
// device (/dev/null, the usual way to discard an output) is written directly,
// as a device is written, and stays what it is. A name that denotes a
// directory, or an existing file this user may not write, is refused before
// anything is written, as the plain opening of the name would refuse it.
//
// resolve_links: the absolute path that a name denotes once every symbolic
// link along it is followed, also a link whose target does not exist yet (the
// file the run would create through it). Links are read one by one, each
// target taken relative to its link's directory, "." and ".." applied to the
// resolved path; a chain of more than 40 links is a loop.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/textio.hpp"

namespace textio {

struct Resolved {
    std::string path;   // absolute, links followed ("" when the working directory is unknown)
    bool loop = false;  // the links lead round in a loop: path is the name's lexical absolute form
};
Resolved resolve_links(const std::string& name);

class WholeFile : public OutFile {
public:
    // `path` without its trailing blanks; a link is followed to its target,
    // beside which the temporary is written.
    explicit WholeFile(const std::string& path) : OutFile(path, whole) {}

    OutFile& out() { return *this; }
    // Flushes and closes the temporary, then renames it to the name; a write,
    // close or rename that fails ends the run (status 2, naming the file and
    // the cause) and the name keeps its earlier file.
    void commit() { close(); }
    // The temporary's path; empty when the name is written directly (a device).
    const std::string& temporary() const { return temporary_path(); }
};

// The name of the temporary that a file written whole under `target` (the
// file its name denotes) gets, with `suffix` for its six random characters.
std::string temporary_name(const std::string& target, const std::string& suffix);

// A file as the run compares it with another: the path its name denotes
// (links followed) and, when it exists, the file itself.
struct FileId {
    std::string path;       // resolve_links's path (the lexical form when there is none)
    bool exists = false;
    bool device = false;    // a character device (/dev/null, a terminal)
    dev_t dev = 0;
    ino_t ino = 0;
};
FileId file_id(const std::string& name);
// The file open on descriptor `fd` (standard output, standard error); its
// path as the system names it.
FileId descriptor_id(int fd);

// The one rule for "the same file": two names denote one file when they lead
// to one path, links followed (a file not there yet included), or to one
// existing file (hard links). A character device is never the same file as
// another name: it takes any number of outputs, and reading it takes nothing
// from what is written into it.
bool same_file(const FileId& a, const FileId& b);

// What keeps the final target of an output from being written, in words
// naming the target and the cause (its directory missing or not writable, an
// existing file this user may not write, the temporary of a file written
// whole a name too long for its directory); empty when nothing does. `whole`:
// the output is written through a temporary beside its target.
std::string target_problem(const std::string& name, bool whole);

// Another user's regular file in a sticky folder (mode 1777, a shared
// scratch): only the file's owner, the folder's owner or the super-user may
// replace or remove it there, so the rename of a field file's temporary over
// it fails, and the system may refuse to open it for creation. The words
// naming the owner and the folder ("it belongs to another user (uid 0) in the
// sticky folder ..."); empty when this user may replace the file `target`.
std::string sticky_problem(const std::string& target);

// The targets that the run's checks found for its outputs (start-up, the
// dialogue of a variation): an output is written only where its name led
// when it was checked, and only into the file found there then (or, where no
// file was, into one the run creates). remember_checked keeps the target
// `name` denotes now and the file there (its device and inode, or its
// absence); moved_target, at an opening, gives the words of a refusal when
// the name has since been made a symbolic link, or its links turned elsewhere
// (a link put in place of an output during the run, to an input or to any
// other file), and empty when the name leads where it led, or was never
// checked. `now`: resolve_links(name) at the opening.
void remember_checked(const std::string& name);
std::string moved_target(const std::string& name, const Resolved& now);

// The files the run reads (the file list, the run parameter and mirror
// files, the maps, the beam file, the file standard input reads), each with
// its words ("the mirror file \"mirrors.in\""): no output is ever written
// into one, whatever name reaches it.
struct NamedFile {
    FileId id;
    std::string what;
};
void note_inputs(std::vector<NamedFile> inputs);
// The input that the existing file `st` is, or nullptr (a device never is).
const NamedFile* input_at(const struct stat& st);

// At an opening of the output `name`, the regular file `st` found there (the
// file opened, or the file a field file written whole replaces): the words of
// a refusal when it is an input of the run, or when it is another file than
// the run's check found there (a file put in its place since, also a hard
// link); empty when it may be written. The run's own new file under the name
// becomes the file found (note_written).
std::string replaced_file_problem(const std::string& name, const struct stat& st);
// The run has written the file `st` under the name `name` (created it, or
// renamed a field file's temporary to it): later openings expect it there.
void note_written(const std::string& name, const struct stat& st);

// Marks the output `name` as one the run holds from its first writing to its
// end (textio::keep_file), also when it is written whole: the results file,
// the input beam and the history and field files of the kind. The field
// files of a scan's points, written once each, are held while written only.
void hold_when_written(const std::string& name);
bool held_when_written(const std::string& name);

// The outputs of the start-up, held back until the run's inputs have passed
// every check that can refuse the run: a run refused for its inputs (an
// unstable arm, a bad record of the mirror file, a missing map, a beam file
// without power) leaves the results file and "e0" of the run before as they
// were. While held, the results file `results` is written into memory (the
// parameter summary, the mirror summaries) and a field file written whole
// keeps its temporary instead of being renamed to its name.
// release_startup_outputs writes the results file whole from memory (opened
// as every output is, with its checks) and renames the temporaries, in the
// order they were written; drop_startup_outputs removes the temporaries and
// forgets the text. Both do nothing when nothing is held.
void hold_startup_outputs(const std::string& results);
void release_startup_outputs();
void drop_startup_outputs() noexcept;
bool startup_outputs_held();

}  // namespace textio
