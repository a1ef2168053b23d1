// Cost of the power-recycled X arm: one converged run with both locks of the
// shipped DC example (its 128^2 grid), timed per pass, with the share of the
// pass spent in the propagations measured against the time of one
// propagation on the same grid.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_setup.hpp"
#include "driver/kinds.hpp"
#include "interferometers/cavrec.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

// Builds the four kernels the run uses: kernel 3 spans pr3bs and bsni together, and kernels 6 and
// 7 take their lengths divided by the alphar and betar products shown.
void build_kernels()
{
    const double ar = mirrors::alphar, br = mirrors::betar;
    sulvo::build_kernel(1, init::brasn);
    sulvo::build_kernel(6, init::pr1pr2 / (ar * ar * br));
    sulvo::build_kernel(7, init::pr2pr3 / ar);
    sulvo::build_kernel(3, init::pr3bs + init::bsni);
}

void BM_DCLockedRun(benchmark::State& state)
{
    // Static, so the scratch directory, parameters, mirrors and input beam are read once and kept
    // for every run of this benchmark.
    static benchsetup::Setup setup("dc");
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    double run_seconds = 0;
    unsigned long long calls = 0;
    int passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed: the previous run's results are cleared and the kernels rebuilt, so each run
        // starts from the same state.
        propag::reset_results();
        build_kernels();
        sink.str("");
        std::cout.rdbuf(sink.rdbuf());
        // The global propagation count before the run; its difference after the run gives this
        // run's propagations.
        const unsigned long long c0 = propag::diffract_calls;
        double x = 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        propag::cavrec(1, "lock", "lock", init::e0, x);
        run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::cout.rdbuf(old);
        calls = propag::diffract_calls - c0;
        const std::string out = sink.str();
        const auto at = out.find(" Signal locked ");
        // The pass count follows the 15-character marker, e.g. " Signal locked 250" gives 250;
        // without the marker, 10000 is taken.
        passes = at == std::string::npos ? 10000 : std::stoi(out.substr(at + 15));
        state.ResumeTiming();
    }
    const double tdiff = benchsetup::diffract_seconds(1);
    const double trun = run_seconds / static_cast<double>(state.iterations());
    state.counters["passes"] = passes;
    state.counters["diffracts_per_pass"] = static_cast<double>(calls) / passes;
    state.counters["us_per_pass"] = 1e6 * trun / passes;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    // E.g. 4000 propagations of 0.5 ms in a 2.5 s run give 1 - 2/2.5 = 0.2.
    state.counters["outside_diffract"] = 1 - static_cast<double>(calls) * tdiff / trun;
    propag::reset_results();
}

}  // namespace

BENCHMARK(BM_DCLockedRun)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
