/*
 * Implements the deadline waits by polling. Each wait fixes an end time on the steady clock, tests
 * its condition, then sleeps 5 ms or polls the pipe, and records a gtest failure naming what it
 * waited for once the end has passed. wait_child kills and reaps a child that misses its deadline.
 * hold_child tells a stop from an exit with WUNTRACED.
 */
#include "support/deadline.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace deadline {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds)
{
    // Fractional seconds are cast to the clock's own ticks, so a deadline of 0.5 s ends half a
    // second from now.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void missed(double seconds, const std::string& what) { ADD_FAILURE() << "waited " << seconds << " s for " << what; }

}  // namespace

bool wait_for(const std::function<bool()>& ready, double seconds, const std::string& what,
              const std::function<bool()>& stop)
{
    const Clock::time_point end = after(seconds);
    for (;;) {
        if (ready()) return true;
        // ready() is asked once more after stop() holds, so a condition met between the two calls
        // still counts.
        if (stop && stop()) return ready();
        if (Clock::now() >= end) break;
        usleep(5000);
    }
    missed(seconds, what);
    return false;
}

std::optional<int> wait_child(pid_t pid, double seconds, const std::string& what, bool group)
{
    const Clock::time_point end = after(seconds);
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        // With WNOHANG, waitpid returns 0 while the child runs, and the loop goes on.
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "no child " << pid << " to wait for (" << what << ")";
            return std::nullopt;
        }
        if (Clock::now() >= end) break;
        usleep(5000);
    }
    missed(seconds, what);
    // A negative pid sends SIGKILL to the whole process group that the child leads.
    kill(group ? -pid : pid, SIGKILL);
    int st = 0;
    // A blocking wait, retried on EINTR, reaps the killed child so it does not stay a zombie.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

bool read_until(int fd, std::string& got, const std::string& text, double seconds, const std::string& what)
{
    const Clock::time_point end = after(seconds);
    while (text.empty() || got.find(text) == std::string::npos) {
        // The time left is cut to whole milliseconds, so less than 1 ms left counts as missed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            missed(seconds, what);
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ADD_FAILURE() << "the pipe cannot be waited for (" << what << ")";
            return false;
        }
        // A poll timeout means the deadline has come, and the next pass reports it.
        if (r == 0) continue;
        char buf[4096];
        const ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        // A read of 0 is end of file, when all writers have closed. It is a success only when
        // reading to the end was asked.
        if (k <= 0) return text.empty();
        got.append(buf, static_cast<std::size_t>(k));
    }
    return true;
}

bool hold_child(pid_t pid, std::optional<int>& ended)
{
    if (kill(pid, SIGSTOP) != 0) return false;
    int st = 0;
    // Without WUNTRACED, waitpid would not report the stop and would block until the child ended.
    if (waitpid(pid, &st, WUNTRACED) != pid) return false;
    if (WIFSTOPPED(st)) return true;
    ended = st;
    return false;
}

}  // namespace deadline
