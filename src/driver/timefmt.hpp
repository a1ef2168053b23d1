// Time lines of the terminal: elapsed and remaining CPU time in a four-way
// format (seconds, minutes and seconds, hours and minutes, days and hours).
#pragma once

#include <string>

namespace sulvo {

// The line `prefix` + duration `d` (seconds), no leading blank.
std::string time_line(const std::string& prefix, double d);

// Process CPU time in seconds.
double cpu_time();

}  // namespace sulvo
