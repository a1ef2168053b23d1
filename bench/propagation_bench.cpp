// Speed of the two-dimensional FFT and of one propagation (two transforms and
// one kernel product) on square grids of 64 to 1024 samples. When built with
// FFTW available, the same propagation is timed with it and the ratio printed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "propagation/fft.hpp"
#include "propagation/propag.hpp"
#include "toolkit/field.hpp"
#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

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

void BM_fft2d(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    setup_grid(n);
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

void BM_diffract(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    setup_grid(n);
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
void BM_fftw_diffract(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    setup_grid(n);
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
        for (std::size_t i = 0; i < sz; ++i) {
            buf[i][0] = e[i].real();
            buf[i][1] = e[i].imag();
        }
        fftw_execute(fwd);
        for (std::size_t i = 0; i < sz; ++i) {
            const double re = buf[i][0] * k[i][0] - buf[i][1] * k[i][1];
            const double im = buf[i][0] * k[i][1] + buf[i][1] * k[i][0];
            buf[i][0] = re;
            buf[i][1] = im;
        }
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
    std::map<std::string, double> time_ns;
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

}  // namespace

BENCHMARK(BM_fft2d)->RangeMultiplier(2)->Range(64, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_diffract)->RangeMultiplier(2)->Range(64, 1024)->Unit(benchmark::kMicrosecond);
#ifdef SULVO_BENCH_FFTW
BENCHMARK(BM_fftw_diffract)->RangeMultiplier(2)->Range(64, 1024)->Unit(benchmark::kMicrosecond);
#endif

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
#ifdef SULVO_BENCH_FFTW
    for (int n = 64; n <= 1024; n *= 2) {
        const std::string s = "/" + std::to_string(n);
        auto a = rec.time_ns.find("BM_diffract" + s), b = rec.time_ns.find("BM_fftw_diffract" + s);
        if (a != rec.time_ns.end() && b != rec.time_ns.end())
            std::printf("diffract %4d x %-4d: %.2f times the FFTW propagation\n", n, n, a->second / b->second);
    }
#endif
    benchmark::Shutdown();
    return 0;
}
