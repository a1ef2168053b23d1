// The program's run in a forked child, as its main does, for tests that
// stop it where they choose through the program's seams.
#pragma once

#include <functional>

namespace runchild {

// Runs sulvo::run() in a child process with "answers" on standard input,
// standard output into "out.log" and standard error into "err.log" (files of
// the working folder), after `seams` has set, in the child, the seams that
// raise a stop (stopsignal::g_signal) where the test wants it: the run
// finds it at its next look for one. One thread. The report of a stop (or
// the message of an error) goes to "report.txt". Returns the exit status
// (-1: the child did not exit).
int run(const std::function<void()>& seams);

}  // namespace runchild
