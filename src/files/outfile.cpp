// The output-file core of the text layer: every file the run writes opens,
// writes, flushes and closes here, and a file written whole goes through a
// temporary that is published for a signal that ends the program at once.
// What the run knows of each output (its check, its hold, its temporary, the
// start-up's hold) is its record in outputs.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"
#include "files/wholefile.hpp"

namespace textio {

namespace fs = std::filesystem;

namespace seam {
int fail_close = 0;
int fail_fchmod = 0;
std::string (*temporary_suffix)() = nullptr;
}  // namespace seam

namespace {

std::string lower_first(std::string s)
{
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::mutex g_mutex;  // guards the lists below
long g_openings = 0;
std::vector<std::pair<long, OpenOutput>> g_unwound;
std::vector<const OutFile*> g_listed;  // the outputs the run has open (open_outputs)

// The stop signals held while a regular file's content and the words of a
// second stop change together (a device's write may block: a stop must be
// able to cut it short).
class HeldIf {
public:
    explicit HeldIf(bool regular)
    {
        if (regular) held_.emplace();
    }
    explicit operator bool() const { return held_.has_value(); }

private:
    std::optional<stopsignal::Held> held_;
};

// Closes `f`. The seam's error takes the place of the call's own result, so
// that a failure a test injects reaches the callers' check of that result.
int close_stream(std::FILE* f)
{
    const int r = std::fclose(f);
    if (seam::fail_close != 0) {
        errno = std::exchange(seam::fail_close, 0);
        return EOF;
    }
    return r;
}

// Closes `f` (set to null); false when the close fails, `cause` then its
// errno (a full disk or a quota often shows only at the close of a file on a
// network file system).
bool close_checked(std::FILE*& f, int& cause)
{
    errno = 0;
    const bool bad = close_stream(f) != 0;
    cause = errno;
    f = nullptr;
    return !bad;
}

const char* const kOutputKindRule = "an output of the run must be a regular file or a device";

// What the file open on a descriptor is, when it is no output the run can
// write: a reader of a pipe would get part of the file, and a writer of one
// waits for a reader. Empty for a regular file or a device.
std::string unwritable_kind(const struct stat& st)
{
    if (S_ISFIFO(st.st_mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    return "";
}

// Opens `target`, the file an output's name denotes (links followed), for
// writing with `flags`, never through a link put at its place since (no
// final link is followed) and never waiting (a FIFO), then keeps it only when
// it is a regular file or a device (`st`). An existing file is opened without
// O_CREAT; a missing one is made when `create` holds. Returns the descriptor,
// blocking from then on, or -1 with `err` the cause and `kind` what the file
// is when it is no output (a FIFO, a socket).
int open_output(const std::string& target, int flags, bool create, struct stat& st, std::string& kind, int& err,
                bool* made = nullptr)
{
    const int base = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    for (int tries = 0; tries < 10; ++tries) {
        fd = ::open(target.c_str(), base);
        if (fd >= 0 || errno != ENOENT || !create) break;
        fd = ::open(target.c_str(), base | O_CREAT | O_EXCL, 0666);
        if (made) *made = fd >= 0;
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        err = errno;
        // A FIFO without a reader refuses a writer that does not wait.
        struct stat ls = {};
        if (::lstat(target.c_str(), &ls) == 0) kind = unwritable_kind(ls);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    kind = unwritable_kind(st);
    if (!kind.empty() || ::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

ssize_t held_write(void* text, const char* buf, std::size_t n)
{
    static_cast<std::string*>(text)->append(buf, n);
    return static_cast<ssize_t>(n);
}

// A stream whose writes go to `text` (the results file held back).
std::FILE* held_stream(std::string* text)
{
    cookie_io_functions_t io = {};
    io.write = held_write;
    return ::fopencookie(text, "w", io);
}

// The new file takes the old one's permissions, and its owner and group
// where this user may give them (the owner: the super-user only). Returns
// the error of the permissions that could not be given, 0 when they were.
int take_place_of(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not permitted: the new file has this user's owner and group.
    }
    if (::fchmod(fd, old.st_mode & 0777) != 0) return errno;
    return std::exchange(seam::fail_fchmod, 0);
}

// Six characters of [0-9A-Za-z] for a temporary's name: a count of the calls
// mixed with a seed drawn once per process, so that two processes writing
// into one directory, or two calls of one process, try different names. The
// name need not be secret: the temporary is created only where no file is.
std::string suffix()
{
    if (seam::temporary_suffix) return seam::temporary_suffix();
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static const std::uint64_t seed = [] {
        std::uint64_t s = static_cast<std::uint64_t>(::getpid()) << 32;
        s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device rd;
            s ^= (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        } catch (const std::exception&) {
        }
        return s;
    }();
    static std::atomic<std::uint64_t> count{0};
    // The splitmix64 finaliser spreads the count over all 64 bits.
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ULL * ++count;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    std::string s(6, '0');
    for (char& c : s) {
        c = digits[x % 62];
        x /= 62;
    }
    return s;
}

}  // namespace

std::string why_failed(int err)
{
    if (err == 0) return "cause unknown";
    return lower_first(std::strerror(err));
}

std::string why_not_opened(int err)
{
    switch (err) {
    case EISDIR: return "is a directory";
    case EACCES:
    case EPERM: return "permission denied";
    case ELOOP: return "a loop of symbolic links";
    case ENOENT: return "its directory does not exist";
    case ENAMETOOLONG: return "its temporary's name is too long";
    default: return why_failed(err);
    }
}

std::vector<OpenOutput> open_outputs()
{
    std::vector<std::pair<long, OpenOutput>> v;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        v = g_unwound;
        for (const OutFile* f : g_listed) {
            OpenOutput o = f->as_open();
            if (!o.path.empty()) v.emplace_back(f->order(), std::move(o));
        }
    }
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<OpenOutput> out;
    for (auto& [order, o] : v) out.push_back(std::move(o));
    return out;
}

std::vector<OpenOutput> take_unwound_outputs()
{
    std::vector<std::pair<long, OpenOutput>> v;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        v.swap(g_unwound);
    }
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<OpenOutput> out;
    for (auto& [order, o] : v) out.push_back(std::move(o));
    return out;
}

OutFile::OutFile(const std::string& path, Mode mode)
    : path_(trim(path)), mode_(mode), unwinding_(std::uncaught_exceptions())
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        order_ = ++g_openings;
    }
    if (mode == whole) {
        open_whole();
        list();
        return;
    }
    // A refusal at the opening names no record: none of this run's is
    // written yet (an output's record 1 would be no line of any input).
    const long record = 0;
    if (std::string* text = mode == history ? nullptr : held_text(path_, mode == create)) {
        // The results file of a start-up not yet through its checks: its
        // record keeps the text.
        f_ = held_stream(text);
        if (!f_) input_error(path_, record, "cannot be opened for writing (" + why_failed(errno) + ")");
        return;
    }
    target_ = checked_target(record);
    const std::string& target = target_;
    // A history file is opened without truncation: the old records stay
    // until the first new one. The results file is opened as it exists: a
    // file that is not there is an error.
    struct stat st = {};
    std::string kind;
    int err = 0;
    bool made = false;
    const int fd = open_output(target, O_WRONLY | (mode == create ? 0 : O_APPEND), mode != append_existing, st,
                               kind, err, &made);
    if (fd < 0) {
        // An opening that a file system held up until a stop cut it short:
        // the run stops here, the file is not at fault.
        if (stopsignal::interrupted(err)) stopsignal::stop("the opening of the file \"" + path_ + "\"");
        if (!kind.empty()) input_error(path_, record, kind + ": " + kOutputKindRule);
        if (mode == append_existing)
            input_error(path_, 0, "cannot be opened for appending (" +
                                      (err == ENOENT ? "the results file must exist" : why_not_opened_at(err)) +
                                      ")");
        input_error(path_, record, "cannot be opened for writing (" + why_not_opened_at(err) + ")");
    }
    // From the file's emptying (or a history file found with an earlier
    // run's records) to the words of a second stop that say so. The opening
    // itself, which changes no content, is left to a stop: it does not wait
    // for a FIFO's reader (O_NONBLOCK), and one that a file system holds up
    // is cut short like any other call.
    const stopsignal::Held held;
    const bool regular = S_ISREG(st.st_mode);
    // The file opened, whatever name reached it: not another run's, not an
    // input, the one the run's check found (or the run's own new file).
    if (const std::string taken = take_output(path_, fd, st, made, true); !taken.empty()) {
        ::close(fd);
        input_error(path_, record, taken);
    }
    const std::string sticky = regular ? sticky_problem(target) : "";
    if (!sticky.empty() || (mode == create && regular && ::ftruncate(fd, 0) != 0)) {
        err = errno;
        ::close(fd);
        input_error(path_, record, "cannot be written: " + (sticky.empty() ? why_failed(err) : sticky));
    }
    f_ = ::fdopen(fd, mode == create ? "w" : "a");
    if (!f_) {
        err = errno;
        ::close(fd);
        input_error(path_, record, "cannot be opened for writing (" + why_failed(err) + ")");
    }
    had_content_ = mode == history && regular && st.st_size > 0;
    emptied_ = mode == create && regular;
    whole_end_ = regular && mode != create ? st.st_size : 0;
    // The folder it was opened in: a folder renamed while the run writes is
    // said as such (check_in_place).
    struct stat folder = {};
    const std::string dir = fs::path(target).parent_path().string();
    if (regular && ::stat(dir.empty() ? "." : dir.c_str(), &folder) == 0) {
        folder_known_ = true;
        folder_dev_ = folder.st_dev;
        folder_ino_ = folder.st_ino;
    }
    regular_ = regular;
    list();
}

void OutFile::list()
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_listed.push_back(this);
        listed_ = true;
    }
    outputs_changed();
}

