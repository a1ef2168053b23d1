// The terminal dialogue of a parameter variation and its point loop, shared by
// every interactive kind of simulation. A kind supplies its menus, labels,
// present values and results as tables, and its model steps as operations.
#pragma once

#include <array>
#include <functional>
#include <istream>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "propagation/results.hpp"
#include "beams/field.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"
#include "files/validate.hpp"

namespace sulvo {

// Terminal answers: one free-format value from the start of a line, read into
// the variable that holds the answer (a line that holds no value, starting
// with a comma or a slash, is an answer that cannot be read). Standard input
// is read so that a stop signal ends a wait for an answer, also one that comes
// just before the wait begins. The end of the input where an answer is due
// ends the run (status 2) naming the question left unanswered.
class Terminal {
public:
    Terminal();
    // Writes a question (a free-format record) whose answer is due next.
    void ask(const std::string& question);
    // A question written in a form of its own, whose answer is due next. A
    // message about the answer names its line and the question it answers;
    // an answer read again after a wrong one answers the same question.
    void asked(const std::string& question) { question_ = question; }
    // An answer read as a record is (RecordReader::read: an int, a double, a
    // text of a declared length), named by the question it answers.
    template <class... Value>
    void read(Value&&... v) { in_.read(std::forward<Value>(v)..., answer()); }
    // A number answer (an int or a double): true when read. One that cannot
    // be read as a number is asked again when a user types it on a terminal
    // (false, `why` saying why); from a file or a pipe it ends the run
    // (status 2), so that a scripted list of answers never shifts by one. A
    // whole number beyond the range of an int is read as the nearest int,
    // which every question refuses as out of its range.
    template <class Number>
    bool number(Number& v, std::string& why)
    {
        if (in_.read(v, answer(), why)) return true;
        if (!typed_) in_.refuse(why);
        return false;
    }
    // A text answer whole, or nothing with `why` holding why it is refused
    // (an answer that is asked again).
    std::string read_text(std::string& why) { return in_.read_text(answer(), &why); }
    // True when the input has ended (blank lines passed over); waits for a
    // line like a read.
    bool at_end() { return in_.at_end(); }
    // True when the answer to the question asked last is at hand, not yet
    // read (typed, or waiting in a pipe): a stop that cuts its read short
    // came after the answer was given.
    bool answer_waiting() const { return input_.waiting(); }
    // What followed the last answer after a blank (a comment), or empty.
    const std::string& comment() const { return in_.comment(); }

private:
    // The name of the line the answer is read from, "answer to "<question>"";
    // ends the run when the input has ended before the answer.
    std::string answer();
    stopsignal::Input input_;
    std::istream stream_;
    textio::RecordReader in_;
    std::string question_;
    bool typed_ = false;  // standard input is a terminal: a user types the answers
};

// Terminal output: a free-format record holding one text (" " + text), or an
// empty line for a blank record.
void line(const std::string& text);
void blank();

// One variable a variation can set.
struct VarItem {
    std::string menu_line;                 // as written in the menu
    std::string label;                     // variable label (cut to 27 characters)
    std::function<double()> present;       // present value shown before the range
    std::function<void(double)> set;       // stores a point's abscissa
    // Values the variable may take, as the present state allows (a power
    // fraction leaves room for the other fractions of its mirror); empty:
    // any finite real. A range reaching outside is refused and asked again.
    std::function<validate::Domain()> domain;
};

// One mirror of the mirror menu with its variable menu.
struct MirrorMenu {
    std::string menu_line;                 // e.g. "ITMx: 1"
    std::string title;                     // e.g. "->Choice of the ITMx variable:"
    std::vector<VarItem> items;
};

// One numbered item of the plot menu: a value result, or a field result
// written to a field file named by its prefix and the point index.
struct PlotItem {
    std::string menu_line;
    std::string label;                     // blank for a field result
    std::function<double()> value;         // value result (empty for a field result)
    std::function<const field&()> fieldref; // field result (empty for a value result)
    std::string prefix;                    // field-file prefix of a field result
    // False for an item of a group that the present state leaves out (its
    // number is then refused like a number outside the menu).
    bool offered = true;
};

struct KindTables {
    std::string input_title = "->Choice of the input variable:";
    std::vector<VarItem> inputs;
    std::vector<MirrorMenu> mirrors;
    std::vector<std::string> results;      // the results list (unnumbered names; "" an empty record)
    std::string plot_title = "->Choice of the plot:";
    // The plot menu as first shown, when it differs from the menu shown again
    // after a wrong slot answer: its title and the item lines that differ
    // (item number from 1, line). Empty title: the same menu both times.
    std::string first_plot_title;
    std::vector<std::pair<int, std::string>> first_plot_lines;
    std::vector<PlotItem> plots;
    // Lines of the plot menu after its title when the menu is laid out in
    // groups ("" an empty record); empty: the menu lines of the items.
    std::vector<std::string> plot_lines;
    // For plot slots 3 and 4 a wrong choice shows the menu again and reads the
    // answer without repeating the slot's prompt.
    bool silent_reask_slots34 = false;
    // Text of a wrong answer to the y/n question; the question is asked again.
    std::string wrong_answer = "Wrong answer";
    // The lock question: its lines, prompt first, and the number of its
    // answers (1 to lock_choices are accepted; the kind reads the answer).
    std::vector<std::string> lock_lines = {"->System 'lock':1 or 'unlock':2 ?"};
    int lock_choices = 2;
    // Labels that a value item of the plot menu takes in one plot slot only
    // (item and slot numbered from 1), in place of its own label.
    struct SlotLabel {
        int item;
        int slot;
        std::string label;
    };
    std::vector<SlotLabel> slot_labels;
    // Label of plot item `item` in slot `slot`.
    const std::string& plot_label(int item, int slot) const;
};

// Table entries for a variable held in `v`:
// - plain_var: shown and set as it stands, within `domain` (any finite real
//   when empty);
// - loss_var: a coating loss, a power fraction that leaves room for the
//   power transmission of its mirror (`trans`, held as an amplitude after the
//   mirror build);
// - transmission_var: a power transmission, which the mirror build holds as
//   its amplitude: shown squared (the power fraction that the range refers
//   to), set as a power fraction before the build, at most 1 - `loss`.
VarItem plain_var(const std::string& menu_line, const std::string& label, double& v,
                  std::function<validate::Domain()> domain = {});
VarItem loss_var(const std::string& menu_line, const std::string& label, double& v, const double& trans);
VarItem transmission_var(const std::string& menu_line, const std::string& label, double& v, const double& loss);

// Domains shared by the tables: a strictly positive value (waists,
// wavelengths, mirror radii) and a non-zero one (curvature radii).
extern const std::function<validate::Domain()> positive_domain;
extern const std::function<validate::Domain()> nonzero_domain;

// The mirror menus of a kind: the named mirrors of the detector ("PRM1",
// "PRM2", "PRM3", "BS", "ITMx", "ITMy", "ETMx", "ETMy", "SRM1", "SRM2",
// "SRM3"), numbered in the order given. An arm input mirror has nine items
// (HR and AR coating losses, power transmission, curvature radius, tilt angle
// and orientation, offsets, radius) on menu lines `input_width` characters
// long, whose three power fractions leave room for each other as the mirror
// file check requires (t + pc + w pa <= 1, w 0 for ITMx, 2 for ITMy, whose
// through-substrate reflection crosses the AR face twice); the beam splitter
// has four (HR and AR losses, HR reflection, radius); every other mirror eight
// (coating loss, power transmission, curvature radius, tilt angle and
// orientation, offsets, radius). Labels are the mirror's name followed by the
// item's label.
std::vector<MirrorMenu> mirror_menus(const std::vector<std::string>& names, int input_width);

// Menu line of a numbered item: the text, blanks, and the item number
// right-aligned so that the line is `width` characters long.
std::string menu_line(const std::string& text, int number, int width);

// The seven input-beam variables of the recycled kinds (waist, waist position,
// tilt angle and orientation, offsets, wavelength), items 1 to 7 with menu
// lines of `width` characters.
std::vector<VarItem> beam_inputs(int width);

// Plot items: a value result, a field result written to a field file under
// `prefix` and the point index, and the power of a result field.
PlotItem value_item(const std::string& line, const std::string& label, std::function<double()> f);
PlotItem field_item(const std::string& line, const field& f, const std::string& prefix);
std::function<double()> power_of(const field& f);

// Matching of a recycled field with the input beam transmitted by PR1, in percent.
double recycling_matching(const field& erec);

// Answers of the dialogue.
struct Settings {
    int vclass = 0;                        // 1 input variable, 2 mirror variable
    int mirror = 0;                        // mirror number (mirror variables)
    int var = 0;                           // item number in its menu
    double present = 0;
    std::string label = std::string(27, ' ');
    double vmin = 0, vmax = 0;
    int npoints = 0;
    int nvalues = 0;                       // K, 0 to 4
    std::array<int, 4> choice{0, 0, 0, 0};
    std::array<std::string, 4> slot_label{std::string(27, ' '), std::string(27, ' '),
                                          std::string(27, ' '), std::string(27, ' ')};
    int lockmode = 0;                      // answer of the lock question (FP: 1 lock, 2 unlock)
    std::string datafile = std::string(100, ' ');

