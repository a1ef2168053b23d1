// The CPUs a run may use and the thread count it takes: the count and the
// binding read from the environment, the cgroup quota and the affinity mask,
// the default rule by kind and grid, and the line that says a count the run
// does not take as asked.
#include "threads/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/kinds.hpp"
#include "support/testenv.hpp"
#include "files/textio.hpp"

namespace {

using testenv::EnvVar;

// Reading the environment refuses the value `bad` of `var`: an input error
// (status 2) whose message quotes the variable and its value.
template <class Read>
void expect_refused(Read read, const std::string& var, const char* bad)
{
    try {
        read();
        ADD_FAILURE() << "accepted " << var << "=\"" << bad << '"';
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find(var + "=\"" + bad + "\""), std::string::npos) << e.what();
    }
}

// The transforms per pass of a kind, from the driver's table.
int transforms_of(const std::string& kind)
{
    for (const sulvo::Kind& k : sulvo::kKinds)
        if (kind == k.name) return k.transforms_per_pass;
    ADD_FAILURE() << "no kind " << kind;
    return 0;
}

// ---------------------------------------------------------------------------
// The count from the environment
// ---------------------------------------------------------------------------

// A positive whole number of any length: one above max_threads, however long,
// reads as more than max_threads (and is then cut like any other).
TEST(ThreadCount, ParsesPositiveWholeNumbersOnly)
{
    const int above = cpus::max_threads + 1;
    const struct {
        const char* text;
        std::optional<int> n;
    } cases[] = {
        {"1", 1},      {"4", 4},       {" 8 ", 8},    {"\t16\n", 16}, {"007", 7},      {"", std::nullopt},
        {"  ", std::nullopt}, {"0", std::nullopt}, {"000", std::nullopt}, {"-2", std::nullopt},
        {"+3", std::nullopt}, {"3x", std::nullopt}, {"x3", std::nullopt}, {"2.5", std::nullopt},
        {"4 4", std::nullopt}, {"4,2", std::nullopt}, {"256", 256}, {"257", above},
        {"999999999", above}, {"1000000000", above}, {"99999999999", above},
        {"123456789012345678901234567890", above},
    };
    for (const auto& c : cases) {
        const std::optional<int> n = cpus::parse_count(c.text);
        ASSERT_EQ(n.has_value(), c.n.has_value()) << '"' << c.text << '"';
        if (n) {
            EXPECT_EQ(*n > cpus::max_threads ? above : *n, c.n) << '"' << c.text << '"';
        }
    }
}

TEST(ThreadCount, EnvironmentChoosesTheCount)
{
    const int all = std::min(cpus::available(), cpus::max_threads);
    const struct {
        std::optional<std::string> sulvo, omp;
        int n;
    } cases[] = {
        {std::nullopt, std::nullopt, all},
        {"3", std::nullopt, 3},
        {"3", "5", 3},           // SULVO_THREADS wins
        {std::nullopt, "5", 5},
        {std::nullopt, "6,2", 6},  // nested OpenMP list: its first level
        {std::nullopt, "many", all},
        {std::nullopt, "0", all},
        {"100000", std::nullopt, cpus::max_threads},
        {"1000000000", std::nullopt, cpus::max_threads},
        {std::nullopt, "99999999999999", cpus::max_threads},
    };
    for (const auto& c : cases) {
        EnvVar s("SULVO_THREADS", c.sulvo), o("OMP_NUM_THREADS", c.omp);
        EXPECT_EQ(cpus::count_from_env().threads, c.n) << c.sulvo.value_or("-") << " " << c.omp.value_or("-");
    }
}

TEST(ThreadCount, BadSulvoThreadsIsAnInputError)
{
    for (const char* bad : {"", "zero", "0", "-1", "2 threads", "1e9"}) {
        EnvVar s("SULVO_THREADS", bad), o("OMP_NUM_THREADS", "4");
        expect_refused([] { cpus::count_from_env(); }, "SULVO_THREADS", bad);
    }
}

