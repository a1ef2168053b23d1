#include "files/outputs.hpp"

#include <sys/resource.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "files/dirlock.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"

namespace textio {

namespace fs = std::filesystem;

namespace {

// One output of the run.
struct Output {
    std::string name;    // as the run first gave it, for the messages
    // Where the run's check found the name to lead ("": never checked).
    std::string target;
    // The file the name is for the run: the one the check found (or none),
    // then the one the run has written under it. A device is not compared.
    bool exists = false;
    bool device = false;     // no regular file
    bool character = false;  // a character device (/dev/null, a terminal)
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;  // the descriptor that holds that file for the run (-1: unheld)
    // The folder the check found the target in (folder_known: it was there).
    bool folder_known = false;
    dev_t folder_dev = 0;
    ino_t folder_ino = 0;
    // The start-up held back: the results file's text, or a field file's
    // completed temporary (its slot, its descriptor, its target, its rank).
    bool text_held = false;
    bool text_begun = false;
    std::string text;
    int held_slot = -1;
    int held_fd = -1;
    std::string held_target;
    long held_rank = 0;
    long written = 0;  // the number of the run's last writing of it (0: none)
    // The results file: the blocks of a report appended since the last report
    // made whole, each with the number of its writing.
    std::vector<std::pair<long, std::string>> blocks;
};

std::mutex g_mutex;                        // guards everything below
std::map<std::string, Output> g_outputs;   // by the name's absolute form
// The files the records' descriptors hold (device, inode), each once: a scan
// of many points looks its point files up here, not through every record.
std::set<std::pair<dev_t, ino_t>> g_held_files;
std::vector<NamedFile> g_inputs;
bool g_holding = false;                    // the start-up outputs are held back
long g_writings = 0;                       // the writings completed (note_written)
long g_held_count = 0;

std::string absolute_form(const std::string& name)
{
    std::error_code e;
    const fs::path a = fs::absolute(fs::path(name), e);
    return e ? name : a.lexically_normal().string();
}

// The record of `name`, made when there is none (g_mutex held).
Output& record(const std::string& name)
{
    Output& o = g_outputs[absolute_form(name)];
    if (o.name.empty()) o.name = name;
    return o;
}
const Output* find(const std::string& name)
{
    const auto it = g_outputs.find(absolute_form(name));
    return it == g_outputs.end() ? nullptr : &it->second;
}

std::string inode_words(dev_t dev, ino_t ino)
{
    return "device " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + ", inode " +
           std::to_string(ino);
}

const char* const kWhereChecked = ": an output is written only where the run's check found it";

// ---- holds ----

// The files of the standard streams that the run holds (index 1: standard
// output, 2: standard error; fd -1: none).
struct StreamHold {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
StreamHold g_streams[3];

// True when this run holds the file (dev, ino): under a record's descriptor,
// or as the file of a standard stream (g_mutex held).
bool holder(dev_t dev, ino_t ino)
{
    if (g_held_files.count({dev, ino}) != 0) return true;
    for (const StreamHold& h : g_streams)
        if (h.fd >= 0 && h.dev == dev && h.ino == ino) return true;
    return false;
}

// A duplicate of `fd`, closed on exec. A scan of many points keeps a
// descriptor for each point file: past the soft limit of open files, the
// limit is raised to the hard one, once.
int duplicate(int fd)
{
    int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0 && errno == EMFILE) {
        rlimit l = {};
        if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
            l.rlim_cur = l.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &l);
            kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
    }
    return kept;
}

// Keeps the hold on `fd` as the file `st` of the record `o` (g_mutex held).
void keep(Output& o, int fd, const struct stat& st)
{
    if (holder(st.st_dev, st.st_ino)) return;
    // Without a descriptor to spare the lock goes with the writer's.
    const int kept = duplicate(fd);
    if (kept < 0) return;
    if (o.fd >= 0) {
        ::close(o.fd);
        g_held_files.erase({o.dev, o.ino});
    }
    o.fd = kept;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    g_held_files.insert({o.dev, o.ino});
}

// The record now expects the file `st` under its name (g_mutex held).
void note_file(Output& o, const struct stat& st)
{
    if (o.fd >= 0 && (o.dev != st.st_dev || o.ino != st.st_ino)) {
        ::close(o.fd);  // an earlier file of the name, replaced
        g_held_files.erase({o.dev, o.ino});
        o.fd = -1;
    }
    o.exists = true;
    o.device = !S_ISREG(st.st_mode);
    o.character = S_ISCHR(st.st_mode);
    o.dev = st.st_dev;
    o.ino = st.st_ino;
}

const NamedFile* input_of(const struct stat& st)
{
    if (S_ISCHR(st.st_mode)) return nullptr;
    for (const NamedFile& f : g_inputs)
        if (f.id.exists && !f.id.device && f.id.dev == st.st_dev && f.id.ino == st.st_ino) return &f;
    return nullptr;
}

// The refusal of the regular file `st` under the output `o` (nullptr: never
// checked): an input, or another file than the check found (g_mutex held).
std::string replaced_problem(const Output* o, const struct stat& st)
{
    const bool checked = o && !o->target.empty();
    // An input under the output's name: writing there would change it. It
    // is the input moved there when its own name no longer leads to it, a
    // second name of it (a hard link, a link through a mount) otherwise.
    if (const NamedFile* in = input_of(st)) {
        struct stat now = {};
        const bool moved = !in->id.path.empty() &&
                           (::stat(in->id.path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino);
        if (checked)
            return moved ? in->what + " has been moved to its place since the run checked it" + kWhereChecked
                         : "it has been made another name of " + in->what + " (a hard link to it) since the run "
                                                                           "checked it" + kWhereChecked;
        return "is " + in->what + (moved ? " moved to its place" : " under another name (a hard link to it)") +
               ": an output of the run may not replace an input";
    }
    if (!checked || o->device) return "";
    if (o->exists && o->dev == st.st_dev && o->ino == st.st_ino) return "";
    return "another file (" + inode_words(st.st_dev, st.st_ino) + ") has been put in its place since the run checked "
           "it, where the check found " +
           (o->exists ? "the file of " + inode_words(o->dev, o->ino) : std::string("no file")) + kWhereChecked;
}

// ---- temporaries ----

// A slot: free, being filled or emptied, published, or being read by the handler.
enum : int { kFree, kFilling, kPublished, kReading };
struct Slot {
    std::atomic<int> state{kFree};
    int dirfd = -1;           // the folder the temporary was made in, open (O_PATH) while published
    dev_t dev = 0;            // the file the run made there
    ino_t ino = 0;
    char base[NAME_MAX + 1];  // the temporary's name in that folder
};
constexpr int kSlots = 16;
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);
// Each slot's temporary's path, and the regular file under the output's name
// as the temporary was made (the earlier file), for the messages (the handler
// never reads them).
std::string g_paths[kSlots];
struct Earlier {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
Earlier g_earlier[kSlots];

// True when the name `base` in the folder of `s` leads to the file the run
// made there (not a link, not another file put in its place). Only system
// calls a signal handler may make.
bool leads_to_ours(const Slot& s, const char* base) noexcept
{
    struct stat now;
    return ::fstatat(s.dirfd, base, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
           now.st_dev == s.dev && now.st_ino == s.ino;
}
// The same for the temporary's own name.
bool still_ours(const Slot& s) noexcept { return leads_to_ours(s, s.base); }

// What `st` (found by lstat, links not followed) is: the noun of its kind
// ("directory"; "" for a regular file).
const char* kind_noun(const struct stat& st)
{
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISFIFO(st.st_mode)) return "FIFO";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
    return "";
}
// In the words of a refusal ("a directory"), and the words that name it
// again ("that directory").
std::string kind_words(const struct stat& st)
{
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO (named pipe)";
    const std::string noun = kind_noun(st);
    return noun.empty() ? "another file (" + inode_words(st.st_dev, st.st_ino) + ")" : "a " + noun;
}
std::string that_one(const struct stat& st)
{
    const std::string noun = kind_noun(st);
    return "that " + (noun.empty() ? std::string("file") : noun);
}

// The words of a refusal when the temporary of `slot` is no longer the file
// the run wrote; empty when it is. Neither name is touched: the words say
// what each holds as the look finds it, the temporary's by its full path (a
// link or another file put there is left there), the output's `target` its
// earlier file only when that is still the file there as the temporary was
// made, and otherwise what has been put there, or nothing.
std::string temporary_changed(int slot, const std::string& target)
{
    const Slot& s = g_slots[slot];
    if (still_ours(s)) return "";
    const std::string part = "its temporary \"" + g_paths[slot] + "\"";
    const Earlier& e = g_earlier[slot];
    struct stat out = {};
    const std::string held = ::lstat(target.c_str(), &out) != 0 ? "nothing is put under its name"
                             : S_ISREG(out.st_mode) && e.exists && out.st_dev == e.dev && out.st_ino == e.ino
                                 ? "its name keeps its earlier file"
                                 : "its name holds " + kind_words(out);
    const std::string rest = " since the run wrote it: the file is not written, and " + held;
    struct stat now = {};
    if (::fstatat(s.dirfd, s.base, &now, AT_SYMLINK_NOFOLLOW) != 0) return part + " has been removed" + rest;
    if (S_ISLNK(now.st_mode)) return part + " has been made a symbolic link" + rest;
    if (!S_ISREG(now.st_mode)) return kind_words(now) + " has been put in place of " + part + rest;
    return "another file has been put in place of " + part + rest;
}

// The words of a refusal when the folder of `target` is no longer the one
// the temporary of `slot` was made in; empty when it is.
std::string folder_problem(int slot, const std::string& target)
{
    // A folder removed (with its temporary) is no folder moved.
    struct stat d = {};
    if (::fstat(g_slots[slot].dirfd, &d) != 0 || d.st_nlink == 0) return "";
    const std::string moved = folder_moved(fs::path(target).parent_path().string(), d.st_dev, d.st_ino);
    if (moved.empty()) return "";
    return moved + " since the run began to write the file there: the file is not written, and its temporary is "
                   "removed";
}

std::function<void()> g_before_renaming;  // the tests' seams
std::function<void()> g_after_exchange;
std::function<void(const std::string&)> g_after_writing;
int g_renaming_with_flags_fails = 0;
// The driver's preparer of the words of a second stop signal
// (on_outputs_changed), and the field file being written, as it last said.
void (*g_prepare_stop_words)(const std::string&) = nullptr;
std::string g_cut;
long g_field_writings = 0;  // the field files written whole (field_files_written)

// What the look after the renaming of a completed temporary found under the
// two names, and what the putting back did: the facts its refusal states.
struct Found {
    bool plain = false;         // renamed over plainly: only the output's name was looked at
    bool ours = false;          // the run's file is under the output's name (or never left the temporary's)
    bool other = false;         // something else is under the output's name: at_name
    bool came = false;          // something came under the temporary's name with the exchange: at_part
    bool came_earlier = false;  // that is the earlier file
    // Something other than the run's file lies under the temporary's name,
    // which no exchange brought there (put there since): at_left.
    bool left = false;
    struct stat at_name = {};
    struct stat at_part = {};
    struct stat at_left = {};
    int back_failed = 0;        // the error of the putting back that failed (0: none)
};

// The words of the refusal of a completed temporary's renaming, from what
// the look after it found (`found`) and what the putting back did; `part`
// is the temporary's path in quotes. What came under the output's name
// before the renaming keeps it, and is said first; what took the run's file
// from the output's name as it was renamed is said after it ("and ..."), or
// alone, and then where the earlier file lies. What lies under the
// temporary's name without an exchange bringing it there is said by
// refusal() after these words.
std::string said_of_both_names(const Found& found, const std::string& part)
{
    if (found.plain)
        return "its temporary " + part + " was replaced by another file or a link as it was renamed: "
               "the name now leads to that, not to the file the run wrote";
    const std::string now_there = found.ours ? "the file the run wrote" : found.other ? that_one(found.at_name)
                                                                                      : "nothing";
    const std::string under_temporary = " lies under the temporary's name " + part;
    // What took the run's file from the output's name, alone or after the
    // words of what came there before ("joined").
    const auto taken = [&](bool joined) {
        return (found.other ? kind_words(found.at_name) + (joined ? "" : " has been put") +
                                  " in place of the file the run wrote"
                            : std::string("the file the run wrote has been removed")) +
               " as it was renamed";
    };
    if (found.came && !found.came_earlier) {
        // Put under the output's name before the renaming: put back there.
        std::string said = kind_words(found.at_part) + " has been put in the place of the file since the run "
                                                       "checked it";
        if (!found.ours) said += ", and " + taken(true);
        if (found.back_failed != 0)
            return said + "; " + that_one(found.at_part) + " cannot be put back under its name (" +
                   why_failed(found.back_failed) + "): it" + under_temporary + ", and the name holds " + now_there;
        said += ": the file is not written, and its name keeps " + that_one(found.at_part);
        if (found.other) said += "; " + now_there + under_temporary;
        return said;
    }
    // The run's file has left the output's name as it was renamed there.
    const std::string said = taken(false) + ": the file is not written";
    if (!found.came) return said + ", and its name holds " + now_there;
    if (found.other) return said + "; its name holds " + now_there + ", and its earlier file" + under_temporary;
    if (found.back_failed == 0) return said + ", and its name keeps its earlier file";
    return said + ", and its earlier file" + under_temporary + " (it cannot be renamed back: " +
           why_failed(found.back_failed) + ")";
}

// The same, and last what lies under the temporary's name in place of the
// run's file without an exchange bringing it there (put there since the
// last look): the run leaves it there, by its full name.
std::string refusal(const Found& found, const std::string& part)
{
    std::string said = said_of_both_names(found, part);
    if (found.left) said += "; " + kind_words(found.at_left) + " lies under the temporary's name " + part;
    return said;
}

// True, with what it is in `at`, when something other than the run's file
// lies under the temporary's name of `s`.
bool other_under_temporary(const Slot& s, struct stat& at)
{
    return !still_ours(s) && ::fstatat(s.dirfd, s.base, &at, AT_SYMLINK_NOFOLLOW) == 0;
}

// The refusal of `st`, found under an output's name where the run was to
// put the new field file of the temporary of `s` (its path in quotes:
// `part`), and not the file the run looked at there: it is left under the
// name, and so is what has been put in place of the temporary, said with
// the temporary's full name.
std::string put_in_its_place(const Slot& s, const struct stat& st, const std::string& part)
{
    // As the look finds it: the run's file has not been renamed, `st` is
    // what the name holds in place of the earlier file.
    Found f;
    f.ours = true;
    f.came = true;
    f.at_part = st;
    f.left = other_under_temporary(s, f.at_left);
    return refusal(f, part);
}

// The last look at the target of the completed temporary of `slot` before
// its renaming: the words of a refusal, or "" and the regular file there
// (`had`: one is).
std::string look_at_target(const std::string& name, const std::string& target, int slot, struct stat& found,
                           bool& had)
{
    had = ::lstat(target.c_str(), &found) == 0;
    if (!had) return "";
    if (!S_ISREG(found.st_mode)) return put_in_its_place(g_slots[slot], found, "\"" + g_paths[slot] + "\"");
    if (held_by_another_run(target)) return another_run_holds();
    const std::lock_guard<std::mutex> lock(g_mutex);
    return replaced_problem(find(name), found);
}

// How the renaming of a completed temporary went.
enum class Renamed { exchanged, moved, plain, failed };

// renameat2() of the temporary of `s` to `tbase` in its folder, with
// `flags` (the tests' seam may make it fail as where names cannot be
// exchanged).
int rename_with(const Slot& s, const char* tbase, unsigned flags)
{
    if (g_renaming_with_flags_fails != 0) {
        errno = g_renaming_with_flags_fails;
        return -1;
    }
    return ::renameat2(s.dirfd, s.base, s.dirfd, tbase, flags);
}

// Renames the temporary of `s` to `tbase` in its folder: exchanged with the
// regular file `earlier` that the last look found there, or moved where no
// file has the name (never replacing one given it meanwhile); on a file
// system that exchanges no names, renamed over plainly. `err`: the error of
// a renaming that failed.
Renamed rename_temporary(const Slot& s, const char* tbase, const struct stat* earlier, int& err)
{
    if (earlier) {
        if (rename_with(s, tbase, RENAME_EXCHANGE) == 0) return Renamed::exchanged;
        // No file under the name now (or no temporary).
        if (errno == ENOENT && rename_with(s, tbase, RENAME_NOREPLACE) == 0) return Renamed::moved;
    } else if (rename_with(s, tbase, RENAME_NOREPLACE) == 0) {
        return Renamed::moved;
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (::renameat(s.dirfd, s.base, s.dirfd, tbase) == 0) return Renamed::plain;
        err = errno;
    }
    return Renamed::failed;
}

std::string renaming_failed(int err)
{
    return "cannot be written (the renaming of its completed temporary failed: " + why_failed(err) + ")";
}

// The look at both names after the renaming `how` of the temporary of `s`
// to `tbase`, over the regular file `earlier` (nullptr: none).
Found look_at_both_names(const Slot& s, const char* tbase, Renamed how, const struct stat* earlier)
{
    Found f;
    f.plain = how == Renamed::plain;
    f.ours = leads_to_ours(s, tbase);
    f.other = !f.ours && ::fstatat(s.dirfd, tbase, &f.at_name, AT_SYMLINK_NOFOLLOW) == 0;
    f.came = how == Renamed::exchanged && ::fstatat(s.dirfd, s.base, &f.at_part, AT_SYMLINK_NOFOLLOW) == 0;
    f.came_earlier = f.came && earlier && S_ISREG(f.at_part.st_mode) && f.at_part.st_dev == earlier->st_dev &&
                     f.at_part.st_ino == earlier->st_ino;
    f.left = how != Renamed::exchanged && other_under_temporary(s, f.at_left);
    return f;
}

// True when the look found the renaming done: the run's file under the
// output's name, and nothing or the earlier file under the temporary's.
bool renamed_whole(const Found& f) { return f.ours && (!f.came || f.came_earlier); }

// After a renaming that did not put the run's file alone under the output's
// name (an exchange, found): puts back under the output's name what was
// under it as the names were exchanged and is not the earlier file (the
// run's file, or what has taken its place, going under the temporary's
// name); the earlier file goes back only where nothing has the name.
// Returns the error of a putting back that failed (0: done, or nothing to do).
int put_back(const Slot& s, const char* tbase, const Found& f)
{
    if (!f.came || (f.came_earlier && f.other)) return 0;
    const unsigned mode = !f.came_earlier && (f.ours || f.other) ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    return rename_with(s, tbase, mode) == 0 ? 0 : errno;
}

// The renaming done, the earlier file that came under the temporary's name
// is removed; a removal that fails is said at the run's end.
void remove_earlier(const Slot& s, const std::string& name, const std::string& part)
{
    if (::unlinkat(s.dirfd, s.base, 0) == 0 || errno == ENOENT) return;
    const int err = errno;
    try {
        streams::defer_failure("sulvo: file \"" + name + "\": its earlier file, replaced, cannot be removed (" +
                               why_failed(err) + "): it is left under the temporary's name " + part);
    } catch (...) {
    }
}

// Puts the completed temporary of `slot` under the name `tbase` of its
// folder, in place of the regular file `earlier` that the run's last look
// found there (nullptr: none). That look cannot see what is put under either
// name in between (a link in place of the temporary, a directory made under
// the output's name), which a plain renaming would put over the output,
// replace or hide. So the names are exchanged at once (renameat2,
// RENAME_EXCHANGE; RENAME_NOREPLACE where no file had the name, which never
// replaces one given it meanwhile) and both are looked at after. The run's
// file under the output's name and the earlier file (or nothing) under the
// temporary's: the earlier file is removed. Anything else under the
// temporary's name was under the output's as the names were exchanged: it
// is put back there. Something in place of the run's file under the
// output's name is left there, the earlier file under the temporary's name
// going back under the output's only where nothing has it. Nothing that was
// put under either name is removed, nor hidden by the run under the
// temporary's (but for the second of two things put under both names at
// once, which the refusal names there). A file system that exchanges no
// names is renamed over plainly and looked at after. Returns the words of a
// refusal, saying what the names hold (also what has been put under the
// temporary's name where the renaming left it), or "". The stop signals wait
// meanwhile: the handler removes the temporary's name only while it leads to
// the run's file, and would leave anything else that the exchange brought
// under it there.
std::string put_in_place(const std::string& name, int slot, const char* tbase, const struct stat* earlier)
{
    const Slot& s = g_slots[slot];
    const std::string part = "\"" + g_paths[slot] + "\"";
    const stopsignal::Held held;
    int err = 0;
    const Renamed how = rename_temporary(s, tbase, earlier, err);
    if (how == Renamed::failed) {
        // Something given the name since the look: left there.
        struct stat now = {};
        if (err != EEXIST || ::fstatat(s.dirfd, tbase, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            (earlier && now.st_dev == earlier->st_dev && now.st_ino == earlier->st_ino))
            return renaming_failed(err);
        return put_in_its_place(s, now, part);
    }
    if (g_after_exchange) g_after_exchange();

    Found found = look_at_both_names(s, tbase, how, earlier);
    if (renamed_whole(found)) {
        if (found.came) remove_earlier(s, name, part);
        return "";
    }
    found.back_failed = put_back(s, tbase, found);
    return refusal(found, part);
}

// Removes the held temporary of `o` (g_mutex held).
void drop_held(Output& o) noexcept
{
    if (o.held_slot < 0) return;
    remove_temporary(std::exchange(o.held_slot, -1));
    if (o.held_fd >= 0) ::close(std::exchange(o.held_fd, -1));
}

// Renames the temporary `slot` (open on `fd`) over `target`, relative to the
// folder the temporary was made in, refused as at the opening, and refused
// when that folder is no longer where the target's path leads or the
// temporary's name no longer leads to the file the run wrote (a link put in
// its place would be renamed over the output). The temporary is removed
// after a refusal. `fd` is closed.
void rename_now(const std::string& name, const std::string& target, int slot, int fd)
{
    const fs::path t(target);
    std::string problem = folder_problem(slot, target);
    if (problem.empty()) problem = temporary_changed(slot, target);
    struct stat earlier = {};
    bool had = false;
    if (problem.empty()) problem = look_at_target(name, target, slot, earlier, had);
    if (problem.empty() && g_before_renaming) g_before_renaming();
    // The stop signals wait from the renaming until the words of a second
    // one no longer call this file cut.
    const stopsignal::Held held;
    if (problem.empty()) problem = put_in_place(name, slot, t.filename().c_str(), had ? &earlier : nullptr);
    if (!problem.empty()) {
        remove_temporary(slot);
        if (fd >= 0) ::close(fd);
        input_error(name, 0, problem);
    }
    withdraw_temporary(slot);
    if (fd >= 0) {
        note_renamed(name, fd);
        ::close(fd);
    }
    // Written: no longer the field file a second stop would cut.
    g_cut.clear();
    note_field_file_written(name);
}

}  // namespace

// ---- inputs ----

void note_inputs(std::vector<NamedFile> inputs)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_inputs = std::move(inputs);
}

std::vector<NamedFile> noted_inputs()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_inputs;
}

