#include "beams/fieldfiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_count.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "beams/modes.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

using namespace interpol;
using hilbert::idx;

namespace {

// Items of one free-format record.
std::vector<std::string> items(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> v;
    for (std::string t; in >> t;) v.push_back(t);
    return v;
}

double real_item(const std::string& t)
{
    double v = 0;
    EXPECT_TRUE(textio::parse_real(t, v)) << t;
    return v;
}

// A field whose every sample is distinct and identifies (i, j): i + 100 j - 0.5 i j i.
field labelled()
{
    field e = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) e[idx(i, j)] = cplx(i + 100.0 * j, -0.5 * i * j);
    return e;
}

// The two reals of a sample record, as a complex value.
cplx sample_of(const std::string& line)
{
    auto v = items(line);
    EXPECT_EQ(v.size(), 2u) << line;
    return {real_item(v.at(0)), real_item(v.at(1))};
}

}  // namespace

TEST(FieldFile, TwoByTwoClosedGridOrderAndHeader)
{
    testenv::ScratchDir dir;
    testenv::set_grid(2, 2, 0.1, 0.3);
    const field e = labelled();
    const std::string path = init::get_tmp_filename("e0");
    savebeamcmplx(e, path);
    auto lines = testenv::read_lines(dir.results() + "/e0");
    ASSERT_EQ(lines.size(), 6u + 9u);
    const char* header[] = {" 3 0", " 3 0", " -0.05 0", " 0.05 0", " -0.15 0", " 0.15 0"};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(lines[r], header[r]);
    const std::pair<int, int> order[] = {{1, 1}, {1, 2}, {1, 1}, {2, 1}, {2, 2}, {2, 1}, {1, 1}, {1, 2}, {1, 1}};
    for (int r = 0; r < 9; ++r)
        EXPECT_EQ(sample_of(lines[6 + r]), e[idx(order[r].first, order[r].second)]) << r;
    EXPECT_EQ(lines[6], " 101. -0.5");
}

TEST(FieldFile, LargeGridCountsAndRepeatedCorner)
{
    testenv::ScratchDir dir;
    testenv::set_grid(256, 256, 0.5, 0.5);
    const field e = labelled();
    savebeamcmplx(e, init::get_tmp_filename("big"));
    auto lines = testenv::read_lines(dir.results() + "/big");
    ASSERT_EQ(lines.size(), 66055u);
    EXPECT_EQ(lines[0], " 257 0");
    EXPECT_EQ(lines[1], " 257 0");
    EXPECT_EQ(lines[2], " -0.25 0");
    for (std::size_t rec : {7u, 263u, 66055u}) EXPECT_EQ(sample_of(lines[rec - 1]), e[idx(1, 1)]) << rec;
    // Record (i, j) sits at 6 + (i-1)*257 + j and carries sample (i, j) inside the open grid.
    EXPECT_EQ(sample_of(lines[6 + 4 * 257 + 9]), e[idx(5, 10)]);
    EXPECT_EQ(sample_of(lines[6 + 256 * 257 + 255]), e[idx(1, 256)]);  // column 257 repeats column 1
    EXPECT_EQ(sample_of(lines[6 + 99 * 257 + 256]), e[idx(100, 1)]);   // row 257 repeats row 1
}

// The records of a large grid are formatted on the pool, a few hundred
// thousand at a time: on 1024 x 256 the closed grid takes two rounds, the
// second starting inside the walk. Every dump must come out byte for byte the
// same on one thread and on three, with the records of the second round in
// their places.
TEST(FieldFile, DumpsAreTheSameOnAnyNumberOfThreads)
{
    testenv::ScratchDir dir;
    testenv::set_grid(1024, 256, 0.8, 0.2);
    const field e = labelled();
    rgrid a(e.size());
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = 0.001 * static_cast<double>(k) - 3;
    const int threads = parallel::threads();
    const std::size_t min_work = parallel::min_work();
    auto write_all = [&](int n, const std::string& tag) {
        parallel::set_threads(n);
        parallel::set_min_work(0);
        savebeamcmplx(e, init::get_tmp_filename("c" + tag));
        savebeam(e, init::get_tmp_filename("b" + tag));
        savebeampow(e, init::get_tmp_filename("p" + tag));
        outchreal(a, init::get_tmp_filename("r" + tag));
    };
    write_all(1, "1");
    write_all(3, "3");
    parallel::set_threads(threads);
    parallel::set_min_work(min_work);
    for (const char* f : {"c", "b", "p", "r"})
        EXPECT_EQ(testenv::read_file(dir.results() + "/" + f + "1"), testenv::read_file(dir.results() + "/" + f + "3"))
            << f;
    auto lines = testenv::read_lines(dir.results() + "/c3");
    ASSERT_EQ(lines.size(), 6u + 1025u * 257u);
    // Record (i, j) at 6 + (i-1)*257 + j: column 1022 lies in the second round,
    // column 1025 repeats column 1.
    EXPECT_EQ(sample_of(lines[6 + 1021 * 257 + 6]), e[idx(1022, 7)]);
    EXPECT_EQ(sample_of(lines[6 + 1024 * 257 + 6]), e[idx(1, 7)]);
    EXPECT_EQ(sample_of(lines.back()), e[idx(1, 1)]);
}

