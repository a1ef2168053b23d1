// The lock schedule: which passes lock and average, how the totals are summed
// and divided, and the offset after the averaging.
#include "propagation/lockschedule.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"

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
        LockSchedule s({4, 12, c.first_summed, 13, c.divisor},
                       {{Lock::phase, 3, &total, &a, &bb, 0, "phase lock"}}, offset);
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

namespace {

// A scalar recycling loop on the one sample of a 1 x 1 grid: the field E
// inside the cavity, injection t, round trip rho = g exp(i (d + 2 k6)), with
// k6 the total turn of kernel 6 (crossed twice). A pass is E <- t + rho E;
// a lock step every fourth pass reads the returned field rho E against E, the
// field it went round from. The lock takes out d in one step (no overshoot),
// settles within its tolerance c (1 - g), and leaves the cavity on resonance:
// the power is the plane-wave |t|^2 / (1 - g)^2 to rounding.
class ScalarLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv::set_grid(1, 1, 0.6, 0.6);
        init::lambda = 1.064e-6;
        for (int k : {4, 5, 6}) buildprop(k, 100.0, 0.0);
    }
    void TearDown() override
    {
        for (int k : {4, 5, 6}) releaseprop(k);
    }
    static double phase(int k) { return std::arg(kernel(k)[0]); }
};

}  // namespace

TEST_F(ScalarLoopTest, RecyclingLockSettlesOnResonanceWithoutOvershoot)
{
    const double g = 0.977, d = 0.3;
    const double k6_0 = phase(6);
    field E = hilbert::newfield(), ret = hilbert::newfield(), Eold = hilbert::newfield();
    const cplx t(0.17, 0);
    double total = 0;
    LockSchedule s(recycled_lock_times, {{Lock::phase, 6, &total, &ret, &Eold, 0, "recycling cavity lock"}});
    std::vector<double> steps;
    int frozen_at = 0;
    for (int it = 1; it <= 4000 && !s.frozen(); ++it) {
        const double k6 = phase(6) - k6_0;
        const cplx rho = std::polar(g, d + 2 * k6);
        Eold[0] = E[0];
        ret[0] = rho * E[0];
        E[0] = t + ret[0];
        const double err = std::abs(E[0] - Eold[0]) / std::abs(E[0]);
        if (s.step_due(it)) {
            const double before = total;
            s.step(it);
            steps.push_back(total - before);
            if (s.settled() && err < 1e-12) {
                s.freeze();
                frozen_at = it;
            }
        }
    }
    ASSERT_GT(frozen_at, 0) << "the lock never settled";
    // The first step takes out the whole detuning: -d/2 on the kernel.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_NEAR(steps[0], -d / 2, 1e-12);
    for (std::size_t k = 1; k < steps.size(); ++k) EXPECT_LT(std::abs(steps[k]), 1e-12) << k;
    EXPECT_NEAR(total, -d / 2, 1e-12);
    const Lock& l = s.locks()[0];
    EXPECT_NEAR(l.gain, g, 1e-9);
    EXPECT_NEAR(l.tolerance, 1e-3 * (1 - g), 1e-12);
    EXPECT_LE(l.error, l.tolerance);
    // No step after the freeze.
    EXPECT_FALSE(s.step_due(frozen_at + 4));
    // The power at the lock point: the resonant plane-wave gain.
    EXPECT_NEAR(std::norm(E[0]) / std::norm(t), 1 / ((1 - g) * (1 - g)), 1e-9 / ((1 - g) * (1 - g)));
}

// The lock on the returned field against the injection (the form this lock
// replaced) amplifies the round-trip error by about 1 / (1 - g): on the same
// loop its first step overshoots the detuning many times over.
TEST_F(ScalarLoopTest, InjectionSignalOvershootsWhereTheRoundTripSignalDoesNot)
{
    const double g = 0.977, d = 3e-3;
    const cplx t(0.17, 0);
    const cplx rho = std::polar(g, d);
    const cplx E = t / (1.0 - rho);  // built up at the detuning
    const cplx ret = rho * E;
    const double injection = std::arg(std::conj(ret) * t);
    const double round_trip = std::arg(std::conj(ret) * E);
    EXPECT_NEAR(round_trip, -d, 1e-12);
    EXPECT_GT(std::abs(injection), 20 * d);
}