const NamedFile* input_at(const struct stat& st)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return input_of(st);
}

// ---- holds ----

Hold try_hold(int fd, const struct stat& st)
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (holder(st.st_dev, st.st_ino)) return Hold::ours;
    }
    struct flock wr = whole_lock(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &wr) == 0) return Hold::ours;
    return lock_taken(errno) ? Hold::taken : Hold::unheld;
}

namespace {

// Where the write lock of a log that its run may only write begins: from
// its first byte on, so that it holds the whole file as an output's does
// (from byte 0) and is told from one.
constexpr off_t kWrittenLogStart = 1;

// The hold of another run that a lock of this run's on `fd` would meet
// (a lock of another open description), told by its kind and its start.
OtherRun other_run(int fd)
{
    struct flock probe = whole_lock(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return OtherRun::none;
    return probe.l_type == F_WRLCK && probe.l_start == 0 ? OtherRun::output : OtherRun::log;
}

}  // namespace

OtherRun hold_stream(int fd)
{
    struct stat st = {};
    if (fd < 1 || fd > 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return OtherRun::none;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (holder(st.st_dev, st.st_ino)) return OtherRun::none;  // both streams one file
    }
    // A description of the run's own: the stream's may be shared with the
    // shell that started the run, which would keep the lock after the run.
    // Shared when it can be read; a log this user may only write takes a
    // write lock from its first byte on, which holds it the same way and
    // tells a later run that it is a log.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    struct flock mark = whole_lock(F_RDLCK);
    int h = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (h < 0) {
        mark = whole_lock(F_WRLCK);
        mark.l_start = kWrittenLogStart;
        h = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (h >= 0 && h < 3) {
        const int high = ::fcntl(h, F_DUPFD_CLOEXEC, 3);  // never a standard descriptor
        ::close(h);
        h = high;
    }
    struct stat mine = {};
    if (h >= 0 && (::fstat(h, &mine) != 0 || mine.st_dev != st.st_dev || mine.st_ino != st.st_ino)) {
        ::close(h);
        h = -1;
    }
    // Without /proc: the look alone, through the stream's own description
    // (a lock test needs no path).
    if (h < 0) return other_run(fd);
    if (::fcntl(h, F_OFD_SETLK, &mark) != 0) {
        const int err = errno;
        OtherRun other = lock_taken(err) ? other_run(h) : OtherRun::none;
        // Let go between the two calls: refused all the same (the other run
        // may be starting to write).
        if (lock_taken(err) && other == OtherRun::none) other = OtherRun::log;
        ::close(h);
        return other;
    }
    // Held: a run that took its hold in the same instant is seen now, and
    // sees this one.
    if (const OtherRun other = other_run(h); other != OtherRun::none) {
        ::close(h);
        return other;
    }
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_streams[fd] = {h, st.st_dev, st.st_ino};
    return OtherRun::none;
}

void keep_file(const std::string& name, int fd, const struct stat& st)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    keep(record(name), fd, st);
}

bool held_by_another_run(int fd, const struct stat& st, short probe)
{
    if (!S_ISREG(st.st_mode)) return false;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (holder(st.st_dev, st.st_ino)) return false;
    }
    return other_holder(fd, nullptr, probe);
}

