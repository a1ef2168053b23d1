// The main program: start-up, the first run of the chosen kind and the
// parameter-variation dialogue. Returns the exit status of an orderly end.
#pragma once

#include <optional>
#include <string>

#include "toolkit/stopsignal.hpp"

namespace sulvo {

// The program takes no arguments. "-h" or "--help" alone prints the usage on
// standard output (status 0); any other argument is refused with the usage on
// standard error (status 2). Either way nothing is read or written and the
// status is returned; with no argument, nothing is returned and the run goes on.
std::optional<int> command_line(int argc, const char* const* argv);

int run();

// The lines that report a run stopped by a signal: the signal, the kind, the
// part of the run and the place where it stopped, and the outputs it leaves
// incomplete.
std::string stop_message(const stopsignal::Stopped& s);

}  // namespace sulvo