    const VarItem& item(const KindTables& t) const;
};

// The y/n question after a first run: true for "y"; "n" writes "Exit" and a
// blank line and returns false (the program then ends normally), and so does
// the end of terminal input, with a line saying so in place of "Exit".
bool ask_variation(Terminal& term, const KindTables& t);

// The parameter-variation dialogue; opens the data file (when K > 0) and writes
// its header. A scan with an abscissa outside its variable's domain or with
// more points than a scan may have (99999), a count of values to plot outside
// 0 to 4, a blank data file name, and a data or field file name that would
// replace a file of the run, are refused with the point, the count or the file
// named and asked again. The check of a scan's field file names takes time in
// proportion to their number, and looks for a stop before each name.
Settings dialogue(Terminal& term, const KindTables& t, std::unique_ptr<textio::OutFile>& data);

// The steps of one point that depend on the kind.
struct KindOps {
    std::function<void()> zero_detunings;
    std::function<void()> rebuild_beam;
    std::function<void(const Settings&)> kernels;        // rebuild ("lock") or restore ("unlock")
    std::function<void()> apply_detunings;
    std::function<void(const Settings&)> run_model;
    std::function<void()> release_results;
    std::function<void()> release_kernels;
};

// Field-file name of a point: prefix + the point index in three places.
std::string point_filename(const std::string& prefix, int i);

// A seam for the tests: a call made, with its name, as a step of a scan's
// start begins ("the check of a field result's names", as the names of the
// points of a field result chosen for a slot are checked; "the question of
// the data file", right before its answer is read; "the check of the data
// file", right after its name is read; "the search", as the earlier scan's
// point files under the scan's names are looked for; "an entry of the
// folder", before each read of an entry there; "a look at an entry", before
// a stop's report looks at an entry found; "the removal of an entry", before
// the removal looks at an entry found); an empty function: none. A test
// raises a stop there, to be found at the run's next look for one, or makes
// the step slow.
namespace seam {
void on_scan_start(std::function<void(std::string_view)> hook);
}  // namespace seam

// Abscissa of point i of n between vmin and vmax.
double abscissa(double vmin, double vmax, int i, int n);

// Runs every point of the variation, then closes the data file, names the
// points that did not converge (say_unconverged), writes "End" and releases
// the kernels and the mirror maps. `start` and `end` are the wall-clock times
// of the first run, the duration the first point's remaining time is
// estimated from; each later point's estimate is the previous point's
// wall-clock duration times the points left (a run of several threads takes
// more CPU time than the user waits for).
void run_points(const KindTables& t, const Settings& s, const KindOps& ops,
                std::unique_ptr<textio::OutFile>& data, double start, double end);

// A point of a scan whose model did not converge: its abscissa and the
// blocks of the model that stopped at their pass limit, with the errors they
// recorded (propag::unconverged).
struct UnconvergedPoint {
    double x = 0;
    propag::RunLimits run;
};

// At the end of a scan of `npoints` points of the variable `label`, the points
// that did not converge, each with its abscissa, errors and thresholds: one
// line on standard output and the same on standard error (a batch job keeps
// one of them where its log is gone), with the data file (empty: none) whose
// records of those points hold the figures of the last pass. Nothing when
// every point converged.
void say_unconverged(const std::string& label, int npoints, const std::vector<UnconvergedPoint>& points,
                     const std::string& datafile);

// After a single run of a model (a kind's first run, the locked run of
// "Free"), when it stopped at its pass limit without meeting its stop test
// (the blocks it recorded, propag::unconverged): one line on standard error,
// "sulvo: <run> did not converge (<kept>): <errors with their thresholds>",
// `kept` saying where the figures of its last pass are. Nothing when it
// converged. The report block of the run says it as well (its model writes
// the line), and the exit status stays that of a run that wrote its results.
void say_unconverged_run(const std::string& run, const std::string& kept);

// The first run of a kind: the progress line between empty records, the
// model run (mode "lock") timed in CPU seconds (t1, t2) and in wall-clock
// seconds (w1, w2), "Done", the elapsed CPU time and, for a run that did not
// converge, its line on standard error (say_unconverged_run).
struct FirstRun {
    double t1 = 0, t2 = 0;
    double w1 = 0, w2 = 0;
};
FirstRun first_run(const std::string& progress, const std::function<void()>& model);

// What follows a kind's first run: the y/n question and, for "y", the
// dialogue and every point of the variation. Returns the exit status (0).
int variation(const KindTables& t, const KindOps& ops, const FirstRun& fr);

// Releases every mirror map and rebuilds the mirrors from the mirror file with
// `set` applied to the one varied scalar in between.
void rebuild_mirrors(const std::function<void()>& set);

}  // namespace sulvo
