#include "threads/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "files/stopsignal.hpp"
#include "files/streams.hpp"

namespace parallel {

namespace {

inline void relax_cpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

using Clock = std::chrono::steady_clock;

// How long a waiting thread spins before it sleeps: about the time of the
// longest recent job (a pass of a transform), so that the short sequential
// stretches between the jobs of one propagation are bridged without a
// wake-up, while a thread with nothing to do for longer gives its core back
// (to the other threads of a machine running several programs). The bounds
// keep a thread from sleeping on the shortest gaps of a small grid and from
// holding a core for long on a large one.
constexpr std::int64_t spin_floor_ns = 5'000;
constexpr std::int64_t spin_ceiling_ns = 2'000'000;

// Pause instructions between two readings of the clock while spinning.
constexpr int spins_per_look = 32;

// Spins on ready() until it holds or the spin time `budget_ns` has passed;
// returns ready()'s last value.
template <class Ready>
bool spin_until(Ready ready, std::int64_t budget_ns)
{
    Clock::time_point t0{};
    for (int spins = 1;; ++spins) {
        if (ready()) return true;
        relax_cpu();
        if (spins % spins_per_look == 0) {
            const Clock::time_point now = Clock::now();
            if (spins == spins_per_look) t0 = now;
            else if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count() > budget_ns)
                return ready();
        }
    }
}

// Set once set_min_work has chosen the threshold, which the environment then
// leaves alone.
bool min_work_chosen = false;

// True on the pool's workers, and on a caller while its job runs: a job
// started there runs inline.
thread_local bool inside_job = false;

// The state of the current job in one 64-bit word: job number (32 bits),
// number of chunks (16 bits) and next chunk to hand out (16 bits). A thread
// takes chunk k by moving the word from k to k + 1, which it can only do while
// the word still names the job it read: a thread that wakes late never takes
// a chunk of a job that is over.
struct Ticket {
    static std::uint64_t make(std::uint32_t job, unsigned n) { return std::uint64_t{job} << 32 | std::uint64_t{n} << 16; }
    static std::uint32_t job(std::uint64_t t) { return static_cast<std::uint32_t>(t >> 32); }
    static unsigned chunks(std::uint64_t t) { return static_cast<unsigned>(t >> 16) & 0xffffu; }
    static unsigned next(std::uint64_t t) { return static_cast<unsigned>(t) & 0xffffu; }
};

class Pool {
public:
    ~Pool() { stop(); }

    int count()
    {
        if (nthreads_ == 0) {
            asked_ = cpus::count_from_env();
            nthreads_ = asked_.threads;
            if (!min_work_chosen) detail::min_work = min_work_from_env();
        }
        if (bind_ < 0) bind_ = cpus::bind_from_env() ? 1 : 0;
        return nthreads_;
    }

    void resize(int n)
    {
        n = n < 1 ? 1 : (n > max_threads ? max_threads : n);
        if (n == nthreads_) return;
        stop();
        nthreads_ = n;
    }

    // The count fitted to a pass of the run (see fit_to_pass), from the
    // present one; `pass` names the kind and the grid.
    void fit(int transforms, int nx, int ny, const std::string& pass)
    {
        const int present = count();
        cpus::Count c = asked_;
        c.threads = present;
        resize(cpus::fitted(c, transforms, nx, ny));
        pass_ = pass;
        say_count();
    }

    // Says a count that is not the one a variable asked for, or above the
    // CPUs, with the count the run uses (after the fit), once: at the fitting
    // or, in a program that does not fit, when the workers first start.
    void say_count()
    {
        if (said_ || nthreads_ == 0) return;
        said_ = true;
        const std::string note = cpus::count_note(asked_, nthreads_, pass_);
        if (!note.empty()) streams::error(note);
    }

    bool binding()
    {
        count();
        return bind_ == 1;
    }

    void rebind(bool on)
    {
        count();
        if (on == (bind_ == 1)) return;
        stop();
        bind_ = on ? 1 : 0;
    }

    std::atomic<unsigned long long> shared{0};

