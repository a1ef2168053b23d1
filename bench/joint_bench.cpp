// Cost of the joint passes (carrier and audio sidebands together) of the full
// detector with audio sidebands, on the full-detector example with signal
// frequency nug = 100 Hz, locked as a run starts: the carrier passes run
// untimed up to the hand-over, then a number of joint passes is timed, with
// the share of their time spent outside the propagations (the clock kept
// inside them). A shorter measure of the joint pass than the whole
// converged run of asb_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "bench_setup.hpp"
#include "driver/fulldetector.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/ope.hpp"
#include "sidebands/pemlop_as.hpp"

namespace {

// The model's progress lines go to a buffer while this lives.
struct Quiet {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~Quiet() { std::cout.rdbuf(old); }
};

void BM_JointPasses(benchmark::State& state)
{
    benchsetup::Setup setup("main", static_cast<int>(state.range(0)));
    sulvo::fulldetector::build_kernels();
    init::nug = 100.0;
    propag::reset_results();
    double t = 0, tin = 0;
    long passes = 0;
    {
        const Quiet quiet;
        operators::asdetector::Model m(init::e0, "lock");
        while (operators::asdetector::next_pass(m.recerr()) == operators::asdetector::Pass::carrier && m.step()) {
        }
        // The first joint pass builds the sideband kernels.
        m.step();
        propag::transform_clock_on = true;
        for (auto _ : state) {
            const double in0 = propag::transform_seconds;
            const auto t0 = std::chrono::steady_clock::now();
            if (!m.step()) state.SkipWithError("the loop ended");
            t += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            tin += propag::transform_seconds - in0;
            ++passes;
        }
        propag::transform_clock_on = false;
    }
    state.counters["ms_per_joint_pass"] = 1e3 * t / passes;
    state.counters["outside_transforms"] = 1 - tin / t;
    propag::reset_results();
    init::nug = 0;
    operators::release_askernels();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
    mirrors::release_maps();
}

}  // namespace

BENCHMARK(BM_JointPasses)->Arg(128)->Iterations(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
