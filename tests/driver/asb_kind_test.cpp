// The kinds "Free" (fixed scan of the differential arm detuning) and
// "Main&ASB" (full detector with audio sidebands and its variations): the
// program as the user drives it, its records and files, and its ends.
//
// Set-up: the files of examples/main without the ETM map and without signal
// recycling, on a 16 x 16 grid, with input mirrors of power transmission 0.1
// and a PR1 of 0.1 (arm finesse about 60, a recycling gain of a few), so that
// a locked run converges in a few hundred cheap passes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.hpp"
#include "support/transcript.hpp"
#include "toolkit/textio.hpp"

namespace fs = std::filesystem;

namespace {

using namespace transcript;

void write_setup(const std::string& kind, std::map<std::string, std::string> params = {},
                 std::map<std::string, std::string> mirrors = {})
{
    for (const auto& kv : std::map<std::string, std::string>{{"ndimx", "16"}, {"ndimy", "16"}, {"simu", kind}})
        params.emplace(kv);
    for (const auto& kv : std::map<std::string, std::string>{{"t11", "0.1"},
                                                              {"t21", "0.1"},
                                                              {"tr1", "0.1"},
                                                              {"td1", "1.0"},
                                                              {"pd1", "0.0"},
                                                              {"ndefich12", "nomap"}})
        mirrors.emplace(kv);
    testenv::write_example("main", params, mirrors);
}

std::vector<std::vector<double>> numeric_records(const Lines& l, std::size_t first = 0)
{
    std::vector<std::vector<double>> recs;
    for (std::size_t k = first; k < l.size(); ++k) {
        std::istringstream in(l[k]);
        std::vector<double> r;
        for (std::string tok; in >> tok;) {
            double v = 0;
            EXPECT_TRUE(textio::parse_real(tok, v)) << l[k];
            r.push_back(v);
        }
        recs.push_back(r);
    }
    return recs;
}

// ---------------------------------------------------------------------------
// Kind "Free"
// ---------------------------------------------------------------------------

// Twenty records, no dialogue: the offsets are i times the single-precision
// step, bit for bit; every point runs at 100 Hz whatever the file says (here
// 0, so the locked run has no sidebands); the strains are finite and
// positive; the dark-port carrier power grows with the square of the offset
// (a small detuning of a dark fringe leaks a field proportional to it), and
// the last column is the recycling gain that the model reports.
TEST(FreeKind, TwentyPointsOfTheDarmScan)
{
    testenv::ScratchDir dir;
    write_setup("Free", {{"nug", "0.0"}});
    // A stale file of that name is replaced.
    testenv::write_file(results_file("SD_vs_Darm_PR_maps.out"), "stale\nstale\n");
    const Result r = run_sulvo("");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "->Do you want")) << r.out;
    EXPECT_FALSE(contains(r.out, "End")) << r.out;
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(contains(r.out, " Point number= " + std::to_string(i) + "\n")) << i;

    const Lines l = testenv::read_lines(results_file("SD_vs_Darm_PR_maps.out"));
    ASSERT_EQ(l.size(), 20u);
    const auto recs = numeric_records(l);
    const double step = 3.000000106112566e-06;
    for (int i = 1; i <= 20; ++i) {
        const auto& rec = recs[static_cast<std::size_t>(i - 1)];
        SCOPED_TRACE(i);
        ASSERT_EQ(rec.size(), 6u);
        EXPECT_EQ(rec[0], i * step);
        EXPECT_EQ(rec[1], 100.0);
        EXPECT_TRUE(std::isfinite(rec[2]) && rec[2] > 0 && rec[2] != 1.0) << l[static_cast<std::size_t>(i - 1)];
        EXPECT_TRUE(std::isfinite(rec[3]) && rec[3] > 0 && rec[3] != 1.0) << l[static_cast<std::size_t>(i - 1)];
        EXPECT_GT(rec[4], 0);
        EXPECT_GT(rec[5], 0);
    }
    EXPECT_EQ(recs[19][0], 6.000000212225132e-05);
    // Dark power against the offset: ratios of points 20, 10 and 5 near the
    // squares of the offset ratios (4), with the DC offset and contrast
    // defect of the lock allowed for.
    const double p5 = recs[4][4], p10 = recs[9][4], p20 = recs[19][4];
    EXPECT_GT(p20, p10);
    EXPECT_GT(p10, p5);
    EXPECT_NEAR(p20 / p10, 4.0, 1.2) << p5 << " " << p10 << " " << p20;
    // No variation header: the results file holds the last point only, whose
    // report gives the recycling gain of the last record (to its 7 digits).
    const std::string res = testenv::read_file(results_file("results.out"));
    EXPECT_FALSE(contains(res, "=>Parameter Variation")) << res;
    const std::string row = "Recycling gain  P(erecC)/P(ein)=";
    const std::size_t at = res.find(row);
    ASSERT_NE(at, std::string::npos) << res;
    EXPECT_EQ(res.find(row, at + 1), std::string::npos) << res;
    double gain = 0;
    std::istringstream in(res.substr(at + row.size()));
    std::string tok;
    in >> tok;
    ASSERT_TRUE(textio::parse_real(tok, gain)) << tok;
    EXPECT_NEAR(recs[19][5], gain, 1e-6 * gain);
}

}  // namespace