std::string folder_moved(const std::string& dir, dev_t dev, ino_t ino)
{
    struct stat now = {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino) return "";
    return "its folder \"" + dir + "\" has been moved (renamed, or another folder put in its place)";
}

bool held_by_another_run(const std::string& path, short probe)
{
    // Opened only to look at its locks: for reading, or for writing (without
    // truncation) when this user may only write it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st = {};
    const bool held = ::fstat(fd, &st) == 0 && held_by_another_run(fd, st, probe);
    ::close(fd);
    return held;
}

bool entry_held_by_another_run(const std::string& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return false;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (holder(st.st_dev, st.st_ino)) return false;
    }
    // A link put in its place since the look is not followed: the probe is
    // of the entry itself.
    constexpr int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags);
    if (fd < 0) return false;
    const bool held = other_holder(fd, nullptr, F_WRLCK);
    ::close(fd);
    return held;
}

// ---- checks ----

void remember_checked(const std::string& name)
{
    const Resolved r = resolve_links(name);
    if (r.loop || r.path.empty()) return;
    struct stat st = {}, folder = {};
    const bool exists = ::stat(r.path.c_str(), &st) == 0;
    const bool folder_known = ::stat(fs::path(r.path).parent_path().c_str(), &folder) == 0;
    const std::lock_guard<std::mutex> lock(g_mutex);
    Output& o = record(name);
    o.target = r.path;
    o.folder_known = folder_known;
    o.folder_dev = folder.st_dev;
    o.folder_ino = folder.st_ino;
    if (exists) note_file(o, st);
    else o.exists = false;
}