    // The range cut into at most threads * per chunks (see for_pieces) of
    // near-equal length, handed out one at a time to whichever thread asks
    // first (the caller included): the cut never depends on which thread
    // runs a chunk, and a worker that the system has not scheduled yet holds
    // nobody up. With `then`, the caller also runs then(chunk) over the
    // chunks in ascending order, each as soon as it is done (see
    // for_pieces_then).
    void run(int begin, int end, int per, detail::Body body, void* ctx, detail::Body then, void* then_ctx)
    {
        const int len = end - begin;
        // Pieces: per thread, cut to 32 in all (the most the claims word
        // tracks), but never fewer than one per thread.
        long long want = static_cast<long long>(count()) * (per < 1 ? 1 : per);
        if (want > 32) want = count() > 32 ? count() : 32;
        const int n = want < len ? static_cast<int>(want) : len;
        // One caller at a time: any other (a second thread of a program that
        // has one) gets the inline path.
        if (busy_.test_and_set(std::memory_order_acquire)) {
            body(ctx, begin, end);
            if (then) then(then_ctx, begin, end);
            return;
        }
        try {
            start(count());
        } catch (...) {
            // The system refused a thread: the run ends on that error, and
            // the pool is free for whatever runs on the way out.
            busy_.clear(std::memory_order_release);
            throw;
        }
        const Clock::time_point t0 = Clock::now();
        job_ = Job{body, ctx, begin, len, n};
        done_.store(0, std::memory_order_relaxed);
        ++job_number_;
        claims_.store(std::uint64_t{job_number_} << 32, std::memory_order_relaxed);
        finished_.store(0, std::memory_order_relaxed);
        ticket_.store(Ticket::make(job_number_, static_cast<unsigned>(n)), std::memory_order_release);
        ticket_.notify_all();

        inside_job = true;
        if (then != nullptr && n <= 32) follow_chunks(then, then_ctx);
        else take_chunks(job_number_, 0);
        inside_job = false;

        const std::int64_t budget = spin_ns_.load(std::memory_order_relaxed);
        for (int d; (d = done_.load(std::memory_order_acquire)) != n;)
            if (!spin_until([&] { return done_.load(std::memory_order_acquire) != d; }, budget))
                done_.wait(d, std::memory_order_acquire);
        if (failed_.load(std::memory_order_acquire)) {
            // Every thread has left the job: its exception goes on in the caller.
            std::exception_ptr e = std::move(error_);
            error_ = nullptr;
            failed_.store(false, std::memory_order_relaxed);
            busy_.clear(std::memory_order_release);
            std::rethrow_exception(e);
        }
        if (then != nullptr && n > 32) {
            try {
                then(then_ctx, begin, end);
            } catch (...) {
                busy_.clear(std::memory_order_release);
                throw;
            }
        }

        // The spin time follows the longest recent job, decaying slowly.
        const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        std::int64_t next = budget - budget / 16;
        if (took > next) next = took;
        spin_ns_.store(next < spin_floor_ns ? spin_floor_ns : (next > spin_ceiling_ns ? spin_ceiling_ns : next),
                       std::memory_order_relaxed);
        shared.fetch_add(1, std::memory_order_relaxed);
        busy_.clear(std::memory_order_release);
    }

private:
    struct Job {
        detail::Body body = nullptr;
        void* ctx = nullptr;
        int begin = 0, len = 0, n = 1;
        // Chunk k of n: [begin + len k / n, begin + len (k + 1) / n).
        int lo(int k) const { return begin + static_cast<int>(static_cast<long long>(len) * k / n); }
        int hi(int k) const { return lo(k + 1); }
        void chunk(int k) const
        {
            const int a = lo(k), b = hi(k);
            if (a < b) body(ctx, a, b);
        }
    };

    // Runs chunk k, or nothing once a chunk of the job has failed. An
    // exception (memory running out, say) is caught here on whichever thread
    // runs the chunk, the first one kept: the chunk still counts as done, so
    // that every thread leaves the job as usual, and run() rethrows it in
    // the caller once they have.
    void run_chunk(int k)
    {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            job_.chunk(k);
        } catch (...) {
            fail();
        }
    }

    // Keeps the exception being handled, unless one is kept already.
    void fail()
    {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::current_exception();
    }

