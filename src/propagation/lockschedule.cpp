// The lock schedule: lock steps with their errors and tolerances, the sums of
// the totals and their averaging, the freeze of settled locks.
#include "propagation/lockschedule.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "toolkit/field.hpp"
#include "toolkit/modes.hpp"
#include "toolkit/textio.hpp"

namespace propag {

LockSchedule::LockSchedule(const LockTimes& times, std::vector<Lock> locks,
                           std::vector<std::pair<int, double>> offset)
    : times_(times), locks_(std::move(locks)), offset_(std::move(offset))
{
}

void LockSchedule::step(int it)
{
    for (Lock& l : locks_) {
        double phi;
        if (l.kind == Lock::arm) {
            tunecav_wav(l.kernel, *l.a);
            phi = l.kernel == 1 ? argn : argw;
            l.gain = tunecav_gain(l.kernel);
        } else {
            const cplx h = hilbert::hprod(*l.a, *l.b);
            phi = 0.5 * hilbert::argument(h);
            if (l.kind == Lock::differential) {
                correct_prop(l.kernel, 0.5 * phi);
                correct_prop(l.kernel2, -0.5 * phi);
            } else {
                correct_prop(l.kernel, phi);
                const double pb = hilbert::power(*l.b);
                l.gain = pb > 0 ? std::abs(h) / pb : 0.0;
            }
        }
        *l.total += phi;
        l.error = std::abs(2 * phi);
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

void LockSchedule::say_unsettled() const
{
    for (const Lock& l : locks_) {
        // A lock never stepped has no error: its tolerance is then negative.
        if (within_tolerance(l)) continue;
        const double err = l.tolerance < 0 ? 1.0 : l.error;
        const double tol = std::max(0.0, l.tolerance);
        not_converged(l.name + " error", err, tol);
        textio::say((textio::Rec() << "No convergence of the " + l.name + ". Lock error=" << err << "Tolerance=" << tol)
                        .str());
    }
}

std::vector<std::string> LockSchedule::unsettled_lines() const
{
    std::vector<std::string> lines;
    if (frozen_) return lines;
    for (const Lock& l : locks_) {
        if (within_tolerance(l)) continue;
        std::string line = l.name + " not settled";
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace propag
