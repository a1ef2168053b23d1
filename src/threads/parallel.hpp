// A small pool of worker threads for the sample-wise work of the propagation
// and the models: the line transforms of each 2-D FFT pass, the kernel
// product, the mirror sweeps, the sample-wise products, sums and copies of
// fields, and the formatting of the field files (namespace parallel).
//
// Every job handed to the pool is a range of independent items (lines of a
// field, blocks of columns, rows of a mirror product): each item is computed
// by exactly the same instructions whichever thread takes it, so the results
// are the same to the last bit for any number of threads. Sums over a field
// (power, inner products, field distances) are never split: they keep their
// sequential order on the calling thread, following the blocks of a shared
// sweep in order (for_pieces_then) or after it.
//
// The range is cut into one contiguous chunk per thread (at most), or a few
// per thread (for_pieces), the cut depending only on the range and the
// thread count; the chunks are handed out one at a time to whichever thread
// asks first, the calling thread included, so that a worker the system has
// not scheduled yet (a machine shared with other programs) holds nobody up.
// The worker threads are started once, on the first job that is large
// enough, and joined at program exit. Between jobs a waiting thread spins for
// about the time of the longest recent job (a transform pass), bridging the
// short sequential stretches of a propagation, and then sleeps until the next
// job, so that a pool with nothing to do burns no core. A job whose work is
// below a threshold (small grids, where the hand-over would cost more than it
// saves) runs on the calling thread alone, and so does a job started from
// inside another job.
//
// Thread count and binding: those of cpus.hpp, read from the environment on
// the first call that needs them; the program then fits the count to the
// work of a pass of its model (fit_to_pass). SULVO_THREADS shares every job
// of a grid over exactly that many threads; otherwise jobs below min_work
// (grids below 128 x 128) stay on the calling thread. With binding on, pool
// thread k (the calling thread is thread 0) runs on the k-th CPU of the set
// the process may use, so that each thread keeps the caches holding the lines
// it wrote; with more threads than that set has CPUs nothing is bound.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "threads/cpus.hpp"

namespace parallel {

// Most threads the pool will run (a larger request is cut to this).
using cpus::max_threads;

// Default work below which a job runs on the calling thread alone: about the
// samples of one 128 x 128 field. One unit of work is one complex sample
// touched by the job.
inline constexpr std::size_t default_min_work = 128 * 128;

// Pieces per thread of a job over the lines or rows of a field: thread k
// starts on its own share, the same each pass, and a thread that the system
// holds up costs the others a piece at most.
inline constexpr int pieces_per_thread = 4;

// Work threshold from the environment: 0 (every job shared) when
// SULVO_THREADS is set, else default_min_work. Reads nothing else.
std::size_t min_work_from_env();

// Number of threads jobs use (the environment's on first call, which also
// reads the binding and, unless set_min_work was called before, the work
// threshold).
int threads();

// Turns the binding on or off (the environment's choice until called); the
// workers restart with the next job. Must not be called from inside a job.
void set_bind(bool on);
bool bind();

// Sets the number of threads (cut to 1..max_threads). Joins the running
// workers when the count changes; the new ones start with the next job.
// Must not be called from inside a job.
void set_threads(int n);

// Work threshold below which jobs stay on the calling thread (0: every job
// with two or more items is shared out). Returns the previous value.
std::size_t set_min_work(std::size_t w);
std::size_t min_work();

// Fits the thread count to the run whose model does `transforms` 2-D
// transforms of an nx x ny grid per pass (cpus::fitted: no more threads than
// such a pass keeps busy, at least one, a count set by SULVO_THREADS left as
// it is); then says, once, a count that is not the one a variable asked for
// or that is above the CPUs (cpus::count_note), naming `kind`. Must not be
// called from inside a job.
void fit_to_pass(int transforms, int nx, int ny, const std::string& kind);

// True when a job over `items` items of total work `work`, started here,
// would be shared out over more than one thread (the test for_chunks and
// for_pieces make).
bool shares(std::size_t work, int items);

// Number of jobs shared out over more than one thread since program start
// (for tests of the threshold).
unsigned long long shared_jobs();

namespace detail {
using Body = void (*)(void* ctx, int lo, int hi);
void run(int begin, int end, std::size_t work, int per, Body body, void* ctx, Body then = nullptr,
         void* then_ctx = nullptr);
template <class F>
void call(void* ctx, int lo, int hi)
{
    (*static_cast<F*>(ctx))(lo, hi);
}
template <class F>
void* context(F& f)
{
    return const_cast<void*>(static_cast<const void*>(&f));
}
// The work threshold (set_min_work), read directly by the inline test below
// so that small jobs cost no more than a comparison.
inline std::size_t min_work = default_min_work;
}  // namespace detail

// Calls fn(lo, hi) over disjoint sub-ranges [lo, hi) covering [begin, end),
// at most one per thread (for_chunks), and returns when all are done. `work`
// is the total work of the job (complex samples touched). Scratch storage fn
// needs is per thread (thread_local). Nothing is allocated. An exception that
// fn throws on any thread (memory running out for a thread's scratch, say)
// ends the job: the pieces not yet begun are passed over, and once every
// thread has left the job the first exception is rethrown on the calling
// thread, which unwinds as from any run-ending error.
//
// for_pieces: the same with up to `per` sub-ranges per thread (not more than
// 32 in all, nor fewer than one per thread). Thread k takes the pieces of its
// share, the sub-range for_chunks would give it, first, then helps with what
// is left of the others', last piece first: a thread that the system holds
// up mid-job (a machine shared with other programs) delays only the piece it
// is on.
template <class Fn>
void for_pieces(int begin, int end, std::size_t work, int per, Fn&& fn)
{
    if (work < detail::min_work || end - begin < 2) {
        if (end > begin) fn(begin, end);
        return;
    }
    detail::run(begin, end, work, per, detail::call<std::remove_reference_t<Fn>>, detail::context(fn));
}

// for_pieces, and then(lo, hi) over the same pieces on the calling thread in
// ascending order of the range, each piece's as soon as fn is done with it:
// work that must follow the order of the range (a sum added sample after
// sample over what fn writes) runs alongside the pieces still under way
// instead of after them all. The calling thread takes, when a piece's turn
// comes, any piece no thread has started yet. Unshared, fn(begin, end) then
// then(begin, end). An exception of either is carried to the caller as for
// for_pieces (then runs no further once one has been thrown).
template <class Fn, class Then>
void for_pieces_then(int begin, int end, std::size_t work, int per, Fn&& fn, Then&& then)
{
    if (work < detail::min_work || end - begin < 2) {
        if (end > begin) {
            fn(begin, end);
            then(begin, end);
        }
        return;
    }
    detail::run(begin, end, work, per, detail::call<std::remove_reference_t<Fn>>, detail::context(fn),
                detail::call<std::remove_reference_t<Then>>, detail::context(then));
}

template <class Fn>
void for_chunks(int begin, int end, std::size_t work, Fn&& fn)
{
    for_pieces(begin, end, work, 1, static_cast<Fn&&>(fn));
}

}  // namespace parallel