FileId checked_file(const std::string& name)
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (const Output* o = find(name); o && !o->target.empty())
            return {o->target, o->exists, o->exists && o->character, o->dev, o->ino};
    }
    return file_id(name);
}

std::string moved_target(const std::string& name, const Resolved& now)
{
    const std::string key = absolute_form(name);
    std::string checked;
    bool folder_known = false;
    dev_t folder_dev = 0;
    ino_t folder_ino = 0;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        const Output* o = find(name);
        if (!o || o->target.empty()) return "";
        checked = o->target;
        folder_known = o->folder_known;
        folder_dev = o->folder_dev;
        folder_ino = o->folder_ino;
    }
    if (now.path == checked) {
        // The name leads where it led, into another folder put in place of
        // the one checked (a folder that is gone fails at the opening).
        struct stat d = {};
        const std::string dir = fs::path(checked).parent_path().string();
        if (!folder_known || ::stat(dir.c_str(), &d) != 0) return "";
        const std::string moved = folder_moved(dir, folder_dev, folder_ino);
        return moved.empty() ? "" : moved + " since the run checked it" + kWhereChecked;
    }
    const std::string rule = kWhereChecked;
    if (now.loop) return "it has been made a symbolic link that leads round in a loop since the run checked it" + rule;
    std::error_code e;
    if (checked == key && fs::is_symlink(fs::symlink_status(fs::path(name), e)))
        return "it has been made a symbolic link to \"" + now.path + "\" since the run checked it" + rule;
    return "it now leads through links to \"" + now.path + "\", where the run's check found \"" + checked + "\"" + rule;
}

