// The lock schedule: lock steps, the sums of the totals and their averaging.
#include "propagation/lockschedule.hpp"

#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "toolkit/field.hpp"
#include "toolkit/modes.hpp"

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
        } else {
            phi = 0.5 * hilbert::argument(hilbert::hprod(*l.a, *l.b));
            correct_prop(l.kernel, phi);
        }
        *l.total += phi;
    }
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
            correct_prop(l.kernel, mean - *l.total);
            *l.total = mean;
        }
    }
    for (const auto& [k, turn] : offset_) correct_prop(k, turn);
    return averaged;
}

}  // namespace propag
