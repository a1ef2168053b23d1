// The thread pool of the propagation: chunking, the inline path below the work
// threshold and its value from the environment, and results that are the same
// to the last bit for any number of threads (transforms, propagation, the FP
// arm, the power-recycled arm and the whole program).
#include "threads/parallel.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interferometers/cavrec.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/fft.hpp"
#include "propagation/plainfft.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

const int thread_counts[] = {1, 2, 3, 8};

bool same_bits(const field& a, const field& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}

field random_field(std::size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    field f(n);
    for (cplx& z : f) z = cplx(u(gen), u(gen) * 1e3);
    return f;
}

using testenv::EnvVar;

// Thread count, binding and work threshold of the pool for one test,
// restored after.
class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        threads_ = parallel::threads();
        bind_ = parallel::bind();
        min_work_ = parallel::min_work();
    }
    void TearDown() override
    {
        parallel::set_threads(threads_);
        parallel::set_bind(bind_);
        parallel::set_min_work(min_work_);
    }
    // n threads, every job of two or more items shared out.
    static void use(int n)
    {
        parallel::set_threads(n);
        parallel::set_min_work(0);
    }

private:
    int threads_ = 1;
    bool bind_ = false;
    std::size_t min_work_ = 0;
};

// ---------------------------------------------------------------------------
// The work threshold from the environment
// ---------------------------------------------------------------------------

// SULVO_THREADS sets the count exactly, so every grid is then shared out;
// left to itself (OMP_NUM_THREADS belongs to other programs too), the program
// keeps small grids on one thread.
TEST(ThreadCount, SulvoThreadsSharesEveryGrid)
{
    const struct {
        std::optional<std::string> sulvo, omp;
        std::size_t min_work;
    } cases[] = {
        {std::nullopt, std::nullopt, parallel::default_min_work},
        {"3", std::nullopt, 0},
        {"1", "4", 0},
        {std::nullopt, "4", parallel::default_min_work},
    };
    for (const auto& c : cases) {
        EnvVar s("SULVO_THREADS", c.sulvo), o("OMP_NUM_THREADS", c.omp);
        EXPECT_EQ(parallel::min_work_from_env(), c.min_work) << c.sulvo.value_or("-") << " " << c.omp.value_or("-");
    }
}

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------

// What a job did with the sub-ranges it was cut into: how often each item was
// visited, how many sub-ranges there were, the shortest and the longest.
struct Cover {
    std::vector<std::atomic<int>> hits;
    std::atomic<int> parts{0}, shortest{1 << 30}, longest{0};
    explicit Cover(int end) : hits(static_cast<std::size_t>(end + 1)) {}
    void operator()(int lo, int hi)
    {
        ++parts;
        for (int i = lo; i < hi; ++i) ++hits[static_cast<std::size_t>(i)];
        int l = hi - lo;
        for (int s = shortest.load(); l < s && !shortest.compare_exchange_weak(s, l);) {}
        for (int g = longest.load(); l > g && !longest.compare_exchange_weak(g, l);) {}
    }
    // Every item of [b, e) visited once, nothing outside it.
    void expect_once(int b, int e, int threads) const
    {
        for (int i = 0; i <= e; ++i)
            EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), i >= b && i < e ? 1 : 0)
                << threads << " threads, [" << b << "," << e << ") item " << i;
    }
};

// Every item of the range is visited exactly once, in contiguous chunks of
// near-equal length, one per thread at most, for any range and thread count
// (40 threads: jobs of more than 32 chunks, which the pool hands out in
// order instead of by thread).
TEST_F(Pool, ChunksCoverTheRangeOnce)
{
    const std::pair<int, int> ranges[] = {{0, 0}, {0, 1}, {0, 2}, {5, 8}, {0, 7}, {3, 67}, {0, 1024}};
    std::vector<int> counts(std::begin(thread_counts), std::end(thread_counts));
    counts.push_back(40);
    for (int n : counts) {
        use(n);
        for (auto [b, e] : ranges) {
            Cover cover(e);
            parallel::for_chunks(b, e, 1, [&](int lo, int hi) { cover(lo, hi); });
            cover.expect_once(b, e, n);
            EXPECT_EQ(cover.parts.load(), std::min(n, e - b)) << n << " threads, [" << b << "," << e << ")";
            if (e > b) {
                EXPECT_LE(cover.longest.load() - cover.shortest.load(), 1);
            }
        }
    }
}

