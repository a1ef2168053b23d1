// Cost of the audio-sideband propagation and of the carrier loop of the full
// detector with audio sidebands, on the full-detector example at 128^2 and
// 256^2:
//  - ope along each path against three plain propagations of the same
//    fields (an arm converts carrier into both sidebands, every other path
//    shifts them only): the time of one ope in units of one diffract;
//  - one carrier pass (odd and even alternately) with its propagations per
//    pass and the share of the pass spent outside them: outside_transforms
//    from the clock kept inside the propagations, outside_diffract from the
//    count of propagations times one propagation timed alone (hot caches);
//  - a whole converged run with signal frequency nug = 100 Hz on 128^2, locked
//    as a run starts: the passes of each kind, the time of one joint pass,
//    its propagations and the share of it spent outside them.
#include <benchmark/benchmark.h>

#include <algorithm>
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

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Ope(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int path = static_cast<int>(state.range(1));
    benchsetup::Setup setup("main", n);
    sulvo::fulldetector::build_kernels();
    init::nug = 100.0;
    operators::alloc_askernels();
    operators::build_askernels();
    operators::asfield e{{init::e0, init::e0, init::e0}}, r = operators::newasfield();
    operators::OpeWork w;
    operators::ope(path, e, r, w);
    // The reference: the three plain propagations of the components along
    // the path and its two shifted kernels, from and into the same fields as
    // ope, so both see the same caches.
    const auto three = [&] {
        propag::diffract(path, e.comp(1), r.comp(1));
        propag::diffract(10 + path, e.comp(2), r.comp(2));
        propag::diffract(20 + path, e.comp(3), r.comp(3));
    };
    three();
    // Each iteration times one ope and the three plain propagations right
    // after it; the fastest of each over all iterations is the figure least
    // disturbed by other programs on the machine.
    double t = 0, tref = 0, tmin = 1e30, trefmin = 1e30;
    long count = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        operators::ope(path, e, r, w);
        const double a = seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        three();
        const double b = seconds_since(t1) / 3;
        t += a;
        tref += b;
        tmin = std::min(tmin, a);
        trefmin = std::min(trefmin, b);
        ++count;
    }
    state.counters["us_per_ope"] = 1e6 * t / count;
    state.counters["us_per_diffract"] = 1e6 * tref / count;
    state.counters["ope_over_diffract"] = t / tref;
    state.counters["fastest_ope_over_diffract"] = tmin / trefmin;
    operators::release_askernels();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
    mirrors::release_maps();
}

void BM_CarrierPass(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    benchsetup::Setup setup("main", n);
    sulvo::fulldetector::build_kernels();
    propag::reset_results();
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    double t = 0, tin = 0;
    unsigned long long calls = 0;
    long passes = 0;
    propag::transform_clock_on = true;
    {
        operators::asdetector::Model m(init::e0, "unlock");
        for (auto _ : state) {
            const unsigned long long c0 = propag::diffract_calls;
            const double in0 = propag::transform_seconds;
            const auto t0 = std::chrono::steady_clock::now();
            if (!m.step()) state.SkipWithError("the carrier loop ended");
            t += seconds_since(t0);
            tin += propag::transform_seconds - in0;
            calls += propag::diffract_calls - c0;
            ++passes;
        }
    }
    std::cout.rdbuf(old);
    const double tdiff = benchsetup::diffract_seconds(1, 60);
    state.counters["us_per_pass"] = 1e6 * t / passes;
    state.counters["diffracts_per_pass"] = static_cast<double>(calls) / passes;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["outside_diffract"] = 1 - static_cast<double>(calls) * tdiff / t;
    state.counters["outside_transforms"] = 1 - tin / t;
    propag::transform_clock_on = false;
    propag::reset_results();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
    mirrors::release_maps();
}

void BM_ConvergedRun(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    benchsetup::Setup setup("main", n);
    sulvo::fulldetector::build_kernels();
    init::nug = 100.0;
    propag::reset_results();
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    double t[2] = {}, tin[2] = {}, total = 0;
    propag::transform_clock_on = true;
    unsigned long long calls[2] = {};
    long passes[2] = {};
    operators::asdetector::End end = operators::asdetector::End::running;
    double strain1 = 1, strain2 = 1;
    for (auto _ : state) {
        std::cout.rdbuf(sink.rdbuf());
        {
            const auto r0 = std::chrono::steady_clock::now();
            operators::asdetector::Model m(init::e0, "lock");
            for (bool more = true; more;) {
                // The kind of the pass about to run, from the error the last
                // pass left.
                const int kind = operators::asdetector::next_pass(m.recerr()) == operators::asdetector::Pass::joint ? 1 : 0;
                const unsigned long long c0 = propag::diffract_calls;
                const double in0 = propag::transform_seconds;
                const auto t0 = std::chrono::steady_clock::now();
                more = m.step();
                t[kind] += seconds_since(t0);
                tin[kind] += propag::transform_seconds - in0;
                calls[kind] += propag::diffract_calls - c0;
                ++passes[kind];
            }
            total += seconds_since(r0);
            end = m.end();
            strain1 = m.strain1;
            strain2 = m.strain2;
        }
        std::cout.rdbuf(old);
        sink.str("");
        propag::reset_results();
    }
    const double tdiff = benchsetup::diffract_seconds(1, 60);
    if (end != operators::asdetector::End::converged) state.SkipWithError("the run did not converge");
    const double runs = static_cast<double>(state.iterations());
    state.counters["carrier_passes"] = passes[0] / runs;
    state.counters["joint_passes"] = passes[1] / runs;
    state.counters["run_s"] = total / runs;
    state.counters["ms_per_carrier_pass"] = passes[0] ? 1e3 * t[0] / passes[0] : 0.0;
    state.counters["ms_per_joint_pass"] = passes[1] ? 1e3 * t[1] / passes[1] : 0.0;
    state.counters["diffracts_per_joint_pass"] = passes[1] ? static_cast<double>(calls[1]) / passes[1] : 0.0;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["joint_outside_diffract"] = t[1] > 0 ? 1 - static_cast<double>(calls[1]) * tdiff / t[1] : 0.0;
    state.counters["carrier_outside_diffract"] = t[0] > 0 ? 1 - static_cast<double>(calls[0]) * tdiff / t[0] : 0.0;
    state.counters["joint_outside_transforms"] = t[1] > 0 ? 1 - tin[1] / t[1] : 0.0;
    state.counters["carrier_outside_transforms"] = t[0] > 0 ? 1 - tin[0] / t[0] : 0.0;
    propag::transform_clock_on = false;
    state.counters["strain1"] = strain1;
    state.counters["strain2"] = strain2;
    init::nug = 0;
    operators::release_askernels();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
    mirrors::release_maps();
}

}  // namespace

BENCHMARK(BM_Ope)->ArgsProduct({{128, 256}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierPass)->Arg(128)->Arg(256)->Iterations(40)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ConvergedRun)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
