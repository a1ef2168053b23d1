// The lock a run holds on its results directory, and its holds of the files
// it writes. Two open descriptions of one directory stand for two runs (the
// locks of open descriptions are apart even in one process); a child
// process stands for a run that is killed, or for another run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/testenv.hpp"
#include "files/dirlock.hpp"
#include "files/outputs.hpp"

namespace fs = std::filesystem;

namespace {

using textio::DirLock;

// The directory is one lock under every name it has: its relative and
// absolute paths, a symbolic link to it, "dir/.".
TEST(DirLock, ASecondLockIsRefusedUnderEveryNameOfTheDirectory)
{
    testenv::ScratchDir dir;
    fs::create_directory("res");
    fs::create_directory_symlink("res", "link");
    const DirLock first = textio::lock_directory("res");
    ASSERT_EQ(first.state, DirLock::held) << first.err;
    const std::string names[] = {"res", dir.path() + "/res", "link", "res/."};
    for (const std::string& name : names) {
        const DirLock second = textio::lock_directory(name);
        EXPECT_EQ(second.state, DirLock::taken) << name;
        EXPECT_EQ(second.fd, -1) << name;
    }
    // Another directory is free.
    const DirLock other = textio::lock_directory("CARTES");
    EXPECT_EQ(other.state, DirLock::held);
    close(other.fd);
    // Released with its descriptor: the next run takes it.
    close(first.fd);
    const DirLock again = textio::lock_directory("link");
    EXPECT_EQ(again.state, DirLock::held);
    close(again.fd);
}

// A run killed by SIGKILL runs no code of its own at its end: the system
// releases its lock, and the directory is free at once, nothing to clean.
TEST(DirLock, TheLockEndsWithTheProcessThatHoldsIt)
{
    testenv::ScratchDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const DirLock l = textio::lock_directory("RESULTS");
        const char state = l.state == DirLock::held ? 'h' : 'x';
        if (write(ready[1], &state, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    EXPECT_EQ(state, 'h');
    EXPECT_EQ(textio::lock_directory("RESULTS").state, DirLock::taken);
    kill(child, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
    const DirLock after = textio::lock_directory("RESULTS");
    EXPECT_EQ(after.state, DirLock::held);
    close(after.fd);
    // Nothing was made in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator("RESULTS"), fs::directory_iterator()), 0);
}

// A program the run would start gets no copy of the descriptor, so it
// cannot keep the directory locked after the run.
TEST(DirLock, TheDescriptorIsClosedOnExec)
{
    testenv::ScratchDir dir;
    const DirLock l = textio::lock_directory("RESULTS");
    ASSERT_EQ(l.state, DirLock::held);
    EXPECT_NE(fcntl(l.fd, F_GETFD) & FD_CLOEXEC, 0);
    close(l.fd);
}

// flock(1), the wrapper that queues runs on a directory ("flock RESULTS
// sulvo"), holds it with flock(2), on a description of its own that the run
// may inherit: the run's lock is another lock, which it takes all the same,
// while a second run is refused.
TEST(DirLock, AWrapperThatHoldsTheDirectoryWithFlockLetsTheRunLockIt)
{
    testenv::ScratchDir dir;
    const int wrapper = open("RESULTS", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(wrapper, 0);
    ASSERT_EQ(flock(wrapper, LOCK_EX | LOCK_NB), 0);
    const DirLock run = textio::lock_directory("RESULTS");
    EXPECT_EQ(run.state, DirLock::held) << run.err;
    EXPECT_EQ(textio::lock_directory("RESULTS").state, DirLock::taken);
    close(run.fd);
    close(wrapper);
}

// A file is held by its file, whatever name reaches it: another process
// (another run) sees it held under its name, a hard link in another folder
// and a symbolic link, and may not take it; another file is free; a holder
// killed by SIGKILL frees it at once.
TEST(FileHold, AFileHeldByOneRunIsHeldUnderEveryNameUntilThatRunEnds)
{
    testenv::ScratchDir dir;
    testenv::write_file("RESULTS/results.out", " a run's results\n");
    testenv::write_file("other.out", " another file\n");
    fs::create_directory("b");
    fs::create_hard_link("RESULTS/results.out", "b/results.out");
    fs::create_symlink("../RESULTS/results.out", "b/link.out");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open("RESULTS/results.out", O_WRONLY | O_APPEND);
        struct stat st = {};
        char state = 'x';
        if (fd >= 0 && fstat(fd, &st) == 0 && textio::try_hold(fd, st) == textio::Hold::ours) {
            textio::keep_file("RESULTS/results.out", fd, st);
            close(fd);  // the hold is kept on a descriptor of its own
            state = 'h';
        }
        if (write(ready[1], &state, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'h');
    for (const char* name : {"RESULTS/results.out", "b/results.out", "b/link.out"}) {
        EXPECT_TRUE(textio::held_by_another_run(name)) << name;
        const int fd = open(name, O_WRONLY | O_APPEND);
        struct stat st = {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(textio::try_hold(fd, st), textio::Hold::taken) << name;
        close(fd);
    }
    EXPECT_FALSE(textio::held_by_another_run("other.out"));
    EXPECT_FALSE(textio::held_by_another_run("missing.out"));
    kill(child, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_FALSE(textio::held_by_another_run("b/results.out"));
    // Taken by this process, it is its own under every name.
    const int fd = open("b/results.out", O_WRONLY | O_APPEND);
    struct stat own = {};
    ASSERT_EQ(fstat(fd, &own), 0);
    ASSERT_EQ(textio::try_hold(fd, own), textio::Hold::ours);
    textio::keep_file("b/results.out", fd, own);
    close(fd);
    EXPECT_FALSE(textio::held_by_another_run("RESULTS/results.out"));
}

// A name that is no directory, or none at all, gives no lock and says why.
TEST(DirLock, ANameThatIsNoDirectoryGivesNoLock)
{
    testenv::ScratchDir dir;
    testenv::write_file("plain", "x\n");
    const DirLock file = textio::lock_directory("plain");
    EXPECT_EQ(file.state, DirLock::unavailable);
    EXPECT_EQ(file.err, ENOTDIR);
    const DirLock missing = textio::lock_directory("missing");
    EXPECT_EQ(missing.state, DirLock::unavailable);
    EXPECT_EQ(missing.err, ENOENT);
    EXPECT_EQ(textio::why_not_locked(EACCES), "this user may not read it");
    EXPECT_EQ(textio::why_not_locked(EBADF), "its file system takes no lock on a directory (bad file descriptor)");
}

}  // namespace
