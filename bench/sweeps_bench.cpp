// Each fast sweep of the full detector's carrier passes against the plain
// operations it replaces, on the mirrors of the full-detector example
// (examples/main) at 128^2 and 256^2: microseconds per call of the fast form
// and of its plain composition. With the calls per pass and the time of a
// pass (main_bench), the difference says what each form buys of its pass.
// The fields are bit-identical either way (tests/interferometers/
// fulldetector_stages_test and tests/propagation/armstep_test).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench_setup.hpp"
#include "driver/fulldetector.hpp"
#include "interferometers/fulldetector_stages.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/carrier_sweeps.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"

namespace {

using namespace propag;

// The example's mirrors and kernels on an n x n grid, random fields and the
// run's apertures.
struct Bench {
    benchsetup::Setup setup;
    fulldet::Maps maps;
    std::vector<field> f;
    explicit Bench(int n) : setup("main", n)
    {
        sulvo::fulldetector::build_kernels();
        maps.make();
        std::mt19937 g(3);
        std::normal_distribution<double> d;
        f.resize(12);
        for (field& x : f) {
            x = hilbert::newfield();
            for (cplx& z : x) z = cplx(d(g), d(g));
        }
    }
    ~Bench()
    {
        for (int k = 1; k <= 10; ++k) releaseprop(k);
        mirrors::release_maps();
    }
};

// The plain difference a - b, sample by sample.
void minus(const field& a, const field& b, field& out)
{
    out.resize(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) out[q] = a[q] - b[q];
}

enum Form : int { reflect, transmit_reflect, returns, sum_change, arm_step, change, update };
const char* const form_names[] = {"reflect", "transmit_reflect", "returns", "sum_change", "arm_step", "change", "update"};

void BM_Form(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Form form = static_cast<Form>(state.range(1));
    const bool fast = state.range(2) != 0;
    Bench b(n);
    using namespace mirrors;
    const fulldet::Maps& m = b.maps;
    std::vector<field>& f = b.f;
    ArmWork w;
    w.alloc();
    w.T = f[9];
    cplx x1, x2;
    double e = 0, sd = 0, sp = 0;
    for (auto _ : state) {
        switch (form) {
        case reflect:
            if (fast) carrier::flipmul(prm2.rmapa, f[0], f[1], &m.pr2);
            else flipmul(prm2.rmapa, f[0], f[1]);
            break;
        case transmit_reflect:
            if (fast) carrier::mul_flipmul(m.tsr1flip, srm1.rmapc, f[0], f[1], f[2], &f[3], &m.sr1);
            else {
                mul_into(m.tsr1flip, f[0], f[1]);
                flipmul(srm1.rmapc, f[0], f[2]);
                f[3] = f[2];
            }
            break;
        case returns:
            if (fast) carrier::split_returns(split.rmapa, split.tmapw, m.tnflip, split.rmapc, f[0], f[1], f[2], f[3], &m.bs);
            else {
                flipmul(split.rmapa, f[0], f[4]);
                mul_into(split.tmapw, f[1], f[5]);
                mul_into(m.tnflip, f[0], f[6]);
                flipmul(split.rmapc, f[1], f[7]);
                minus(f[4], f[5], f[2]);
                minus(f[6], f[7], f[3]);
            }
            break;
        case sum_change:
            if (fast) carrier::flipmul_sum_change(prm1.rmapc, f[0], f[1], f[9], f[2], f[3], sd, sp, &m.pr1);
            else {
                flipmul_sum(prm1.rmapc, f[0], f[1], f[9], f[2]);
                e = relerr(f[3], f[2], hilbert::power(f[3]));
                f[3] = f[2];
            }
            break;
        case arm_step:
            if (fast) carrier::mr_step_err(1, m11.rmapc, m12.rmapa, f[0], w, f[1], x1, x2, e, &m.itmn, &m.etmn);
            else {
                mr_step(1, m11.rmapc, m12.rmapa, f[0], w, f[1], x1, x2);
                e = relerr(f[0], f[1], hilbert::power(f[0]));
            }
            break;
        case change:
            if (fast) e = carrier::relerr(f[0], f[1]);
            else e = relerr(f[0], f[1], hilbert::power(f[0]));
            break;
        case update:
            if (fast) carrier::combine(f[0], cplx(0.6, 0.1), cplx(0.4, -0.1), f[1]);
            else combine(f[0], cplx(0.6, 0.1), cplx(0.4, -0.1), f[1]);
            break;
        }
        benchmark::DoNotOptimize(e);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(form_names[form]) + (fast ? " fast" : " plain"));
}

void forms(benchmark::internal::Benchmark* b)
{
    for (int n : {128, 256})
        for (int form = reflect; form <= update; ++form)
            for (int fast : {1, 0}) b->Args({n, form, fast});
}

}  // namespace

BENCHMARK(BM_Form)->Apply(forms)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
