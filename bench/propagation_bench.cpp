// Speed of the two-dimensional FFT and of one propagation (two transforms and
// one kernel product) on square grids of 64 to 1024 samples, the propagation on
// 1, 2, 4 and 8 threads. When built with FFTW available, the same propagation
// is timed with it (on one thread, and on the same thread counts when its
// threaded library is there) and the ratios printed at the end. Run with
// SULVO_BIND=1 (or OMP_PROC_BIND=true) for the threads bound to CPUs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "propagation/fft.hpp"
#include "propagation/propag.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

#ifdef SULVO_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

void setup_grid(int n)
{
    init::ndimx = init::ndimy = n;
    init::fenx = init::feny = 0.6;
    init::setgrid();
    init::lambda = 1.064e-6;
    init::kindfft = textio::fixed("fft2d", 80);
}

field random_field(std::size_t n)
{
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    field f(n);
    for (cplx& z : f) z = cplx(u(gen), u(gen));
    return f;
}

const int thread_counts[] = {1, 2, 4, 8};

void BM_fft2d(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    setup_grid(n);
    parallel::set_threads(1);
    field a = random_field(static_cast<std::size_t>(n) * n);
    // One transform per iteration, the direction alternating so that the
    // values stay of the same size.
    int isign = +1;
    for (auto _ : state) {
        propag::fft2d_inplace(a.data(), n, n, isign);
        isign = -isign;
        benchmark::DoNotOptimize(a.data());
    }
}

// Arguments: grid size, thread count.
void BM_diffract(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    setup_grid(n);
    parallel::set_threads(static_cast<int>(state.range(1)));
    propag::buildprop(1, 3000.0, 0.3);
    field e = random_field(static_cast<std::size_t>(n) * n);
    field out = e;
    for (auto _ : state) {
        propag::diffract(1, e, out);
        benchmark::DoNotOptimize(out.data());
    }
    propag::releaseprop(1);
}

#ifdef SULVO_BENCH_FFTW
// The same propagation with FFTW (planned with FFTW_MEASURE, in place): two
// transforms and one product with a kernel that already holds the 1/N^2.
// Arguments: grid size, thread count (FFTW's threads for the transforms, ours
// for the copy and the product).
void BM_fftw_diffract(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int nt = static_cast<int>(state.range(1));
    setup_grid(n);
    parallel::set_threads(nt);
#ifdef SULVO_BENCH_FFTW_THREADS
    fftw_plan_with_nthreads(nt);
#endif
    const field kern = propag::defprop(3000.0, 0.3);
    const std::size_t sz = static_cast<std::size_t>(n) * n;
    fftw_complex* buf = fftw_alloc_complex(sz);
    fftw_complex* k = fftw_alloc_complex(sz);
    fftw_plan fwd = fftw_plan_dft_2d(n, n, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
    fftw_plan inv = fftw_plan_dft_2d(n, n, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    const double sc = 1.0 / static_cast<double>(sz);
    for (std::size_t i = 0; i < sz; ++i) {
        k[i][0] = kern[i].real() * sc;
        k[i][1] = kern[i].imag() * sc;
    }
    const field e = random_field(sz);
    for (auto _ : state) {
        parallel::for_chunks(0, n, sz, [&](int j0, int j1) {
            for (std::size_t i = static_cast<std::size_t>(j0) * n; i < static_cast<std::size_t>(j1) * n; ++i) {
                buf[i][0] = e[i].real();
                buf[i][1] = e[i].imag();
            }
        });
        fftw_execute(fwd);
        parallel::for_chunks(0, n, sz, [&](int j0, int j1) {
            for (std::size_t i = static_cast<std::size_t>(j0) * n; i < static_cast<std::size_t>(j1) * n; ++i) {
                const double re = buf[i][0] * k[i][0] - buf[i][1] * k[i][1];
                const double im = buf[i][0] * k[i][1] + buf[i][1] * k[i][0];
                buf[i][0] = re;
                buf[i][1] = im;
            }
        });
        fftw_execute(inv);
        benchmark::DoNotOptimize(buf);
    }
    // Same result as ours up to rounding.
    field ours;
    propag::buildprop(1, 3000.0, 0.3);
    propag::diffract(1, e, ours);
    propag::releaseprop(1);
    double err = 0;
    for (std::size_t i = 0; i < sz; ++i) err = std::max(err, std::abs(ours[i] - cplx(buf[i][0], buf[i][1])));
    state.counters["maxdiff"] = err;
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
    fftw_free(buf);
    fftw_free(k);
}
#endif

// Console output plus a record of the times (the fastest repetition of each
// benchmark), for the ratio lines at the end.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> time_ns;   // in the unit of each benchmark
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            const double t = r.GetAdjustedRealTime();
            auto it = time_ns.find(name);
            if (it == time_ns.end() || t < it->second) time_ns[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Grid sizes 64 .. 1024 with every thread count (64 x 64 stays on one thread
// whatever the count: it is below the pool's threshold).
void grid_and_threads(benchmark::internal::Benchmark* b, bool all_counts)
{
    for (int n = 64; n <= 1024; n *= 2)
        for (int t : thread_counts)
            if (all_counts || t == 1) b->Args({n, t});
}

}  // namespace

BENCHMARK(BM_fft2d)->RangeMultiplier(2)->Range(64, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_diffract)->Apply([](auto* b) { grid_and_threads(b, true); })->Unit(benchmark::kMicrosecond)->UseRealTime();
#ifdef SULVO_BENCH_FFTW
#ifdef SULVO_BENCH_FFTW_THREADS
BENCHMARK(BM_fftw_diffract)->Apply([](auto* b) { grid_and_threads(b, true); })->Unit(benchmark::kMicrosecond)->UseRealTime();
#else
BENCHMARK(BM_fftw_diffract)->Apply([](auto* b) { grid_and_threads(b, false); })->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif
#endif

int main(int argc, char** argv)
{
#ifdef SULVO_BENCH_FFTW_THREADS
    fftw_init_threads();
#endif
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    auto time_of = [&rec](const char* fn, int n, int t) {
        auto it = rec.time_ns.find(std::string(fn) + "/" + std::to_string(n) + "/" + std::to_string(t));
        return it == rec.time_ns.end() ? -1.0 : it->second;
    };
    // Threads bound to CPUs or not (SULVO_BIND, OMP_PROC_BIND): on a machine
    // where cache lines move slowly between cores the ratios depend on it.
    std::printf("threads bound to CPUs: %s\n", parallel::bind() ? "yes" : "no");
    for (int n = 64; n <= 1024; n *= 2) {
        const double one = time_of("BM_diffract", n, 1);
        const double fftw1 = time_of("BM_fftw_diffract", n, 1);
        for (int t : thread_counts) {
            const double ours = time_of("BM_diffract", n, t);
            if (ours <= 0) continue;
            // Times in the benchmarks' unit, microseconds.
            std::printf("diffract %4d x %-4d on %d thread%s: %8.1f us, %.2fx faster than on one thread", n, n, t,
                        t == 1 ? " " : "s", ours, one / ours);
            const double fftw = time_of("BM_fftw_diffract", n, t);
            if (fftw1 > 0) std::printf(", %.2f times FFTW on one thread", ours / fftw1);
            if (fftw > 0 && t > 1) std::printf(", %.2f times FFTW on %d threads", ours / fftw, t);
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    return 0;
}
