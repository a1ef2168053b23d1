#include "files/dirlock.hpp"

#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "files/textio.hpp"

namespace textio {

namespace {

// A lock over the whole file (l_start 0, l_len 0: to its end, however it grows).
struct flock whole(short type)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    return l;
}

// True when an open description other than the one of `fd` holds a lock on
// its file (any lock conflicts with a write lock).
bool other_holder(int fd, int& err)
{
    struct flock probe = whole(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        err = errno;
        return false;
    }
    err = 0;
    return probe.l_type != F_UNLCK;
}

bool busy(int err) { return err == EAGAIN || err == EACCES; }

}  // namespace

DirLock lock_directory(const std::string& dir)
{
    DirLock l;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        l.err = errno;
        return l;
    }
    // Without waiting: a second run would otherwise wait for the first to
    // end, unsaid. A read lock is all an open directory takes; a second run
    // is seen by the probe.
    struct flock rd = whole(F_RDLCK);
    int err = 0;
    if (::fcntl(fd, F_OFD_SETLK, &rd) != 0) err = errno;
    else if (other_holder(fd, err)) err = EAGAIN;
    if (err == 0) {
        l.state = DirLock::held;
        l.fd = fd;
        return l;
    }
    l.err = err;
    l.state = busy(err) ? DirLock::taken : DirLock::unavailable;
    ::close(fd);  // lets its read lock go
    return l;
}

std::string why_not_locked(int err)
{
    switch (err) {
    case EACCES:
    case EPERM: return "this user may not read it";
    case EBADF:
    case ENOLCK:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: return "its file system takes no lock on a directory (" + why_failed(err) + ")";
    default: return why_failed(err);
    }
}

namespace {

struct Held {
    std::string name;  // the output name it was held under
    dev_t dev;
    ino_t ino;
    int fd;
};

std::mutex g_held_mutex;
std::vector<Held> g_held;

const Held* held_here(dev_t dev, ino_t ino)
{
    for (const Held& h : g_held)
        if (h.dev == dev && h.ino == ino) return &h;
    return nullptr;
}

}  // namespace

Hold try_hold(int fd, const struct stat& st)
{
    {
        const std::lock_guard<std::mutex> lock(g_held_mutex);
        if (held_here(st.st_dev, st.st_ino)) return Hold::ours;
    }
    struct flock wr = whole(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &wr) == 0) return Hold::ours;
    return busy(errno) ? Hold::taken : Hold::unheld;
}

void keep_file(const std::string& name, int fd, const struct stat& st)
{
    const std::lock_guard<std::mutex> lock(g_held_mutex);
    if (held_here(st.st_dev, st.st_ino)) return;
    // Without a descriptor to spare the lock goes with the writer's.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return;
    for (auto it = g_held.begin(); it != g_held.end(); ++it)
        if (it->name == name) {
            ::close(it->fd);
            g_held.erase(it);
            break;
        }
    g_held.push_back({name, st.st_dev, st.st_ino, kept});
}

bool held_by_another_run(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    {
        const std::lock_guard<std::mutex> lock(g_held_mutex);
        if (held_here(st.st_dev, st.st_ino)) return false;
    }
    // Opened only to look at its locks: for reading, or for writing (without
    // truncation) when this user may only write it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat now = {};
    int err = 0;
    const bool held = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && other_holder(fd, err);
    ::close(fd);
    return held;
}

}  // namespace textio
