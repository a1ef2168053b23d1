// One run per results directory. Two runs that
// write one directory or one file at once mix their outputs without a word:
// the second run's parameter summary truncates the first's results file,
// their reports follow one another in it, and their history files interleave
// records of both. A run therefore holds its results directory from start-up
// to its end, and every file it writes from its first writing to its end.
//
// The directory lock is an open-file-description lock (fcntl F_OFD_SETLK) on
// a descriptor of the directory itself, not a lock file inside it:
// - The system releases it when the process ends, however it ends (SIGKILL
//   included): a killed run leaves nothing behind to clean, and the next run
//   starts at once. Nothing is created in the directory, so its listing is
//   the outputs alone.
// - A directory can be opened for reading only, so the lock is a read
//   (shared) lock, and a run looks, once it holds its own, whether another
//   open description holds one too (F_OFD_GETLK): then another run is there,
//   and the run lets its lock go and is refused. Two runs that start at the
//   same instant may both be refused; never may both go on.
// - It needs the directory open for reading only, which works for root and
//   for an ordinary user, also in a shared folder whose files are read-only
//   for the others: a lock file left there by one user (mode 644) could not
//   be opened for writing by the next, and in a sticky folder the system may
//   refuse to reopen it at all (protected_regular).
// - It is held by the open directory, not by its name: "RESULTS", its
//   absolute path and a symbolic link to it are one lock; and by the open
//   description, not the process, so no close of another descriptor of the
//   directory drops it.
// - It is not the lock that flock(1) takes (flock(2)), which the system keeps
//   apart from it: "flock RESULTS sulvo", the usual way to queue runs on one
//   directory, holds the directory while the run holds its own lock, with or
//   without -o.
// The descriptor is closed on exec, so no program started from the run could
// keep the directory locked after it.
//
// A file system that cannot lock a directory (some network file systems) or a
// directory this user may write but not read (mode -wx) gives no lock: the
// caller says so and the run goes on unguarded.
//
// The files of the run are held one by one by their records (outputs.hpp).
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace textio {

// The lock helpers of the directory's lock and of the files' holds
// (outputs.hpp): one set for both.
// A lock over the whole file (l_start 0, l_len 0: to its end, however it grows).
struct flock whole_lock(short type);
// True when an open description other than the one of `fd` holds a lock on
// its file that conflicts with a lock of the type `probe`: any lock for a
// write lock, only a write lock (another run's output, not the shared hold of
// its log) for a read lock; `err` (when given) the errno of a probe that
// failed, 0 otherwise.
bool other_holder(int fd, int* err = nullptr, short probe = F_WRLCK);
// True for the errno of a lock that another open description holds.
inline bool lock_taken(int err) { return err == EAGAIN || err == EACCES; }

struct DirLock {
    enum State { held, taken, unavailable };
    State state = unavailable;
    int fd = -1;   // the locked descriptor (held), kept open for the life of the process
    int err = 0;   // errno of the failure (unavailable)
};

// Locks the directory `dir` without waiting: `held` (the descriptor stays
// open, and the lock with it, until it is closed or the process ends),
// `taken` (another open description holds it: another run), or `unavailable`
// (it cannot be locked here; `err` says why).
DirLock lock_directory(const std::string& dir);

// Why a directory could not be locked, in words, from the `err` of an
// unavailable lock ("this user may not read it", "its file system takes no
// lock on a directory (...)").
std::string why_not_locked(int err);

}  // namespace textio
