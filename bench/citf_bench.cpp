// Cost of the central interferometer: one converged run in mode "lock" on the
// shipped FP example's files (128^2 grid, kernels 3 to 10 with the driver's
// rule, the recycling input beam), timed per pass, with the share of the pass
// spent outside the propagations measured against the time of one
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
#include "interferometers/citf.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

void build_kernels()
{
    const double ar = mirrors::alphar, br = mirrors::betar;
    const double as = mirrors::alphas, bs = mirrors::betas;
    sulvo::build_kernel(3, init::pr3bs);
    sulvo::build_kernel(4, init::bsni);
    sulvo::build_kernel(5, init::bswi);
    sulvo::build_kernel(6, init::pr1pr2 / (ar * ar * br));
    sulvo::build_kernel(7, init::pr2pr3 / ar);
    sulvo::build_kernel(8, init::sr1sr2 / (as * as * bs));
    sulvo::build_kernel(9, init::sr2sr3 / as);
    sulvo::build_kernel(10, init::sr3bs);
}

// One locked run from freshly built kernels with threshold eps: its time (s),
// its propagations and its passes.
struct Run {
    double seconds = 0;
    unsigned long long calls = 0;
    int passes = 0;
};
Run locked_run(double eps, field& erec, field& edf)
{
    build_kernels();
    init::eps_rec = eps;
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    const unsigned long long c0 = propag::diffract_calls;
    double x = 0;
    const auto start = std::chrono::steady_clock::now();
    propag::citf(init::e0, "lock", x, erec, edf);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout.rdbuf(old);
    r.calls = propag::diffract_calls - c0;
    const std::string out = sink.str();
    const auto at = out.find(" Signal locked ");
    // Passes 0..n make n + 1 passes; a run without convergence makes 10001.
    r.passes = at == std::string::npos ? 10001 : std::stoi(out.substr(at + 15)) + 1;
    return r;
}

// The converged run (threshold 1e-12, some hundreds of passes). The per-pass
// figures are marginal ones, against a short run (threshold 1e-6), so that
// the set-up, the final fields and the six field files do not count in them;
// the share outside the propagations is given both per pass and for the
// whole run.
void BM_CITFLockedRun(benchmark::State& state)
{
    static benchsetup::Setup setup("fp");
    field erec, edf;
    Run full, shrt;
    for (auto _ : state) {
        state.PauseTiming();
        shrt = locked_run(1e-6, erec, edf);
        state.ResumeTiming();
        full = locked_run(1e-12, erec, edf);
    }
    const double tdiff = benchsetup::diffract_seconds(3);
    const double dp = full.passes - shrt.passes;
    const double tpass = (full.seconds - shrt.seconds) / dp;
    const double cpass = static_cast<double>(full.calls - shrt.calls) / dp;
    state.counters["passes"] = full.passes;
    state.counters["diffracts_per_pass"] = cpass;
    state.counters["us_per_pass"] = 1e6 * tpass;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["outside_diffract"] = 1 - cpass * tdiff / tpass;
    state.counters["outside_diffract_run"] = 1 - static_cast<double>(full.calls) * tdiff / full.seconds;
}

}  // namespace

BENCHMARK(BM_CITFLockedRun)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
