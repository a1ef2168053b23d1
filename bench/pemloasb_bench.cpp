// Cost of one audio-sideband pass of the full detector with audio sidebands
// on separate fields, on the full-detector example (examples/main) at 128^2:
// the 24 sideband kernels rebuilt, the carrier and both sidebands carried
// through the detector, the errors and the strains, the carry-over. Reports
// the propagations per pass and the share of the pass spent outside them
// (against the time of one propagation over a working set as large as the
// pass's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_setup.hpp"
#include "driver/fulldetector.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemloasb.hpp"

namespace {

void BM_AudioSidebandPass(benchmark::State& state, const char* example)
{
    const int n = static_cast<int>(state.range(0));
    benchsetup::Setup setup(example, n);
    propag::reset_results();
    sulvo::fulldetector::allocate_kernels();
    sulvo::fulldetector::build_kernels();
    double seconds = 0;
    unsigned long long calls = 0;
    long passes = 0;
    {
        operators::asb::Run r;
        r.start(init::e0);
        operators::asb::build_kernels();
        operators::asb::sideband_pass(r);  // first touch of every field
        operators::asb::carry_over(r);
        for (auto _ : state) {
            const unsigned long long c0 = propag::diffract_calls;
            const auto t0 = std::chrono::steady_clock::now();
            operators::asb::build_kernels();
            operators::asb::sideband_pass(r);
            operators::asb::carry_over(r);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            calls += propag::diffract_calls - c0;
            ++passes;
        }
    }
    // One propagation over a working set of fields as large as the pass's
    // (about 110 fields and kernels).
    std::vector<field> set(80, init::e0);
    const int reps = 300;
    const auto d0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) {
        const std::size_t a = static_cast<std::size_t>(k) % set.size();
        propag::diffract(1 + k % 10, set[a], set[(a + 7) % set.size()]);
    }
    const double tdiff = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count() / reps;
    const double tpass = seconds / static_cast<double>(passes);
    const double per_pass = static_cast<double>(calls) / static_cast<double>(passes);
    state.counters["diffracts_per_pass"] = per_pass;
    state.counters["us_per_pass"] = 1e6 * tpass;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["outside_diffract"] = 1 - per_pass * tdiff / tpass;
    propag::reset_results();
    sulvo::fulldetector::release_kernels();
    mirrors::release_maps();
}

}  // namespace

BENCHMARK_CAPTURE(BM_AudioSidebandPass, main, "main")->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_AudioSidebandPass, fp, "fp")->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