OpenOutput OutFile::as_open() const
{
    const bool open = f_ != nullptr || !part_.empty();
    if (!open) return {OpenOutput::text, "", -1, false, false};
    const OpenOutput::Kind kind = mode_ == history                  ? OpenOutput::history
                                  : mode_ == whole && !part_.empty() ? OpenOutput::field
                                                                     : OpenOutput::text;
    return {kind, path_, as_records(), had_content_, emptied_};
}

std::string OutFile::checked_target(long record) const
{
    const Resolved r = resolve_links(path_);
    if (r.loop) input_error(path_, record, "cannot be opened for writing (" + why_not_opened(ELOOP) + ")");
    if (const std::string moved = moved_target(path_, r); !moved.empty()) input_error(path_, record, moved);
    return r.path.empty() ? path_ : r.path;
}

void OutFile::open_whole()
{
    auto refuse = [this](int err) {
        input_error(path_, 0, "cannot be opened for writing (" + why_not_opened_at(err) + ")");
    };
    target_ = checked_target(0);
    struct stat st = {};
    const bool exists = ::lstat(target_.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) refuse(ELOOP);  // put there since the links were followed
    if (exists && S_ISDIR(st.st_mode)) refuse(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device is written as it stands: it is no file to replace. A pipe
        // or a socket made since start-up is refused, without waiting.
        std::string kind;
        int err = 0;
        const int fd = open_output(target_, O_WRONLY, false, st, kind, err);
        if (fd < 0 && !kind.empty()) input_error(path_, 0, kind + ": " + kOutputKindRule);
        if (fd < 0) refuse(err);
        f_ = ::fdopen(fd, "w");
        if (!f_) {
            err = errno;
            ::close(fd);
            refuse(err);
        }
        return;
    }
    // A file this user may not write is not replaced either (the super-user
    // may), nor another user's file in a sticky folder, which the rename of
    // the temporary would meet only once the file is written.
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) refuse(errno);
    if (const std::string problem = replaced_target_problem(path_, target_); !problem.empty())
        input_error(path_, 0, problem);
    if (const std::string sticky = exists ? sticky_problem(target_) : ""; !sticky.empty())
        input_error(path_, 0, "cannot be written: " + sticky);

    // The temporary, beside the file, created where no file or link is, in
    // the folder as it is open now: it is renamed or removed there, wherever
    // the folder has gone meanwhile. A second stop signal between the
    // creation and the publication of the name would leave the temporary:
    // the signals wait until it is published.
    const std::string dir = fs::path(target_).parent_path().string();
    const int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) refuse(errno);
    int fd = -1;
    {
        const stopsignal::Held held;
        std::string base;
        for (int tries = 0; fd < 0 && tries < 100; ++tries) {
            part_ = temporary_name(target_, suffix());
            base = fs::path(part_).filename().string();
            fd = ::openat(dirfd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            const int err = errno;
            ::close(dirfd);
            part_.clear();
            refuse(err);
        }
        try {
            slot_ = publish_temporary(dirfd, base, fd, part_, exists ? &st : nullptr);
        } catch (...) {
            part_.clear();  // removed, its descriptors closed
            throw;
        }
        // A second stop signal from now on names this file as cut.
        field_files_changed(path_);
    }
    regular_ = true;
    // The new file is held from its creation: once renamed, it is the
    // name's, and never another run's for an instant.
    struct stat own = {};
    if (::fstat(fd, &own) == 0) try_hold(fd, own);
    // A failure from here on leaves no temporary (no destructor runs for an
    // object whose construction fails).
    auto abandon = [this, fd] {
        ::close(fd);
        remove_temporary(std::exchange(slot_, -1));
        part_.clear();
    };
    int err = exists ? take_place_of(fd, st) : 0;
    if (err != 0) {
        abandon();
        input_error(path_, 0, "cannot be written (the permissions of the file it replaces cannot be given to "
                              "its new content: " + why_failed(err) + "); the file is kept as it was");
    }
    f_ = ::fdopen(fd, "w");
    if (!f_) {
        err = errno;
        abandon();
        refuse(err);
    }
}