    // Takes and runs chunks of job `job` while there are any left; `me` is
    // the thread's place in the pool (0 for the caller, 1.. for the workers).
    //
    // Up to 32 chunks, thread k takes the chunks of its share first, in
    // order, then what is left of the others' shares, the last chunk first:
    // jobs cut the same way (the passes of a transform, one propagation
    // after another) then give each thread the same lines each time whenever
    // the threads come in time, so that what a thread reads again (the
    // kernel rows of its lines, the part of the field it wrote itself) is
    // still in its own caches instead of another core's; a thread held up
    // mid-job (a machine shared with other programs) delays only the chunk it
    // is on, the rest of its share going to the others from its far end. The
    // claims word holds the job number and one bit per chunk taken, so a
    // thread that comes late never takes a chunk of a later job. The chunks a
    // thread has done are counted once, when it finds none left.
    void take_chunks(std::uint32_t job, int me)
    {
        const std::uint64_t t0 = ticket_.load(std::memory_order_acquire);
        if (Ticket::job(t0) != job) return;
        const unsigned n = Ticket::chunks(t0);
        if (n <= 32) {
            const std::uint32_t all = n == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << n) - 1;
            const std::uint32_t mine = share(me, static_cast<int>(n));
            int ran = 0;
            std::uint64_t c = claims_.load(std::memory_order_acquire);
            for (;;) {
                if (static_cast<std::uint32_t>(c >> 32) != job) break;
                const std::uint32_t left = ~static_cast<std::uint32_t>(c) & all;
                if (left == 0) break;
                const int k = (left & mine) != 0 ? std::countr_zero(left & mine) : 31 - std::countl_zero(left);
                if (!claims_.compare_exchange_weak(c, c | std::uint64_t{1} << k, std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
                    continue;
                run_chunk(k);
                finished_.fetch_or(std::uint32_t{1} << k, std::memory_order_release);
                ++ran;
                c = claims_.load(std::memory_order_acquire);
            }
            if (ran > 0 && done_.fetch_add(ran, std::memory_order_acq_rel) + ran == static_cast<int>(n))
                done_.notify_all();
            return;
        }
        std::uint64_t t = ticket_.load(std::memory_order_acquire);
        while (Ticket::job(t) == job && Ticket::next(t) < Ticket::chunks(t)) {
            if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            const unsigned n = Ticket::chunks(t);
            run_chunk(static_cast<int>(Ticket::next(t)));
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<int>(n)) done_.notify_all();
            t = ticket_.load(std::memory_order_acquire);
        }
    }

    // The caller's part in a job of n <= 32 chunks with a `then`: chunk by
    // chunk in ascending order, the chunk taken and run when no thread has
    // taken it yet, else awaited (a worker is on it), then then(chunk). The
    // workers meanwhile take chunks as usual, their own share first, so
    // that the caller, which starts on its own share at the low end, mostly
    // finds the next chunk done.
    void follow_chunks(detail::Body then, void* then_ctx)
    {
        const int n = job_.n;
        int ran = 0;
        const std::int64_t budget = spin_ns_.load(std::memory_order_relaxed);
        for (int k = 0; k < n; ++k) {
            const std::uint32_t bit = std::uint32_t{1} << k;
            std::uint64_t c = claims_.load(std::memory_order_acquire);
            bool mine = false;
            while ((static_cast<std::uint32_t>(c) & bit) == 0)
                if (claims_.compare_exchange_weak(c, c | bit, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    mine = true;
                    break;
                }
            if (mine) {
                run_chunk(k);
                finished_.fetch_or(bit, std::memory_order_release);
                ++ran;
            } else {
                // A worker holds the chunk: it is running it now. Spin for
                // it, giving the core away now and then should the worker
                // itself be held up by the system.
                const auto ready = [&] { return (finished_.load(std::memory_order_acquire) & bit) != 0; };
                while (!spin_until(ready, budget)) std::this_thread::yield();
            }
            if (!failed_.load(std::memory_order_acquire)) {
                try {
                    then(then_ctx, job_.lo(k), job_.hi(k));
                } catch (...) {
                    fail();
                }
            }
        }
        if (ran > 0 && done_.fetch_add(ran, std::memory_order_acq_rel) + ran == n) done_.notify_all();
    }

    // The share of thread k in a job of n <= 32 chunks, as a mask: chunks
    // [n k / o, n (k + 1) / o), o = min(threads, n) the threads with a share.
    // Read from the ticket and the thread count (fixed while the workers
    // run), never from the job itself, which a thread that comes late may
    // find already replaced by the next one.
    std::uint32_t share(int k, int n) const
    {
        const int o = nthreads_ < n ? nthreads_ : n;
        if (k >= o) return 0;
        const int lo = static_cast<int>(static_cast<long long>(n) * k / o);
        const int hi = static_cast<int>(static_cast<long long>(n) * (k + 1) / o);
        const std::uint32_t upto = hi == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << hi) - 1;
        return upto & ~((std::uint32_t{1} << lo) - 1);
    }

    // The workers, bound to their CPUs when binding is on and the set the
    // process may use has a CPU for every thread (the caller then to the
    // first of them).
    void start(int n)
    {
        if (!workers_.empty() || n <= 1) return;
        say_count();
        const bool pin = bind_ == 1 && allowed_cpus() >= n;
        if (pin) {
            place(pthread_self(), cpus_[0]);
            caller_ = pthread_self();
            caller_bound_ = true;
        }
        stopping_.store(false, std::memory_order_relaxed);
        workers_.reserve(static_cast<std::size_t>(n - 1));
        // The stop signals (SIGINT, SIGTERM, SIGUSR1, ...) go to the calling
        // thread, which looks for them between passes and is the one a
        // terminal read blocks. A thread starts with the signal mask of the
        // thread that creates it: the workers are created with the stop
        // signals blocked, so that none reaches a worker, not even before its
        // first instruction; the caller's own mask is restored after.
        const stopsignal::Held blocked;
        for (int k = 1; k < n; ++k)
            workers_.emplace_back([this, k, first = job_number_, cpu = pin ? cpus_[k] : -1] {
                if (cpu >= 0) place(pthread_self(), cpu);
                work(first, k);
            });
    }

