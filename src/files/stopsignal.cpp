#include "files/stopsignal.hpp"

#include "files/streams.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace stopsignal {

std::atomic<int> g_signal{0};

namespace {

// The asynchronous signals whose default action ends the process (some with
// a core dump: SIGQUIT, SIGXCPU). The synchronous faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) keep their default: the program
// cannot go on after one. SIGPIPE and SIGXFSZ are ignored (ignore_write_signals).
constexpr int kNamedStops[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                               SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU};
constexpr int kMaxSignal = 65;

// The real-time signals the C library leaves to programs, read once at the
// installation (SIGRTMIN and SIGRTMAX are calls in the C library, which the
// handler does not make).
int g_rtmin = 0, g_rtmax = -1;

void read_rt_range()
{
    if (g_rtmax < 0) {
        g_rtmin = SIGRTMIN;
        g_rtmax = SIGRTMAX;
    }
}

sigset_t stop_set()
{
    read_rt_range();
    sigset_t s;
    sigemptyset(&s);
    for (const int sig : kNamedStops) sigaddset(&s, sig);
    for (int sig = g_rtmin; sig <= g_rtmax; ++sig) sigaddset(&s, sig);
    return s;
}

// The signals the parent set to be ignored (nohup for SIGHUP, a
// non-interactive shell for the SIGINT of its background jobs): they stay
// ignored. Filled at the installation, read by the handler.
bool g_ignored[kMaxSignal + 1] = {};

// The handler's own words: only constant texts.
const char* signal_text(int sig)
{
    switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGXCPU: return "SIGXCPU";
    default: return nullptr;
    }
}

// A signal's name into the handler's line: "SIGTERM", "SIGRTMIN+3".
void add_name(streams::SignalLine& line, int sig)
{
    if (const char* t = signal_text(sig)) {
        line.add(t);
    } else if (sig >= g_rtmin && sig <= g_rtmax) {
        line.add("SIGRTMIN+");
        line.add_number(sig - g_rtmin);
    } else {
        line.add("signal ");
        line.add_number(sig);
    }
}

// The tick that follows the first stop signal: SIGALRM from a timer to the
// thread that installed the handler, every 0.1 s. The timer is made at the
// installation (timer_create may not be called in a handler); the first stop
// signal arms it, a call a handler may make. The handler tells the tick from
// a SIGALRM sent from outside (kill, alarm) by its origin, SI_TIMER: the tick
// never counts as a stop, an outside SIGALRM always does.
constexpr int kTick = SIGALRM;
constexpr long kTickNanoseconds = 100'000'000;
timer_t g_tick_timer;
std::atomic<bool> g_tick_made{false};
pid_t g_tick_thread = 0;

