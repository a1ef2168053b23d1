// Time lines of the terminal: the elapsed CPU time of a run and the remaining
// (wall-clock) time of a scan in a four-way format (seconds, minutes and
// seconds, hours and minutes, days and hours).
#pragma once

#include <string>

namespace sulvo {

// The line `prefix` + duration `d` (seconds), no leading blank.
std::string time_line(const std::string& prefix, double d);

// Process CPU time in seconds.
double cpu_time();

// Wall-clock time in seconds from a fixed origin (a steady clock, which no
// setting of the system clock moves).
double wall_time();

}  // namespace sulvo
