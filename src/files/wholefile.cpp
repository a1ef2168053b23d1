#include "files/wholefile.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <pwd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace textio {

namespace fs = std::filesystem;

Resolved resolve_links(const std::string& name)
{
    constexpr int max_links = 40;
    std::error_code e;
    const fs::path abs = fs::absolute(fs::path(name), e);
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
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / c;
        if (!fs::is_symlink(fs::symlink_status(next, e))) {
            done = next;
            continue;
        }
        const fs::path target = fs::read_symlink(next, e);
        if (e) {
            done = next;
            continue;
        }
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
    return (dir / ("." + t.filename().string() + "." + suffix + ".part")).string();
}

FileId file_id(const std::string& name)
{
    FileId id;
    const Resolved r = resolve_links(name);
    id.path = r.path.empty() ? fs::path(name).lexically_normal().string() : r.path;
    struct stat st = {};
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
    id.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), e).string();
    return id;
}

bool same_file(const FileId& a, const FileId& b)
{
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
    if (exists && !S_ISREG(st.st_mode)) return "";  // a device is written as it stands
    if (exists)
        if (const std::string sticky = sticky_problem(r.path); !sticky.empty()) return cannot + ": " + sticky;
    const std::string dir = target.parent_path().string();
    const std::string d = "\"" + dir + "\"";
    struct stat ds = {};
    if (::stat(dir.c_str(), &ds) != 0) return cannot + ": its directory " + d + " does not exist";
    if (!S_ISDIR(ds.st_mode)) return cannot + ": " + d + " is not a directory";
    // A new file, or a temporary beside an existing one, is made in the directory.
    if ((!exists || whole) && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return cannot + ": its directory " + d + " is not writable by this user (" + why_not_opened(errno) + ")";
    if (whole) {
        const std::string part = fs::path(temporary_name(r.path, "XXXXXX")).filename().string();
        const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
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
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == me) return "";
    std::string dir = fs::path(target).parent_path().string();
    if (dir.empty()) dir = ".";
    struct stat ds = {};
    if (::stat(dir.c_str(), &ds) != 0 || (ds.st_mode & S_ISVTX) == 0 || ds.st_uid == me) return "";
    std::string owner = "uid " + std::to_string(st.st_uid);
    struct passwd pw = {};
    struct passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_name != nullptr)
        owner = std::string(pw.pw_name) + ", " + owner;
    std::ostringstream mode;
    mode << std::oct << (ds.st_mode & 07777);
    return "it belongs to another user (" + owner + ") in the sticky folder \"" + dir + "\" (mode " + mode.str() +
           "), where only its owner may replace it";
}

namespace {

// What the run's check found at an output's name: the target its links led
// to, and the file there (none: `exists` false; a device is not compared).
struct Checked {
    std::string target;
    bool exists = false;
    bool device = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::mutex g_checked_mutex;  // guards the three tables below
std::map<std::string, Checked> g_checked;  // the name's absolute form -> what its check found
std::set<std::string> g_hold_names;        // names held from their first writing to the run's end
std::vector<NamedFile> g_inputs;

std::string absolute_form(const std::string& name)
{
    std::error_code e;
    const fs::path a = fs::absolute(fs::path(name), e);
    return e ? name : a.lexically_normal().string();
}

std::string inode_words(dev_t dev, ino_t ino)
{
    return "device " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + ", inode " +
           std::to_string(ino);
}

const char* const kWhereChecked = ": an output is written only where the run's check found it";

}  // namespace

void remember_checked(const std::string& name)
{
    const Resolved r = resolve_links(name);
    if (r.loop || r.path.empty()) return;
    Checked c;
    c.target = r.path;
    struct stat st = {};
    if (::stat(r.path.c_str(), &st) == 0) {
        c.exists = true;
        c.device = !S_ISREG(st.st_mode);
        c.dev = st.st_dev;
        c.ino = st.st_ino;
    }
    const std::lock_guard<std::mutex> lock(g_checked_mutex);
    g_checked[absolute_form(name)] = c;
}

std::string moved_target(const std::string& name, const Resolved& now)
{
    const std::string key = absolute_form(name);
    std::string checked;
    {
        const std::lock_guard<std::mutex> lock(g_checked_mutex);
        const auto it = g_checked.find(key);
        if (it == g_checked.end()) return "";
        checked = it->second.target;
    }
    if (now.path == checked) return "";
    const std::string rule = kWhereChecked;
    if (now.loop) return "it has been made a symbolic link that leads round in a loop since the run checked it" + rule;
    std::error_code e;
    if (checked == key && fs::is_symlink(fs::symlink_status(fs::path(name), e)))
        return "it has been made a symbolic link to \"" + now.path + "\" since the run checked it" + rule;
    return "it now leads through links to \"" + now.path + "\", where the run's check found \"" + checked + "\"" + rule;
}

void note_inputs(std::vector<NamedFile> inputs)
{
    const std::lock_guard<std::mutex> lock(g_checked_mutex);
    g_inputs = std::move(inputs);
}

const NamedFile* input_at(const struct stat& st)
{
    if (S_ISCHR(st.st_mode)) return nullptr;
    const std::lock_guard<std::mutex> lock(g_checked_mutex);
    for (const NamedFile& f : g_inputs)
        if (f.id.exists && !f.id.device && f.id.dev == st.st_dev && f.id.ino == st.st_ino) return &f;
    return nullptr;
}

std::string replaced_file_problem(const std::string& name, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return "";
    const std::string key = absolute_form(name);
    Checked c;
    bool checked = false;
    {
        const std::lock_guard<std::mutex> lock(g_checked_mutex);
        const auto it = g_checked.find(key);
        if (it != g_checked.end()) {
            c = it->second;
            checked = true;
        }
    }
    // An input under the output's name is a second name of it (a hard link,
    // or a link through a mount): writing there would change the input.
    if (const NamedFile* in = input_at(st))
        return checked ? "it has been made another name of " + in->what + " (a hard link to it) since the run "
                                                                           "checked it" + kWhereChecked
                       : "is " + in->what + " under another name (a hard link to it): an output of the run may not "
                                            "replace an input";
    if (!checked || c.device) return "";
    if (c.exists && c.dev == st.st_dev && c.ino == st.st_ino) return "";
    return "another file (" + inode_words(st.st_dev, st.st_ino) + ") has been put in its place since the run checked "
           "it, where the check found " + (c.exists ? "the file of " + inode_words(c.dev, c.ino) : std::string("no file")) +
           kWhereChecked;
}

void note_written(const std::string& name, const struct stat& st)
{
    const std::lock_guard<std::mutex> lock(g_checked_mutex);
    const auto it = g_checked.find(absolute_form(name));
    if (it == g_checked.end()) return;
    it->second.exists = true;
    it->second.device = !S_ISREG(st.st_mode);
    it->second.dev = st.st_dev;
    it->second.ino = st.st_ino;
}

void hold_when_written(const std::string& name)
{
    const std::lock_guard<std::mutex> lock(g_checked_mutex);
    g_hold_names.insert(absolute_form(name));
}

bool held_when_written(const std::string& name)
{
    const std::lock_guard<std::mutex> lock(g_checked_mutex);
    return g_hold_names.count(absolute_form(name)) != 0;
}

}  // namespace textio
