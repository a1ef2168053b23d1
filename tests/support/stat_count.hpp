// Counting of the look-ups of files by name, for the tests that check that a
// look at the files an input names costs a bounded number of them. Include it
// in exactly one source file of a test program: it replaces the C library's
// stat(), which then does its work through fstatat(). Counting is off until a
// test sets `on`; each stat() made meanwhile adds one to `calls`, and
// on_call, when set, is called after it (a test acting at a chosen look-up),
// `path` then holding the name looked up.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace stat_count {
inline bool on = false;
inline long calls = 0;
inline void (*on_call)() = nullptr;
inline const char* path = nullptr;
}  // namespace stat_count

extern "C" int stat(const char* __restrict file, struct stat* __restrict buf) __THROW
{
    const int r = ::fstatat(AT_FDCWD, file, buf, 0);
    const int err = errno;
    if (stat_count::on) {
        ++stat_count::calls;
        stat_count::path = file;
        if (stat_count::on_call) stat_count::on_call();
    }
    errno = err;
    return r;
}
