/*
 * Tries a non-waiting exclusive flock on a directory and reports held, taken or unavailable, with
 * errno, in a DirLock; why_not_locked turns such an errno into a reason.
 */
#include "toolkit/dirlock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "toolkit/textio.hpp"

namespace textio {

DirLock lock_directory(const std::string& dir)
{
    DirLock l;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        l.err = errno;
        return l;
    }
    // Without LOCK_NB a second run would wait for the first to end, unsaid.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        l.state = DirLock::held;
        // The descriptor stays open in l, since closing it would release the lock.
        l.fd = fd;
        return l;
    }
    l.err = errno;
    // EWOULDBLOCK means another process holds the lock; any other failure means no lock is
    // possible here.
    l.state = l.err == EWOULDBLOCK ? DirLock::taken : DirLock::unavailable;
    ::close(fd);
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
