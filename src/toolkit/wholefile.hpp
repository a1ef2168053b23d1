// Output files that are whole or absent, and the file a name finally denotes.
//
// WholeFile: a field file of a large grid takes seconds to write; a run that
// ends meanwhile (a full disk, a stop signal) must not leave a cut file under
// the name, where it would pass for a result. The records go to a temporary
// ".<name>.part" beside the file, and commit() renames it to the name: the
// rename within one directory is atomic, so the name holds either the earlier
// file or the whole new one. A WholeFile destroyed before its commit (an error
// unwinding the stack) removes its temporary.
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
    // Flushes and closes the temporary, then renames it to the name.
    void commit();
    const std::string& path() const { return path_; }
    const std::string& temporary() const { return part_; }

private:
    std::string path_;    // the name as given
    std::string target_;  // the file it denotes
    std::string part_;    // the temporary beside it
    std::unique_ptr<OutFile> f_;
};

}  // namespace textio