// The differential lock turns kernel 5 by +phi/2 and kernel 4 by -phi/2:
// the difference of the two paths moves by the whole phi (the field it moves
// comes in phase with the reference), their sum does not move, and the total
// is the differential turn.
TEST_F(ScalarLoopTest, DifferentialLockMovesTheDifferenceAlone)
{
    const double theta = 0.4;
    const double k4_0 = phase(4), k5_0 = phase(5);
    field a = hilbert::newfield(), b = hilbert::newfield();
    b[0] = cplx(0.3, 0.1);
    a[0] = b[0] * std::polar(1.0, theta);
    double total = 0;
    LockSchedule s(recycled_lock_times, {{Lock::differential, 5, &total, &a, &b, 4, "dark-fringe lock"}});
    s.step(4);
    const double d4 = phase(4) - k4_0, d5 = phase(5) - k5_0;
    EXPECT_NEAR(d5 + d4, 0.0, 1e-12);           // common length unchanged
    EXPECT_NEAR(2 * (d5 - d4), -theta, 1e-12);  // a turned twice by the difference: in phase with b
    EXPECT_NEAR(total, -theta / 2, 1e-12);
    EXPECT_NEAR(s.locks()[0].error, theta, 1e-12);
    EXPECT_NEAR(s.locks()[0].tolerance, 2e-3, 1e-15);  // no recycling loop in this schedule
    EXPECT_FALSE(s.settled());
    // A lock that has not settled is named with the unconverged errors of a
    // run that stops at its pass limit, and in its report block.
    propag::unconverged.clear();
    ::testing::internal::CaptureStdout();
    propag::PassLimit limit;
    limit.stop(4, {}, &s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("No convergence of the dark-fringe lock. Lock error="), std::string::npos) << out;
    ASSERT_EQ(propag::unconverged.size(), 1u);
    EXPECT_EQ(propag::unconverged[0].what, "dark-fringe lock error");
    EXPECT_EQ(limit.lines(), (std::vector<std::string>{"No convergence at the pass limit (pass 4): locks not settled",
                                                       "Dark-fringe lock not settled"}));
    propag::unconverged.clear();
}

// The averaging of a differential lock sets the differential turn (the total)
// to its mean and makes the move half and half, as a lock step does: the
// difference of the two paths becomes the mean, their sum stays. Three steps
// of -theta/2 each (passes 4, 8, 12), all summed: mean -theta, so the
// difference goes from -3 theta/2 back to -theta.
TEST_F(ScalarLoopTest, AveragedDifferentialLockMovesTheDifferenceToTheMean)
{
    const double theta = 0.4;
    const double k4_0 = phase(4), k5_0 = phase(5);
    field a = hilbert::newfield(), b = hilbert::newfield();
    b[0] = cplx(0.3, 0.1);
    a[0] = b[0] * std::polar(1.0, theta);  // read the same at every step
    double total = 0;
    LockSchedule s({4, 12, 1, 13}, {{Lock::differential, 5, &total, &a, &b, 4, "dark-fringe lock"}});
    for (int it = 1; it <= 13; ++it) {
        if (s.step_due(it)) s.step(it);
        if (s.averaging_due(it)) {
            EXPECT_NEAR(total, -1.5 * theta, 1e-12);
            EXPECT_TRUE(s.average());
        }
    }
    const double d4 = phase(4) - k4_0, d5 = phase(5) - k5_0;
    EXPECT_NEAR(total, -theta, 1e-12);
    EXPECT_NEAR(d5 - d4, total, 1e-12);  // the difference is the total
    EXPECT_NEAR(d5 + d4, 0.0, 1e-12);    // the sum never moves
}