    // Joins the workers; the calling thread, when it was bound and is the
    // one stopping the pool, gets the whole set back.
    void stop()
    {
        if (caller_bound_ && pthread_equal(caller_, pthread_self())) {
            cpu_set_t all;
            CPU_ZERO(&all);
            for (const int c : cpus_) CPU_SET(c, &all);
            pthread_setaffinity_np(caller_, sizeof all, &all);
            caller_bound_ = false;
        }
        if (workers_.empty()) return;
        stopping_.store(true, std::memory_order_relaxed);
        ++job_number_;
        ticket_.store(Ticket::make(job_number_, 0), std::memory_order_release);
        ticket_.notify_all();
        for (std::thread& w : workers_) w.join();
        workers_.clear();
    }

    // Number of CPUs the process may use, listed in cpus_ (read once, before
    // any thread of the pool is bound); 0 when the set cannot be read.
    int allowed_cpus()
    {
        if (!cpus_read_) {
            cpus_read_ = true;
            cpus_ = cpus::affinity_list();
        }
        return static_cast<int>(cpus_.size());
    }

    static void place(pthread_t t, int cpu)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(t, sizeof one, &one);
    }

    // A worker: waits for the next job number, takes chunks of it, again.
    void work(std::uint32_t seen, int me)
    {
        inside_job = true;
        for (;;) {
            std::uint64_t t;
            const std::int64_t budget = spin_ns_.load(std::memory_order_relaxed);
            while (Ticket::job(t = ticket_.load(std::memory_order_acquire)) == seen)
                if (!spin_until([&] { return Ticket::job(ticket_.load(std::memory_order_acquire)) != seen; }, budget))
                    ticket_.wait(t, std::memory_order_acquire);
            seen = Ticket::job(t);
            if (stopping_.load(std::memory_order_relaxed)) return;
            take_chunks(seen, me);
        }
    }

    int nthreads_ = 0;   // 0: not read from the environment yet
    cpus::Count asked_;    // the count the environment asked for
    std::string pass_;     // the pass the count was fitted to (kind and grid)
    bool said_ = false;    // say_count has run
    int bind_ = -1;      // -1: not read from the environment yet, else 0 or 1
    bool cpus_read_ = false;
    std::vector<int> cpus_;   // the CPUs the process may use, in increasing order
    bool caller_bound_ = false;
    pthread_t caller_{};
    std::vector<std::thread> workers_;
    Job job_;
    std::uint32_t job_number_ = 0;   // written by the caller only
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<std::uint64_t> claims_{0};   // job number << 32 | chunks taken (jobs of up to 32 chunks)
    std::atomic<std::uint32_t> finished_{0};   // one bit per chunk run to its end (jobs of up to 32 chunks)
    std::atomic<int> done_{0};
    std::atomic<std::int64_t> spin_ns_{spin_floor_ns};   // how long a waiting thread spins
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};   // a chunk of the current job has thrown
    std::exception_ptr error_;          // its exception, rethrown in the caller
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
};

Pool& pool()
{
    static Pool p;
    return p;
}

}  // namespace

std::size_t min_work_from_env()
{
    return std::getenv("SULVO_THREADS") != nullptr ? 0 : default_min_work;
}

int threads() { return pool().count(); }

void set_bind(bool on) { pool().rebind(on); }

bool bind() { return pool().binding(); }

void set_threads(int n) { pool().resize(n); }

std::size_t set_min_work(std::size_t w)
{
    const std::size_t old = detail::min_work;
    detail::min_work = w;
    min_work_chosen = true;
    return old;
}

std::size_t min_work() { return detail::min_work; }

void fit_to_pass(int transforms, int nx, int ny, const std::string& kind)
{
    pool().fit(transforms, nx, ny, kind + " on " + std::to_string(nx) + " x " + std::to_string(ny) + " samples");
}

bool shares(std::size_t work, int items)
{
    return items >= 2 && !inside_job && work >= detail::min_work && threads() >= 2;
}

unsigned long long shared_jobs() { return pool().shared.load(std::memory_order_relaxed); }

namespace detail {

void run(int begin, int end, std::size_t work, int per, Body body, void* ctx, Body then, void* then_ctx)
{
    if (end <= begin) return;
    Pool& p = pool();
    if (end - begin < 2 || inside_job || work < detail::min_work || p.count() < 2) {
        body(ctx, begin, end);
        if (then) then(then_ctx, begin, end);
        return;
    }
    p.run(begin, end, per, body, ctx, then, then_ctx);
}

}  // namespace detail

}  // namespace parallel
