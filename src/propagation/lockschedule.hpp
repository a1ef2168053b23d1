// The lock schedule of a model that tunes kernels while it iterates
// (namespace propag): which kernels it turns, how, on which passes, and the
// averaging that ends the locks.
//
// A lock step turns every kernel of the schedule once, in table order, and
// adds each turn to that kernel's total turn in the run. From a given pass on
// the totals after each lock step are summed; at the averaging pass each
// kernel is set to the mean of its summed totals, which takes out the jitter
// of the last lock steps, taken while the fields were still settling. A model
// with audio sidebands then offsets the two arms against each other (the DC
// offset), so that the dark port carries the carrier the sidebands beat with.
#pragma once

#include <utility>
#include <vector>

#include "toolkit/field.hpp"

namespace propag {

// One kernel of a schedule. An arm lock turns its arm kernel (1 or 2) so that
// the round trip of the arm estimate a comes back in phase with it (the
// half-phase lock of tunecav_wav); a phase lock turns its kernel by half the
// phase of <a, b>, a path crossed twice, so that b and the moved field a
// come in phase.
struct Lock {
    enum Kind { arm, phase } kind;
    int kernel;
    double* total;             // total turn of the kernel in this run
    const field* a = nullptr;  // arm: the estimate; phase: the field the kernel moves
    const field* b = nullptr;  // phase: the reference
    double sum = 0;            // totals after the lock steps summed so far
};

// The passes of a schedule.
struct LockTimes {
    int period;             // a lock step every period-th pass ...
    int last_lock_pass;     // ... up to this one
    int first_summed_pass;  // totals summed after the lock steps from this pass on
    int averaging_pass;
    // The mean divides the sums by this count; 0: by the number of lock steps
    // actually summed (none summed: nothing is averaged).
    int divisor = 0;
};

// The passes of the recycled models (the power-recycled arm and the full
// detector): a lock step every fourth pass up to 400, the totals summed from
// pass 328 on and averaged at pass 401 over the steps summed.
inline constexpr LockTimes recycled_lock_times{4, 400, 328, 401};

class LockSchedule {
public:
    // `offset`: the kernels turned after the averaging and by how much.
    LockSchedule(const LockTimes& times, std::vector<Lock> locks,
                 std::vector<std::pair<int, double>> offset = {});

    bool step_due(int it) const { return it % times_.period == 0 && it <= times_.last_lock_pass; }
    bool averaging_due(int it) const { return it == times_.averaging_pass; }

    // The lock step of pass it.
    void step(int it);
    // The averaging, then the offset; true when the locked kernels were set
    // to their means.
    bool average();

private:
    LockTimes times_;
    std::vector<Lock> locks_;
    std::vector<std::pair<int, double>> offset_;
    int summed_ = 0;
};

}  // namespace propag
