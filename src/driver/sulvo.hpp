// The main program: start-up, the first run of the chosen kind and the
// parameter-variation dialogue. Returns the exit status of an orderly end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace sulvo {

// The program takes no arguments. "-h" or "--help" alone prints the usage on
// standard output (status 0); any other argument is refused with the usage on
// standard error (status 2). Either way nothing is read or written and the
// status is returned; with no argument, nothing is returned and the run goes on.
std::optional<int> command_line(int argc, const char* const* argv);

int run();

// The outputs of start-up (the results file with its parameter and mirror
// summaries, the input beam "e0") are held back until the kind has checked
// what can refuse the run for its inputs; the first run of the kind writes
// them here, before its model runs. Nothing once written.
void begin_outputs();

// What the run has done so far, kept up to date by the driver as it goes from
// one part of the run to the next: the report of a stop reads it.
struct Progress {
    // The part of the run: "the start-up", "the first run", "point 2 of 3 of
    // the parameter variation", "the dialogue of the parameter variation";
    // empty between them.
    std::string part;
    bool summary_only = false;  // the results file holds the parameter summary of this part alone
    // The report that the results file lacks when a pass of the part's model
    // is stopped ("the first run", "this point"); empty: none.
    std::string report;
    // The history and field files the part writes, in order (names in the
    // results directory): those after a field file stopped in its writing
    // are not written.
    std::vector<std::string> outputs;
    std::string data_file;  // the data file of the variation, when one is written
    int data_points = 0;    // the points it holds
    // The point files of an earlier scan that the removal under this scan's
    // names, as the scan starts, had not reached ("left under this scan's
    // names, not removed: 3 point files of an earlier scan, "A" to "B"");
    // empty: none.
    std::string earlier_points;
};
Progress& progress();

// The lines that report a run stopped by a signal: the signal, the kind, the
// part of the run and the place where it stopped, and the outputs it leaves
// incomplete (from the run's progress and the outputs the stop left open).
std::string stop_message(const stopsignal::Stopped& s, const Progress& p, const std::vector<textio::OpenOutput>& open);

}  // namespace sulvo
