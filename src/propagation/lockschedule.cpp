// The lock schedule: lock steps with their errors and tolerances, the sums of
// the totals and their averaging, the freeze of settled locks.
#include "propagation/lockschedule.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/field.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace propag {

LockSchedule::LockSchedule(const LockTimes& times, std::vector<Lock> locks,
                           std::vector<std::pair<int, double>> offset)
    : times_(times), locks_(std::move(locks)), offset_(std::move(offset))
{
}

namespace {

constexpr double pi = 3.141592653589793;
constexpr double wrap_turn = 3 * pi / 4;
constexpr double quarter_pi = pi / 4;

// The turn the dark-fringe lock applies for the turn it reads. A
// step takes out the whole reading while successive readings keep their
// sign: a single mode settles in one step. When a reading changes sign
// against the last (the step overshot), the response of the reading to the
// lock's own turn is measured from the two: the last step s moved the
// reading from r0 to r1, a slope (r0 - r1) / s, whose inverse is the secant
// step that lands where the line through the two readings crosses zero. The
// step factor becomes that inverse, and at most half the factor that
// overshot: a reading that also follows the slow build-up of the fields the
// turn moves (arms and signal recycling answering a turn over many passes)
// overshoots again at a factor the instantaneous slope allows, so every
// overshoot halves the step until the lock follows the fields. While
// readings keep their sign and shrink by less than half a step, the factor
// grows back by a quarter a step, up to 1. A lock therefore cannot settle
// into a cycle of alternate overshoots. Readings within the lock's
// tolerance, and the first one, change nothing; so do readings of a
// quarter turn or more (half a turn of round trip), far from any lock point
// or beside the cut of the phase at pi, where a change of sign is no
// overshoot. One overshoot divides the factor by 4 at most.
double damped_turn(Lock& l, double read)
{
    const double last = l.last_read;
    l.last_read = read;
    const bool measured = l.tolerance >= 0 && std::abs(2 * last) > l.tolerance;
    const bool linear = std::abs(read) < quarter_pi && std::abs(last) < quarter_pi;
    if (measured && linear && std::abs(2 * read) > l.tolerance) {
        const double slope = (last - read) / (l.step_factor * last);  // 1 for a single mode at rest
        if (read * last < 0)
            l.step_factor = std::max({min_step_factor, 0.25 * l.step_factor, std::min(0.5 * l.step_factor, 1 / slope)});
        else if (std::abs(read) > 0.5 * std::abs(last))
            l.step_factor = std::min(1.0, 1.25 * l.step_factor);
    }
    return l.step_factor * read;
}

}  // namespace

void LockSchedule::step(int it)
{
    for (Lock& l : locks_) {
        if (l.kind == Lock::arm) {
            tunecav_wav(l.kernel, *l.a);
            const double phi = l.kernel == 1 ? argn : argw;
            l.gain = tunecav_gain(l.kernel);
            *l.total += phi;
            l.error = std::abs(2 * phi);
            continue;
        }
        const cplx h = hilbert::hprod(*l.a, *l.b);
        const double read = 0.5 * hilbert::argument(h);
        l.error = std::abs(2 * read);
        if (l.kind == Lock::phase) {
            // The round trip against the field it went round from: exact for
            // a single mode, and a whole step settles the recycling loops.
            const double phi = read;
            correct_prop(l.kernel, phi);
            const double pb = hilbert::power(*l.b);
            l.gain = pb > 0 ? std::abs(h) / pb : 0.0;
            *l.total += phi;
            continue;
        }
        // The dark fringe repeats when the differential turn grows by pi, but
        // each path's round trip then turns by +-pi: both change sign, and
        // with them the common and signal-recycling round trips, which no
        // lock would take back. The total is therefore kept within
        // (-3 pi/4, 3 pi/4]: a step that would carry it past either end
        // gives up a whole pi, onto the same dark fringe. A lock point within
        // pi/4 of the layout's own tuning (every detector whose two arms
        // reflect with the same sign) is thus reached with each path within
        // pi/8 of its length, every round trip but the differential one as
        // the layout sets it. The margin beyond pi/2 keeps a lock point near
        // +-pi/2 (arms reflecting with opposite signs, where either branch is
        // as near) on one branch rather than switching at every step.
        const double phi = damped_turn(l, read);
        const double next = *l.total + phi;
        const double wrap = next > wrap_turn ? -pi : next <= -wrap_turn ? pi : 0.0;
        correct_prop(l.kernel, 0.5 * (phi + wrap));
        correct_prop(l.kernel2, -0.5 * (phi + wrap));
        *l.total = next + wrap;
    }
    // The tolerances, from the linewidths the locks have just read.
    double open_rec = -1;  // 1 - g of the recycling loop (negative: none)
    for (const Lock& l : locks_)
        if (l.kind == Lock::phase) open_rec = std::max(0.0, 1 - l.gain);
    const double c = lock_tolerance_factor;
    for (Lock& l : locks_) {
        const double open = std::max(0.0, 1 - l.gain);
        switch (l.kind) {
        case Lock::arm: l.tolerance = open_rec < 0 ? c * open : c * open * open_rec / 2; break;
        case Lock::phase: l.tolerance = c * open; break;
        case Lock::differential: l.tolerance = 2 * c * std::sqrt(open_rec < 0 ? 1.0 : open_rec); break;
        }
    }
    if (times_.first_summed_pass == 0) return;
    if (it >= times_.first_summed_pass) {
        for (Lock& l : locks_) l.sum += *l.total;
        ++summed_;
    } else {
        for (Lock& l : locks_) l.sum = 0;
        summed_ = 0;
    }
}