// ---------------------------------------------------------------------------
// The CPUs of the process
// ---------------------------------------------------------------------------

// The CPUs a cgroup quota allows: quota over period rounded up, at least one;
// no quota ("max", -1) and text that is not a quota allow any number.
TEST(Cpus, CgroupQuotaInCpus)
{
    const struct {
        const char* text;
        std::optional<int> cpus;
    } v2[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000\n", 1},
        {"1 100000", 1},                {"400000 100000", 4},   {"", std::nullopt},   {"200000", std::nullopt},
        {"2e5 100000", std::nullopt},   {"-1 100000", std::nullopt},
    };
    for (const auto& c : v2) EXPECT_EQ(cpus::quota_v2(c.text), c.cpus) << '"' << c.text << '"';
    const struct {
        const char *quota, *period;
        std::optional<int> cpus;
    } v1[] = {
        {"-1\n", "100000\n", std::nullopt}, {"300000\n", "100000\n", 3}, {"250000", "100000", 3},
        {"20000", "100000", 1},             {"100000", "0", std::nullopt}, {"x", "100000", std::nullopt},
    };
    for (const auto& c : v1) EXPECT_EQ(cpus::quota_v1(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// The quota found from /proc/self/cgroup: the v2 cgroup and those above it
// (the smallest quota wins), the v1 cpu controller under either usual mount,
// a container that sees its cgroup as the root of the mount, and a process
// with no quota anywhere.
TEST(Cpus, CgroupQuotaFoundFromTheProcessCgroup)
{
    using Files = std::map<std::string, std::string>;
    const struct {
        const char* name;
        const char* self;
        Files files;
        std::optional<int> cpus;
    } cases[] = {
        {"v2 own", "0::/batch/job7\n", {{"/sys/fs/cgroup/batch/job7/cpu.max", "200000 100000\n"},
                                        {"/sys/fs/cgroup/batch/cpu.max", "max 100000\n"}}, 2},
        {"v2 parent smaller", "0::/batch/job7\n", {{"/sys/fs/cgroup/batch/job7/cpu.max", "800000 100000\n"},
                                                   {"/sys/fs/cgroup/batch/cpu.max", "300000 100000\n"}}, 3},
        {"v2 none", "0::/user.slice/session-2.scope\n",
         {{"/sys/fs/cgroup/user.slice/session-2.scope/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2 container", "0::/kubepods/pod1\n", {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 2},
        {"v1 cpu,cpuacct", "12:memory:/docker/ab\n4:cpu,cpuacct:/docker/ab\n0::/\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/docker/ab/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/ab/cpu.cfs_period_us", "100000\n"}}, 4},
        {"v1 cpu, container root", "3:cpuacct,cpu:/docker/ab\n2:cpuset:/docker/ab\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 cpuset only", "2:cpuset:/docker/ab\n",
         {{"/sys/fs/cgroup/cpuset/docker/ab/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/docker/ab/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
        {"v1 none", "1:cpu:/\n0::/\n", {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
                                        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
        {"nothing readable", "0::/\n", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Files& files = c.files;
        auto read = [&files](const std::string& path) -> std::optional<std::string> {
            const auto f = files.find(path);
            if (f == files.end()) return std::nullopt;
            return f->second;
        };
        EXPECT_EQ(cpus::cgroup_quota(c.self, read), c.cpus) << c.name;
    }
}

// The default count follows the CPUs the process may run on: a thread whose
// mask allows one CPU (as under taskset -c) gets one thread, two CPUs two.
TEST(Cpus, DefaultFollowsTheAffinityMask)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) list.push_back(c);
    EnvVar s("SULVO_THREADS", std::nullopt), o("OMP_NUM_THREADS", std::nullopt);
    EXPECT_EQ(cpus::affinity(), static_cast<int>(list.size()));
    EXPECT_EQ(cpus::affinity_list(), list);
    for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
        if (list.size() < k) break;
        // A thread of its own, so that the mask of the test's thread stays.
        int seen = 0, count = 0, available = 0;
        std::vector<int> seen_list;
        std::thread([&] {
            cpu_set_t few;
            CPU_ZERO(&few);
            for (std::size_t i = 0; i < k; ++i) CPU_SET(list[i], &few);
            if (sched_setaffinity(0, sizeof few, &few) != 0) return;
            seen = cpus::affinity();
            seen_list = cpus::affinity_list();
            available = cpus::available();
            count = cpus::count_from_env().threads;
        }).join();
        EXPECT_EQ(seen, static_cast<int>(k));
        EXPECT_EQ(seen_list, std::vector<int>(list.begin(), list.begin() + static_cast<long>(k)));
        EXPECT_GE(available, 1);
        EXPECT_LE(available, static_cast<int>(k));
        EXPECT_EQ(count, available);
    }
}

// ---------------------------------------------------------------------------
// The default rule
// ---------------------------------------------------------------------------

// The threads a run takes by kind and grid when nothing sets the count, on 1,
// 2, 4, 8 and 64 CPUs: one below 256 x 256, where sharing was measured not to
// pay, and for FP at 256 x 256 (little work in a pass); else one for every
// 8192 samples of the grid (8 at 256 x 256, 32 at 512 x 512), no more than
// the CPUs nor max_threads.
TEST(DefaultRule, ThreadsByKindAndGridCappedByTheCpus)
{
    const int cpu_counts[] = {1, 2, 4, 8, 64};
    const struct {
        const char* kind;
        int n;
        int threads;   // with CPUs to spare
    } cases[] = {
        {"FP", 64, 1},          {"FP", 128, 1},       {"FP", 256, 1},        {"FP", 512, 32},
        {"FP", 2048, 256},      {"DC", 128, 1},       {"DC", 256, 8},        {"DC", 512, 32},
        {"CITF", 64, 1},        {"CITF", 128, 1},     {"CITF", 256, 8},      {"Main", 64, 1},
        {"Main", 128, 1},       {"Main", 256, 8},     {"Main", 512, 32},     {"Main&VSB", 128, 1},
        {"Main&VSB", 256, 8},   {"Main&ASB", 64, 1},  {"Main&ASB", 128, 1},  {"Main&ASB", 256, 8},
        {"Main&ASB", 1024, 128}, {"Free", 128, 1},    {"Free", 256, 8},
    };
    for (const auto& c : cases) {
        const int transforms = transforms_of(c.kind);
        EXPECT_EQ(cpus::threads_for_pass(transforms, c.n, c.n), c.threads) << c.kind << " " << c.n;
        for (const int n : cpu_counts) {
            const cpus::Count available = cpus::choose_count(nullptr, nullptr, n);
            EXPECT_EQ(cpus::fitted(available, transforms, c.n, c.n), std::min(c.threads, n))
                << c.kind << " " << c.n << " on " << n << " CPUs";
        }
    }
    // An oblong grid counts its samples: 512 x 128 as 256 x 256.
    EXPECT_EQ(cpus::threads_for_pass(transforms_of("Main"), 512, 128), 8);
    EXPECT_EQ(cpus::threads_for_pass(transforms_of("Main"), 512, 64), 1);
    EXPECT_EQ(cpus::threads_for_pass(transforms_of("FP"), 128, 512), 1);
}

// OMP_NUM_THREADS is a ceiling like the CPUs, which the work of a pass may
// lower; SULVO_THREADS is taken as it is whatever the pass.
TEST(DefaultRule, SulvoThreadsIsExactAndOmpNumThreadsACeiling)
{
    const int main = transforms_of("Main"), fp = transforms_of("FP");
    const struct {
        const char *sulvo, *omp;
        int cpus, transforms, n, threads;
    } cases[] = {
        {"3", nullptr, 8, fp, 64, 3},     {"1", nullptr, 8, main, 512, 1},  {"8", nullptr, 2, fp, 128, 8},
        {nullptr, "3", 8, main, 512, 3},  {nullptr, "6", 2, main, 512, 6},  {nullptr, "4", 8, fp, 128, 1},
        {nullptr, "64", 64, main, 256, cpus::threads_for_pass(main, 256, 256)},
    };
    for (const auto& c : cases) {
        const cpus::Count count = cpus::choose_count(c.sulvo, c.omp, c.cpus);
        EXPECT_EQ(cpus::fitted(count, c.transforms, c.n, c.n), c.threads)
            << (c.sulvo ? c.sulvo : "-") << " " << (c.omp ? c.omp : "-") << " on " << c.cpus << ", " << c.n;
    }
}

// ---------------------------------------------------------------------------
// What is said about the count
// ---------------------------------------------------------------------------

// One line, when a variable asked for a count the run does not take as asked
// (above max_threads, or more than a pass keeps busy: said why) or the run
// takes more threads than it has CPUs; nothing for a count taken as asked
// within the CPUs, nor for the program's own default. A count above
// max_threads is said the same way whatever its length.
TEST(CountNote, SaysWhyTheCountIsNotTheOneAskedFor)
{
    const std::string fp = "FP on 128 x 128 samples";
    const struct {
        const char *sulvo, *omp;
        int cpus, running;
        std::vector<std::string> said;   // empty: no line
        std::vector<std::string> unsaid;
    } cases[] = {
        {nullptr, nullptr, 4, 4, {}, {}},
        {nullptr, nullptr, 4, 1, {}, {}},
        {"4", nullptr, 4, 4, {}, {}},
        {"1", nullptr, 2, 1, {}, {}},
        {"2", "16", 4, 2, {}, {}},
        {nullptr, "3,8", 4, 3, {}, {}},
        {"8", nullptr, 2, 8,
         {"SULVO_THREADS asks for 8 threads, more than the 2 CPUs this run may use; running 8"}, {}},
        {"2", nullptr, 1, 2, {"asks for 2 threads, more than the 1 CPU this run may use; running 2"}, {}},
        {"999999999", nullptr, 4, 256,
         {"SULVO_THREADS asks for 999999999 threads, more than the 256 the program runs and more than the 4 CPUs",
          "; running 256"}, {}},
        {"1000000000", nullptr, 4, 256,
         {"SULVO_THREADS asks for 1000000000 threads, more than the 256 the program runs and more than the 4 CPUs",
          "; running 256"}, {}},
        {" 0099999999999999999999 ", nullptr, 512, 256,
         {"SULVO_THREADS asks for 99999999999999999999 threads, more than the 256 the program runs; running 256"},
         {"CPU"}},
        {nullptr, "4", 2, 1, {"OMP_NUM_THREADS asks for 4 threads; running 1, as a pass of " + fp +
                               " is too little work to share"}, {"CPU"}},
        {nullptr, "4", 8, 1, {"OMP_NUM_THREADS asks for 4 threads; running 1, as a pass of " + fp}, {"CPU"}},
        {nullptr, "8", 4, 3, {"OMP_NUM_THREADS asks for 8 threads; running 3, as many as a pass of " + fp +
                               " keeps busy"}, {"CPU"}},
        {nullptr, "8", 2, 3, {"asks for 8 threads, more than the 2 CPUs this run may use; running 3, as many as"}, {}},
        {nullptr, "6", 4, 6, {"OMP_NUM_THREADS asks for 6 threads, more than the 4 CPUs this run may use; running 6"},
         {}},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.sulvo ? c.sulvo : "-") + " " + (c.omp ? c.omp : "-") + " on " +
                                  std::to_string(c.cpus) + ", running " + std::to_string(c.running);
        const std::string line = cpus::count_note(cpus::choose_count(c.sulvo, c.omp, c.cpus), c.running, fp);
        EXPECT_EQ(line.empty(), c.said.empty()) << label << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << label;
        if (!line.empty()) {
            EXPECT_EQ(line.rfind("sulvo: ", 0), 0u) << line;
        }
        for (const std::string& part : c.said) EXPECT_NE(line.find(part), std::string::npos) << label << ": " << line;
        for (const std::string& part : c.unsaid) EXPECT_EQ(line.find(part), std::string::npos) << label << ": " << line;
    }
}

// A count that is not taken as asked is said once on standard error, with the
// count the run uses: the one asked for (SULVO_THREADS above the CPUs), or
// one thread and why (OMP_NUM_THREADS, fitted to the FP arm's small passes);
// the program's own default says nothing. The files are the same as on one
// thread.
TEST(CountNote, SaidOnceOnStandardError)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    const std::string above = std::to_string(cpus::affinity() + 1);
    const std::string bin = std::string("env -u SULVO_THREADS -u OMP_NUM_THREADS ");
    const std::string results = dir.results() + "/results.out";
    std::string ref;
    auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    const struct {
        std::string env, said;
    } cases[] = {
        {"SULVO_THREADS=1", ""},
        {"", ""},
        {"SULVO_THREADS=" + above,
         "sulvo: SULVO_THREADS asks for " + above + " threads, more than the " + std::to_string(cpus::affinity()) +
             (cpus::affinity() == 1 ? " CPU" : " CPUs") + " this run may use; running " + above + "\n"},
        {"OMP_NUM_THREADS=" + above, "sulvo: OMP_NUM_THREADS asks for " + above +
                                         " threads; running 1, as a pass of FP on 128 x 128 samples is too little "
                                         "work to share\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(results);
        std::string out, err;
        ASSERT_EQ(testenv::run(bin + c.env + " " + SULVO_BINARY, "n\n", out, err), 0) << c.env << "\n" << err;
        EXPECT_EQ(count(out + err, "asks for"), c.said.empty() ? 0 : 1) << c.env << "\n" << out << err;
        if (!c.said.empty()) {
            EXPECT_EQ(count(err, c.said), 1) << err;
        }
        const std::string text = testenv::read_file(results);
        if (ref.empty()) ref = text;
        EXPECT_TRUE(!text.empty() && text == ref) << c.env;
    }
}

// ---------------------------------------------------------------------------
// Binding to CPUs
// ---------------------------------------------------------------------------

TEST(Binding, ReadsOpenMpProcBind)
{
    const struct {
        const char* text;
        std::optional<bool> on;
    } cases[] = {
        {"true", true},   {"close", true},  {"spread", true},        {"TRUE", true},
        {" Spread ", true}, {"spread,close", true}, {"false", false}, {"False", false},
        {"false,spread", false}, {"", std::nullopt}, {"1", std::nullopt}, {"master", std::nullopt},
        {"yes", std::nullopt}, {"truex", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpus::parse_bind(c.text), c.on) << '"' << c.text << '"';
}

TEST(Binding, EnvironmentChoosesTheBinding)
{
    const struct {
        std::optional<std::string> sulvo, omp;
        bool on;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "true", true},
        {std::nullopt, "false", false},
        {std::nullopt, "anything", false},   // ignored, as OpenMP programs do
        {"1", std::nullopt, true},
        {" 1 ", "false", true},              // SULVO_BIND wins
        {"0", "spread", false},
    };
    for (const auto& c : cases) {
        EnvVar s("SULVO_BIND", c.sulvo), o("OMP_PROC_BIND", c.omp);
        EXPECT_EQ(cpus::bind_from_env(), c.on) << c.sulvo.value_or("-") << " " << c.omp.value_or("-");
    }
    for (const char* bad : {"", "true", "2", "yes"}) {
        EnvVar s("SULVO_BIND", bad), o("OMP_PROC_BIND", "true");
        expect_refused([] { cpus::bind_from_env(); }, "SULVO_BIND", bad);
    }
}

}  // namespace
