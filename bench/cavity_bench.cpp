// Cost of the arm cavity: one converged locked run of an ideal north arm
// (T = 0.014, lossless end mirror, matched beam) on 128^2 and 256^2 grids,
// against the cost of one propagation. The run's propagation count is derived
// from its history file (2 per plain pass, 4 per minimal-residual pass, 2 per
// lock step, 5 for the final fields and the report), so the counters show the
// time per pass and the share of it spent in diffract. The second argument is
// the number of threads of the propagation.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double lambda = 1.064e-6;
constexpr double L = 3000, R = 3600, T11 = 0.014, aperture = 0.14;

// Results directory of the benchmark runs (removed at exit).
struct Scratch {
    std::string dir;
    Scratch()
    {
        std::string t = (std::filesystem::temp_directory_path() / "sulvo-bench-XXXXXX").string();
        dir = mkdtemp(t.data());
        std::filesystem::create_directory(dir + "/RESULTS");
        setenv("TMPDIR", (dir + "/RESULTS").c_str(), 1);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};
Scratch& scratch()
{
    static Scratch s;
    return s;
}

field coating(double r, double a, int s)
{
    field m = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            const double rho2 = x * x + y * y;
            if (rho2 <= a * a)
                m[hilbert::idx(i, j)] = std::complex<double>(0, r) * std::exp(std::complex<double>(0, s * 2 * pi * rho2 / (lambda * R)));
        }
    return m;
}

double w0_arm() { return std::sqrt(lambda * std::sqrt((R - L / 2) * L / 2) / pi); }

// Ideal north arm on an n x n grid over 0.4 m; returns the matched input beam.
field setup(int n)
{
    scratch();
    init::ndimx = init::ndimy = n;
    init::fenx = init::feny = 0.4;
    init::setgrid();
    init::lambda = lambda;
    init::kindfft = textio::fixed("fft2d", 80);
    init::base = textio::fixed("HG", 2);
    init::filenout = textio::fixed("results.out", 80);
    init::eps_cav = 1e-9;
    const double t = std::sqrt(T11), rc = std::sqrt(1 - T11);
    mirrors::m11.tmap = coating(1, aperture, 0);
    for (auto& v : mirrors::m11.tmap) v = std::abs(v) * t;
    mirrors::m11.rmapc = coating(rc, aperture, -1);
    mirrors::m11.rmapa = coating(rc, aperture, +1);
    mirrors::m12.tmap = field(hilbert::gridsize(), 0.0);
    mirrors::m12.rmapa = coating(1, aperture, -1);
    mirrors::m12.rmapc = hilbert::newfield();
    mirrors::r11c = rc;
    mirrors::r12 = 1;
    mirrors::sic1 = t / (1 - rc);
    const double w0 = w0_arm();
    field e = hilbert::deftem(0, 0, w0, -L / 2, 0, 0);
    for (auto& v : e) v *= std::sqrt(2.0);
    return e;
}

void build_kernel()
{
    const double w0 = w0_arm();
    propag::buildprop(1, L, std::atan(lambda * L / (pi * w0 * w0)) - pi / 2);
}

// Passes and propagations of the last run, from its history file.
void count_run(long& passes, long& diffracts)
{
    std::ifstream f(std::string(textio::trim(init::get_tmp_filename("FPconvCAR"))));
    std::string line;
    passes = 0;
    diffracts = 5;
    double prev_err = 1;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string a, b;
        s >> a >> b;
        int it = 0;
        double err = 0;
        textio::parse_int(a, it);
        textio::parse_real(b, err);
        const bool lockpass = prev_err > static_cast<double>(4e-7f);
        diffracts += lockpass && it % 2 != 0 ? 4 : 2;
        if (lockpass && it % 4 == 0 && it <= 100) diffracts += 2;
        prev_err = err;
        ++passes;
    }
}

void BM_Diffract(benchmark::State& state)
{
    const field e = setup(static_cast<int>(state.range(0)));
    parallel::set_threads(static_cast<int>(state.range(1)));
    build_kernel();
    field out;
    for (auto _ : state) {
        propag::diffract(1, e, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_CavLockedRun(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const field e = setup(n);
    parallel::set_threads(static_cast<int>(state.range(1)));
    // Time of one propagation on this grid, for the share below.
    build_kernel();
    field out;
    const int reps = 200;
    long passes = 0, diffracts = 0;
    double run_seconds = 0;
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    for (auto _ : state) {
        state.PauseTiming();
        propag::reset_results();
        build_kernel();
        // The results file exists before a run appends to it (the run
        // parameter read creates it in the program).
        std::ofstream(init::results_path(), std::ios::trunc).flush();
        std::cout.rdbuf(sink.rdbuf());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        propag::cav(1, "lock", e);
        run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::cout.rdbuf(old);
        sink.str("");
        state.ResumeTiming();
    }
    count_run(passes, diffracts);
    const auto d0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) propag::diffract(1, e, out);
    const double tdiff = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count() / reps;
    const double trun = run_seconds / static_cast<double>(state.iterations());
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["us_per_pass"] = 1e6 * trun / static_cast<double>(passes);
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["diffract_share"] = static_cast<double>(diffracts) * tdiff / trun;
    propag::reset_results();
}

}  // namespace

BENCHMARK(BM_Diffract)->ArgsProduct({{128, 256}, {1, 4}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CavLockedRun)->ArgsProduct({{128, 256}, {1, 4}})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
