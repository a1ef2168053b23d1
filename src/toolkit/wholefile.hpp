// Output files that are whole or absent, and the file a name finally denotes.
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

#include <memory>
#include <string>

#include "toolkit/textio.hpp"

namespace textio {

struct Resolved {
    std::string path;   // absolute, links followed ("" when the working directory is unknown)
    bool loop = false;  // the links lead round in a loop: path is the name's lexical absolute form
};
Resolved resolve_links(const std::string& name);

class WholeFile {
public:
    // `path` without its trailing blanks; a link is followed to its target,
    // beside which the temporary is written.
    explicit WholeFile(const std::string& path);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    OutFile& out() { return *f_; }
    // Flushes and closes the temporary, then renames it to the name; a write,
    // close or rename that fails ends the run (status 2, naming the file and
    // the cause) and the name keeps its earlier file.
    void commit();
    const std::string& path() const { return path_; }
    // The temporary's path; empty when the name is written directly (a device).
    const std::string& temporary() const { return part_; }

private:
    std::string path_;    // the name as given
    std::string target_;  // the file it denotes
    std::string part_;    // the temporary beside it ("" when written directly)
    std::unique_ptr<OutFile> f_;
};

}  // namespace textio
