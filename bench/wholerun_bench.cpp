// Whole program runs on several thread counts: the built program `sulvo` run
// as a user runs it, on a shipped example (fp, main, main-asb) with its grid
// counts set to 128, 256 or 512, with SULVO_THREADS=1, 2, 4, 8 or unset (the
// program's own default: the CPUs it may run on, or fewer where a pass of the
// kind is little work; OMP_NUM_THREADS is then removed from the run's
// environment so that it cannot choose instead).
//
// Each iteration runs the N-thread case and a one-thread run of the same case
// back to back, the order swapped from one iteration to the next, so that a
// machine whose load drifts weighs on both alike (threads:1 runs once per
// iteration). Every run gets a fresh scratch copy of the example's inputs and
// an empty RESULTS/, which is removed afterwards. The reported time is the
// N-thread wall time; the counters give
//   wall_1, wall_N   mean wall time (s) of the one-thread and N-thread runs,
//   cpu_1, cpu_N     mean CPU time (user + system, s) of the same runs,
//   speedup          sum of one-thread wall times / sum of N-thread wall times,
//   efficiency       speedup / N (for the default: the count the program
//                    picks, shown in the label),
//   cpu_ratio        N-thread CPU time / one-thread CPU time (the work the
//                    threads add: hand-overs, waiting spins, cache misses).
//
// Run a subset (Google Benchmark appends "/iterations:k/manual_time" to every
// name, so end a filter with "/" rather than "$"):
//   build/bench/wholerun_bench --benchmark_filter='WholeRun/main/256/'
//   build/bench/wholerun_bench --benchmark_filter='WholeRun/fp/128/threads:(1|4)/'
// The whole set takes long: Main&ASB (main-asb) on the 512^2 grid needs many
// minutes per run, and each of its cases runs twice. Time on a quiet machine;
// other programs running beside it move the figures, the ratios most.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.hpp"
#include "driver/kinds.hpp"
#include "threads/cpus.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    double wall = 0;  // s
    double cpu = 0;   // s, user + system of the child
    std::string error;  // empty: exit status 0
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

// The run's environment: ours with TMPDIR empty and SULVO_THREADS set to
// `threads` (threads <= 0: unset, and OMP_NUM_THREADS unset as well).
std::vector<std::string> run_environment(int threads)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        const std::string key = v.substr(0, v.find('='));
        if (key == "TMPDIR" || key == "SULVO_THREADS" || (threads <= 0 && key == "OMP_NUM_THREADS")) continue;
        env.push_back(v);
    }
    env.push_back("TMPDIR=");
    if (threads > 0) env.push_back("SULVO_THREADS=" + std::to_string(threads));
    return env;
}