OutFile::~OutFile()
{
    const bool open = f_ != nullptr || !part_.empty();
    // The file's last records and its place among the open outputs change
    // together in the words of a second stop.
    const HeldIf held(open && listed_ && regular_);
    // Left open by an error or a stop: named in the stop report.
    bool unwound = open && std::uncaught_exceptions() > unwinding_;
    // What it is while open; its records are counted after the last flush.
    OpenOutput left = as_open();
    if (f_) {
        // A temporary abandoned before its commit goes, whatever its closing says.
        int err = part_.empty() ? flush_records() : 0;
        if (!part_.empty()) __fpurge(f_);
        int close_err = 0;
        const bool closed = close_checked(f_, close_err);
        if (err == 0 && !closed) err = close_err;
        // A last flush that blocked until a stop cut it short is no failure
        // of the file: the stop report names it among the outputs left open.
        if (err != 0 && stopsignal::interrupted(err)) unwound = true;
        else if ((err != 0 || !closed) && !failed_ && part_.empty())
            streams::defer_failure("sulvo: file \"" + path_ + "\": write failed (" + why_failed(err) + ")");
    }
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (unwound) {
            left.records = as_records();
            g_unwound.push_back({order_, std::move(left)});
        }
        if (listed_) std::erase(g_listed, this);
    }
    if (!part_.empty()) remove_temporary(slot_);
    if (listed_ && open) outputs_changed();
}