// Writing a field file allocates nothing a number: under a tight limit of
// the address space (`ulimit -v`) an allocation can cost a mapping of its
// own, and a 2048 x 2048 grid then took hours instead of seconds. Counted
// over 513 x 513 records of every kind of dump, on one thread and on three:
// below two allocations a column (its text, kept from round to round, a
// record a piece, the file), where one a number would be 263169 and more.
TEST(FieldFile, WritingAllocatesNothingANumber)
{
    testenv::ScratchDir dir;
    testenv::set_grid(512, 512, 0.4, 0.4);
    const field e = labelled();
    rgrid a(e.size(), 0.25);
    const int threads = parallel::threads();
    const std::size_t min_work = parallel::min_work();
    for (const int n : {1, 3}) {
        parallel::set_threads(n);
        parallel::set_min_work(0);
        struct Writer {
            const char* name;
            std::function<void()> write;
        };
        const std::string path = init::get_tmp_filename("f");
        const Writer writers[] = {
            {"savebeamcmplx", [&] { savebeamcmplx(e, path); }},
            {"savebeam", [&] { savebeam(e, path); }},
            {"savebeampow", [&] { savebeampow(e, path); }},
            {"outchreal", [&] { outchreal(a, path); }},
        };
        for (const Writer& w : writers) {
            // The pool's workers start outside the count.
            parallel::for_chunks(0, 8, 8, [](int, int) {});
            alloc_count::big_allocs = 0;
            alloc_count::big_size = 1;
            w.write();
            alloc_count::big_size = ~std::size_t(0);
            EXPECT_LT(alloc_count::big_allocs, 2 * 513) << w.name << " on " << n << " threads";
        }
    }
    parallel::set_threads(threads);
    parallel::set_min_work(min_work);
}

TEST(FieldFile, OneDimensionalGridIsNotRepeatedButDumpsAre)
{
    testenv::ScratchDir dir;
    testenv::set_grid(1, 256, 0.02, 0.4);
    const field e = labelled();
    savebeamcmplx(e, init::get_tmp_filename("line"));
    auto lines = testenv::read_lines(dir.results() + "/line");
    ASSERT_EQ(lines.size(), 6u + 256u);
    const char* header[] = {" 1 0", " 256 0", " -0.01 0", " 0.01 0", " -0.2 0", " 0.2 0"};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(lines[r], header[r]);
    for (int j = 1; j <= 256; ++j) ASSERT_EQ(sample_of(lines[5 + j]), e[idx(1, j)]) << j;

    // Closed-grid dumps have no one-dimensional exception.
    outchcomp(e, init::get_tmp_filename("line.int"));
    rgrid a(e.size());
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = 0.25 * k;
    outchreal(a, init::get_tmp_filename("line.real"));
    for (const char* f : {"/line.int", "/line.real"}) {
        auto d = testenv::read_lines(dir.results() + f);
        ASSERT_EQ(d.size(), 6u + 514u) << f;
        EXPECT_EQ(d[0], " 2");
        EXPECT_EQ(d[1], " 257");
        EXPECT_EQ(d[2], " -0.01");
        EXPECT_EQ(d[5], " 0.2");
    }
    auto d = testenv::read_lines(dir.results() + "/line.real");
    // Column 2 repeats column 1, row 257 repeats row 1.
    EXPECT_EQ(d[6], " 0.");
    EXPECT_EQ(d[6 + 255], " 63.75");
    EXPECT_EQ(d[6 + 256], " 0.");
    EXPECT_EQ(d[6 + 257 + 255], " 63.75");
}