std::string take_output(const std::string& name, int fd, const struct stat& st, bool made, bool hold)
{
    if (!S_ISREG(st.st_mode)) return "";
    const Hold h = hold ? try_hold(fd, st) : held_by_another_run(fd, st) ? Hold::taken : Hold::unheld;
    if (h == Hold::taken) return another_run_holds();
    const std::lock_guard<std::mutex> lock(g_mutex);
    Output& o = record(name);
    if (!made)
        if (std::string problem = replaced_problem(&o, st); !problem.empty()) return problem;
    if (hold && h == Hold::ours) keep(o, fd, st);
    note_file(o, st);
    return "";
}

std::string replaced_target_problem(const std::string& name, const std::string& target)
{
    struct stat st = {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    if (held_by_another_run(target)) return another_run_holds();
    const std::lock_guard<std::mutex> lock(g_mutex);
    return replaced_problem(find(name), st);
}

void note_renamed(const std::string& name, int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0) return;
    const std::lock_guard<std::mutex> lock(g_mutex);
    Output& o = record(name);
    note_file(o, st);
    keep(o, fd, st);
}

// ---- temporaries ----

int publish_temporary(int dirfd, const std::string& base, int fd, const std::string& path,
                      const struct stat* replaces)
{
    struct stat st = {};
    const int err = base.size() > NAME_MAX ? ENAMETOOLONG : ::fstat(fd, &st) == 0 ? 0 : errno;
    for (int k = 0; err == 0 && k < kSlots; ++k) {
        int free = kFree;
        if (!g_slots[k].state.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) continue;
        Slot& s = g_slots[k];
        s.dirfd = dirfd;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        std::memcpy(s.base, base.c_str(), base.size() + 1);
        g_paths[k] = path;
        g_earlier[k] = replaces ? Earlier{true, replaces->st_dev, replaces->st_ino} : Earlier{};
        s.state.store(kPublished, std::memory_order_release);
        return k;
    }
    // Not kept: removed now, for nothing could remove it later; a removal
    // that fails is said at the run's end, as remove_temporary says it.
    if (::unlinkat(dirfd, base.c_str(), 0) != 0 && errno != ENOENT) {
        const int removal = errno;
        streams::defer_failure("sulvo: the temporary \"" + path + "\" of a file not written cannot be removed (" +
                               why_failed(removal) + "): it is left in its folder");
    }
    ::close(fd);
    ::close(dirfd);
    if (err != 0) fatal("sulvo: the temporary \"" + path + "\" cannot be kept (" + why_failed(err) + ")");
    fatal("sulvo: more than " + std::to_string(kSlots) + " field files written at once");
}

