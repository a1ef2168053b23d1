// The end of an iteration at its pass limit: what a report block, the
// standard-error line of a single run and a scan's entry read from it.
#include "propagation/passlimit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using propag::PassLimit;

// One block after another, as a model with several report blocks ends them:
// each block's line names its own errors, the run's record holds them all in
// order, and an error below its threshold is named nowhere. A block that
// stopped with no error to name still says that it stopped, and so does the
// driver's text (a run at its pass limit is never silent); a block that did
// not stop prints nothing.
TEST(PassLimit, EveryBlockThatStoppedIsSaidWithItsOwnErrors)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    propag::unconverged.clear();
    PassLimit carrier, sidebands, quiet, untouched;
    carrier.stop(20000, {{"carrier recycling error", 1.2e-7, 5e-8}, {"arm error", 1e-12, 1e-9}});
    sidebands.stop(20000, {{"X-arm sideband error", nan, 1e-4}});
    quiet.stop(7, {{"recycling error", 1e-9, 1e-6}});

    EXPECT_EQ(carrier.line(),
              "No convergence at the pass limit (pass 20000): carrier recycling error 1.20E-07, threshold 5.00E-08");
    EXPECT_EQ(carrier.lines(), std::vector<std::string>{carrier.line()});
    EXPECT_EQ(sidebands.line(),
              "No convergence at the pass limit (pass 20000): X-arm sideband error NaN, threshold 1.00E-04");
    EXPECT_EQ(quiet.line(), "No convergence at the pass limit (pass 7): its stop test not met");
    EXPECT_TRUE(quiet.errors().empty());
    EXPECT_FALSE(untouched.stopped());
    EXPECT_EQ(untouched.line(), "");
    EXPECT_TRUE(untouched.lines().empty());

    ASSERT_EQ(propag::unconverged.blocks().size(), 3u);
    ASSERT_EQ(propag::unconverged.size(), 2u);
    EXPECT_EQ(propag::unconverged[0].what, "carrier recycling error");
    EXPECT_EQ(propag::unconverged[1].what, "X-arm sideband error");
    EXPECT_EQ(propag::unconverged.summary(),
              "carrier recycling error 1.20E-07, threshold 5.00E-08; X-arm sideband error NaN, threshold 1.00E-04; "
              "stop test not met at the pass limit (pass 7)");

    // A run of the quiet block alone is still named by the driver.
    propag::unconverged.clear();
    EXPECT_TRUE(propag::unconverged.empty());
    quiet.stop(7, {{"recycling error", 1e-9, 1e-6}});
    EXPECT_FALSE(propag::unconverged.empty());
    EXPECT_EQ(propag::unconverged.summary(), "stop test not met at the pass limit (pass 7)");
    propag::unconverged.clear();
}

}  // namespace