// The one freeze rule: a schedule freezes at a lock step that finds every lock
// within its tolerance while the model's fields meet their stop threshold,
// and only then; it says so once, and steps no more. Settled locks on fields
// that have not converged stay on (a freeze there would keep the lock point
// of fields still building up).
TEST_F(ScalarLoopTest, FreezeNeedsSettledLocksAndConvergedFields)
{
    field ret = hilbert::newfield(), E = hilbert::newfield();
    E[0] = cplx(1.0, 0.0);
    ret[0] = 0.9 * E[0] * std::polar(1.0, 0.2);  // detuned by 0.2: the first step is far from settled
    double total = 0;
    LockSchedule s(recycled_lock_times, {{Lock::phase, 6, &total, &ret, &E, 0, "recycling cavity lock"}});
    EXPECT_FALSE(s.freeze_when_settled(true));  // no step yet: not settled
    s.step(4);
    EXPECT_FALSE(within_tolerance(s.locks()[0]));
    EXPECT_FALSE(s.freeze_when_settled(true));
    EXPECT_FALSE(s.frozen());
    ret[0] = 0.9 * E[0];  // now on resonance: the next step settles
    s.step(8);
    EXPECT_TRUE(within_tolerance(s.locks()[0]));
    EXPECT_TRUE(s.settled());
    EXPECT_FALSE(s.freeze_when_settled(false));  // the fields have not converged
    EXPECT_FALSE(s.frozen());
    EXPECT_TRUE(s.step_due(12));
    EXPECT_TRUE(s.freeze_when_settled(true));
    EXPECT_TRUE(s.frozen());
    EXPECT_FALSE(s.step_due(12));
    EXPECT_FALSE(s.freeze_when_settled(true));  // said once
    EXPECT_TRUE(s.unsettled_lines().empty());
}

// The report lines of the locks a run leaves unsettled: "<Name> not settled",
// for each lock above its tolerance (or never stepped), in table order.
TEST_F(ScalarLoopTest, UnsettledLinesNameTheLocksAboveTheirTolerance)
{
    field a = hilbert::newfield(), b = hilbert::newfield(), E = hilbert::newfield();
    b[0] = cplx(0.3, 0.1);
    a[0] = b[0] * std::polar(1.0, 0.4);
    E[0] = cplx(1.0, 0.0);
    double t1 = 0, t2 = 0;
    LockSchedule s(recycled_lock_times, {{Lock::phase, 6, &t1, &E, &E, 0, "recycling cavity lock"},
                                         {Lock::differential, 5, &t2, &a, &b, 4, "dark-fringe lock"}});
    EXPECT_EQ(s.unsettled_lines(), (std::vector<std::string>{"Recycling cavity lock not settled",
                                                             "Dark-fringe lock not settled"}));
    s.step(4);
    EXPECT_EQ(s.unsettled_lines(), std::vector<std::string>{"Dark-fringe lock not settled"});
}

// A report that states every lock (the power-recycled arm's) has one line a
// lock from the same rule: its settled line once within its tolerance, or
// once the schedule is frozen, else "<Report name> not settled"; a lock
// without a settled line has none when settled.
TEST_F(ScalarLoopTest, ReportLinesStateEveryLockByTheSameRule)
{
    field a = hilbert::newfield(), b = hilbert::newfield(), E = hilbert::newfield();
    b[0] = cplx(0.3, 0.1);
    a[0] = b[0] * std::polar(1.0, 0.4);
    E[0] = cplx(1.0, 0.0);
    double t1 = 0, t2 = 0;
    Lock rec{Lock::phase, 6, &t1, &E, &E, 0, "recycling cavity lock"};
    rec.settled_line = "Recycling cavity locked";
    Lock dark{Lock::differential, 5, &t2, &a, &b, 4, "dark-fringe lock"};
    dark.report_name = "Michelson lock";
    dark.settled_line = "Michelson locked";
    LockSchedule s(recycled_lock_times, {rec, dark});
    EXPECT_EQ(s.report_lines(),
              (std::vector<std::string>{"Recycling cavity lock not settled", "Michelson lock not settled"}));
    s.step(4);
    EXPECT_EQ(s.report_lines(), (std::vector<std::string>{"Recycling cavity locked", "Michelson lock not settled"}));
    EXPECT_EQ(s.unsettled_lines(), std::vector<std::string>{"Michelson lock not settled"});
    s.freeze();
    EXPECT_EQ(s.report_lines(), (std::vector<std::string>{"Recycling cavity locked", "Michelson locked"}));
    rec.settled_line.clear();
    LockSchedule plain(recycled_lock_times, {rec});
    plain.step(4);
    EXPECT_TRUE(plain.report_lines().empty());
}

