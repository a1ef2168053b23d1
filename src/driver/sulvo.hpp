// The main program: start-up, the first run of the chosen kind and the
// parameter-variation dialogue. Returns the exit status of an orderly end.
#pragma once

#include <string>

#include "toolkit/stopsignal.hpp"

namespace sulvo {

int run();

// The lines that report a run stopped by a signal: the signal, the kind, the
// part of the run and the place where it stopped, and the outputs it leaves
// incomplete.
std::string stop_message(const stopsignal::Stopped& s);

}  // namespace sulvo
