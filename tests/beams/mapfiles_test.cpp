/*
 * Tests reading map and beam files into the interpol table and onto the simulation grid. A map
 * read fills the shared table (nx, ny, bounds, steps, map) that finter then reads. takemaprot
 * mirrors the table in both directions. takebeam resamples a beam file onto the testenv grid,
 * takebeam_r builds a field from a radial profile, and bad files must raise a RunError whose
 * message names the file and the record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/textio.hpp"

using namespace interpol;

namespace {

// Map or beam file text: six header records, then the value records.
std::string filetext(int n1, int n2, double a, double b, double c, double d, const std::vector<std::string>& vals)
{
    // The two counts come first, then four bounds: a, b bound x and c, d bound y, as the
    // takemaprot checks below show.
    std::string s = " " + std::to_string(n1) + "\n " + std::to_string(n2) + "\n";
    for (double v : {a, b, c, d}) s += textio::Rec().operator<<(v).str() + "\n";
    for (const auto& v : vals) s += " " + v + "\n";
    return s;
}

// A status of 0 with an empty message means fn ran without a RunError.
struct Failure {
    int status = 0;
    std::string msg;
};

// Only RunError is caught; any other exception passes through and fails the test.
Failure failure(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const textio::RunError& e) {
        return {e.status, e.what()};
    }
    return {};
}

}  // namespace

TEST(MapFiles, ThreeByThreeStraightAndTurned)
{
    testenv::ScratchDir dir;
    // Record 6 + (i-1)*3 + j holds sample (i, j): value 10*i + j.
    std::vector<std::string> vals;
    // With j running fastest, sample (i, j) lands at record 6 + (i-1)*3 + j; for example (2, 2) is
    // record 11, holding 22.
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) vals.push_back(std::to_string(10 * i + j) + ".  sample");
    // A tenth value record, past the nine the counts call for.
    vals.push_back("anything after the values is never read");
    testenv::write_file("CARTES/m33", filetext(3, 3, -0.1, 0.1, -0.1, 0.1, vals));

    // The trailing blanks in the name do not stop the read.
    takemap("CARTES/m33   ");
    EXPECT_EQ(nx, 3);
    EXPECT_EQ(ny, 3);
    EXPECT_DOUBLE_EQ(dxi, 0.1);
    EXPECT_DOUBLE_EQ(dyi, 0.1);
    // After a map read, dxal and dyal carry the table's own steps.
    EXPECT_EQ(dxal, dxi);
    EXPECT_EQ(dyal, dyi);
    // (0, 0) is the middle sample (2, 2) of a 3 x 3 table spanning -0.1..0.1.
    EXPECT_NEAR(finter(0, 0, 2), 22.0, 1e-12);  // record 11
    EXPECT_EQ(map(1, 3), 13.0);
    EXPECT_EQ(map(3, 1), 31.0);

    // The rotated read reverses both directions: sample (i, j) takes the file's (4-i, 4-j), so 33
    // moves to (1, 1).
    takemaprot("CARTES/m33");
    EXPECT_EQ(xinf, -0.1);
    EXPECT_EQ(xsup, 0.1);
    EXPECT_EQ(yinf, -0.1);
    EXPECT_EQ(ysup, 0.1);
    EXPECT_EQ(map(1, 1), 33.0);  // record 15
    EXPECT_EQ(map(3, 3), 11.0);  // record 7
    EXPECT_EQ(map(1, 3), 31.0);
    // The value the file gives at (x, y) lies at (-x, -y).
    EXPECT_NEAR(finter(-0.1, 0.1, 2), 31.0, 1e-12);

    // The x range 0..0.2 is negated to -0.2..0 while the step stays 0.1.
    testenv::write_file("CARTES/half", filetext(3, 3, 0.0, 0.2, -0.1, 0.1, vals));
    takemaprot("CARTES/half");
    EXPECT_EQ(xinf, -0.2);
    EXPECT_EQ(xsup, 0.0);
    EXPECT_DOUBLE_EQ(dxi, 0.1);
}

TEST(MapFiles, OpenAndClosedGridSteps)
{
    testenv::ScratchDir dir;
    // A width of 4e-3 over 4 samples gives a step of 1e-3.
    testenv::set_grid(4, 4, 4e-3, 4e-3);  // samples at -2e-3, -1e-3, 0, 1e-3
    std::vector<std::string> cvals, rvals;
    for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) {
            cvals.push_back("(" + std::to_string(i) + "," + std::to_string(-j) + ")");
            rvals.push_back(std::to_string(i));
        }
    testenv::write_file("CARTES/beam4", filetext(4, 4, -2e-3, 2e-3, -2e-3, 2e-3, cvals));
    testenv::write_file("CARTES/map4", filetext(4, 4, -2e-3, 2e-3, -2e-3, 2e-3, rvals));

    takemap("CARTES/map4");
    // For a map the bounds are the first and last samples: 4 samples across 4e-3 give 3 steps of
    // 4e-3/3.
    EXPECT_DOUBLE_EQ(dxi, 4e-3 / 3);
    const double mapstep = dxal;

    // For a beam the upper bound lies one step past the last sample: 4e-3/4 = 1e-3, so the file's
    // samples match the simulation grid.
    const field b = takebeam("CARTES/beam4");
    EXPECT_DOUBLE_EQ(dxi, 1e-3);
    EXPECT_DOUBLE_EQ(dyi, 1e-3);
    EXPECT_EQ(dxal, mapstep);  // a beam read leaves the map's steps and values
    EXPECT_EQ(map(2, 1), 2.0);
    // The simulation samples fall on the file's samples.
    for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i) {
            EXPECT_NEAR(b[hilbert::idx(i, j)].real(), i, 1e-12);
            EXPECT_NEAR(b[hilbert::idx(i, j)].imag(), -j, 1e-12);
        }
}

TEST(MapFiles, BeamDumpReadsBack)
{
    testenv::ScratchDir dir;
    testenv::set_grid(16, 8, 0.05, 0.03);
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1, 1);
    field e = hilbert::newfield();
    for (auto& z : e) z = cplx(u(gen), u(gen));
    // savebeam and takebeam must round-trip the field. After the read, nx and ny are the grid's
    // sizes.
    const std::string name = init::get_tmp_filename("beamdump");
    savebeam(e, name);
    const field back = takebeam(name);
    ASSERT_EQ(back.size(), e.size());
    for (std::size_t k = 0; k < e.size(); ++k) EXPECT_NEAR(std::abs(back[k] - e[k]), 0.0, 1e-12) << k;
    EXPECT_EQ(nx, 16);
    EXPECT_EQ(ny, 8);
}

TEST(MapFiles, BeamResampledOnAnotherGrid)
{
    // A Gaussian beam written on a fine grid, read onto a coarser window
    // inside it: the bicubic resampling matches the beam to high accuracy.
    testenv::ScratchDir dir;
    const double w = 0.01;
    auto gauss = [&](double x, double y) { return cplx(std::exp(-(x * x + y * y) / (w * w)), 0.0); };
    // The fine grid step is 0.08/128 = 6.25e-4. The coarser window of 0.05 x 0.045 lies inside the
    // fine span, so no point needs clamping.
    testenv::set_grid(128, 128, 0.08, 0.08);
    field fine = hilbert::newfield();
    for (int j = 1; j <= 128; ++j)
        for (int i = 1; i <= 128; ++i) fine[hilbert::idx(i, j)] = gauss(hilbert::xcoord(i), hilbert::ycoord(j));
    savebeam(fine, init::get_tmp_filename("fine"));
    testenv::set_grid(24, 20, 0.05, 0.045);
    const field e = takebeam(init::get_tmp_filename("fine"));
    for (int j = 1; j <= 20; ++j)
        for (int i = 1; i <= 24; ++i)
            EXPECT_NEAR(std::abs(e[hilbert::idx(i, j)] - gauss(hilbert::xcoord(i), hilbert::ycoord(j))), 0.0, 2e-4);
}

TEST(MapFiles, RadialProfile)
{
    testenv::ScratchDir dir;
    testenv::set_grid(16, 16, 0.016, 0.016);
    // nr = 5 samples, dr = 1e-3: P(k) at radius k*dr, value 1 - (k*dr/0.01)^2.
    std::string s = " 5\n 0.\n 0.005\n";
    for (int k = 1; k <= 5; ++k) {
        const double r = k * 1e-3 / 0.01;
        s += " " + textio::free_complex(cplx(1.0 - r * r, 0.0)) + "\n";
    }
    testenv::write_file("CARTES/prof", s);
    const field e = takebeam_r("CARTES/prof");
    EXPECT_EQ(nr, 5);
    EXPECT_DOUBLE_EQ(dr, 1e-3);
    for (int j = 1; j <= 16; ++j)
        for (int i = 1; i <= 16; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            const double r = std::sqrt(x * x + y * y);
            const cplx v = e[hilbert::idx(i, j)];
            // Past the last radius the field is zero. Points within 1e-12 of 5e-3 on either side
            // are left unchecked.
            if (r > 5e-3 * (1 + 1e-12)) {
                EXPECT_EQ(v, cplx(0, 0)) << i << " " << j;
            } else if (r < 5e-3 * (1 - 1e-12)) {
                EXPECT_NEAR(v.real(), 1.0 - (r / 0.01) * (r / 0.01), 1e-12) << i << " " << j;
            }
        }
}

TEST(MapFiles, BadFilesAreRefused)
{
    testenv::ScratchDir dir;
    testenv::set_grid(4, 4, 1.0, 1.0);
    // A count beyond the table's capacity, like a record that is not a count
    // or a value, is a bad record of the file (status 2).
    struct Case {
        const char* text;
        bool beam;
        const char* expect;  // part of the message
        int status;
    } cases[] = {
        {" 2001\n 3\n", false, "record 1 (nx): number of samples in x = 2001 exceeds the table capacity of 2000", 2},
        {" 3\n 2001\n", true, "record 2 (ny): number of samples in y = 2001 exceeds the table capacity of 2000", 2},
        {" 0\n 3\n", false, "record 1", 2},
        {" 3\n -1\n", true, "record 2", 2},
        // Ends early: named at its last line, the file ending there.
        {" 2\n 2\n -1.\n 1.\n -1.\n 1.\n 1.\n 2.\n 3.\n", false, "record 9: the file ends at this record", 2},
        {" 2\n 2\n -1.\n 1.\n -1.\n 1.\n 1.\n abc\n", false, "record 8", 2},
        {" 2\n 2\n -1.\n 1.\n -1.\n 1.\n (1.,0.)\n 2.\n", true, "record 8", 2},
        {" 2.\n 2\n", false, "record 1", 2},
    };
    for (const auto& c : cases) {
        testenv::write_file("CARTES/bad", c.text);
        const Failure f = failure([&] {
            if (c.beam) (void)takebeam("CARTES/bad");
            else takemap("CARTES/bad");
        });
        EXPECT_EQ(f.status, c.status) << c.text;
        EXPECT_NE(f.msg.find("CARTES/bad"), std::string::npos) << f.msg;
        EXPECT_NE(f.msg.find(c.expect), std::string::npos) << f.msg;
    }
    // Missing files also fail with status 2.
    EXPECT_EQ(failure([] { takemaprot("CARTES/none"); }).status, 2);
    EXPECT_EQ(failure([] { (void)takebeam_r("CARTES/none"); }).status, 2);
    // The radial profile has its own capacity, which is 20000 here.
    testenv::write_file("CARTES/bad", " 20001\n 0.\n 1.\n");
    const Failure f = failure([] { (void)takebeam_r("CARTES/bad"); });
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.msg.find("file \"CARTES/bad\", record 1 (n): number of samples of the radial profile = 20001 exceeds "
                         "the table capacity of 20000"),
              std::string::npos)
        << f.msg;
}