// Makes the tick's timer, aimed at the calling thread (once per thread: an
// installation again on the same thread keeps it).
void make_tick()
{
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

void start_tick()
{
    if (!g_tick_made.load(std::memory_order_acquire)) return;
    const itimerspec every = {{0, kTickNanoseconds}, {0, kTickNanoseconds}};
    timer_settime(g_tick_timer, 0, &every, nullptr);
}

// What the handler's line says of the outputs (prepare_stop_words): fixed
// storage, written with the stop signals held on the one thread the handler
// runs on, so that the handler never reads half of it.
struct StopWords {
    char text[words_size];
    std::size_t fate;  // where the words on the temporary go in `text`; npos: none
};
StopWords g_stop_words = {{}, std::string_view::npos};
// The handler's own words around them take less than 512 bytes.
static_assert(sizeof(StopWords) + 512 <= streams::SignalLine::capacity);

std::function<void()> g_after_prepare;

// True while a SetAside lives: the first stop is recorded in g_set_aside,
// hidden from pending().
std::atomic<bool> g_aside{false};

// Set by the stop that ends the program at once, as it begins its line.
std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The first signal is recorded for the run to act on. A second one, of any
// of the kinds, ends the program here: the temporaries of the field files
// being written are removed (the output core published their folders and
// names beforehand and removes them with fstatat and unlinkat alone, safe in
// a handler), a line says so, and the signal's default action ends the
// process.
extern "C" void on_signal(int sig, siginfo_t* info, void*)
{
    const int saved = errno;
    if (sig == kTick && info != nullptr && info->si_code == SI_TIMER) {
        // The tick only cuts a blocked system call short. A stop record
        // cleared (a test that raised a stop and goes on) ends the tick.
        if (g_signal.load(std::memory_order_relaxed) == 0 && g_set_aside.load(std::memory_order_relaxed) == 0) {
            const itimerspec off = {};
            timer_settime(g_tick_timer, 0, &off, nullptr);
        }
        errno = saved;
        return;
    }
    // SIGALRM is caught for the tick also when the parent ignored it: sent
    // from outside, it stays ignored.
    if (sig >= 0 && sig <= kMaxSignal && g_ignored[sig]) {
        errno = saved;
        return;
    }
    // During a look at the inputs (SetAside) the first stop is set aside,
    // for the look to honour within moments; a second one ends the program
    // here all the same, its line on the stream the look chose for it.
    int first = 0;
    std::atomic<int>& record = g_aside.load(std::memory_order_relaxed) ? g_set_aside : g_signal;
    if (record.compare_exchange_strong(first, sig, std::memory_order_relaxed)) {
        start_tick();
        errno = saved;
        return;
    }
    // A stop that comes while the line below is written (an outside
    // SIGALRM, the one stop signal let in meanwhile) finds the end under
    // way: it is left to it.
    if (g_ending.exchange(true, std::memory_order_relaxed)) {
        errno = saved;
        return;
    }
    int left = 0;
    const bool removed = textio::unlink_published_temporaries(&left) > 0;
    streams::SignalLine line;
    add_name(line, sig);
    line.add(" after ");
    add_name(line, first);
    line.add(": the program ends at once");
    const StopWords& w = g_stop_words;
    if (w.fate != std::string_view::npos) {
        // The field file being written (or cut by the first stop's
        // unwinding), in its place among the outputs left incomplete.
        line.add(std::string_view(w.text, w.fate));
        line.add(left > 0 ? temporary_left : temporary_removed);
        line.add(w.text + w.fate);
    } else {
        if (removed) line.add("; the field file being written is not written (its temporary is removed)");
        if (left > 0)
            line.add("; a temporary of a field file not written cannot be removed: it is left in its folder");
        line.add(w.text);
    }
    // The line waits moments at most for a stream that takes nothing (a
    // pipe that is full and never read, a terminal held with Ctrl-S): the
    // tick, let in on this thread while the line is written, cuts a write
    // that blocks short, and the line is given up after line_wait.
    start_tick();
    sigset_t tick;
    sigemptyset(&tick);
    sigaddset(&tick, kTick);
    pthread_sigmask(SIG_UNBLOCK, &tick, nullptr);
    line.write(streams::SignalLine::line_wait);
    pthread_sigmask(SIG_BLOCK, &tick, nullptr);
    // SIGQUIT's and SIGXCPU's own action would dump a core (the size of the
    // program's memory, into the working folder): they end it with their
    // status instead, as a stop by them does.
    if (sig == SIGQUIT || sig == SIGXCPU) _exit(128 + sig);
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
    const sigset_t stops = stop_set();
    struct sigaction sa = {};
    sa.sa_sigaction = on_signal;
    // While the handler runs the other stop signals wait, so that a second
    // one always finds the first recorded. No SA_RESTART: a read or an open
    // that waits returns and its caller sees the stop.
    sa.sa_mask = stops;
    sa.sa_flags = SA_SIGINFO;
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (!sigismember(&stops, sig)) continue;
        // A signal the parent set to be ignored stays ignored; SIGALRM gets
        // the handler all the same, for the tick.
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        // An installation again (a test) keeps what the first one found.
        const bool ours = (old.sa_flags & SA_SIGINFO) && old.sa_sigaction == on_signal;
        if (!ours) g_ignored[sig] = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
        if (g_ignored[sig] && sig != kTick) continue;
        sigaction(sig, &sa, nullptr);
    }
    // The tick's timer, aimed at this thread, made before any stop is let
    // in: a stop pending at the start (blocked in the mask the program
    // inherits, as a batch system may leave it) arrives at the line below
    // and starts the tick like any other, so that its report, too, waits
    // moments only for a standard error that takes nothing. Without a timer
    // (the system refusing one) a stop still interrupts a write that has
    // written nothing yet.
    make_tick();
    // A mask inherited from the parent (a job started with SIGALRM or SIGTERM
    // blocked) would hold the tick or the stop back for ever: every signal
    // the program relies on is let in on this thread.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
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
    read_rt_range();
    if (const char* t = signal_text(sig)) return t;
    if (sig >= g_rtmin && sig <= g_rtmax) return "SIGRTMIN+" + std::to_string(sig - g_rtmin);
    return "signal " + std::to_string(sig);
}

