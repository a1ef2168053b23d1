#include "toolkit/wholefile.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/stopsignal.hpp"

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

namespace {

// Six characters of [0-9A-Za-z] for a temporary's name: a count of the calls
// mixed with a seed drawn once per process, so that two processes writing
// into one directory, or two calls of one process, try different names. The
// name need not be secret: the temporary is created only where no file is.
std::string unique_suffix()
{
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

// The new file takes the old one's permissions, and its owner and group
// where this user may give them (the owner: the super-user only).
void take_place_of(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not permitted: the new file has this user's owner and group.
    }
    ::fchmod(fd, old.st_mode & 0777);
}

}  // namespace

WholeFile::WholeFile(const std::string& path) : path_(trim(path))
{
    auto refuse = [this](int err) {
        input_error(path_, 1, "cannot be opened for writing (" + why_not_opened(err) + ")");
    };
    const Resolved r = resolve_links(path_);
    if (r.loop) refuse(ELOOP);
    target_ = r.path.empty() ? path_ : r.path;
    struct stat st = {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) refuse(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device (or a pipe made since start-up) is written as it stands:
        // it is no file to replace.
        f_ = std::make_unique<OutFile>(path_, OutFile::create);
        return;
    }
    // A file this user may not write is not replaced either (the super-user may).
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) refuse(errno);

    // The temporary, beside the file, created where no file or link is.
    const fs::path t(target_);
    const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    int fd = -1;
    // A second stop signal between the creation and the publication of the
    // name would leave the temporary: the signals wait until it is published.
    const stopsignal::Held held;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        part_ = (dir / ("." + t.filename().string() + "." + unique_suffix() + ".part")).string();
        fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        part_.clear();
        refuse(err);
    }
    if (exists) take_place_of(fd, st);
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) {
        const int err = errno;
        ::close(fd);
        ::unlink(part_.c_str());
        part_.clear();
        refuse(err);
    }
    f_ = std::make_unique<OutFile>(f, path_);
    // Named in a stop report as the field file, not as its temporary.
    stopsignal::closed(f_.get());
    stopsignal::opened(this, stopsignal::Output::field, path_);
    // Removed by a second signal that ends the program at once.
    stopsignal::set_temporary(part_);
}

WholeFile::~WholeFile()
{
    stopsignal::closed(this);
    if (!f_) return;
    if (part_.empty()) return;  // written directly: the file closes itself
    // Abandoned before its commit: whatever its closing says, the temporary goes.
    try {
        f_->close();
    } catch (const RunError&) {
    }
    f_.reset();
    ::unlink(part_.c_str());
    stopsignal::clear_temporary();
}

void WholeFile::commit()
{
    // A write or close that fails throws here: the destructor removes the
    // temporary and the name keeps its earlier file.
    f_->close();
    f_.reset();
    if (!part_.empty() && ::rename(part_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::unlink(part_.c_str());
        stopsignal::clear_temporary();
        input_error(path_, 0, "cannot be written (the renaming of its completed temporary failed: " +
                                  why_failed(err) + ")");
    }
    stopsignal::clear_temporary();
    stopsignal::closed(this);
}

}  // namespace textio
