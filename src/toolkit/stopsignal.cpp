#include "toolkit/stopsignal.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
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

void put(const char* s)
{
    std::size_t n = 0;
    while (s[n] != '\0') ++n;
    while (n > 0) {
        const ssize_t k = write(STDERR_FILENO, s, n);
        if (k <= 0) return;
        s += k;
        n -= static_cast<std::size_t>(k);
    }
}

// The first signal is recorded for the run to act on. A second one, of any
// of the kinds, ends the program here: the temporaries of the field files
// being written are removed (the output core published their paths
// beforehand and removes them with unlink alone, safe in a handler), a line
// says so, and the signal's default action ends the process.
extern "C" void on_signal(int sig)
{
    int first = 0;
    if (g_signal.compare_exchange_strong(first, sig, std::memory_order_relaxed)) return;
    const bool removed = textio::unlink_published_temporaries() > 0;
    put("sulvo: ");
    put(signal_text(sig));
    put(" after ");
    put(signal_text(first));
    put(": the program ends at once");
    if (removed) put("; the field file being written is not written (its temporary is removed)");
    put("\n");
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
