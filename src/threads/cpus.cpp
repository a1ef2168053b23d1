/*
 * Works out how many threads a run uses and whether they are bound to CPUs. available() takes the
 * CPUs in the affinity mask, or the hardware count when the mask cannot be read, and lowers that
 * to the smallest cgroup CPU quota found (v2 cpu.max or v1 cfs quota and period). choose_count()
 * applies SULVO_THREADS or OMP_NUM_THREADS to that figure and caps it at max_threads. fitted()
 * then trims the count for each pass by its grid size, and count_note() explains any cut.
 * bind_from_env() reads the binding from SULVO_BIND or OMP_PROC_BIND.
 */
#include "threads/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "files/textio.hpp"

namespace cpus {

namespace {

std::string_view trim_blanks(std::string_view text)
{
    // Only space, tab, newline and carriage return count as blanks.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text)
{
    // No sign is accepted, so "+4" and "-1" both fail here.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A whole number of a cgroup file ("150000", "-1"), blanks and line end
// around it allowed; anything else -> no value.
std::optional<long long> whole_number(std::string_view text)
{
    int v = 0;
    // The word "max" in a v2 cpu.max file fails to parse, so an unlimited quota gives no value.
    if (!textio::parse_int(trim_blanks(text), v)) return std::nullopt;
    return v;
}

// ceil(quota / period), at least 1; no value unless both are positive.
std::optional<int> quota_over_period(std::optional<long long> quota, std::optional<long long> period)
{
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // Rounds up, for example quota 150000 over period 100000 gives (150000 + 99999) / 100000 = 2;
    // the result is then kept within 1..max_threads.
    const long long n = (*quota + *period - 1) / *period;
    return static_cast<int>(n < 1 ? 1 : (n > max_threads ? max_threads : n));
}

std::optional<std::string> read_whole_file(const std::string& path)
{
    std::ifstream in(path);
    // A file that cannot be opened or fails mid-read gives no value, which callers treat as no
    // limit.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

std::vector<int> affinity_list()
{
    std::vector<int> list;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's mask; on failure the list stays empty.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) list.push_back(c);
    return list;
}

int affinity()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Returns 0 on failure, which available() takes as no count from the mask.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

std::optional<int> quota_v2(std::string_view cpu_max)
{
    cpu_max = trim_blanks(cpu_max);
    const std::size_t gap = cpu_max.find(' ');
    // A v2 line needs both fields split by a space, for example "200000 100000", which gives 2.
    if (gap == std::string_view::npos) return std::nullopt;
    return quota_over_period(whole_number(cpu_max.substr(0, gap)), whole_number(cpu_max.substr(gap + 1)));
}

std::optional<int> quota_v1(std::string_view quota, std::string_view period)
{
    return quota_over_period(whole_number(quota), whole_number(period));
}

std::optional<int> cgroup_quota(std::string_view self_cgroup, const FileReader& read)
{
    // Keeps the smallest quota over every line and every directory level, so the tightest limit
    // anywhere up the tree wins.
    std::optional<int> least;
    auto take = [&least](std::optional<int> n) {
        if (n && (!least || *n < *least)) least = n;
    };
    // Each directory from the cgroup's own up to the root of the mount.
    auto each_level = [](const std::string& root, std::string path, auto&& look) {
        for (;;) {
            while (!path.empty() && path.back() == '/') path.pop_back();
            look(root + path + "/");
            if (path.empty()) return;
            // Cuts the last component, for example "/a/b" then "/a" then "", so root/a/b/, root/a/
            // and root/ are each read once.
            path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        }
    };
    std::string_view rest = self_cgroup;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // hierarchy-ID:controllers:path
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        // Lines with fewer than two colons are skipped.
        if (c2 == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string path(line.substr(c2 + 1));
        // The v2 unified hierarchy has id 0 and an empty controller list.
        if (id == "0" && controllers.empty()) {
            each_level("/sys/fs/cgroup", path, [&](const std::string& dir) {
                if (const auto text = read(dir + "cpu.max")) take(quota_v2(*text));
            });
            continue;
        }
        bool cpu = false;
        for (std::string_view list = controllers; !list.empty();) {
            const std::size_t comma = list.find(',');
            cpu = cpu || list.substr(0, comma) == "cpu";
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
        if (!cpu) continue;
        for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
            each_level(root, path, [&](const std::string& dir) {
                const auto quota = read(dir + "cpu.cfs_quota_us");
                // The period file is read only when the quota file exists.
                const auto period = quota ? read(dir + "cpu.cfs_period_us") : std::nullopt;
                if (quota && period) take(quota_v1(*quota, *period));
            });
    }
    return least;
}

int available()
{
    // Falls back to the hardware count, and to 1 when that is unknown too.
    int n = affinity();
    if (n < 1) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : static_cast<int>(hw);
    }
    // Without /proc/self/cgroup no quota applies and the affinity count stands.
    if (const auto text = read_whole_file("/proc/self/cgroup"))
        if (const auto q = cgroup_quota(*text, read_whole_file); q && *q < n) n = *q;
    return n;
}

std::optional<int> parse_count(std::string_view text)
{
    text = trim_blanks(text);
    if (!all_digits(text)) return std::nullopt;
    // A count too long for an int asks for more threads than any machine
    // has: it is cut like any other count above max_threads.
    int v = 0;
    // The text is known to be all digits here, so a failed parse means an overflow; max_threads +
    // 1 makes the caller cut it to max_threads. "0" is still rejected below.
    if (!textio::parse_int(text, v)) v = max_threads + 1;
    if (v < 1) return std::nullopt;
    return v;
}

Count choose_count(const char* sulvo_threads, const char* omp_num_threads, int cpus)
{
    Count c;
    c.cpus = cpus < 1 ? 1 : cpus;
    std::string_view text;
    std::optional<int> n;
    // SULVO_THREADS takes precedence and is exact: a bad value stops the run with code 2, and
    // fitted() never trims it.
    if (sulvo_threads != nullptr) {
        text = trim_blanks(sulvo_threads);
        n = parse_count(text);
        if (!n)
            throw textio::RunError(2, std::string("sulvo: environment variable SULVO_THREADS=\"") + sulvo_threads +
                                          "\" is not a positive whole number of threads");
        c.variable = "SULVO_THREADS";
        c.exact = true;
    } else if (omp_num_threads != nullptr) {
        const std::string_view v(omp_num_threads);
        // Only the first entry of a comma list is read; an unusable value is ignored, and the
        // count then falls back to the CPUs.
        text = trim_blanks(v.substr(0, v.find(',')));
        n = parse_count(text);
        if (n) c.variable = "OMP_NUM_THREADS";
    }
    if (c.variable == nullptr) {
        c.threads = c.cpus > max_threads ? max_threads : c.cpus;
        return c;
    }
    // Leading zeros are dropped for the note, so "008" is reported as 8; the min guards the npos
    // that find_first_not_of returns.
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
    c.asked = std::string(text);
    c.above_max = *n > max_threads;
    c.threads = c.above_max ? max_threads : *n;
    return c;
}

Count count_from_env()
{
    return choose_count(std::getenv("SULVO_THREADS"), std::getenv("OMP_NUM_THREADS"), available());
}

// The default rule, measured on idle pinned CPUs (bench/README.md). Below
// 256 x 256 samples, and where a pass holds less than half a million
// transformed samples (transforms per pass times samples: FP at 256 x 256),
// one thread: there threads paid only on CPUs that share a cache, and cost up
// to three times the CPU time on others. Above, one thread per
// samples_per_thread samples of the grid, so that a thread's share of a field
// stays large against the cost of handing a job out.
constexpr std::size_t shared_grid_samples = 256 * 256;
constexpr std::size_t shared_pass_work = 500'000;
constexpr std::size_t samples_per_thread = 8192;

int threads_for_pass(int transforms, int nx, int ny)
{
    // Negative sizes count as zero, which gives one thread.
    const auto size = [](int n) { return static_cast<std::size_t>(n < 0 ? 0 : n); };
    const std::size_t samples = size(nx) * size(ny), work = size(transforms) * samples;
    // At or above 256 x 256 samples, samples / 8192 is at least 8. For example 512 x 512 with 4
    // transforms gives work 1048576 and 32 threads before the cap, while 256 x 256 with 7
    // transforms gives work 458752, below 500000, so 1.
    if (samples < shared_grid_samples || work < shared_pass_work) return 1;
    const std::size_t n = samples / samples_per_thread;
    return n > max_threads ? max_threads : static_cast<int>(n);
}

int fitted(const Count& c, int transforms, int nx, int ny)
{
    // An exact count bypasses the per-pass rule; otherwise the smaller of the pass rule and the
    // chosen count is used.
    if (c.exact) return c.threads;
    const int most = threads_for_pass(transforms, nx, ny);
    return most < c.threads ? most : c.threads;
}

std::string count_note(const Count& c, int running, const std::string& pass)
{
    if (c.variable == nullptr) return {};
    const bool cut = c.above_max || running != c.threads;
    // Says nothing when no variable was set, or when the request was met in full within the CPUs
    // this run may use.
    if (!cut && running <= c.cpus) return {};
    std::string line = std::string("sulvo: ") + c.variable + " asks for " + c.asked + " threads";
    const std::string cpus = std::to_string(c.cpus) + (c.cpus == 1 ? " CPU" : " CPUs");
    if (c.above_max) line += ", more than the " + std::to_string(max_threads) + " the program runs";
    if (running > c.cpus)
        line += std::string(c.above_max ? " and" : ",") + " more than the " + cpus + " this run may use";
    line += "; running " + std::to_string(running);
    // The reason is given only when fewer threads than asked are running and a pass name is known.
    if (running < c.threads && !pass.empty())
        line += running == 1 ? ", as a pass of " + pass + " is too little work to share"
                             : ", as many as a pass of " + pass + " keeps busy";
    return line;
}

std::optional<bool> parse_bind(std::string_view text)
{
    // Reads only the first entry of a comma list and lowercases it, so "Spread,close" counts as
    // true.
    std::string v(trim_blanks(text.substr(0, text.find(','))));
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (v == "true" || v == "close" || v == "spread") return true;
    if (v == "false") return false;
    return std::nullopt;
}

bool bind_from_env()
{
    if (const char* s = std::getenv("SULVO_BIND")) {
        const std::string_view v = trim_blanks(s);
        if (v == "1") return true;
        if (v == "0") return false;
        // SULVO_BIND accepts only 0 or 1 and stops the run otherwise, while an unrecognised
        // OMP_PROC_BIND value simply means no binding.
        throw textio::RunError(2, std::string("sulvo: environment variable SULVO_BIND=\"") + s +
                                      "\" is neither 0 nor 1");
    }
    if (const char* s = std::getenv("OMP_PROC_BIND")) return parse_bind(s).value_or(false);
    return false;
}

}  // namespace cpus