int OutFile::flush_records()
{
    errno = 0;
    if (std::fflush(f_) == 0 && !std::ferror(f_)) {
        // Whole records up to here: a failure later cuts the file back to this length.
        struct stat st = {};
        if (mode_ != whole && ::fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) {
            whole_end_ = st.st_size;
            whole_records_ = count_;
        }
        return 0;
    }
    const int err = errno != 0 ? errno : EIO;  // a stream that failed before says no cause now
    cut_to_whole_records();
    return err;
}

void OutFile::cut_to_whole_records()
{
    if (!f_) return;
    // The rest of the buffer would otherwise reach the file at its close.
    __fpurge(f_);
    // A record the disk took in part goes: the file ends where its last
    // whole record ends (the blocks of records written since the last flush
    // go with it). A file written whole loses its temporary instead.
    struct stat st = {};
    if (mode_ != whole && ::fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > whole_end_) {
        if (::ftruncate(fileno(f_), whole_end_) != 0) {
            // The cut record stays; the failure of the write says what happened.
        }
    }
}

void OutFile::write_failed(long record, int err)
{
    failed_ = true;
    cut_to_whole_records();
    // A write that blocked (a device or a pipe nobody reads, a terminal held)
    // and was cut short by a stop: the run stops here, the file is not at fault.
    if (stopsignal::interrupted(err)) {
        stopsignal::Stopped s(stopsignal::pending(), "the writing of the " +
                                                         std::string(mode_ == whole ? "field file" : "file") + " \"" +
                                                         path_ + "\"");
        // A history file is written during the passes of its model, before its report.
        s.in_pass = mode_ == history;
        throw s;
    }
    input_error(path_, record, "write failed (" + why_failed(err) + ")");
}