void withdraw_temporary(int slot) noexcept
{
    if (slot < 0 || slot >= kSlots) return;
    Slot& s = g_slots[slot];
    // The handler reads the slot on another thread: it is done within a few
    // system calls. A slot that is not published has nothing to withdraw.
    for (int published = kPublished;
         !s.state.compare_exchange_weak(published, kFilling, std::memory_order_acq_rel); published = kPublished) {
        if (published != kPublished && published != kReading) return;
        std::this_thread::yield();
    }
    ::close(std::exchange(s.dirfd, -1));
    s.state.store(kFree, std::memory_order_release);
}

void remove_temporary(int slot) noexcept
{
    if (slot < 0 || slot >= kSlots || g_slots[slot].state.load(std::memory_order_acquire) == kFree) return;
    const Slot& s = g_slots[slot];
    int err = 0;
    if (still_ours(s) && ::unlinkat(s.dirfd, s.base, 0) != 0 && errno != ENOENT) err = errno;
    if (err != 0) {
        try {
            streams::defer_failure("sulvo: the temporary \"" + g_paths[slot] + "\" of a file not written cannot be "
                                   "removed (" + why_failed(err) + "): it is left in its folder");
        } catch (...) {
        }
    }
    withdraw_temporary(slot);
}

int unlink_published_temporaries(int* failed) noexcept
{
    int removed = 0;
    for (Slot& s : g_slots) {
        int published = kPublished;
        if (!s.state.compare_exchange_strong(published, kReading, std::memory_order_acquire)) continue;
        if (still_ours(s)) {
            if (::unlinkat(s.dirfd, s.base, 0) == 0) ++removed;
            else if (failed) ++*failed;
        }
        s.state.store(kPublished, std::memory_order_release);
    }
    return removed;
}

