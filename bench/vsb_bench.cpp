// Cost of the full detector with video sidebands: one converged locked run of
// the shipped FP example's detector on a 128^2 grid with all three sideband
// pairs, timed in total, with the passes of each component, the propagations
// per pass and the share of the run spent outside the propagations (measured
// against the time of one propagation on the same grid, over a working set of
// fields as large as the run's).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/kinds.hpp"
#include "interferometers/pemlotot.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

namespace fs = std::filesystem;

// The example's run parameter file with the named records set.
std::string with_values(const std::string& path, const std::map<std::string, std::string>& values)
{
    std::ifstream in(path);
    std::ostringstream out;
    for (std::string l; std::getline(in, l);) {
        for (const auto& [name, v] : values)
            if (l.find("! " + name + ":") != std::string::npos) l = v + "   " + l.substr(l.find('!'));
        out << l << '\n';
    }
    return out.str();
}

// The scratch base, chosen before any run points TMPDIR at its own results.
const fs::path& scratch_base()
{
    static const fs::path base = fs::temp_directory_path();
    return base;
}

// Scratch working directory holding the example's input files (grid n x n,
// three sideband pairs) and a results directory; run parameters, mirrors and
// the input beam made from them.
struct Setup {
    std::string dir;
    explicit Setup(int n)
    {
        std::string t = (scratch_base() / "sulvo-vsb-bench-XXXXXX").string();
        dir = mkdtemp(t.data());
        fs::create_directory(dir + "/RESULTS");
        const std::string ex = std::string(SULVO_SOURCE_DIR) + "/examples/fp/";
        const std::string grid = std::to_string(n);
        std::ofstream(dir + "/params.in") << with_values(
            ex + "params.in", {{"ndimx", grid}, {"ndimy", grid}, {"fm", "6.26408e6"}, {"fm2", "5.638e7"},
                               {"fm3", "1.5e7"}, {"pbl", "0.1"}, {"pbl2", "0.05"}, {"pbl3", "0.02"}});
        fs::copy_file(ex + "mirrors.in", dir + "/mirrors.in");
        fs::current_path(dir);
        setenv("TMPDIR", (dir + "/RESULTS").c_str(), 1);
        init::filene0 = textio::fixed("params.in", 80);
        init::filenmir = textio::fixed("mirrors.in", 80);
        init::filenout = textio::fixed("results.out", 80);
        init::readparam();
        init::setgrid();
        mirrors::readmirror();
        mirrors::defmir();
    }
    ~Setup()
    {
        fs::current_path(scratch_base());
        fs::remove_all(dir);
    }
};

void build_inputs()
{
    const double ar = mirrors::alphar, br = mirrors::betar;
    const double as = mirrors::alphas, bs = mirrors::betas;
    sulvo::build_beam(init::w0 / (ar * br), init::posit / ((ar * br) * (ar * br)));
    sulvo::build_kernel(1, init::brasn);
    sulvo::build_kernel(2, init::brasw);
    sulvo::build_kernel(3, init::pr3bs);
    sulvo::build_kernel(4, init::bsni);
    sulvo::build_kernel(5, init::bswi);
    sulvo::build_kernel(6, init::pr1pr2 / (ar * ar * br));
    sulvo::build_kernel(7, init::pr2pr3 / ar);
    sulvo::build_kernel(8, init::sr1sr2 / (as * as * bs));
    sulvo::build_kernel(9, init::sr2sr3 / as);
    sulvo::build_kernel(10, init::sr3bs);
}

// Passes of a component from its end line (10000 without one).
int passes_of(const std::string& out, const std::string& name)
{
    const std::string key = " Number of iterations for the convergence of the " + name + "= ";
    const auto at = out.find(key);
    return at == std::string::npos ? 10000 : std::stoi(out.substr(at + key.size()));
}

void BM_VsbLockedRun(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Setup setup(n);
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    double run_seconds = 0;
    unsigned long long calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        propag::reset_results();
        build_inputs();
        sink.str("");
        std::cout.rdbuf(sink.rdbuf());
        const unsigned long long c0 = propag::diffract_calls;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        propag::pemlotot(init::e0, "lock");
        run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::cout.rdbuf(old);
        calls = propag::diffract_calls - c0;
        state.ResumeTiming();
    }
    const std::string out = sink.str();
    int total = 0;
    for (const char* name : {"Carrier", "LSB", "USB", "LSB2", "USB2", "LSB3", "USB3"}) {
        const int p = passes_of(out, name);
        state.counters[std::string("passes_") + name] = p;
        total += p;
    }
    // One propagation, timed over a working set of distinct fields as large
    // as the run's (91 result fields, about 45 work fields, the 10 kept
    // kernels), so that the calibration meets the same cache misses.
    std::vector<field> set(146, init::e0);
    const int reps = 600;
    const auto d0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) {
        const std::size_t a = static_cast<std::size_t>(k) % set.size();
        propag::diffract(1 + k % 10, set[a], set[(a + 37) % set.size()]);
    }
    const double tdiff = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count() / reps;
    const double trun = run_seconds / static_cast<double>(state.iterations());
    state.counters["passes_total"] = total;
    state.counters["run_s"] = trun;
    state.counters["diffracts_per_pass"] = static_cast<double>(calls) / total;
    state.counters["us_per_pass"] = 1e6 * trun / total;
    state.counters["us_per_diffract"] = 1e6 * tdiff;
    state.counters["outside_diffract"] = 1 - static_cast<double>(calls) * tdiff / trun;
    propag::reset_results();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
    mirrors::release_maps();
}

}  // namespace

BENCHMARK(BM_VsbLockedRun)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
