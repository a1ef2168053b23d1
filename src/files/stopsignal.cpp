#include "files/stopsignal.hpp"

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace stopsignal {

std::atomic<int> g_signal{0};

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set()
{
    sigset_t s;
    sigemptyset(&s);
    for (const int sig : kStopSignals) sigaddset(&s, sig);
    return s;
}

// The handler's own words: only calls that are safe in a signal handler.
const char* signal_text(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a stop signal";
    }
}

// The tick that follows the first stop signal: SIGALRM to the thread that
// installed the handler, every 0.1 s. The timer is made at the installation
// (timer_create may not be called in a handler); the first stop signal sets
// the tick's handler in place and arms the timer, two calls a handler may
// make. Until then SIGALRM keeps the disposition the program started with.
constexpr int kTick = SIGALRM;
constexpr long kTickNanoseconds = 100'000'000;
timer_t g_tick_timer;
std::atomic<bool> g_tick_made{false};
pid_t g_tick_thread = 0;

// The tick only cuts a blocked system call short. A stop record cleared (a
// test that raised a stop and goes on) ends the tick.
extern "C" void on_tick(int)
{
    const int saved = errno;
    if (g_signal.load(std::memory_order_relaxed) == 0) {
        const itimerspec off = {};
        timer_settime(g_tick_timer, 0, &off, nullptr);
    }
    errno = saved;
}

void start_tick()
{
    if (!g_tick_made.load(std::memory_order_acquire)) return;
    struct sigaction sa = {};
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the tick ends a blocked call
    sigaction(kTick, &sa, nullptr);
    const itimerspec every = {{0, kTickNanoseconds}, {0, kTickNanoseconds}};
    timer_settime(g_tick_timer, 0, &every, nullptr);
}

// The handler's line, gathered whole and then written in one call: a
// standard error that blocks (a held terminal) costs one tick, not one a
// piece. Only calls that are safe in a signal handler.
struct HandlerLine {
    char text[256];
    std::size_t n = 0;
    void add(const char* s)
    {
        while (*s != '\0' && n < sizeof text) text[n++] = *s++;
    }
    void write_out() const
    {
        const char* s = text;
        std::size_t left = n;
        while (left > 0) {
            const ssize_t k = write(STDERR_FILENO, s, left);
            if (k <= 0) return;
            s += k;
            left -= static_cast<std::size_t>(k);
        }
    }
};

// The first signal is recorded for the run to act on. A second one, of any
// of the kinds, ends the program here: the temporaries of the field files
// being written are removed (the output core published their paths
// beforehand and removes them with unlink alone, safe in a handler), a line
// says so, and the signal's default action ends the process.
extern "C" void on_signal(int sig)
{
    int first = 0;
    if (g_signal.compare_exchange_strong(first, sig, std::memory_order_relaxed)) {
        const int saved = errno;
        start_tick();
        errno = saved;
        return;
    }
    const bool removed = textio::unlink_published_temporaries() > 0;
    HandlerLine line;
    line.add("sulvo: ");
    line.add(signal_text(sig));
    line.add(" after ");
    line.add(signal_text(first));
    line.add(": the program ends at once");
    if (removed) line.add("; the field file being written is not written (its temporary is removed)");
    line.add("\n");
    line.write_out();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    // The signal is blocked while its handler runs: let it in now (on this
    // thread; the process-wide sigprocmask is unspecified in a program with
    // threads).
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    _exit(128 + sig);
}

}  // namespace

void install()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    // While the handler runs the other stop signals wait, so that a second
    // one always finds the first recorded. No SA_RESTART: a read or an open
    // that waits returns and its caller sees the stop.
    sa.sa_mask = stop_set();
    sa.sa_flags = 0;
    for (const int sig : kStopSignals) {
        // A signal the parent set to be ignored stays ignored.
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    // The tick's timer, aimed at this thread. Without it (the system refusing
    // a timer) a stop still interrupts a write that has written nothing yet.
    const pid_t self = gettid();
    if (g_tick_made.load(std::memory_order_acquire) && g_tick_thread == self) return;
    if (g_tick_made.exchange(false, std::memory_order_acq_rel)) timer_delete(g_tick_timer);
    sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = kTick;
    ev._sigev_un._tid = self;
    if (timer_create(CLOCK_MONOTONIC, &ev, &g_tick_timer) != 0) return;
    g_tick_thread = self;
    g_tick_made.store(true, std::memory_order_release);
}

bool tell(std::string_view text)
{
    // The moment, after a stop, when the program's last lines are given up.
    static std::chrono::steady_clock::time_point give_up;
    static bool counting = false;
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        if (pending()) {
            const auto now = std::chrono::steady_clock::now();
            if (!counting) {
                counting = true;
                give_up = now + std::chrono::seconds(1);
            } else if (now >= give_up) {
                return false;
            }
        }
        const ssize_t k = ::write(STDERR_FILENO, p, n);
        if (k > 0) {
            p += k;
            n -= static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;  // the tick, after a stop: the clock is looked at again
        if (k < 0 && errno == EAGAIN) {
            // Standard error made non-blocking by whoever shares it: wait for room.
            pollfd w = {STDERR_FILENO, POLLOUT, 0};
            poll(&w, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

void ignore_write_signals()
{
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (const int sig : {SIGPIPE, SIGXFSZ}) sigaction(sig, &ign, nullptr);
}

std::string name(int sig)
{
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return signal_text(sig);
    return "signal " + std::to_string(sig);
}

Held::Held()
{
    const sigset_t stops = stop_set();
    pthread_sigmask(SIG_BLOCK, &stops, &old_);
}

Held::~Held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

Input::int_type Input::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const sigset_t stops = stop_set();
    for (;;) {
        // The stop signals are blocked from the look at pending() until the
        // wait, which lets them in: one that comes in between is held and
        // ends the wait, never missed.
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &stops, &old);
        if (pending()) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            return traits_type::eof();
        }
        pollfd p = {fd_, POLLIN, 0};
        const int r = ppoll(&p, 1, nullptr, &old);
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (r < 0 && err == EINTR) continue;
        // Input, its end or an error: the read tells which.
        const ssize_t n = read(fd_, buf_, sizeof buf_);
        if (n > 0) {
            setg(buf_, buf_, buf_ + n);
            return traits_type::to_int_type(buf_[0]);
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return traits_type::eof();
    }
}

Stopped::Stopped(int sig, std::string where)
    : textio::RunError(128 + sig, "stopped by " + name(sig)), signal(sig), at(std::move(where))
{
}

void stop(std::string_view where) { throw Stopped(pending(), std::string(where)); }

void stop_pass(std::string_view model, std::string_view component, long pass)
{
    Stopped s(pending(), "pass " + std::to_string(pass) + " of " + std::string(model) + ", " + std::string(component));
    s.in_pass = true;
    throw s;
}

}  // namespace stopsignal