Held::Held()
{
    const sigset_t stops = stop_set();
    pthread_sigmask(SIG_BLOCK, &stops, &old_);
}

Held::~Held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

std::size_t copy_words(char* to, std::size_t size, std::string_view text, std::span<const std::size_t> cuts) noexcept
{
    if (text.size() < size) {
        std::memcpy(to, text.data(), text.size());
        to[text.size()] = '\0';
        return text.size();
    }
    if (size < words_cut.size() + 1) {
        if (size > 0) to[0] = '\0';
        return 0;
    }
    // The text kept, words_cut and the terminator fill `size` at most.
    const std::size_t room = size - 1 - words_cut.size();
    std::size_t n = 0;
    for (const std::size_t c : cuts)
        if (c <= room && c > n) n = c;
    if (n == 0) {
        n = room;
        // Not inside a character of several bytes (UTF-8 continuation bytes are 10xxxxxx).
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(to, text.data(), n);
    std::memcpy(to + n, words_cut.data(), words_cut.size());
    to[n + words_cut.size()] = '\0';
    return n;
}

void prepare_stop_words(std::string_view text, std::span<const std::size_t> cuts, std::size_t fate) noexcept
{
    const Held held;
    const std::size_t kept = copy_words(g_stop_words.text, sizeof g_stop_words.text, text, cuts);
    // A cut before the field file's clause leaves no place for its temporary.
    g_stop_words.fate = fate <= kept ? fate : std::string_view::npos;
    if (g_after_prepare) {
        try {
            g_after_prepare();
        } catch (...) {
        }
    }
}

std::string prepared_words()
{
    const Held held;
    const StopWords& w = g_stop_words;
    if (w.fate == std::string_view::npos) return w.text;
    return std::string(w.text, w.fate) + std::string(temporary_removed) + (w.text + w.fate);
}

namespace seam {
void after_prepare(std::function<void()> hook) { g_after_prepare = std::move(hook); }
}  // namespace seam

std::atomic<int> g_set_aside{0};

namespace {

// When the check's look first saw the stop it waits on (check_in_look), by
// the clock and by the look's own CPU time.
bool g_stop_seen = false;
std::chrono::steady_clock::time_point g_stop_seen_at;
std::chrono::nanoseconds g_work_seen_at{0};
// The stop was recorded before the look began (SetAside): it waits for the
// look's work (look_work), not for the clock.
bool g_stop_before_look = false;

// The CPU time, user and system, of the calling thread: the look's work.
// Where that clock cannot be read, the steady clock stands in for it.
std::chrono::nanoseconds thread_work()
{
    timespec t = {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A stop signal held back on this thread or the process (the mask of Held),
// waiting to be delivered; 0 when none. A signal ignored at the start stays
// ignored.
int held_stop()
{
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return 0;
    const sigset_t stops = stop_set();
    for (int sig = 1; sig <= kMaxSignal; ++sig)
        if (sigismember(&stops, sig) == 1 && sigismember(&waiting, sig) == 1 && !g_ignored[sig]) return sig;
    return 0;
}

}  // namespace

SetAside::SetAside()
{
    // Held while the record moves: no handler runs between the two stores.
    const Held held;
    g_set_aside.store(g_signal.exchange(0));
    g_aside.store(true);
    g_stop_seen = false;
    g_stop_before_look = g_set_aside.load() != 0;
}

SetAside::~SetAside()
{
    const Held held;
    g_aside.store(false);
    g_stop_before_look = false;
    if (const int sig = g_set_aside.exchange(0); sig != 0) g_signal.store(sig);
}

void check_in_look(std::string_view where)
{
    if (pending()) stop(where);
    int sig = g_set_aside.load();
    if (sig == 0) sig = held_stop();
    if (sig == 0) return;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds work = thread_work();
    if (!g_stop_seen) {
        g_stop_seen = true;
        g_stop_seen_at = now;
        g_work_seen_at = work;
        return;
    }
    const bool over = g_stop_before_look ? work - g_work_seen_at >= look_work : now - g_stop_seen_at >= look_grace;
    if (over) throw Stopped(sig, std::string(where));
}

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

bool Input::waiting() const
{
    if (gptr() < egptr()) return true;
    // A regular file is always ready: what is left of it is what waits.
    struct stat st = {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        return at >= 0 && at < st.st_size;
    }
    pollfd p = {fd_, POLLIN, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 1 && (p.revents & POLLIN) != 0;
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
