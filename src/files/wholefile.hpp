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

}  // namespace textio