// ---- the writings the run has completed ----

void on_outputs_changed(void (*prepare)(const std::string& cut)) { g_prepare_stop_words = prepare; }

void outputs_changed() noexcept
{
    if (!g_prepare_stop_words) return;
    try {
        g_prepare_stop_words(g_cut);
    } catch (...) {
    }
}

void field_files_changed(const std::string& cut) noexcept
{
    try {
        g_cut = cut;
    } catch (...) {
        g_cut.clear();
    }
    outputs_changed();
}

void note_written(const std::string& name)
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        record(name).written = ++g_writings;
    }
    outputs_changed();
    if (g_after_writing) g_after_writing(name);
}

void note_field_file_written(const std::string& name)
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        ++g_field_writings;
    }
    note_written(name);
}

void note_report_block(const std::string& name, const std::string& block, bool ends)
{
    if (!ends) {
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            record(name).blocks.emplace_back(++g_writings, block);
        }
        outputs_changed();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        record(name).blocks.clear();
    }
    note_written(name);
}

std::vector<std::string> report_blocks(const std::string& name, long since)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> v;
    if (const Output* o = find(name))
        for (const auto& [n, block] : o->blocks)
            if (n > since) v.push_back(block);
    return v;
}

long field_files_written()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_field_writings;
}

long writings()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_writings;
}

