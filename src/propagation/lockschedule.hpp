// The lock schedule of a model that tunes kernels while it iterates
// (namespace propag): which kernels it turns, how, on which passes, when the
// locks have settled, and how they end.
//
// A lock step turns every kernel of the schedule once, in table order, adds
// each turn to that kernel's total turn in the run and keeps each lock's
// error: the round-trip phase it has just taken out. Every error signal reads
// the field that went round against the field it started from (or, for the
// dark fringe, one arm's return against the other's), so a step takes out the
// error it reads and does not overshoot: for a single mode, the step is exact.
// Where the turn also moves the fields that the reading weighs (the arm
// returns of multimode fields, coupled through signal recycling), the
// dark-fringe reading can swing past zero by more than the step: a
// differential lock whose successive readings alternate then steps by the
// fraction of its reading that the measured response calls for (the secant
// step), at most half the fraction that overshot, and grows back to whole
// steps while the readings keep their sign; so it cannot settle into a
// cycle of overshoots.
//
// A lock has settled when its error is within its tolerance, the phase error
// that costs well under 1e-5 of the powers it sets (below). A schedule either
// locks on until the model finds every lock settled on fields that have built
// up, and then freezes (the recycled models), or, on a fixed window, averages
// the totals summed over its last lock steps (the arm cavity alone). A model
// with audio sidebands then offsets the two arms against each other (the DC
// offset), so that the dark port carries the carrier the sidebands beat with.
//
// Tolerances, as round-trip phases (rad), with c = 1e-3 and g the loop gain a
// lock reads (|<round trip of E, E>| / |E|^2, 1 - g the linewidth):
// - a cavity of loop gain g detuned by d loses g d^2 / (1 - g)^2 of its power:
//   recycling lock, tolerance c (1 - g_rec) (cost <= 1e-6);
// - an arm detuned by d turns its reflection by about 2 d / (1 - g_arm); seen
//   by the recycling cavity that costs as above: tolerance
//   c (1 - g_arm) (1 - g_rec) / 2, or c (1 - g_arm) for an arm alone;
// - a Michelson difference d leaks about d^2 / 4 of the recycled light to the
//   dark port per round trip, which costs d^2 / (4 (1 - g_rec)) of the
//   recycled power: dark-fringe tolerance 2 c sqrt(1 - g_rec).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "beams/field.hpp"
#include "propagation/passlimit.hpp"

