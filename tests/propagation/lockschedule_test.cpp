// The lock schedule: which passes lock and average, how the totals are summed
// and divided, and the offset after the averaging.
#include "propagation/lockschedule.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "propagation/propag.hpp"
#include "support/testenv.hpp"
#include "toolkit/field.hpp"
#include "toolkit/init.hpp"

namespace {

using namespace propag;

class LockScheduleTest : public ::testing::Test {
protected:
    // Only kernel 3 is built, and only turned: no field is propagated.
    void SetUp() override
    {
        testenv::set_grid(16, 16, 0.6, 0.6);
        init::lambda = 1.064e-6;
        buildprop(3, 100.0, 0.0);
    }
    void TearDown() override { releaseprop(3); }
    // The turn of kernel 3 since `start`, read at a sample.
    static double turn(const field& start) { return std::arg(kernel(3)[5] / start[5]); }
};

TEST_F(LockScheduleTest, PassesOfTheStepsAndTheAveraging)
{
    const LockSchedule s({4, 12, 8, 13}, {});
    for (int it = 1; it <= 20; ++it) {
        EXPECT_EQ(s.step_due(it), it % 4 == 0 && it <= 12) << it;
        EXPECT_EQ(s.averaging_due(it), it == 13) << it;
    }
}

// A phase lock on fields that do not move turns kernel 3 by the same step,
// -theta/2, at each lock step (passes 4, 8, 12): totals -theta/2, -theta,
// -3 theta/2. The averaging sets the kernel to the mean of the totals summed
// from the first summed pass on, divided by the steps summed or by a fixed
// count, or leaves it when none was summed; the offset follows in every case.
TEST_F(LockScheduleTest, MeanOfTheSummedTotalsThenTheOffset)
{
    const double theta = 0.3;
    field bb = hilbert::newfield(), a = hilbert::newfield();
    for (std::size_t q = 0; q < bb.size(); ++q) {
        bb[q] = cplx(1.0 + 0.01 * static_cast<double>(q), 0.5);
        a[q] = bb[q] * std::polar(1.0, theta);
    }
    struct Case {
        int first_summed, divisor;
        double offset, mean;  // mean in units of theta
        bool averaged;
    } cases[] = {
        {8, 0, 0.0, -1.25, true},    // (-1 - 1.5) / 2
        {8, 4, 0.0, -0.625, true},   // (-1 - 1.5) / 4
        {1, 0, 0.02, -1.0, true},    // (-0.5 - 1 - 1.5) / 3, then the offset
        {13, 0, 0.02, -1.5, false},  // none summed: the total stays, the offset follows
    };
    for (const Case& c : cases) {
        buildprop(3, 100.0, 0.0);
        const field start = kernel(3);
        double total = 0;
        std::vector<std::pair<int, double>> offset;
        if (c.offset != 0) offset = {{3, c.offset}};
        LockSchedule s({4, 12, c.first_summed, 13, c.divisor}, {{Lock::phase, 3, &total, &a, &bb}}, offset);
        for (int it = 1; it <= 13; ++it) {
            if (s.step_due(it)) s.step(it);
            if (s.averaging_due(it)) {
                EXPECT_EQ(s.average(), c.averaged) << c.first_summed;
            }
        }
        EXPECT_NEAR(total, c.mean * theta, 1e-12) << c.first_summed << " " << c.divisor;
        EXPECT_NEAR(turn(start), c.mean * theta + c.offset, 1e-12) << c.first_summed << " " << c.divisor;
    }
}

}  // namespace
