#include "files/dirlock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "files/textio.hpp"

namespace textio {

struct flock whole_lock(short type)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    return l;
}

bool other_holder(int fd, int* err, short type)
{
    struct flock probe = whole_lock(type);
    const bool failed = ::fcntl(fd, F_OFD_GETLK, &probe) != 0;
    if (err) *err = failed ? errno : 0;
    return !failed && probe.l_type != F_UNLCK;
}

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
    struct flock rd = whole_lock(F_RDLCK);
    int err = 0;
    if (::fcntl(fd, F_OFD_SETLK, &rd) != 0) err = errno;
    else if (other_holder(fd, &err)) err = EAGAIN;
    if (err == 0) {
        l.state = DirLock::held;
        l.fd = fd;
        return l;
    }
    l.err = err;
    l.state = lock_taken(err) ? DirLock::taken : DirLock::unavailable;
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
