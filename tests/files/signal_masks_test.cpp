// The signal masks of the program's threads. The stop signals (SIGINT,
// SIGTERM, SIGHUP) are taken by the calling thread alone: the pool's workers
// are created with them blocked (a thread starts with the mask of the thread
// that creates it), so that none reaches a worker, not even before the
// worker's first instruction, and the creating thread gets its own mask back.
// The handler changes the mask of its own thread only (pthread_sigmask; the
// process-wide sigprocmask is unspecified in a program with threads).
//
// The test stands between the program and the system: it defines
// pthread_create, sigprocmask and pthread_sigmask itself, each noting the
// call and passing it on to the system's own, so that it sees the mask each
// thread is created with and which call changes a mask.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>

#include "support/deadline.hpp"
#include "threads/parallel.hpp"
#include "files/stopsignal.hpp"

namespace {

std::mutex g_created_mutex;
std::vector<sigset_t> g_created;  // the creating thread's mask at each pthread_create

// Where the mask calls are noted ('S' sigprocmask, 'P' pthread_sigmask), one
// byte each written (safe in a signal handler); -1: not noted.
int g_mask_calls = -1;

template <class F>
F next_definition(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(char c)
{
    if (g_mask_calls >= 0) {
        const ssize_t r = write(g_mask_calls, &c, 1);
        (void)r;
    }
}

}  // namespace

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg)
{
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn next = next_definition<Fn>("pthread_create");
    sigset_t now;
    sigemptyset(&now);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    {
        const std::lock_guard<std::mutex> lock(g_created_mutex);
        g_created.push_back(now);
    }
    return next(t, a, f, arg);
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept
{
    using Fn = int (*)(int, const sigset_t*, sigset_t*);
    static const Fn next = next_definition<Fn>("sigprocmask");
    if (set) note('S');
    return next(how, set, old);
}

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept
{
    using Fn = int (*)(int, const sigset_t*, sigset_t*);
    static const Fn next = next_definition<Fn>("pthread_sigmask");
    if (set) note('P');
    return next(how, set, old);
}

namespace {

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};

bool blocks_stops(const sigset_t& s)
{
    for (const int sig : kStops)
        if (sigismember(&s, sig) != 1) return false;
    return true;
}

sigset_t own_mask()
{
    sigset_t s;
    sigemptyset(&s);
    pthread_sigmask(SIG_SETMASK, nullptr, &s);
    return s;
}

}  // namespace

// The workers of a pool started from a thread that takes the stop signals are
// created with them blocked; the caller takes them again after.
TEST(SignalMasks, WorkersAreCreatedWithTheStopSignalsBlocked)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : kStops) sigaddset(&stops, sig);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    const int threads = parallel::threads();
    const std::size_t min_work = parallel::set_min_work(0);
    // A fresh pool of four: its workers start with the next job.
    parallel::set_threads(1);
    parallel::set_threads(4);
    {
        const std::lock_guard<std::mutex> lock(g_created_mutex);
        g_created.clear();
    }
    std::vector<int> items(64, 0);
    parallel::for_chunks(0, 64, 64, [&](int lo, int hi) {
        for (int i = lo; i < hi; ++i) items[static_cast<std::size_t>(i)] = i;
    });
    {
        const std::lock_guard<std::mutex> lock(g_created_mutex);
        ASSERT_EQ(g_created.size(), 3u) << "the workers were not created";
        for (const sigset_t& s : g_created) EXPECT_TRUE(blocks_stops(s)) << "a worker created taking a stop signal";
    }
    const sigset_t after = own_mask();
    for (const int sig : kStops) EXPECT_EQ(sigismember(&after, sig), 0) << "the caller no longer takes " << sig;
    parallel::set_threads(threads);
    parallel::set_min_work(min_work);
}

// The second stop signal ends the program in its handler, which lets that
// signal in again on its own thread: pthread_sigmask, never sigprocmask.
// Run in a child process, which the signal ends.
TEST(SignalMasks, TheHandlerChangesItsOwnThreadsMaskOnly)
{
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        g_mask_calls = fd[1];
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (const int sig : kStops) signal(sig, SIG_DFL);
        stopsignal::install();
        raise(SIGINT);  // recorded for the run
        raise(SIGINT);  // ends the program at once
        _exit(0);
    }
    close(fd[1]);
    std::string calls;
    deadline::read_until(fd[0], calls, "", deadline::kEnd, "the mask calls of the child");
    close(fd[0]);
    const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the child's end by its second SIGINT");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGINT) << "wait status " << *st;
    EXPECT_EQ(calls.find('S'), std::string::npos) << "sigprocmask called: " << calls;
    EXPECT_NE(calls.find('P'), std::string::npos) << "no pthread_sigmask call: " << calls;
}
