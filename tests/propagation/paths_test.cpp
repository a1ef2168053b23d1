// The table of the ten paths of the full detector: the real length of each
// path, which the sideband models detune by, and the distance of its carrier
// kernel, the folded recycling paths seen through the beam-size ratios.
#include "propagation/paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirrors/mirrors.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

TEST(PathTable, RealLengthsAndKernelDistancesOfEveryPath)
{
    // Ten different lengths and ratios away from 1: a path read from the
    // wrong run parameter or scaled by the wrong ratio shows.
    init::brasn = 3000.5;
    init::brasw = 2999.5;
    init::pr3bs = 4.25;
    init::bsni = 5.5;
    init::bswi = 5.75;
    init::pr1pr2 = 16.5;
    init::pr2pr3 = 15.25;
    init::sr1sr2 = 15.5;
    init::sr2sr3 = 17.75;
    init::sr3bs = 19.25;
    mirrors::alphar = 0.5;
    mirrors::betar = 3.0;
    mirrors::alphas = 0.25;
    mirrors::betas = 8.0;
    struct Case {
        int k;
        double length, distance;
        const char* joins;
    };
    // PR1-PR2: 16.5 / (0.5^2 3); PR2-PR3: 15.25 / 0.5; SR1-SR2: 15.5 / (0.25^2 8); SR2-SR3: 17.75 / 0.25.
    const Case cases[] = {
        {1, 3000.5, 3000.5, "X (north) arm, ITMx to ETMx"}, {2, 2999.5, 2999.5, "Y (west) arm, ITMy to ETMy"},
        {3, 4.25, 4.25, "PR3 to beam splitter"},            {4, 5.5, 5.5, "beam splitter to ITMx"},
        {5, 5.75, 5.75, "beam splitter to ITMy"},           {6, 16.5, 22.0, "PR1 to PR2"},
        {7, 15.25, 30.5, "PR2 to PR3"},                     {8, 15.5, 31.0, "SR1 to SR2"},
        {9, 17.75, 71.0, "SR2 to SR3"},                     {10, 19.25, 19.25, "SR3 to beam splitter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        EXPECT_EQ(propag::path_length(c.k), c.length);
        EXPECT_EQ(propag::kernel_distance(c.k), c.distance);
        EXPECT_EQ(std::string(propag::path_name(c.k)), c.joins);
    }
    for (int k : {0, 11, -1}) {
        try {
            propag::path_length(k);
            ADD_FAILURE() << "path " << k << " was read";
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 1);
            EXPECT_NE(std::string(e.what()).find("outside 1..10"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
