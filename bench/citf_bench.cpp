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

#include "driver/kinds.hpp"
#include "interferometers/citf.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace {

namespace fs = std::filesystem;

// Scratch working directory holding the example's input files and a results
// directory; the run parameters, mirrors and input beam read from them.
struct Setup {
    std::string dir;
    Setup()
    {
        std::string t = (fs::temp_directory_path() / "sulvo-bench-XXXXXX").string();
        dir = mkdtemp(t.data());
        fs::create_directory(dir + "/RESULTS");
        const std::string ex = std::string(SULVO_SOURCE_DIR) + "/examples/fp/";
        for (const char* f : {"params.in", "mirrors.in"}) fs::copy_file(ex + f, dir + "/" + f);
        fs::current_path(dir);
        setenv("TMPDIR", (dir + "/RESULTS").c_str(), 1);
        init::filene0 = textio::fixed("params.in", 80);
        init::filenmir = textio::fixed("mirrors.in", 80);
        init::filenout = textio::fixed("results.out", 80);
        init::readparam();
        init::setgrid();
        mirrors::readmirror();
        mirrors::defmir();
        const double s = mirrors::alphar * mirrors::betar;
        sulvo::build_beam(init::w0 / s, init::posit / (s * s));
    }
    ~Setup() { fs::remove_all(dir); }
};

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
    static Setup setup;
    field erec, edf;
    Run full, shrt;
    for (auto _ : state) {
        state.PauseTiming();
        shrt = locked_run(1e-6, erec, edf);
        state.ResumeTiming();
        full = locked_run(1e-12, erec, edf);
    }
    field out;
    const int reps = 200;
    const auto d0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) propag::diffract(3, init::e0, out);
    const double tdiff = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count() / reps;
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
