// Cost of the set-up of the full detector before its first pass, phase by
// phase, on the grid a user may choose at most (examples/main with its ETMx
// map at 1024 x 1024; 256 and 512 for the trend): the phases a run of kind
// Main goes through in this order, each timed alone (counters in seconds per
// set-up), their sum the time of the benchmark.
//   read_params     the run parameters read, the grid set
//   input_beam      the input beam of start-up (a Hermite-Gauss mode sampled)
//   e0_file         its field file "e0" formatted and written
//   read_mirrors    the mirror file read, its summary written
//   mirror_build    the mirror build: 52 maps allocated and filled with their
//                   uniform values, then the map assembly of every mirror
//   kernel_alloc    the ten propagation kernels allocated
//   recycling_beam  the input beam again, scaled for the recycling cavity
//   kernel_build    the ten kernels built
//   pass_start      the start of the model's passes: the mirrored maps and
//                   apertures, its result and work fields, the injection
//                   carried into the arms
// and, not in the sum, map_assembly: the map assembly alone (the last step of
// mirror_build), timed by running it once more over the built maps (the same
// steps on the same grid, so the same work). A run looks for a stop between
// these phases and inside each; the run's first pass follows them.
// Arguments: the grid count and the thread count (0: the count a run of Main
// on that grid takes by default, SULVO_THREADS included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench_setup.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "interferometers/fulldetector_stages.hpp"
#include "mirrors/assembly.hpp"
#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "propagation/results.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace {

namespace fd = sulvo::fulldetector;

// Seconds each phase took, summed over the iterations, in the order timed.
class Phases {
public:
    template <class F>
    double time(const char* name, F&& f)
    {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::size_t k = 0;
        while (k < sums_.size() && sums_[k].first != name) ++k;
        if (k == sums_.size()) sums_.emplace_back(name, 0.0);
        sums_[k].second += s;
        return s;
    }
    void report(benchmark::State& state) const
    {
        for (const auto& [name, s] : sums_) state.counters[name] = s / static_cast<double>(state.iterations());
    }

private:
    std::vector<std::pair<std::string, double>> sums_;
};

void BM_MainSetup(benchmark::State& state)
{
    // The count the program starts with (the environment's), which a run
    // then fits to its pass.
    static const int start_count = parallel::threads();
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    benchsetup::Scratch scratch("main", n);
    Phases phases;
    for (auto _ : state) {
        double total = 0;
        total += phases.time("read_params", [] {
            init::readparam();
            init::setgrid();
        });
        parallel::set_threads(threads > 0 ? threads : start_count);
        if (threads == 0) parallel::fit_to_pass(30, init::ndimx, init::ndimy, "Main");
        total += phases.time("input_beam", [] { sulvo::build_beam(init::w0, init::posit); });
        total += phases.time("e0_file", [] {
            interpol::savebeamcmplx(init::e0, std::string(textio::trim(init::get_tmp_filename("e0"))));
        });
        total += phases.time("read_mirrors", mirrors::readmirror);
        total += phases.time("mirror_build", mirrors::defmir);
        total += phases.time("kernel_alloc", fd::allocate_kernels);
        total += phases.time("recycling_beam", sulvo::recycling_beam);
        total += phases.time("kernel_build", fd::build_kernels);
        {
            propag::fulldet::Maps maps;
            propag::fulldet::BandState s;
            const propag::fulldet::Band band = propag::fulldet::carrier_band();
            total += phases.time("pass_start", [&] {
                maps.make();
                propag::fulldet::start(s, band, init::e0);
            });
        }
        phases.time("map_assembly", [] {
            mirutils::clear_workmaps();
            mirrors::assemble_maps();
        });
        state.SetIterationTime(total);
        propag::reset_results();
        fd::release_kernels();
        mirrors::release_maps();
    }
    phases.report(state);
    state.counters["threads"] = parallel::threads();
}

}  // namespace

BENCHMARK(BM_MainSetup)
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Args({512, 1})
    ->Args({256, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
