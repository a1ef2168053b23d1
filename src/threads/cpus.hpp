// The CPUs a run may use and the thread count it takes on them (namespace
// cpus): the affinity mask and the cgroup CPU quota of the process, the
// variables of the environment that set the count or the binding, and the
// default rule that fits the count to the work of a pass of the run's model.
// The thread pool (parallel.hpp) asks here once, before its first job.
//
// Thread count: SULVO_THREADS if set (a positive whole number; anything else
// ends the run with status 2), else the first entry of OMP_NUM_THREADS when it
// is a positive whole number (any other value there is ignored, the variable
// belonging to other programs too), else the CPUs the process may run on: its
// affinity mask (taskset, a container's CPU set, a batch scheduler's
// allocation), no more than its cgroup's CPU quota allows. Any count above
// max_threads is cut to it. SULVO_THREADS is exact: the run takes that many
// threads for every grid. Otherwise the count is a ceiling, and the run takes
// no more threads than a pass of its model keeps busy (threads_for_pass): a
// run whose passes are small stays on one thread. A count that differs from
// the one a variable asked for, or that is above the CPUs, is said in one
// line on standard error (count_note).
//
// Binding: SULVO_BIND=1 on, SULVO_BIND=0 off (anything else ends the run with
// status 2); when SULVO_BIND is unset, the first entry of OMP_PROC_BIND
// decides the way OpenMP programs read it (true, close or spread: on; false:
// off; any other value is ignored); off by default.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cpus {

// Most threads a run takes (a larger count is cut to this).
inline constexpr int max_threads = 256;

// CPUs of the affinity mask of the calling thread (the set the process may
// run on, when nothing has narrowed the thread's own), in increasing order;
// empty when the mask cannot be read.
std::vector<int> affinity_list();
// Their number; 0 when the mask cannot be read.
int affinity();

// CPUs a cgroup CPU quota allows: the quota over the period, rounded up, at
// least 1. cgroup v2: the text of cpu.max, "max 100000" (no quota: no value)
// or "150000 100000" (2). cgroup v1: the texts of cpu.cfs_quota_us and
// cpu.cfs_period_us, a quota of -1 meaning none. Text that is not of that
// form gives no value.
std::optional<int> quota_v2(std::string_view cpu_max);
std::optional<int> quota_v1(std::string_view quota, std::string_view period);

// Reads a file whole; no value when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs the cgroup quotas of the process allow, the smallest over its
// cgroup and the cgroups above it; no value when none is set. `self_cgroup`
// is the text of /proc/self/cgroup: its v2 line "0::/path" is looked up under
// /sys/fs/cgroup (cpu.max), its v1 line naming the cpu controller under
// /sys/fs/cgroup/cpu and /sys/fs/cgroup/cpu,cpuacct (cpu.cfs_quota_us,
// cpu.cfs_period_us). A directory that does not exist is passed over, so that
// in a container, which sees its own cgroup as the root of the mount, the
// quota is found at the root.
std::optional<int> cgroup_quota(std::string_view self_cgroup, const FileReader& read);

// The CPUs the process may run on: affinity(), no more than cgroup_quota() of
// this process; at least 1.
int available();

// "4" -> 4, "007" -> 7, a count of any length above max_threads -> at least
// max_threads + 1; blanks around the number are allowed. Empty, zero, signed,
// non-numeric or trailing text -> no value.
std::optional<int> parse_count(std::string_view text);

// The thread count chosen from the values of SULVO_THREADS and
// OMP_NUM_THREADS (nullptr: unset) and the CPUs available, before the fit to
// the run's passes.
struct Count {
    int threads = 1;                    // threads the pool runs, at most max_threads
    bool exact = false;                 // set by SULVO_THREADS
    const char* variable = nullptr;     // the variable that set the count, if any
    std::string asked;                  // the count it asked for, as written (digits)
    bool above_max = false;             // it asked for more than max_threads
    int cpus = 1;                       // CPUs available
};
// Throws textio::RunError (status 2) for a bad SULVO_THREADS.
Count choose_count(const char* sulvo_threads, const char* omp_num_threads, int cpus);

// Thread count from the environment, before the fit to the run's passes.
// Throws textio::RunError (status 2) for a bad SULVO_THREADS.
Count count_from_env();

// The default rule: the threads a pass of `transforms` 2-D transforms of an
// nx x ny grid keeps busy. One below 256 x 256 samples, and where the pass
// holds less than half a million transformed samples (transforms times
// samples: FP at 256 x 256); otherwise one for every 8192 samples of the
// grid: 8 at 256 x 256, 32 at 512 x 512 (at most max_threads).
int threads_for_pass(int transforms, int nx, int ny);

// The count a run takes: `c.threads` when set by SULVO_THREADS, else no more
// than threads_for_pass (at least 1).
int fitted(const Count& c, int transforms, int nx, int ny);

// The line that says a count asked for by a variable that the run does not
// take as asked, or that is above the CPUs available: the variable, the
// count asked for, the count `running` and why (the most the program runs,
// the work of a pass of `pass`, for instance "Main on 256 x 256 samples", the
// CPUs). Empty when there is nothing to say.
std::string count_note(const Count& c, int running, const std::string& pass = "");

// "true", "close", "spread" -> true, "false" -> false, case and blanks around
// ignored, of the first entry of a list ("spread,close"); anything else -> no
// value.
std::optional<bool> parse_bind(std::string_view text);

// Binding from the environment (see above).
// Throws textio::RunError (status 2) for a bad SULVO_BIND.
bool bind_from_env();

}  // namespace cpus