TEST(FieldFile, WritingTwiceKeepsOnlyTheSecondContent)
{
    testenv::ScratchDir dir;
    testenv::set_grid(4, 4, 0.1, 0.1);
    field big = labelled();
    savebeamcmplx(big, init::get_tmp_filename("same"));
    testenv::set_grid(2, 2, 0.1, 0.1);
    field small = labelled();
    savebeamcmplx(small, init::get_tmp_filename("other"));
    savebeamcmplx(small, init::get_tmp_filename("same"));
    EXPECT_EQ(testenv::read_file(dir.results() + "/same"), testenv::read_file(dir.results() + "/other"));
    // The same holds for every writer.
    for (auto w : {savebeam, savebeam2, savebeampow, outchcomp}) {
        testenv::set_grid(4, 4, 0.1, 0.1);
        w(labelled(), init::get_tmp_filename("w"));
        testenv::set_grid(2, 2, 0.1, 0.1);
        w(labelled(), init::get_tmp_filename("w"));
        w(labelled(), init::get_tmp_filename("w2"));
        EXPECT_EQ(testenv::read_file(dir.results() + "/w"), testenv::read_file(dir.results() + "/w2"));
    }
}

TEST(FieldFile, OpenGridDumps)
{
    testenv::ScratchDir dir;
    testenv::set_grid(4, 2, 0.08, 0.02);
    field e = labelled();
    e[idx(3, 2)] = cplx(0.0, 0.0);
    savebeam(e, init::get_tmp_filename("beam"));
    savebeam2(e, init::get_tmp_filename("beam2"));
    savebeampow(e, init::get_tmp_filename("pow"));
    auto b = testenv::read_lines(dir.results() + "/beam");
    auto b2 = testenv::read_lines(dir.results() + "/beam2");
    auto p = testenv::read_lines(dir.results() + "/pow");
    ASSERT_EQ(b.size(), 6u + 8u);
    ASSERT_EQ(b2.size(), 6u + 8u);
    ASSERT_EQ(p.size(), 8u);
    const char* header[] = {" 4", " 2", " -0.04", " 0.04", " -0.01", " 0.01"};
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(b[r], header[r]);
        EXPECT_EQ(b2[r], header[r]);
    }
    EXPECT_EQ(b[6], " (101.,-0.5)");
    int rec = 0;
    for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 2; ++j, ++rec) {
            const cplx v = e[idx(i, j)];
            EXPECT_EQ(b[6 + rec], " " + textio::free_complex(v));
            EXPECT_EQ(sample_of(b2[6 + rec]), v);
            if (v == cplx(0.0, 0.0))
                EXPECT_EQ(p[rec], " -Infinity");
            else
                EXPECT_EQ(real_item(items(p[rec]).at(0)), std::log(std::norm(v)));
        }
}

TEST(FieldFile, BeamDumpReadsBackOnItsOwnGrid)
{
    testenv::ScratchDir dir;
    testenv::set_grid(16, 8, 0.04, 0.02);
    init::base = "HG";
    init::lambda = 1.064e-6;
    const field e = hilbert::deftem(1, 1, 0.004, 12.0, 0.001, -0.002);
    const std::string path = init::get_tmp_filename("beam");
    savebeam(e, path);
    const field back = takebeam(path);
    ASSERT_EQ(back.size(), e.size());
    for (std::size_t k = 0; k < e.size(); ++k) EXPECT_NEAR(std::abs(back[k] - e[k]), 0.0, 1e-12) << k;
}

TEST(FieldFile, IntensityDumpMatchesTheFieldFileRecordForRecord)
{
    testenv::ScratchDir dir;
    testenv::set_grid(8, 4, 0.4, 0.2);
    const field e = labelled();
    savebeamcmplx(e, init::get_tmp_filename("f"));
    outchcomp(e, init::get_tmp_filename("i"));
    auto f = testenv::read_lines(dir.results() + "/f");
    auto d = testenv::read_lines(dir.results() + "/i");
    ASSERT_EQ(f.size(), d.size());
    ASSERT_EQ(f.size(), 6u + 9u * 5u);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(f[r], d[r] + " 0");
    for (std::size_t r = 6; r < f.size(); ++r) {
        const cplx v = sample_of(f[r]);
        EXPECT_EQ(d[r], " " + textio::free_real(v.real() * v.real() + v.imag() * v.imag())) << r;
    }
    // The dump's window is outfenx/outfeny, not fenx/feny.
    init::outfenx = 1.0;
    outchcomp(e, init::get_tmp_filename("i"));
    EXPECT_EQ(testenv::read_lines(dir.results() + "/i")[3], " 0.5");
}

TEST(FieldFile, UnwritablePathEndsTheRunWithStatusTwo)
{
    testenv::ScratchDir dir;
    testenv::set_grid(2, 2, 0.1, 0.1);
    try {
        savebeamcmplx(labelled(), dir.path() + "/no-such-dir/e0");
        FAIL() << "no error";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 2);
    }
}