void OutFile::line(std::string_view s)
{
    if (!f_) input_error(path_, count_ + 1, "written after it was closed");
    errno = 0;
    // The first record of the run replaces the earlier content (in append
    // mode every write goes to the new end of the file): the words of a
    // second stop change with it.
    const HeldIf held(mode_ == history && count_ == 0 && regular_);
    if (mode_ == history && count_ == 0) replace_earlier(1);
    std::fwrite(s.data(), 1, s.size(), f_);
    std::fputc('\n', f_);
    ++count_;
    // A write the buffer made on the way (a full buffer, a line-buffered
    // device) failed: its cause is the errno of now.
    if (std::ferror(f_)) write_failed(mode_ == history ? count_ : 0, errno);
    if (mode_ != history) return;
    // Each record reaches the file whole as it is written: a run ended by a
    // signal that nothing can catch (SIGKILL) leaves every record up
    // to its last pass, never one cut at a buffer's end. There is one record
    // a pass or a hundred passes, so this costs nothing.
    if (const int err = flush_records(); err != 0) write_failed(count_, err);
    check_in_place(count_);
    // The first record has replaced the records of the run before.
    if (count_ == 1) note_written(path_);
}

void OutFile::replace_earlier(long record)
{
    errno = 0;
    if (std::fflush(f_) != 0) write_failed(record, errno);
    // A device (/dev/null) has no content to replace.
    struct stat st = {};
    if (::fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fileno(f_), 0) != 0)
        input_error(path_, record, "cannot be rewritten (" + why_failed(errno) + ")");
    whole_end_ = 0;
    whole_records_ = 0;
}

void OutFile::clear_history()
{
    if (!f_) input_error(path_, 0, "written after it was closed");
    if (mode_ != history || count_ != 0) return;
    // Only the file under its name: one moved aside since its opening (a user
    // keeping an earlier run's history) is left whole.
    check_in_place(0);
    // The stop signals wait until the words of a second one no longer say
    // it holds an earlier run's records.
    const stopsignal::Held held;
    replace_earlier(0);
    // It holds no earlier run's records now: a stop from here on finds it empty.
    had_content_ = false;
    note_written(path_);
}

void OutFile::lines(std::string_view block)
{
    errno = 0;
    std::fwrite(block.data(), 1, block.size(), f_);
    // A history file counts the records of line() alone: its first replaces the earlier content.
    if (mode_ != history) count_ += static_cast<long>(std::count(block.begin(), block.end(), '\n'));
    if (std::ferror(f_)) write_failed(0, errno);
}

void OutFile::flush()
{
    if (!f_) return;
    // The records of a file emptied as it was opened are counted in the
    // words of a second stop as they reach it.
    const HeldIf held(emptied_ && regular_ && listed_);
    if (const int err = flush_records(); err != 0) write_failed(0, err);
    check_in_place(0);
    if (held) outputs_changed();
}

