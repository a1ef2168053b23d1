// Cost of the full-detector carrier: one converged locked run of the shipped
// FP example's detector on a 128^2 and a 256^2 grid, and of the full-detector
// example (examples/main, with its ETM map) on its 128^2 grid, timed per
// pass, with the propagations per pass and the share of the pass spent
// outside them (measured against the time of one propagation on the same
// grid, over a working set of fields as large as the run's).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_setup.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "interferometers/pemlop.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

// The ten kernels of the full detector, from the driver's kernel table.
void build_kernels() { sulvo::fulldetector::build_kernels(); }

void BM_MainLockedRun(benchmark::State& state, const char* example)
{
    const int n = static_cast<int>(state.range(0));
    benchsetup::Setup setup(example, n);
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    double run_seconds = 0;
    unsigned long long calls = 0;
    int passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        propag::reset_results();
        build_kernels();
        sink.str("");
        std::cout.rdbuf(sink.rdbuf());
        const unsigned long long c0 = propag::diffract_calls;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        propag::pemlop(init::e0, "lock");
        run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::cout.rdbuf(old);
        calls = propag::diffract_calls - c0;
        const std::string out = sink.str();
        const std::string key = " Number of iterations for the convergence of the Carrier= ";
        const auto at = out.find(key);
        passes = at == std::string::npos ? 10000 : std::stoi(out.substr(at + key.size()));
        state.ResumeTiming();
    }
    // One propagation, timed over a working set of distinct fields as large
    // as the run's (its 13 result fields and about 30 work fields), so that
    // the calibration meets the same cache misses as the passes do.
    std::vector<field> set(44, init::e0);
    const int reps = 220;
    const auto d0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) {
        const std::size_t a = static_cast<std::size_t>(k) % set.size();
        propag::diffract(1 + k % 10, set[a], set[(a + 7) % set.size()]);
    }
    const double tdiff = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count() / reps;
    const double trun = run_seconds / static_cast<double>(state.iterations());
    state.counters["passes"] = passes;
    state.counters["diffracts_per_pass"] = static_cast<double>(calls) / passes;
    state.counters["us_per_pass"] = 1e6 * trun / passes;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["outside_diffract"] = 1 - static_cast<double>(calls) * tdiff / trun;
    propag::reset_results();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
    mirrors::release_maps();
}

}  // namespace

BENCHMARK_CAPTURE(BM_MainLockedRun, fp, "fp")->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_MainLockedRun, main, "main")->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
