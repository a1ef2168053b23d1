// The damped step of the dark-fringe lock, written out plainly for
// the transcriptions of the models: a step applies the whole turn it reads
// until two successive readings above the tolerance alternate; then the
// fraction becomes the inverse of the measured response (the secant step),
// at most half and at least a quarter of the fraction that overshot, never
// below 1/64; it grows by a quarter while readings keep their sign and shrink
// by less than half. Readings of a quarter turn or more change nothing.
#pragma once

#include <algorithm>
#include <cmath>

namespace plainlock {

struct Damped {
    double factor = 1;
    double last = 0;
    double tol = -1;  // the lock's tolerance after its last step (negative: none yet)
    // The turn applied for a reading (half the round-trip phase read).
    double turn(double read)
    {
        const double q = 3.141592653589793 / 4;
        if (tol >= 0 && std::abs(2 * last) > tol && std::abs(2 * read) > tol && std::abs(read) < q &&
            std::abs(last) < q) {
            const double s = (last - read) / (factor * last);
            if (read * last < 0)
                factor = std::max({1.0 / 64, 0.25 * factor, std::min(0.5 * factor, 1 / s)});
            else if (std::abs(read) > 0.5 * std::abs(last))
                factor = std::min(1.0, 1.25 * factor);
        }
        last = read;
        return factor * read;
    }
};

// The dark-fringe turn kept within (-3 pi/4, 3 pi/4]: the whole pi taken off
// when a step would carry the total past 3 pi/4 either way; returns the turn
// to split over the two paths and updates the total.
inline double reduced_turn(double& total, double turn)
{
    const double pi = 3.141592653589793;
    const double next = total + turn;
    const double wrap = next > 3 * pi / 4 ? -pi : next <= -3 * pi / 4 ? pi : 0.0;
    total = next + wrap;
    return turn + wrap;
}

}  // namespace plainlock