// The same with several pieces per thread: every item once, pieces of
// near-equal length, at most `per` per thread and 32 in all (40 threads: one
// per thread).
TEST_F(Pool, PiecesCoverTheRangeOnce)
{
    const struct {
        int threads, per, most;   // most: pieces of a long range
    } cases[] = {{1, 4, 1}, {2, 4, 8}, {3, 4, 12}, {8, 4, 32}, {8, 8, 32}, {40, 4, 40}};
    const std::pair<int, int> ranges[] = {{0, 1}, {0, 2}, {5, 8}, {3, 67}, {0, 1024}};
    for (const auto& c : cases) {
        use(c.threads);
        for (auto [b, e] : ranges) {
            Cover cover(e);
            parallel::for_pieces(b, e, 1, c.per, [&](int lo, int hi) { cover(lo, hi); });
            cover.expect_once(b, e, c.threads);
            EXPECT_EQ(cover.parts.load(), std::min(c.most, e - b)) << c.threads << " threads, [" << b << "," << e << ")";
            EXPECT_LE(cover.longest.load() - cover.shortest.load(), 1);
        }
    }
}

// The follow-up of each piece runs on the calling thread, in ascending order,
// once per piece and only after the piece itself is complete: a running sum
// over what the pieces write sees every item written, in item order.
TEST_F(Pool, FollowUpTakesThePiecesInOrderOnceEachIsDone)
{
    for (int threads : {1, 2, 3, 8}) {
        use(threads);
        for (int len : {1, 2, 7, 64, 1000}) {
            std::vector<int> item(static_cast<std::size_t>(len), 0);
            std::vector<int> order;
            order.reserve(static_cast<std::size_t>(len));
            bool on_caller = true;
            const std::thread::id caller = std::this_thread::get_id();
            parallel::for_pieces_then(
                0, len, 1, 4,
                [&](int lo, int hi) {
                    for (int i = lo; i < hi; ++i) {
                        // A little work per item, so that the pieces overlap.
                        volatile double x = i;
                        for (int k = 0; k < 200; ++k) x = x * 1.0000001 + 1;
                        item[static_cast<std::size_t>(i)] = i + 1;
                    }
                },
                [&](int lo, int hi) {
                    on_caller = on_caller && std::this_thread::get_id() == caller;
                    for (int i = lo; i < hi; ++i) order.push_back(item[static_cast<std::size_t>(i)]);
                });
            std::vector<int> expected(static_cast<std::size_t>(len));
            for (int i = 0; i < len; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
            EXPECT_EQ(order, expected) << threads << " threads, " << len << " items";
            EXPECT_TRUE(on_caller) << threads << " threads";
        }
    }
}

// An exception thrown in a job (memory running out for a thread's scratch,
// say) reaches the calling thread once every thread has left the job, from a
// piece run by a worker, a piece run by the caller or a follow-up; the pool
// then shares the next job out as before. The caller's piece waits until a
// worker has taken a piece of its own, so that a worker runs one in every
// case.
TEST_F(Pool, AnExceptionOfAJobReachesTheCaller)
{
    enum Thrower { worker, caller, follow_up };
    for (const Thrower who : {worker, caller, follow_up}) {
        SCOPED_TRACE(who);
        use(2);
        const std::thread::id me = std::this_thread::get_id();
        std::atomic<bool> worker_in{false};
        const auto piece = [&](int, int) {
            if (std::this_thread::get_id() != me) {
                worker_in = true;
                if (who == worker) throw std::bad_alloc();
                return;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!worker_in && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            ASSERT_TRUE(worker_in) << "no worker took a piece within 60 s";
            if (who == caller) throw std::runtime_error("the caller's piece");
        };
        const auto then = [&](int, int) {
            if (who == follow_up) throw std::length_error("a follow-up");
        };
        try {
            if (who == follow_up) parallel::for_pieces_then(0, 2, 2, 1, piece, then);
            else parallel::for_chunks(0, 2, 2, piece);
            ADD_FAILURE() << "no exception reached the caller";
        } catch (const std::bad_alloc&) {
            EXPECT_EQ(who, worker);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(who, caller) << e.what();
        } catch (const std::length_error& e) {
            EXPECT_EQ(who, follow_up) << e.what();
        }
        // The next job is shared out and covers its range once.
        const unsigned long long shared = parallel::shared_jobs();
        Cover cover(100);
        parallel::for_pieces(0, 100, 100, 4, [&](int lo, int hi) { cover(lo, hi); });
        cover.expect_once(0, 100, 2);
        EXPECT_EQ(parallel::shared_jobs(), shared + 1);
    }
}

// An idle pool sleeps: after a job, threads with nothing to do give their
// cores back within about the time of a job, so the process burns next to no
// CPU while its calling thread waits.
TEST_F(Pool, IdleThreadsSleep)
{
    use(8);
    std::vector<double> v(1 << 16, 1.0);
    parallel::for_pieces(0, static_cast<int>(v.size()), 1, 4, [&](int lo, int hi) {
        for (int i = lo; i < hi; ++i) v[static_cast<std::size_t>(i)] *= 2;
    });
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Seven spinning workers would burn 2.1 s of CPU in that time.
    EXPECT_LT(cpu() - before, 0.1);
}

// Below the work threshold, with one thread, for a single item and inside
// another job, the whole range runs on the calling thread in one call.
TEST_F(Pool, SmallJobsStayOnTheCallingThread)
{
    parallel::set_threads(4);
    parallel::set_min_work(1000);
    const auto caller = std::this_thread::get_id();
    // True when fn ran once, over the whole range, on this thread.
    auto inline_call = [&](int b, int e, std::size_t work) {
        std::atomic<int> calls{0};
        std::atomic<bool> whole{true};
        const auto before = parallel::shared_jobs();
        parallel::for_chunks(b, e, work, [&](int lo, int hi) {
            ++calls;
            if (std::this_thread::get_id() != caller || lo != b || hi != e) whole = false;
        });
        return calls == 1 && whole && parallel::shared_jobs() == before;
    };
    EXPECT_TRUE(inline_call(0, 64, 999));    // below the threshold
    EXPECT_TRUE(inline_call(0, 1, 5000));    // one item
    EXPECT_FALSE(inline_call(0, 64, 1000));  // at the threshold: shared out
    parallel::set_threads(1);
    EXPECT_TRUE(inline_call(0, 64, 5000));   // one thread

    // A job started from inside a job runs where it is called.
    parallel::set_threads(4);
    std::atomic<int> nested_ok{0};
    parallel::for_chunks(0, 4, 5000, [&](int lo, int hi) {
        for (int i = lo; i < hi; ++i) {
            const auto me = std::this_thread::get_id();
            int calls = 0;
            bool here = true;
            parallel::for_chunks(0, 100, 5000, [&](int a, int b) {
                ++calls;
                here = here && std::this_thread::get_id() == me && a == 0 && b == 100;
            });
            if (calls == 1 && here) ++nested_ok;
        }
    });
    EXPECT_EQ(nested_ok.load(), 4);
}

// With binding on, every thread of a job runs on one CPU of the set the
// process may use, the caller on the first; with binding off again, or with
// more threads than CPUs, the caller gets the whole set back.
TEST_F(Pool, BoundThreadsStayInTheAllowedSet)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int ncpu = CPU_COUNT(&allowed);
    if (ncpu < 2) GTEST_SKIP() << "one CPU allowed";
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    auto mine = [] {
        cpu_set_t s;
        pthread_getaffinity_np(pthread_self(), sizeof s, &s);
        return s;
    };
    auto job_masks = [&] {
        std::mutex m;
        std::vector<cpu_set_t> masks;
        parallel::for_chunks(0, 64, 1, [&](int, int) {
            const cpu_set_t s = mine();
            const std::lock_guard<std::mutex> lock(m);
            masks.push_back(s);
        });
        return masks;
    };
    use(std::min(ncpu, 3));
    parallel::set_bind(true);
    for (const cpu_set_t& s : job_masks()) {
        cpu_set_t inside;
        CPU_AND(&inside, &s, &allowed);
        EXPECT_EQ(CPU_COUNT(&s), 1);
        EXPECT_EQ(CPU_COUNT(&inside), 1);
    }
    cpu_set_t s = mine();
    EXPECT_EQ(CPU_COUNT(&s), 1);
    EXPECT_TRUE(CPU_ISSET(first, &s));

    parallel::set_bind(false);
    job_masks();
    s = mine();
    EXPECT_TRUE(CPU_EQUAL(&s, &allowed));

    parallel::set_bind(true);
    use(ncpu + 1);
    for (const cpu_set_t& m : job_masks()) EXPECT_TRUE(CPU_EQUAL(&m, &allowed));
    s = mine();
    EXPECT_TRUE(CPU_EQUAL(&s, &allowed));
}

// The default threshold keeps 64 x 64 grids on one thread and shares out
// 128 x 128 ones.
TEST_F(Pool, DefaultThresholdSplitsAt128By128)
{
    parallel::set_threads(4);
    parallel::set_min_work(parallel::default_min_work);
    for (const auto& [n, shared] : std::map<int, bool>{{32, false}, {64, false}, {128, true}, {256, true}}) {
        testenv::set_grid(n, n, 0.3, 0.3);
        field a = random_field(static_cast<std::size_t>(n) * n, 5);
        const auto before = parallel::shared_jobs();
        propag::fft2d_inplace(a.data(), n, n, +1);
        EXPECT_EQ(parallel::shared_jobs() > before, shared) << n;
    }
    testenv::set_grid(8, 8, 0.1, 0.1);
}

// ---------------------------------------------------------------------------
// Bit identity for any thread count
// ---------------------------------------------------------------------------

// The shared-out transform equals the plain radix-2 algorithm to the last bit,
// on square and oblong grids (fewer column blocks or rows than threads
// included), both directions.
TEST_F(Pool, TransformsAreBitIdenticalToThePlainAlgorithm)
{
    const std::pair<int, int> shapes[] = {{2, 2}, {8, 64}, {64, 8}, {16, 128}, {128, 16}, {256, 256}};
    for (int n : thread_counts) {
        use(n);
        unsigned seed = 11;
        for (auto [nx, ny] : shapes) {
            testenv::set_grid(nx, ny, 0.3, 0.3);
            for (int isign : {+1, -1}) {
                const field a = random_field(static_cast<std::size_t>(nx) * ny, ++seed);
                EXPECT_TRUE(same_bits(propag::fft2d(a, isign), plainfft::plain_fft2d(a, isign, nx, ny)))
                    << n << " threads, " << nx << " x " << ny << " isign=" << isign;
            }
        }
    }
    testenv::set_grid(8, 8, 0.1, 0.1);
}

// One run's fields and files, kept for comparison.
struct Outcome {
    std::vector<field> fields;
    std::map<std::string, std::string> files;
};

void expect_same(const Outcome& ref, const Outcome& got, int n)
{
    ASSERT_EQ(ref.fields.size(), got.fields.size());
    for (std::size_t k = 0; k < ref.fields.size(); ++k)
        EXPECT_TRUE(same_bits(ref.fields[k], got.fields[k])) << n << " threads: field " << k;
    ASSERT_EQ(ref.files.size(), got.files.size());
    for (const auto& [name, text] : ref.files) {
        const std::string& other = got.files.at(name);
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_TRUE(text.size() == other.size() && std::memcmp(text.data(), other.data(), text.size()) == 0)
            << n << " threads: file " << name << " differs";
    }
}

class SameForAnyThreadCount : public Pool {
protected:
    void TearDown() override
    {
        Detector::release();
        Pool::TearDown();
    }
    // Runs `model` from the same start with every thread count (every job
    // shared out, so that even these small grids are cut between threads) and
    // compares what it leaves with the one-thread run.
    template <class Load, class Model>
    void check(Load load, Model model, const std::vector<const field*>& fields, const std::vector<std::string>& files)
    {
        std::optional<Outcome> ref;
        for (int n : thread_counts) {
            use(n);
            load();
            testenv::use_results_file("results.out");
            ::testing::internal::CaptureStdout();
            model();
            ::testing::internal::GetCapturedStdout();
            Outcome o;
            for (const field* f : fields) o.fields.push_back(*f);
            o.files["results.out"] = testenv::read_file(init::results_path());
            for (const std::string& h : files) o.files[h] = testenv::read_file(dir.results() + "/" + h);
            Detector::release();
            if (!ref) ref = o;
            else expect_same(*ref, o, n);
        }
    }
    testenv::ScratchDir dir;
};

// The locked FP arm on a 64 x 64 grid: intracavity, reflected and transmitted
// fields, report and pass history.
TEST_F(SameForAnyThreadCount, LockedFabryPerotArm)
{
    auto load = [] {
        Detector d;
        d.param("ndimx", "64").param("ndimy", "64").param("eps_cav", "1e-12");
        d.load();
        Detector::kernel(1, init::brasn);
    };
    check(load, [] { propag::cav(1, "lock", init::e0); }, {&propag::enc, &propag::enrefc, &propag::entrc},
          {"FPconvCAR"});
}

// The power-recycled X arm (both cavities locked) on a 32 x 32 grid: arm and
// recycling fields, report and the three history files.
TEST_F(SameForAnyThreadCount, PowerRecycledArm)
{
    auto load = [] {
        Detector d;
        d.mirror("t11", "0.1").mirror("tr1", "0.1").param("ndimx", "32").param("ndimy", "32");
        d.param("eps_cav", "1e-8").param("eps_rec", "1e-6");
        d.load();
        d.recycling_beam();
        Detector::dc_kernels();
    };
    auto model = [] {
        double x = 0;
        propag::cavrec(1, "lock", "lock", init::e0, x);
    };
    check(load, model, {&propag::enc, &propag::erecc, &propag::errecc},
          {"DCstory1err", "DCstory1pow", "DCstory1arg"});
}

// ---------------------------------------------------------------------------
// The whole program
// ---------------------------------------------------------------------------

// The shipped FP example (128 x 128, above the default threshold) run with
// SULVO_THREADS = 1, 2, 3 and 8 writes the same bytes into every file; a bad
// count ends the run with status 2 before anything is written.
TEST(Program, FpExampleWritesTheSameFilesForAnyThreadCount)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {}, {});
    const char* names[] = {"results.out", "FPconvCAR", "e0"};
    std::map<std::string, std::string> ref;
    for (int n : thread_counts) {
        for (const char* f : names) std::filesystem::remove(dir.results() + "/" + f);
        std::string out;
        const std::string cmd = "SULVO_THREADS=" + std::to_string(n) + " " + SULVO_BINARY;
        ASSERT_EQ(testenv::run(cmd, "n\n", out), 0) << out;
        for (const char* f : names) {
            const std::string text = testenv::read_file(dir.results() + "/" + f);
            if (n == 1) {
                EXPECT_FALSE(text.empty()) << f;
                ref[f] = text;
            } else {
                EXPECT_TRUE(text == ref[f]) << n << " threads: " << f << " differs";
            }
        }
    }
    std::filesystem::remove(dir.results() + "/results.out");
    std::string out;
    EXPECT_EQ(testenv::run(std::string("SULVO_THREADS=two ") + SULVO_BINARY, "n\n", out), 2);
    EXPECT_NE(out.find("SULVO_THREADS=\"two\""), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir.results() + "/results.out"));
}

}  // namespace