void OutFile::close()
{
    if (!f_) return;
    // A file written record by record leaves the open outputs with its last
    // records, at once in the words of a second stop.
    const HeldIf held(mode_ != whole && regular_ && listed_);
    // A write or close that fails throws here: the destructor removes a
    // temporary and the name keeps its earlier file.
    if (const int err = flush_records(); err != 0) write_failed(0, err);
    check_in_place(0);
    // The temporary stays open under a second descriptor: once renamed, it
    // is the file the run holds under the name.
    const int kept = part_.empty() ? -1 : ::fcntl(fileno(f_), F_DUPFD_CLOEXEC, 0);
    int err = 0;
    if (!close_checked(f_, err)) {
        if (kept >= 0) ::close(kept);
        write_failed(0, err);
    }
    if (part_.empty()) {
        // A file written whole directly (a device) is written once closed.
        if (mode_ == whole) note_field_file_written(path_);
        else if (listed_) outputs_changed();
        return;
    }
    // A start-up output is renamed once the run's inputs have passed their
    // checks (its record keeps the temporary meanwhile); any other now.
    // Kept whole by a start-up that holds its outputs back: no longer the
    // file a second stop would say is cut, at once.
    const HeldIf held_back(startup_outputs_held());
    part_.clear();
    commit_temporary(path_, target_, std::exchange(slot_, -1), kept);
}

// The outputs written record by record (history and data files) are written through the descriptor the run opened and holds:
// the file stays the one the run checked and locked, whatever is done to the
// name meanwhile, and no reopening can meet a link or a pipe put there. What
// is done to the name is looked at instead, at every flush: a file moved
// over it, or its removal, would leave every later record in a file no name
// leads to, lost unsaid, so the run ends there (status 2), naming it, and
// writes nothing into the file put in its place (a user's file). The results
// file is reopened for each block, as every writer of it appends through one
// appender, and each opening checks the file as this does.
void OutFile::check_in_place(long record)
{
    if (mode_ == whole || !f_ || target_.empty()) return;
    struct stat mine = {}, now = {};
    if (::fstat(fileno(f_), &mine) != 0 || !S_ISREG(mine.st_mode)) return;
    const bool there = ::lstat(target_.c_str(), &now) == 0;
    if (there && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) return;
    failed_ = true;
    // The file is still there (it has a name), in a folder gone from its path.
    const std::string dir = fs::path(target_).parent_path().string();
    if (const std::string moved = folder_known_ && mine.st_nlink > 0 ? folder_moved(dir, folder_dev_, folder_ino_) : "";
        !moved.empty())
        input_error(path_, record, moved + " while the run wrote the file there: the run's later records would not "
                                           "reach its name");
    input_error(path_, record,
                std::string(there ? "another file has been put in its place" : "it has been removed") +
                    " while the run wrote it: the run's records would be lost (an output is written only into "
                    "the file the run opened under its name)");
}

std::string OutFile::why_not_opened_at(int err) const
{
    if (err == ELOOP) return "a symbolic link was put in its place as it was opened";
    const std::string target = target_.empty() ? path_ : target_;
    std::string dir = fs::path(target).parent_path().string();
    if (dir.empty()) dir = ".";
    // Through links the words name the target, where the cause is.
    std::error_code e;
    const bool linked = !target_.empty() && target_ != fs::absolute(path_, e).lexically_normal().string();
    if (err == ENAMETOOLONG && mode_ != whole) return "its name is too long";
    // A folder that is there and makes no new file (a file system of the
    // kernel's, /proc or /sys) answers the creation with ENOENT too: the
    // system's own words then, not a missing folder.
    struct stat folder = {};
    const bool made_no_file = err == ENOENT && ::stat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    if (!linked) return made_no_file ? why_failed(err) : why_not_opened(err);
    const std::string at = "its target \"" + target_ + "\": ";
    if (made_no_file) return at + why_failed(err);
    if (err == ENOENT) return at + "its folder \"" + dir + "\" does not exist";
    if ((err == EACCES || err == EPERM) && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return at + "this user may not write into its folder \"" + dir + "\" (" + why_not_opened(errno) + ")";
    return at + why_not_opened(err);
}

}  // namespace textio