namespace propag {

// One lock of a schedule. An arm lock turns its arm kernel (1 or 2) so that
// the round trip of the arm estimate a comes back in phase with it (the
// half-phase lock of tunecav_wav). A phase lock turns its kernel by half the
// phase of <a, b>, a path crossed twice, so that the moved field a and b come
// in phase; with b the field a went round from, it locks that loop onto
// resonance and its gain is the loop's. A differential lock turns the same
// total half and half on two paths, +phi/2 on `kernel` (which moves a) and
// -phi/2 on `kernel2` (which moves b): the difference of the two paths moves
// by phi, their sum not at all. Its total is kept within (-3 pi/4, 3 pi/4]
// by whole pi: a total larger by pi is the same dark fringe, but with both
// paths' round trips turned by +-pi, that is the common and signal-recycling
// round trips by pi.
struct Lock {
    enum Kind { arm, phase, differential } kind;
    int kernel;
    double* total;             // total turn in this run (differential: of kernel, minus that of kernel2)
    const field* a = nullptr;  // arm: the estimate; phase, differential: the field the turn moves
    const field* b = nullptr;  // phase: the field a went round from (or another reference)
    int kernel2 = 0;           // differential: the path turned the other way
    std::string name;          // in the terminal lines and the unconverged errors ("recycling cavity lock")
    // A report that states every lock (the power-recycled arm's) names the
    // lock by `report_name` where that differs from `name` ("long arm lock"),
    // and writes `settled_line` for it once it has settled ("Long arm
    // locked"; empty: nothing for a settled lock).
    std::string report_name = {};
    std::string settled_line = {};
    double sum = 0;            // totals after the lock steps summed so far
    double error = 0;          // round-trip phase error read by the last step (rad, absolute)
    double gain = 0;           // loop gain read by the last step (arm, phase)
    double tolerance = -1;     // the error at which the lock has settled (negative: no step yet)
    // Differential lock: the fraction of the turn it reads that a step
    // applies (1 until successive readings alternate, at least
    // min_step_factor), and the last turn read (signed).
    double step_factor = 1;
    double last_read = 0;
};

// The lock's last error within its tolerance (false before its first step).
bool within_tolerance(const Lock& l);

// The passes of a schedule.
struct LockTimes {
    int period;             // a lock step every period-th pass ...
    int last_lock_pass;     // ... up to this one (0: until the schedule is frozen)
    int first_summed_pass;  // totals summed after the lock steps from this pass on
    int averaging_pass;     // 0: no averaging
    // The mean divides the sums by this count; 0: by the number of lock steps
    // actually summed (none summed: nothing is averaged).
    int divisor = 0;
};

// The passes of the recycled models (the power-recycled arm, the full
// detector and the single-recycling-mirror detector): a lock step every fourth pass until the model freezes the
// settled locks; no averaging.
inline constexpr LockTimes recycled_lock_times{4, 0, 0, 0};

// The smallest fraction of its reading a damped dark-fringe step applies.
inline constexpr double min_step_factor = 1.0 / 64;

// The tolerance factor c above.
inline constexpr double lock_tolerance_factor = 1e-3;

class LockSchedule {
public:
    // `offset`: the kernels turned after the averaging, or at the freeze when
    // there is no averaging, and by how much.
    LockSchedule(const LockTimes& times, std::vector<Lock> locks,
                 std::vector<std::pair<int, double>> offset = {});

    bool step_due(int it) const
    {
        return !frozen_ && it % times_.period == 0 && (times_.last_lock_pass == 0 || it <= times_.last_lock_pass);
    }
    bool averaging_due(int it) const { return times_.averaging_pass != 0 && it == times_.averaging_pass; }

    // The lock step of pass it: every turn, the errors and tolerances.
    void step(int it);
    // The averaging, then the offset; true when the locked kernels were set
    // to their means.
    bool average();

    // Every lock's last error within its tolerance (false before any step;
    // true for a schedule without locks).
    bool settled() const;
    // The one freeze rule of every model that locks until settled: freezes
    // the schedule when every lock is settled while the model's fields meet
    // their stop threshold (`fields_converged`); true when it froze now.
    bool freeze_when_settled(bool fields_converged);
    // No lock step from now on; the offset, unless an averaging applied it.
    void freeze();
    bool frozen() const { return frozen_; }
    bool empty() const { return locks_.empty(); }
    const std::vector<Lock>& locks() const { return locks_; }

    // For a run whose pass limit came before its locks settled: each lock
    // still above its tolerance (a lock never stepped: error 1, tolerance 0),
    // as "<name> error" (PassLimit::stop keeps them with the run's errors),
    // and one terminal line for each, "No convergence of the <name>. Lock
    // error= <error> Tolerance= <tolerance>".
    std::vector<StopError> unsettled_errors() const;
    void say_unsettled() const;
    // For the report of such a run (its locks on): one line per lock that
    // say_unsettled names, "<Name> not settled" ("Dark-fringe lock not
    // settled", the report name capitalised); none once the schedule is
    // frozen.
    std::vector<std::string> unsettled_lines() const;
    // For a report that states every lock: one line per lock, in table
    // order, the line unsettled_lines gives it or else its settled line.
    std::vector<std::string> report_lines() const;

private:
    // The one rule of the report lines: a lock within its tolerance, or any
    // lock of a frozen schedule, has settled.
    bool unsettled(const Lock& l) const { return !frozen_ && !within_tolerance(l); }
    LockTimes times_;
    std::vector<Lock> locks_;
    std::vector<std::pair<int, double>> offset_;
    int summed_ = 0;
    bool frozen_ = false;
    bool offset_done_ = false;
    void apply_offset();
};

}  // namespace propag