// A scratch job directory holding the example's inputs (grid counts set to
// n) and an empty RESULTS/.
std::string make_job(const std::string& example, int n)
{
    std::string t = (benchsetup::scratch_base() / "sulvo-wholerun-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) return {};
    const fs::path dir(t);
    const fs::path ex = fs::path(SULVO_SOURCE_DIR) / "examples" / example;
    std::ofstream(dir / "params.in") << benchsetup::with_grid((ex / "params.in").string(), n);
    fs::copy_file(ex / "mirrors.in", dir / "mirrors.in");
    fs::copy_file(ex / "paramfiles.in", dir / "paramfiles.in");
    if (fs::exists(ex / "CARTES")) fs::copy(ex / "CARTES", dir / "CARTES", fs::copy_options::recursive);
    fs::create_directory(dir / "RESULTS");
    return t;
}

// One run of the program in a fresh copy of the example, answering "n" to
// its closing question, its output thrown away.
Outcome run_program(const std::string& example, int n, int threads)
{
    Outcome out;
    const std::string dir = make_job(example, n);
    if (dir.empty()) {
        out.error = std::string("cannot make a scratch directory: ") + std::strerror(errno);
        return out;
    }
    // Everything the child needs is prepared before the fork: between fork
    // and exec it only calls async-signal-safe functions.
    std::vector<std::string> env = run_environment(threads);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = SULVO_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    int answer[2];
    if (pipe(answer) != 0) {
        out.error = std::string("pipe: ") + std::strerror(errno);
        fs::remove_all(dir);
        return out;
    }
    // Two bytes fit the pipe's buffer: written before the child starts.
    const char reply[] = "n\n";
    const bool written = write(answer[1], reply, 2) == 2;
    close(answer[1]);
    if (!written) {
        out.error = std::string("cannot write the answer to the pipe: ") + std::strerror(errno);
        close(answer[0]);
        fs::remove_all(dir);
        return out;
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (chdir(dir.c_str()) != 0 || null < 0 || dup2(answer[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        close(answer[0]);
        close(null);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(answer[0]);
    if (pid < 0) {
        out.error = std::string("cannot start the program: ") + std::strerror(errno);
        fs::remove_all(dir);
        return out;
    }
    int status = 0;
    rusage usage{};
    pid_t got;
    do got = wait4(pid, &status, 0, &usage);
    while (got < 0 && errno == EINTR);
    out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (got < 0)
        out.error = std::string("wait4: ") + std::strerror(errno);
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        out.error = "exit status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        out.error = "ended by signal " + std::to_string(WTERMSIG(status));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return out;
}

// The kind of simulation of a shipped example: the value of its record
// "simu" in params.in.
std::string kind_of(const std::string& example)
{
    std::ifstream in(fs::path(SULVO_SOURCE_DIR) / "examples" / example / "params.in");
    for (std::string l; std::getline(in, l);)
        if (l.find("! simu:") != std::string::npos) return l.substr(0, l.find_first_of(" \t!"));
    return {};
}

// The thread count the program picks for `example` on an n x n grid when
// SULVO_THREADS and OMP_NUM_THREADS are unset: the CPUs available, fitted to
// the work of a pass of the example's kind (the transforms per pass of the
// driver's table of kinds); 0 for a kind not in the table.
int default_threads(const std::string& example, int n)
{
    const std::string kind = kind_of(example);
    for (const sulvo::Kind& k : sulvo::kKinds)
        if (kind == k.name) return cpus::fitted(cpus::choose_count(nullptr, nullptr, cpus::available()),
                                                k.transforms_per_pass, n, n);
    return 0;
}

// threads <= 0: the program's default.
void BM_WholeRun(benchmark::State& state, const std::string& example, int n, int threads)
{
    double wall1 = 0, wallN = 0, cpu1 = 0, cpuN = 0;
    int k = 0;
    for (auto _ : state) {
        Outcome one, many;
        if (threads == 1) {
            many = one = run_program(example, n, 1);
        } else if (k % 2 == 0) {
            many = run_program(example, n, threads);
            if (many.error.empty()) one = run_program(example, n, 1);
        } else {
            one = run_program(example, n, 1);
            if (one.error.empty()) many = run_program(example, n, threads);
        }
        const std::string& error = !many.error.empty() ? many.error : one.error;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(many.wall);
        wall1 += one.wall;
        wallN += many.wall;
        cpu1 += one.cpu;
        cpuN += many.cpu;
        ++k;
    }
    if (k == 0) return;
    const double speedup = wall1 / wallN;
    const int count = threads > 0 ? threads : default_threads(example, n);
    state.counters["wall_1"] = wall1 / k;
    state.counters["wall_N"] = wallN / k;
    state.counters["cpu_1"] = cpu1 / k;
    state.counters["cpu_N"] = cpuN / k;
    state.counters["speedup"] = speedup;
    state.counters["cpu_ratio"] = cpuN / cpu1;
    if (count > 0) state.counters["efficiency"] = speedup / count;
    if (threads <= 0) state.SetLabel(count > 0 ? "N=" + std::to_string(count) : "N unknown");
}

const bool registered = [] {
    for (const char* example : {"fp", "main", "main-asb"})
        for (const int n : {128, 256, 512})
            for (const int threads : {1, 2, 4, 8, 0}) {
                const std::string name = std::string("WholeRun/") + example + "/" + std::to_string(n) +
                                         "/threads:" + (threads > 0 ? std::to_string(threads) : "default");
                const int iterations = n <= 128 ? 3 : n <= 256 ? 2 : 1;
                benchmark::RegisterBenchmark(name.c_str(), BM_WholeRun, std::string(example), n, threads)
                    ->UseManualTime()
                    ->Iterations(iterations)
                    ->Unit(benchmark::kSecond);
            }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
