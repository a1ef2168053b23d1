#include "files/dirlock.hpp"

#include <cerrno>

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

}  // namespace textio
