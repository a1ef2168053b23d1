// The outputs of the run, one record each, and the files it reads.
//
// An output is known by its name (its absolute form). Its record holds all
// the run knows of it: where the run's check found its name to lead and the
// file found there (device and inode, or none), the file the run has since
// written under it, the descriptor that holds that file for the run, and,
// for a start-up not yet through its checks, what is held back (the results
// file's text, a field file's completed temporary). Every check of an
// opening and every hold reads this record, and nothing else keeps any of it.
//
// Holds. Two runs that write one file at once mix their records without a
// word (the second's parameter summary truncates the first's results file,
// history files interleave, one scan renames its point files over the
// other's). Every file the run writes, whatever its kind, is held from its
// first writing to the run's end by an exclusive open-file-description lock
// (fcntl F_OFD_SETLK) on a descriptor kept open (closed on exec): the lock
// belongs to the file, whatever name reaches it (a hard link, a link, a
// results directory given as another run's subfolder); the system lets it
// go when the process ends, however it ends. A field file is held from its
// temporary's creation, so the name is never another run's for an instant
// after the renaming. A file system that takes no lock leaves the file
// unheld, and the run goes on. This lock is not the one flock(1) takes.
//
// The files of the standard streams. A regular file that standard output
// or standard error writes (a log) is held by the run too, by a shared lock
// on a description of the run's own (a write lock from its first byte on
// when the run may only write it): a later run refuses it as an output, or
// as its own log, as it refuses any file another run holds, while this run
// writes outputs as it did (its log is no file of another run). Without
// /proc no description of the run's own can be had: the log is unheld.
//
// Temporaries. A field file is written into a temporary beside it and
// renamed when whole. The temporary is made, renamed and removed relative to
// its folder as the run opened it (a descriptor of the folder and the
// temporary's name in it), so that a folder renamed meanwhile (mv RESULTS
// RESULTS.old, a new RESULTS put in its place) leaves nothing behind; and
// only while its name still leads to the file the run made there, so that a
// link or a file put in its place is neither renamed over the output nor
// removed. The renaming exchanges the names and looks at both after:
// whatever was put under either name meanwhile is left under the output's
// name, never removed nor hidden under the temporary's, and said. The
// folder's descriptor, the temporary's name and its file are copied into a
// slot of a fixed table, before it is published there, and stay
// in that slot, untouched by any destructor, move or reallocation, until the
// file is renamed or the temporary removed: the handler of a second stop
// signal removes what the table holds with fstatat() and unlinkat() alone. A
// start-up's held temporary stays published from its slot until its
// renaming.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "files/wholefile.hpp"