bool LockSchedule::average()
{
    const int count = times_.divisor != 0 ? times_.divisor : summed_;
    const bool averaged = count != 0;
    if (averaged) {
        for (Lock& l : locks_) {
            const double mean = l.sum / count;
            if (l.kind == Lock::differential) {
                // The total is the differential turn, made half and half on
                // the two paths, as a lock step makes it.
                correct_prop(l.kernel, 0.5 * (mean - *l.total));
                correct_prop(l.kernel2, -0.5 * (mean - *l.total));
            } else {
                correct_prop(l.kernel, mean - *l.total);
            }
            *l.total = mean;
        }
    }
    apply_offset();
    return averaged;
}

bool within_tolerance(const Lock& l) { return l.tolerance >= 0 && l.error <= l.tolerance; }

bool LockSchedule::settled() const { return std::all_of(locks_.begin(), locks_.end(), within_tolerance); }

bool LockSchedule::freeze_when_settled(bool fields_converged)
{
    if (frozen_ || !fields_converged || !settled()) return false;
    freeze();
    return true;
}

void LockSchedule::freeze()
{
    frozen_ = true;
    apply_offset();
}

void LockSchedule::apply_offset()
{
    if (offset_done_) return;
    offset_done_ = true;
    for (const auto& [k, turn] : offset_) correct_prop(k, turn);
}

std::vector<StopError> LockSchedule::unsettled_errors() const
{
    std::vector<StopError> errors;
    for (const Lock& l : locks_) {
        // A lock never stepped has no error: its tolerance is then negative.
        if (within_tolerance(l)) continue;
        errors.push_back({l.name + " error", l.tolerance < 0 ? 1.0 : l.error, std::max(0.0, l.tolerance)});
    }
    return errors;
}

void LockSchedule::say_unsettled() const
{
    for (const StopError& e : unsettled_errors()) {
        const std::string name = e.what.substr(0, e.what.size() - 6);  // "<name> error"
        textio::say((textio::Rec() << "No convergence of the " + name + ". Lock error=" << e.error
                                   << "Tolerance=" << e.threshold)
                        .str());
    }
}

namespace {

// "<Name> not settled", the lock's report name capitalised.
std::string unsettled_line(const Lock& l)
{
    std::string line = (l.report_name.empty() ? l.name : l.report_name) + " not settled";
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
}

}  // namespace

std::vector<std::string> LockSchedule::unsettled_lines() const
{
    std::vector<std::string> lines;
    for (const Lock& l : locks_)
        if (unsettled(l)) lines.push_back(unsettled_line(l));
    return lines;
}

std::vector<std::string> LockSchedule::report_lines() const
{
    std::vector<std::string> lines;
    for (const Lock& l : locks_) {
        if (unsettled(l)) lines.push_back(unsettled_line(l));
        else if (!l.settled_line.empty()) lines.push_back(l.settled_line);
    }
    return lines;
}

}  // namespace propag