// The dark fringe repeats when the differential turn grows by pi, but the
// two paths' round trips exp(2 i k5) and exp(2 i k4) then both change sign:
// the common round trip, (exp(2 i k5) + exp(2 i k4)) / 2 = cos(total) for a
// turn split half and half, and with it the signal-recycling tuning, would
// move by pi. Two steps that read 1.2 rad each (2.4 rad in all, nearer pi
// than 0) must reach the same dark fringe (the difference of the round
// trips as the whole turn asks) with each path within pi/4 of its length:
// past 3 pi/4 the total gives up a whole pi, 2.4 - pi.
TEST_F(ScalarLoopTest, DifferentialTurnNearPiLeavesTheCommonRoundTrip)
{
    const double pi = 3.141592653589793, read = 1.2;
    const double k4_0 = phase(4), k5_0 = phase(5);
    field a = hilbert::newfield(), b = hilbert::newfield();
    b[0] = cplx(0.3, 0.1);
    a[0] = b[0] * std::polar(1.0, -2 * read);  // reads +1.2 rad at each step
    double total = 0;
    LockSchedule s(recycled_lock_times, {{Lock::differential, 5, &total, &a, &b, 4, "dark-fringe lock"}});
    s.step(4);
    s.step(8);
    const double d4 = phase(4) - k4_0, d5 = phase(5) - k5_0;
    const cplx x = std::polar(1.0, 2 * d5), y = std::polar(1.0, 2 * d4);
    // The same dark fringe: the differential round trip x / y = exp(2 i 2.4).
    EXPECT_LT(std::abs(x / y - std::polar(1.0, 2 * 2 * read)), 1e-12);
    // The common round trip is not reversed.
    EXPECT_GT(((x + y) / 2.0).real(), 0.0);
    EXPECT_NEAR(((x + y) / 2.0).real(), std::cos(2 * read - pi), 1e-12);
    EXPECT_LE(std::abs(d5), pi / 4 + 1e-12);
    EXPECT_LE(std::abs(d4), pi / 4 + 1e-12);
    EXPECT_NEAR(total, 2 * read - pi, 1e-12);
}

// A dark fringe whose reading answers the lock's own turn 2.5 times over
// (the arm returns the reading weighs move with the turn): the reading after
// a full step is -1.5 times the last, so undamped steps swing ever wider
// (bounded only by the phase range, a limit cycle). The lock measures the
// response from the first overshoot and steps by its inverse: it lands on
// the lock point and settles.
TEST_F(ScalarLoopTest, OvershootingDarkFringeSettlesOnTheMeasuredResponse)
{
    const double slope = 2.5, x0 = 0.2;
    field a = hilbert::newfield(), b = hilbert::newfield();
    b[0] = cplx(1.0, 0);
    double total = 0;
    LockSchedule s(recycled_lock_times, {{Lock::differential, 5, &total, &a, &b, 4, "dark-fringe lock"}});
    int steps = 0;
    for (int it = 4; it <= 400 && !s.settled(); it += 4) {
        a[0] = std::polar(1.0, 2 * slope * (total - x0));  // the lock point is a total of x0
        s.step(it);
        ++steps;
    }
    ASSERT_TRUE(s.settled()) << "total " << total;
    EXPECT_LE(steps, 4);
    EXPECT_NEAR(total, x0, 1e-3);
    EXPECT_NEAR(s.locks()[0].step_factor, 1 / slope, 1e-12);
}