namespace textio {

// ---- the files the run reads ----------------------------------------------

// The files the run reads (the file list, the run parameter and mirror
// files, the maps, the beam file, the file standard input reads), each with
// its words ("the mirror file \"mirrors.in\""): no output is ever written
// into one, whatever name reaches it.
struct NamedFile {
    FileId id;
    std::string what;
};
void note_inputs(std::vector<NamedFile> inputs);
// The inputs noted last, for the check of the standard streams.
std::vector<NamedFile> noted_inputs();
// The input that the existing file `st` is, or nullptr (a device never is).
const NamedFile* input_at(const struct stat& st);

// ---- holds ----------------------------------------------------------------

enum class Hold { ours, taken, unheld };

// Holds the regular file `st` open on `fd` (open for writing) for the run:
// `ours` (held now, or already by this run), `taken` (another run holds it)
// or `unheld` (its file system takes no lock). A new hold is the lock of the
// open description of `fd` alone, which its closing lets go: keep_file keeps
// it to the end of the run.
Hold try_hold(int fd, const struct stat& st);
// Keeps the hold that try_hold took on `fd` (a duplicate of the descriptor)
// to the end of the run, as the file of the output `name`; the file this run
// held under the name before (a field file replaced by a new one) is let go.
void keep_file(const std::string& name, int fd, const struct stat& st);
// True when another run holds the regular file `path` denotes (links
// followed), or the file `st` (open on `fd`): as an output, or as the log of
// its standard streams; false for a file this run holds, a file no one
// holds, a file not there or no regular file.
// With `probe` F_RDLCK, only a file another run holds as its output counts.
bool held_by_another_run(const std::string& path, short probe = F_WRLCK);
bool held_by_another_run(int fd, const struct stat& st, short probe = F_WRLCK);

// Another run's hold on a file: none, as its output (a write lock over the
// whole file), or as its log (the shared lock of a log, or the write lock
// from its first byte on of a log its run may only write).
enum class OtherRun { none, output, log };
// Holds the regular file that the standard stream `fd` (1 or 2) writes, if
// it is one, for the run, in one step with the look at other runs' holds:
// the hold is taken first, then another run's is looked for, so that of two
// runs that come to one log at the same instant at most one writes it (both
// may be refused). Returns the other run's hold that stands in the way (this
// run then holds nothing); none when the file is held now, is no regular
// file or takes no lock. The hold is a lock on a description of the run's
// own, opened through /proc/self/fd: without /proc the file is only looked
// at, through the stream's own description, and stays unheld (a lock there
// would outlive the run in the shell that shares it).
OtherRun hold_stream(int fd);

// The rule a refusal of an output that another run holds states, and the
// words of such a refusal at an opening.
inline constexpr const char* another_run_rule =
    "two runs would mix their records in one file (wait for that run to end, or give this run a file of its own)";
inline std::string another_run_holds() { return std::string("another run holds it: ") + another_run_rule; }

// ---- the checks of an output ----------------------------------------------

// The run's check of the output `name` (start-up, the dialogue of a
// variation): its record keeps where the name leads now and the file there
// (or its absence). From then on the output is written only there, into
// that file or into one the run creates.
void remember_checked(const std::string& name);
// The file the record of `name` expects under it, as the other files of the
// run are compared with it (same_file): where the check found the name to
// lead and the file there, then the file the run has written under it. A
// name never checked: the file it denotes now (file_id).
FileId checked_file(const std::string& name);

// At an opening of `name`, whose links lead now to `now`: the words of a
// refusal when the name has since been made a symbolic link, or its links
// turned elsewhere; empty when it leads where it led, or was never checked.
std::string moved_target(const std::string& name, const Resolved& now);

// At an opening of the output `name` (`whole`: written through a
// temporary), the regular file `st` open on `fd` (the file opened, or the
// file a field file is about to replace): the words of a refusal when
// another run holds it, when it is an input of the run, or when it is
// another file than the run's check found there (also a hard link), unless
// the run has just made it (`made`). Empty when it may be written; the file
// is then held for the run (when `fd` is open for writing: `hold`) and
// becomes the file the record expects under the name.
std::string take_output(const std::string& name, int fd, const struct stat& st, bool made, bool hold);
// The same for the file at `target` that a field file's renaming replaces,
// found by lstat: empty when none is there or it may be replaced.
std::string replaced_target_problem(const std::string& name, const std::string& target);
// The run has renamed a field file's temporary, open on `fd`, to the name:
// the file is the name's from now on, held for the run.
void note_renamed(const std::string& name, int fd);

// The words of a refusal when the path `dir` no longer leads to the folder
// (dev, ino) in which the run opened an output (the folder renamed, another
// put in its place): "its folder ... has been moved (...)"; empty when it does.
std::string folder_moved(const std::string& dir, dev_t dev, ino_t ino);

// ---- temporaries ----------------------------------------------------------

// Publishes the temporary `base` that the run has just made, open on `fd`,
// in the folder open on `dirfd` (O_PATH; the slot keeps it, and closes it at
// the withdrawal): returns the slot. `path` names it in messages, and
// `replaces` is the regular file under the output's name as it was made
// (nullptr: none), the earlier file a refusal of its renaming may say the
// name keeps. More temporaries at once than the table holds is a fatal
// error, after which no temporary is left: it is removed and both
// descriptors closed.
int publish_temporary(int dirfd, const std::string& base, int fd, const std::string& path,
                      const struct stat* replaces);
// Withdraws the slot (-1, or a slot not published: nothing). A slot the
// handler is reading is withdrawn once it is done.
void withdraw_temporary(int slot) noexcept;
// Removes the temporary of the slot from its folder, when its name still
// leads to the file the run made, and withdraws the slot. A temporary that
// cannot be removed (an immutable folder) is named among the failures said
// at the run's end.
void remove_temporary(int slot) noexcept;
// unlink_published_temporaries (textio.hpp), the handler's call, removes them.

// The driver's preparer of what the line of a second stop signal says of
// the field files (stopsignal::prepare_field_words), which knows the part of
// the run and its outputs: called as a field file's temporary is published
// (`cut`: the output's name) and after a field file is renamed over its name
// or a history file emptied (`cut` empty), the stop signals held from before
// the temporary is made or renamed, or the file emptied, until it has
// prepared the words. nullptr: none.
void on_field_files(void (*prepare)(const std::string& cut));
// For the output core: calls the preparer (a failure leaves the words as
// they were).
void field_files_changed(const std::string& cut) noexcept;

// ---- the start-up's outputs, held back ------------------------------------

// The outputs of the start-up, held back until the run's inputs have passed
// every check that can refuse the run: a run refused for its inputs (an
// unstable arm, a bad record of the mirror file, a missing map, a beam file
// without power) leaves the results file and "e0" of the run before as they
// were. While held, the results file `results` is written into memory (its
// record holds the text) and a field file written whole keeps its
// temporary, published, in its record, instead of being renamed.
// release_startup_outputs writes the results file whole from memory (opened
// as every output is, with its checks) and renames the temporaries, in the
// order they were written; drop_startup_outputs removes the temporaries and
// forgets the text. Both do nothing when nothing is held.
void hold_startup_outputs(const std::string& results);
void release_startup_outputs();
void drop_startup_outputs() noexcept;
bool startup_outputs_held();

// For the output core: the text of `name` when it is the results file held
// back (a new text: `fresh`), nullptr otherwise.
std::string* held_text(const std::string& name, bool fresh);
// For the output core: a field file's completed temporary `slot` (open on
// `fd`, its target `target`) renamed now, or kept in the record of `name`
// when the start-up outputs are held. The renaming is refused as at the
// opening when the target is now another run's, an input or another file
// than the check found; the temporary is then removed.
void commit_temporary(const std::string& name, const std::string& target, int slot, int fd);

// ---- the writings the run has completed ----------------------------------

// Each completed writing of an output, numbered in one sequence over the run
// (1, 2, ...): a field file renamed over its name (or written whole into a
// device), a history file's first record (which replaces the records of the
// run before), a model's report made whole in the results file (noted under
// the results file's name as its last block is appended: note_report_block). A stop report compares these with
// the number at which a part of the run began: an output written since holds
// that part's, one written before an earlier part's of this run, one never
// written by the run whatever an earlier run left there.
void note_written(const std::string& name);
// A block of a model's report appended whole to the results file `name`:
// `block` names it (a frequency component of a report written in blocks),
// `ends` when the report is whole with it (noted as note_written does).
// A block that does not end the report is numbered among the writings, and
// kept until the report is made whole.
void note_report_block(const std::string& name, const std::string& block, bool ends);
// The blocks of the report under way in the results file `name` appended
// after the writing numbered `since`, in order.
std::vector<std::string> report_blocks(const std::string& name, long since);
// The number of the last writing so far (0: none).
long writings();
// The number of the last writing of `name` (0: the run has not written it).
long written_at(const std::string& name);

// Seams for the tests: a call made between the last look at a completed
// temporary and its renaming, and one made just after the renaming (the
// exchange of the names), before the look at what it did (an empty
// function: none); and the error that every renaming of a temporary with
// flags (the exchange of the names, the renaming that replaces nothing)
// fails with in place of being made, as on a file system or a kernel that
// exchanges no names (EINVAL, ENOSYS; 0: the renamings as they are).
namespace seam {
void before_renaming(std::function<void()> hook);
void after_exchange(std::function<void()> hook);
void fail_renaming_with_flags(int err);
// A call made after each writing noted (note_written), with its name: a test
// raises a stop there, to be found at the run's next look for one.
void after_writing(std::function<void(const std::string&)> hook);
}  // namespace seam

}  // namespace textio
