// The main program: start-up, the first run of the chosen kind and the
// parameter-variation dialogue. Returns the exit status of an orderly end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/runfiles.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace sulvo {

// The program takes no arguments. "-h" or "--help" alone prints the usage on
// standard output (status 0); any other argument is refused with the usage on
// standard error (status 2). Either way nothing is read or written and the
// status is returned; with no argument, nothing is returned and the run goes on.
std::optional<int> command_line(int argc, const char* const* argv);

int run();

// Words of a stop's report that the line of a second stop, shorter than
// they may be, can cut: the text, and the places in it, in increasing order,
// after which a cut may fall (where a clause, or a name of a list, ends), so
// that a cut never falls inside a path (which may hold ", " or "; ").
struct Words {
    std::string text;
    std::vector<std::size_t> cuts;

    bool empty() const { return text.empty(); }
    // Appends `more`, its places kept, after `sep` when both hold words, and
    // a place after it.
    Words& add(const Words& more, std::string_view sep = "; ");
    // Appends one clause or name that is not cut inside.
    Words& add(std::string_view more, std::string_view sep = "; ") { return add(Words{std::string(more), {}}, sep); }
    // The words after `head` (no place inside it).
    Words after(std::string_view head) const;
};

struct Progress;
using PartSetter = std::function<void(Progress&)>;

// The outputs of start-up (the results file with its parameter and mirror
// summaries, the input beam "e0") are held back until the kind has checked
// what can refuse the run for its inputs; the first run of the kind writes
// them here, before its model runs (nothing once written), and the part that
// follows them, `part` as `set` makes it, begins (begin_part) at once: no
// moment between the two is said to have no part (an empty `part`: none
// begins).
void begin_outputs(std::string part = "", const PartSetter& set = {});

// The part of the run in progress and the outputs it writes, kept by the
// driver as it goes from one part of the run to the next. What each output
// holds at a stop is not inferred from where the stop came: the output core
// numbers every writing the run completes (textio::written_at: a field file
// renamed over its name, a history file's first record, a model's report
// made whole in the results file), and a part knows the number it began at,
// so an output written since holds the part's, one written before an
// earlier part's, and one the run never wrote what an earlier run left.
struct Progress {
    // The part of the run: "the start-up", "the first run", "point 2 of 3 of
    // the parameter variation", "the dialogue of the parameter variation";
    // empty between them.
    std::string part;
    long begun = 0;  // the number of the run's writings as the part began (textio::writings)
    // The part's summary is in the results file (the parameter summary read
    // anew, or the start-up's): from then on, until the part's model has made
    // its report whole, the results file lacks that report.
    bool summary_written = false;
    // The report the part's model writes ("the first run", "this point");
    // empty when the part names none (Free's runs, each point's report
    // replacing the one before): the results file then holds "the parameter
    // summary only" until a report.
    std::string report;
    // The blocks of that report, in order, when the model writes it in
    // blocks (model_report_blocks): at a stop the results file holds those
    // the output core has noted since the part began (textio::report_blocks).
    std::vector<std::string> blocks;
    // The history and field files the part writes, in order (names in the
    // results directory): those the part has not written at a stop are named.
    std::vector<runfiles::KindFile> outputs;
    std::string data_file;  // the data file of the variation, when one is written
    int data_points = 0;    // the points it holds
    // The point files of an earlier scan that the removal under this scan's
    // names, as the scan starts, had not removed at a stop from the dialogue's
    // last answer on ("left under this scan's names, not removed: 3 point
    // files of an earlier scan, "A" to "B""), and each entry there it would
    // leave, with the cause; empty: none.
    Words earlier_points;
};
Progress& progress();
// Begins the part `part` of the run with the whole of its progress as `set`
// makes it (its outputs, report, blocks, data file): numbered from the
// writings so far, and noted as the part that writes what the run writes
// from now on (a file it writes is said at a later stop to hold its fields).
// One step for the words of a second stop: the stop signals wait from the
// change until the words are made ready from the new part whole, never from
// a part whose outputs are not yet set.
Progress& begin_part(std::string part, const PartSetter& set = {});
// Ends the part in progress: between parts the progress is empty, and a stop
// there names no part and no output of one (what the parts wrote is whole).
void end_part();
// Changes the progress of the part in progress (its summary written, a data
// point added): `change` edits it, and the words of a second stop are made
// ready from the result, the stop signals held from before the edit to the
// end, so that no word is ever made from half of the change.
void change_progress(const PartSetter& change);

// The history and field files that a run of the kind's model writes, in the
// order it writes them (of Main&VSB, those of every component: one it does
// not compute writes its history file empty and its field files of zeros).
std::vector<runfiles::KindFile> model_files();
// The blocks of the report that a run of the kind's model writes, in order,
// as the model names them: of Main&VSB, the components it computes
// ("Carrier", "LSB", ...); empty for a report written in one block.
std::vector<std::string> model_report_blocks();

// The lines that report a run stopped by a signal: the signal, the kind, the
// part of the run and the place where it stopped, and the outputs it leaves
// incomplete, as they are at the stop: the results file without the part's
// report, the history files and the data file with what they hold, the field
// file cut in its writing, and every output of the part not written for it,
// with whose fields or records it still holds (from the run's progress, the
// writings the output core numbered and the outputs the stop left open).
std::string stop_message(const stopsignal::Stopped& s, const Progress& p, const std::vector<textio::OpenOutput>& open);

}  // namespace sulvo
