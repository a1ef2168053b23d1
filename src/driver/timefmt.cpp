/*
 * Formats a duration in one of four units, chosen by its size, and reads the process CPU time and
 * a steady clock, both in seconds.
 */
#include "driver/timefmt.hpp"

#include <chrono>
#include <ctime>

#include "files/textio.hpp"

namespace sulvo {

std::string time_line(const std::string& prefix, double d)
{
    using textio::F;
    using textio::I;
    if (d < 60) return prefix + F(d, 6, 3) + "s";
    if (d < 3600) {
        // Truncates to whole minutes: for d = 75.5, mn is 1 and the seconds shown are 15.5.
        const long long mn = static_cast<long long>(d / 60);
        return prefix + I(mn, 2) + "min " + F(d - 60 * mn, 6, 3) + "s";
    }
    if (d < 86400) {
        const long long h = static_cast<long long>(d / 3600);
        const long long mn = static_cast<long long>((d - 3600 * h) / 60);
        return prefix + I(h, 2) + "h " + I(mn, 2) + "min";
    }
    // Also a non-finite duration lands here; its counts fill their places with asterisks.
    const double days = d / 86400;
    // Caps the count before the cast to long long, which would overflow for a huge day count; NaN
    // fails the comparison too.
    const long long dd = days < 1e15 ? static_cast<long long>(days) : 1000;
    const long long h = days < 1e15 ? static_cast<long long>((d - 86400 * dd) / 3600) : 1000;
    return prefix + I(dd, 2) + "d " + I(h, 2) + "h ";
}

// Converts clock ticks to seconds.
double cpu_time() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double wall_time()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace sulvo