long written_at(const std::string& name)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    const Output* o = find(name);
    return o ? o->written : 0;
}

// ---- the start-up's outputs ----

void hold_startup_outputs(const std::string& results)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_holding = true;
    Output& o = record(results);
    o.text_held = true;
    o.text_begun = false;
    o.text.clear();
}

bool startup_outputs_held()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_holding;
}

std::string* held_text(const std::string& name, bool fresh)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_outputs.find(absolute_form(name));
    if (!g_holding || it == g_outputs.end() || !it->second.text_held) return nullptr;
    Output& o = it->second;
    if (fresh) o.text.clear();
    o.text_begun = true;
    return &o.text;
}

void commit_temporary(const std::string& name, const std::string& target, int slot, int fd)
{
    bool held = false;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        held = g_holding;
        if (held) {
            Output& o = record(name);
            drop_held(o);
            o.held_slot = slot;
            o.held_fd = fd;
            o.held_target = target;
            o.held_rank = ++g_held_count;
        }
    }
    if (held) {
        // Whole and held back: a stop now leaves the earlier run's outputs
        // as they were, the temporary removed.
        outputs_changed();
        return;
    }
    rename_now(name, target, slot, fd);
}

void release_startup_outputs()
{
    std::vector<std::pair<std::string, std::string>> texts;  // name, text
    std::vector<std::pair<long, std::string>> renames;        // rank, key
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_holding) return;
        g_holding = false;
        for (auto& [name, o] : g_outputs) {
            if (o.text_held && o.text_begun) texts.emplace_back(o.name, std::move(o.text));
            o.text_held = o.text_begun = false;
            o.text.clear();
            if (o.held_slot >= 0) renames.emplace_back(o.held_rank, name);
        }
    }
    // A folder moved since is said before anything is written: the results
    // file would be made anew in a folder put in its place. The temporaries
    // go with the run's end (drop_startup_outputs).
    for (const auto& [rank, key] : renames) {
        const std::lock_guard<std::mutex> lock(g_mutex);
        const Output& o = g_outputs[key];
        if (const std::string moved = folder_problem(o.held_slot, o.held_target); !moved.empty())
            input_error(o.name, 0, moved);
    }
    for (const auto& [name, text] : texts) {
        OutFile out(name, OutFile::create);
        out.lines(text);
        out.close();
    }
    // In the order they were written. One refused ends the run; the others
    // are removed with it by drop_startup_outputs.
    std::sort(renames.begin(), renames.end());
    for (const auto& [rank, key] : renames) {
        int slot = -1, fd = -1;
        std::string name, target;
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            Output& o = g_outputs[key];
            slot = std::exchange(o.held_slot, -1);
            fd = std::exchange(o.held_fd, -1);
            name = o.name;
            target = o.held_target;
        }
        rename_now(name, target, slot, fd);
    }
}

void drop_startup_outputs() noexcept
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_holding = false;
    for (auto& [name, o] : g_outputs) {
        o.text_held = o.text_begun = false;
        o.text.clear();
        drop_held(o);
    }
}

namespace seam {
void before_renaming(std::function<void()> hook) { g_before_renaming = std::move(hook); }
void after_exchange(std::function<void()> hook) { g_after_exchange = std::move(hook); }
void fail_renaming_with_flags(int err) { g_renaming_with_flags_fails = err; }
void after_writing(std::function<void(const std::string&)> hook) { g_after_writing = std::move(hook); }
}  // namespace seam

}  // namespace textio
