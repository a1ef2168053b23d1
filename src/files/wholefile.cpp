/*
 * Finds where a file name really leads and whether a run can write there. resolve_links walks a
 * path one component at a time and follows symbolic links itself, so it can stop after 40 and
 * report a loop; file_id and target_problem build on its result. FileId values from file_id and
 * descriptor_id let same_file tell whether two names, or a name and an open descriptor, reach one
 * file. target_problem checks a target before it is written, calling sticky_problem and
 * temporary_name for a file written whole through a temporary beside it.
 */
#include "files/wholefile.hpp"

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include <pwd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace textio {

namespace fs = std::filesystem;

Resolved resolve_links(const std::string& name)
{
    // Links are counted across the whole walk, not per component; one more than this ends the walk
    // as a loop.
    constexpr int max_links = 40;
    std::error_code e;
    const fs::path abs = fs::absolute(fs::path(name), e);
    // Without an absolute form the name is only tidied lexically, and no link is followed.
    if (e) return {fs::path(name).lexically_normal().string(), false};
    // The components still to walk, last one first.
    std::vector<fs::path> rest;
    auto push = [&rest](const fs::path& p) {
        const fs::path r = p.relative_path();
        std::vector<fs::path> c(r.begin(), r.end());
        rest.insert(rest.end(), c.rbegin(), c.rend());
    };
    push(abs);
    fs::path done = abs.root_path();
    int links = 0;
    while (!rest.empty()) {
        const fs::path c = rest.back();
        rest.pop_back();
        // An empty component comes from a trailing "/"; it and "." leave done as it is.
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // done already has its links resolved, so ".." steps up from where a link led, not
            // from the link's own directory: with a/l -> /x/y, "a/l/.." gives "/x".
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / c;
        // A component that does not exist is not a link and is appended as written, so the path to
        // a file not yet made still resolves.
        if (!fs::is_symlink(fs::symlink_status(next, e))) {
            done = next;
            continue;
        }
        const fs::path target = fs::read_symlink(next, e);
        if (e) {
            done = next;
            continue;
        }
        // On a loop the unresolved absolute name is returned with loop set, and target_problem
        // then says nothing about it.
        if (++links > max_links) return {abs.lexically_normal().string(), true};
        // The target replaces the link; a relative one starts at the link's directory.
        push(target);
        if (target.is_absolute()) done = target.root_path();
    }
    return {done.string(), false};
}

std::string temporary_name(const std::string& target, const std::string& suffix)
{
    const fs::path t(target);
    const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    // For "out/r.txt" and suffix "XXXXXX" this gives "out/.r.txt.XXXXXX.part"; a name with no
    // directory is placed under ".".
    return (dir / ("." + t.filename().string() + "." + suffix + ".part")).string();
}

FileId file_id(const std::string& name)
{
    FileId id;
    const Resolved r = resolve_links(name);
    // An empty resolved path falls back to the tidied name as given.
    id.path = r.path.empty() ? fs::path(name).lexically_normal().string() : r.path;
    struct stat st = {};
    // stat follows links, so dev and ino are those of the final file; a name that cannot be stated
    // keeps exists false.
    if (::stat(name.c_str(), &st) == 0) {
        id.exists = true;
        id.device = S_ISCHR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

FileId descriptor_id(int fd)
{
    FileId id;
    struct stat st = {};
    if (::fstat(fd, &st) != 0) return id;
    id.exists = true;
    id.device = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    std::error_code e;
    // The path comes from /proc; where it cannot be read it stays empty, and only dev and ino can
    // match.
    id.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), e).string();
    return id;
}

bool same_file(const FileId& a, const FileId& b)
{
    // A character device, such as a terminal, is never the same file as anything, itself included.
    if (a.device || b.device) return false;
    if (!a.path.empty() && a.path == b.path) return true;
    return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

std::string target_problem(const std::string& name, bool whole)
{
    const Resolved r = resolve_links(name);
    if (r.loop || r.path.empty()) return "";  // refused as a loop, or no absolute form to look at
    const fs::path target(r.path);
    // Through links the message names the target, where the cause is.
    std::error_code e;
    const bool linked = r.path != fs::absolute(fs::path(name), e).lexically_normal().string();
    const std::string cannot =
        linked ? "leads through its links to \"" + r.path + "\", which cannot be written" : "cannot be written";
    struct stat st = {};
    const bool exists = ::stat(r.path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return cannot + ": it is a directory";
    // An existing file is written in place or, for a file written whole,
    // replaced; either way this user must be allowed to write it.
    if (exists && ::faccessat(AT_FDCWD, r.path.c_str(), W_OK, AT_EACCESS) != 0)
        return cannot + " by this user (" + why_not_opened(errno) + ")";
    // A device skips the directory checks below, since no file is made or replaced beside it.
    if (exists && !S_ISREG(st.st_mode)) return "";  // a device is written as it stands
    if (exists)
        if (const std::string sticky = sticky_problem(r.path); !sticky.empty()) return cannot + ": " + sticky;
    const std::string dir = target.parent_path().string();
    const std::string d = "\"" + dir + "\"";
    struct stat ds = {};
    if (::stat(dir.c_str(), &ds) != 0) {
        // A folder this user may not search is there all the same.
        if (errno == EACCES) return cannot + ": its directory " + d + " cannot be reached by this user (a folder on "
                                             "its path may not be searched: permission denied)";
        if (errno == ENOTDIR) return cannot + ": a part of the path of its directory " + d + " is not a directory";
        if (errno != ENOENT) return cannot + ": its directory " + d + " cannot be looked at (" + why_failed(errno) + ")";
        return cannot + ": its directory " + d + " does not exist";
    }
    if (!S_ISDIR(ds.st_mode)) return cannot + ": " + d + " is not a directory";
    // A new file, or a temporary beside an existing one, is made in the directory.
    if ((!exists || whole) && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return cannot + ": its directory " + d + " is not writable by this user (" + why_not_opened(errno) + ")";
    // The temporary's name adds 13 bytes, "." before and ".XXXXXX.part" after, so a 243-byte name
    // gives 256 bytes, over a limit of 255.
    if (whole) {
        const std::string part = fs::path(temporary_name(r.path, "XXXXXX")).filename().string();
        const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
        // pathconf gives -1 when it cannot tell; 255 is taken then.
        const std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : 255;
        if (part.size() > limit)
            return cannot + ": the name of its temporary, \"" + part + "\", would be " + byte_length(part) +
                   ", more than the " + std::to_string(limit) + " bytes that its directory " + d + " takes";
    }
    return "";
}

std::string sticky_problem(const std::string& target)
{
    const uid_t me = ::geteuid();
    if (me == 0) return "";  // the super-user may replace any file
    struct stat st = {};
    // lstat does not follow a link, so a link, a non-regular file or a file this user owns raises
    // no sticky problem.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == me) return "";
    std::string dir = fs::path(target).parent_path().string();
    if (dir.empty()) dir = ".";
    struct stat ds = {};
    // Only a sticky directory that this user does not own keeps others from replacing its files.
    if (::stat(dir.c_str(), &ds) != 0 || (ds.st_mode & S_ISVTX) == 0 || ds.st_uid == me) return "";
    std::string owner = "uid " + std::to_string(st.st_uid);
    struct passwd pw = {};
    struct passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_name != nullptr)
        owner = std::string(pw.pw_name) + ", " + owner;
    std::ostringstream mode;
    // The mode is written in octal with its special bits, e.g. 1777 for a sticky folder that
    // anyone may write.
    mode << std::oct << (ds.st_mode & 07777);
    return "it belongs to another user (" + owner + ") in the sticky folder \"" + dir + "\" (mode " + mode.str() +
           "), where only its owner may replace it";
}

}  // namespace textio
