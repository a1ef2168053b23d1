#include "driver/sulvo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "driver/kinds.hpp"
#include "driver/runfiles.hpp"
#include "interferometers/pemlotot.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "beams/modes.hpp"
#include "threads/parallel.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"
#include "files/outputs.hpp"

namespace sulvo {

namespace {

std::string num(double v) { return std::string(textio::trim(textio::free_real(v))); }

// The input beam of waist w0 at distance posit, scaled to p0 and tilted when
// asked; `name` names it in the line of a beam without power on the grid.
void make_beam(double w0, double posit, const char* name)
{
    const double a = std::sqrt(init::p0);
    const hilbert::BeamName beam(name);
    init::e0 = hilbert::deftem(init::m, init::n, w0, posit, init::txe0, init::tye0);
    for (cplx& z : init::e0) z = a * z;
    if (init::tete0 != 0) utilities::tilte0(init::e0, init::e0);
}

}  // namespace

void build_kernel(int k, double d)
{
    const double pi = std::numbers::pi;
    const double phi = std::atan((init::lambda * d) / (pi * (init::w0 * init::w0))) - pi / 2;
    propag::buildprop(k, d, phi);
}

void build_beam(double w0, double posit) { make_beam(w0, posit, "input beam"); }

namespace {

// The north arm's g-factors and the records they come from, for a refusal:
// a check of three records of two files, each named.
std::string north_arm_words(const mirrors::Stability& s)
{
    const std::string_view mir = textio::trim(init::filenmir), par = textio::trim(init::filene0);
    return "g1= 1 - brasn/rayc11= " + num(s.g1) + ", g2= 1 - brasn/rayc1= " + num(s.g2) + ", g1 g2= " +
           num(s.g1g2()) + " (stable from 0 to 1); its radii are the records rayc11= " + num(mirrors::rayc11) +
           " m and rayc1= " + num(mirrors::rayc1) + " m (" + textio::cite_records(mir, {"ITMx rayc11", "ETMx rayc1"}) +
           "), its length the record brasn= " + num(init::brasn) + " m (" + textio::cite_records(par, {"brasn"}) + ")";
}

}  // namespace

void check_arm_cavity()
{
    // An unstable arm has no resonant mode: the field spreads out of the
    // mirrors in a few round trips, and whatever the lock finds is no
    // cavity's resonance.
    const mirrors::Stability s = mirrors::north_arm_stability();
    if (!s.stable())
        textio::fatal(" error in the arm cavity: the north arm cavity is not stable, a beam spreads out of it in a"
                      " few round trips: " + north_arm_words(s));
}

void check_recycling_telescope()
{
    const double ab = mirrors::alphar * mirrors::betar;
    if (!std::isfinite(ab) || !(ab != 0.0)) {
        // The telescope scale comes from the north arm's eigenmode: an arm
        // that is not strictly stable (0 < g1 g2 < 1) has none.
        const mirrors::Stability s = mirrors::north_arm_stability();
        if (!s.has_eigenmode())
            textio::fatal(std::string(" error in the recycling-cavity beam: the north arm cavity is ") +
                          (s.stable() ? "on the edge of stability (its eigenmode is degenerate)" : "not stable") +
                          ", it has no eigenmode to match: " + north_arm_words(s));
        const std::string_view mir = textio::trim(init::filenmir), par = textio::trim(init::filene0);
        textio::fatal(" error in the recycling-cavity beam: the beam-size ratios of the recycling telescope, "
                      "alphar= " + num(mirrors::alphar) + " and betar= " + num(mirrors::betar) +
                      ", are not usable; they follow from the records raycprm1, raycprm2, raycprm3 (" +
                      textio::cite_records(mir, {"PR1 raycprm1", "PR2 raycprm2", "PR3 raycprm3"}) +
                      ") and pr1pr2, pr2pr3 (" + textio::cite_records(par, {"pr1pr2", "pr2pr3"}) + ")");
    }
}

void recycling_beam()
{
    check_recycling_telescope();
    const double ab = mirrors::alphar * mirrors::betar;
    make_beam(init::w0 / ab, init::posit / (ab * ab),
              "input beam carried to PR1 (w0 and posit scaled by the recycling telescope)");
}

namespace {

// The input beam of start-up: the beam file of an "FM" run (scaled to p0), or
// the mode of the run parameters; tilted when asked; saved as field file "e0".
void startup_beam()
{
    if (textio::same(init::base, "FM") && !textio::same(init::filene0_fm, "nomap")) {
        init::e0 = interpol::takebeam(init::filene0_fm);
        const double p = hilbert::power(init::e0);
        if (!(p > 0) || !std::isfinite(p))
            textio::fatal(" The beam file " + std::string(textio::trim(init::filene0_fm)) +
                          " holds no usable power -> Exit");
        const double sp0 = std::sqrt(init::p0), sp = std::sqrt(p);
        for (cplx& z : init::e0) z = z * sp0 / sp;
        if (init::tete0 != 0) utilities::tilte0(init::e0, init::e0);
    } else {
        build_beam(init::w0, init::posit);
    }
    interpol::savebeamcmplx(init::e0, std::string(textio::trim(init::get_tmp_filename("e0"))));
}

const Kind* find_kind()
{
    for (const Kind& k : kKinds)
        if (textio::same(init::simu, k.name)) return &k;
    return nullptr;
}

// Checks made once the run parameters are read, before the run writes
// anything: a kind of simulation that exists (the reader is at its record),
// and outputs that replace no input and no other output.
void before_first_output(const textio::RecordReader& r)
{
    if (!find_kind()) {
        // A bad record like any other: one message naming it, status 2.
        std::string names;
        for (const Kind& k : kKinds) names += std::string(names.empty() ? "" : ", ") + k.name;
        r.refuse("error in the kind of simulation: simu= \"" + std::string(textio::trim(init::simu)) +
                                "\" is none of " + names + r.shift_cause());
    }
    runfiles::check_startup();
}

}  // namespace

// What the program reads and writes, its environment and its exit statuses.
constexpr std::string_view usage_text =
    "Usage: sulvo [-h | --help]\n"
    "\n"
    "Steady-state laser fields of a gravitational-wave detector. The program takes no\n"
    "arguments; -h or --help prints this text.\n"
    "\n"
    "Reads, in the working directory: paramfiles.in, whose three records name the run\n"
    "parameter file, the mirror file and the results file; those two input files; the\n"
    "mirror maps and beam files they name, in CARTES/.\n"
    "Writes every output (results, history, field and data files) into $TMPDIR, or\n"
    "into RESULTS/ in the working directory when TMPDIR is unset or blank.\n"
    "After the first run it asks on standard input for a parameter variation: \"n\" or\n"
    "the end of input ends the run (unattended: sulvo < /dev/null > run.log).\n"
    "Fatal messages go to standard error, everything else to standard output.\n"
    "\n"
    "Environment:\n"
    "  SULVO_THREADS=N    number of threads (a positive whole number)\n"
    "  OMP_NUM_THREADS=N  number of threads when SULVO_THREADS is unset\n"
    "  SULVO_BIND=0|1     bind thread k to the k-th CPU the process may use\n"
    "\n"
    "Exit status: 0 orderly end; 1 fatal error of the configuration or the physics,\n"
    "or an error the run does not expect; 2 missing or unreadable file, bad record,\n"
    "output that cannot be written or would replace a file of the run or a file\n"
    "open at start-up, standard output or error that writes an input, results\n"
    "directory or output file held by another run, end of terminal input inside\n"
    "the variation dialogue, or a wrong argument; 129, 130,\n"
    "143 stopped by SIGHUP, SIGINT, SIGTERM, and 128 + N by any other signal N that\n"
    "would end it (SIGQUIT, SIGUSR1, ...); a second signal ends it at once.\n";

std::optional<int> command_line(int argc, const char* const* argv)
{
    if (argc <= 1) return std::nullopt;
    const std::string_view a = argv[1];
    const bool help = a == "-h" || a == "--help";
    if (argc == 2 && help) {
        streams::out_text(usage_text);
        return 0;
    }
    // The argument refused is the first one that is not a help request
    // standing alone: "-h extra" names "extra".
    streams::error("sulvo: unknown argument \"" + std::string(help ? std::string_view(argv[2]) : a) + "\" (" +
                   (help ? std::string(a) + " stands alone; " : std::string()) +
                   "the program takes no arguments)\nsulvo: \"sulvo --help\" prints the usage");
    return 2;
}

Words& Words::add(const Words& more, std::string_view sep)
{
    if (more.empty()) return *this;
    if (!empty()) text += sep;
    const std::size_t base = text.size();
    text += more.text;
    for (const std::size_t c : more.cuts) cuts.push_back(base + c);
    if (cuts.empty() || cuts.back() != text.size()) cuts.push_back(text.size());
    return *this;
}

Words Words::after(std::string_view head) const
{
    Words w{std::string(head) + text, cuts};
    for (std::size_t& c : w.cuts) c += head.size();
    return w;
}

Progress& progress()
{
    static Progress p;
    return p;
}

namespace {

// The parts of the run begun so far, each with the number of the writings
// when it began, in that order: the part that wrote writing n is the last
// one begun before it.
std::vector<std::pair<long, std::string>>& parts_begun()
{
    static std::vector<std::pair<long, std::string>> v;
    return v;
}

// The part of the run that made the writing numbered `n` (> 0).
std::string writer_of(long n)
{
    const auto& v = parts_begun();
    const auto it = std::partition_point(v.begin(), v.end(), [n](const auto& b) { return b.first < n; });
    return it == v.begin() ? std::string() : std::prev(it)->second;
}

}  // namespace

Progress& begin_part(std::string part, const PartSetter& set)
{
    Progress next;
    next.part = std::move(part);
    if (set) set(next);
    const stopsignal::Held held;
    next.begun = textio::writings();
    parts_begun().emplace_back(next.begun, next.part);
    Progress& p = progress();
    p = std::move(next);
    textio::outputs_changed();
    return p;
}

void end_part()
{
    const stopsignal::Held held;
    progress() = {};
    textio::outputs_changed();
}

void change_progress(const PartSetter& change)
{
    const stopsignal::Held held;
    change(progress());
    textio::outputs_changed();
}

std::vector<runfiles::KindFile> model_files()
{
    // Every run of the model writes all of them: a sideband pair of Main&VSB
    // that it does not compute writes its history files empty and its field
    // files of zeros, so that none keeps an earlier run's.
    return runfiles::kind_files(textio::trim(init::simu));
}

std::vector<std::string> model_report_blocks()
{
    std::vector<std::string> blocks;
    if (textio::trim(init::simu) != "Main&VSB") return blocks;
    for (const propag::vsb::Component& c : propag::vsb::components())
        if (propag::vsb::runs(c)) blocks.emplace_back(c.name);
    return blocks;
}

namespace {

// The words of a list: "A", "A or B", "A, B or C".
std::string either(const std::vector<std::string>& v)
{
    std::string s;
    for (std::size_t k = 0; k < v.size(); ++k) s += (k == 0 ? "" : k + 1 == v.size() ? " or " : ", ") + v[k];
    return s;
}

// What the results file holds of the part's report `p.report`, which the
// model has not made whole: none of it, or its blocks up to the last one
// appended, and none of those after it.
std::string report_held(const Progress& p, const std::string& results_path)
{
    const std::vector<std::string> written = textio::report_blocks(results_path, p.begun);
    if (written.empty()) return "no report of " + p.report;
    std::string s = "the report of " + p.report + " up to the " + written.back() + "'s block";
    const auto after = std::find(p.blocks.begin(), p.blocks.end(), written.back());
    if (after != p.blocks.end() && after + 1 != p.blocks.end())
        s += "; no block of " + either(std::vector<std::string>(after + 1, p.blocks.end()));
    return s;
}

// What an output not written for the part still holds under `path`, in
// words: a field file (`whole`) its fields, a history file its records, of
// the part of this run that wrote it last ("the fields of the first run") or
// of an earlier run; a history file that part emptied (a sideband pair it did
// not compute) "no record, emptied by the first run", and one an earlier run
// left empty (the same pair off then) "no record"; empty when no file
// stands under its name (`there`: one does, a history file the run found with
// records as it opened it).
std::string still_holds(bool whole, const std::string& path, bool there = false)
{
    const std::string what = whole ? "the fields of " : "the records of ";
    struct stat st = {};
    const bool empty_history = !whole && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    if (const long n = textio::written_at(path); n > 0) {
        const std::string part = writer_of(n);
        const std::string by = part.empty() ? "this run" : part;
        if (empty_history) return "no record, emptied by " + by;
        return what + by;
    }
    if (!there && ::lstat(path.c_str(), &st) != 0) return "";
    if (empty_history && !there) return "no record";
    return whole ? "an earlier run's fields" : "the records of an earlier run";
}

// One clause of what a stop leaves (an output left incomplete, the outputs
// not written), phrased once for the stop's report and for the line of a
// second stop: its words, with the places after which a line too short for
// them may cut them (after each name of a list), and the place of the words
// on the temporary of the field file cut (npos: none), which the report and
// the handler give (stopsignal::temporary_removed, temporary_left).
struct Clause : Words {
    std::size_t fate = std::string::npos;
};

// The part's outputs that it has not written (and `passed_over` does not
// take out), each with what it still holds under its name, consecutive
// files that hold alike said together: "not written: the files "a", "b"
// (they still hold an earlier run's fields), "c" (it still holds the records
// of the first run)"; a name with nothing after it has no file. "the file"
// when one is named, "the files after it" when a field file of the part was
// cut (`after_cut`). No clause (empty text) when none is left.
Clause not_written(const Progress& p, bool after_cut, const std::function<bool(const std::string&)>& passed_over)
{
    std::string words, group, holds;
    std::vector<std::size_t> cuts;
    int in_group = 0, count = 0;
    auto close_group = [&] {
        if (group.empty()) return;
        words += group;
        if (!holds.empty()) words += (in_group == 1 ? " (it still holds " : " (they still hold ") + holds + ")";
        if (!cuts.empty()) cuts.back() = words.size();
        group.clear();
        in_group = 0;
    };
    for (const runfiles::KindFile& f : p.outputs) {
        const std::string path(textio::trim(init::get_tmp_filename(f.name)));
        if (textio::written_at(path) > p.begun || passed_over(path)) continue;
        const std::string h = still_holds(f.whole, path);
        if (in_group > 0 && h != holds) close_group();
        holds = h;
        if (count > 0 && group.empty()) words += ", ";
        group += (group.empty() ? "\"" : ", \"") + f.name + "\"";
        cuts.push_back(words.size() + group.size());
        ++in_group;
        ++count;
    }
    close_group();
    if (count == 0) return {};
    const std::string head = std::string("not written: the ") + (count == 1 ? "file " : "files ") +
                             (after_cut ? "after it, " : "");
    return {Words{words, cuts}.after(head)};
}

// What a stop leaves incomplete, in the words of its report: each output
// left so (the results file without the part's report, the data file, the
// outputs open at the stop, the field file `cut_path` being written among
// them), then the part's outputs it has not written, once it writes (its
// summary written) or a field file of it is cut.
std::vector<Clause> incomplete(const Progress& p, std::vector<textio::OpenOutput> open, const std::string& cut_path)
{
    std::vector<Clause> left;
    auto plain = [&left](std::string text) { left.push_back({{std::move(text), {}}}); };
    const std::string results_path = init::results_path();
    const std::string results = "the results file \"" + results_path + "\"";
    // From the part's summary until its model has made its report whole.
    if (p.summary_written && textio::written_at(results_path) <= p.begun)
        plain(results + " (" + (p.report.empty() ? "the parameter summary only" : report_held(p, results_path)) +
              ")");
    if (!p.data_file.empty())
        plain("the data file \"" + p.data_file + "\" (" +
              (p.data_points == 0   ? std::string("its header only")
               : p.data_points == 1 ? std::string("the point before")
                                    : "the " + std::to_string(p.data_points) + " points before") +
              ")");
    // A field file of the part cut in its writing (one written directly to
    // a device is a text output).
    bool cut = false;
    for (const textio::OpenOutput& o : open)
        if (o.kind != textio::OpenOutput::history)
            for (const runfiles::KindFile& f : p.outputs)
                cut = cut || (f.whole && std::string(textio::trim(init::get_tmp_filename(f.name))) == o.path);
    // The field file being written, from the publication of its temporary
    // on, before the output core lists it among the open outputs (or held
    // back whole by the start-up, whose outputs a stop leaves as they were).
    if (!cut_path.empty() &&
        std::none_of(open.begin(), open.end(), [&cut_path](const auto& o) { return o.path == cut_path; }))
        open.push_back({textio::OpenOutput::field, cut_path, 0, false, false});
    for (const textio::OpenOutput& o : open) {
        const std::string q = "\"" + o.path + "\"";
        bool named = false;
        for (const Clause& c : left) named = named || c.text.find(q) != std::string::npos;
        if (named) continue;
        switch (o.kind) {
        case textio::OpenOutput::history: {
            // A history file keeps its earlier content until the first record of the run:
            // in a scan or Free, that of an earlier part of this run.
            std::string words = " (its records up to the stop)";
            if (o.records == 0 && !o.had_content) {
                words = " (no record of this run: empty)";
            } else if (o.records == 0) {
                const std::string of = textio::written_at(o.path) == 0 ? "this run"
                                       : p.report.empty()              ? p.part
                                                                       : p.report;
                words = " (no record of " + of + ": it still holds " + still_holds(false, o.path, true) + ")";
            }
            plain("the history file " + q + words);
            break;
        }
        case textio::OpenOutput::text:
            // A file emptied as it was opened (Free's table, a summary being
            // written) holds the records counted, none of an earlier run; one
            // appended to holds its earlier content besides.
            plain("the file " + q +
                  (!o.emptied           ? " (its records up to the stop)"
                   : o.records == 0     ? " (no record of this run: empty)"
                   : o.records == 1     ? " (the record before the stop)"
                                        : " (the " + std::to_string(o.records) + " records before the stop)"));
            break;
        case textio::OpenOutput::field: {
            // The name keeps the file it had: an earlier part's or an earlier
            // run's. The field files the run wrote before it are whole.
            const std::string holds = still_holds(true, o.path);
            const std::string head = "the field file " + q + " (not written: ";
            left.push_back({{head + (holds.empty() ? "" : "; it still holds " + holds) +
                                 (textio::field_files_written() > 0 ? "; earlier field files are whole" : "") + ")",
                             {}},
                            head.size()});
            break;
        }
        }
    }
    // The part's outputs it has not written, once it writes (its summary
    // written) or a field file of it is cut: each still holds what an earlier
    // part of the run, or an earlier run, left under its name. The outputs
    // left open, and the one cut, are said above.
    if (p.summary_written || cut) {
        Clause c = not_written(p, cut, [&open](const std::string& path) {
            return std::any_of(open.begin(), open.end(), [&path](const auto& o) { return o.path == path; });
        });
        if (!c.text.empty()) left.push_back(std::move(c));
    }
    return left;
}

// A clause's words as the stop's report says them: the temporary of the
// field file cut removed as the stop unwinds.
std::string report_words(const Clause& c)
{
    if (c.fate == std::string::npos) return c.text;
    return c.text.substr(0, c.fate) + std::string(stopsignal::temporary_removed) + c.text.substr(c.fate);
}

// The line of a second stop signal, from the clauses of a stop's report at
// that moment, prepared whenever what the outputs hold changes
// (textio::on_outputs_changed) for the handler
// (stopsignal::prepare_stop_words): the earlier scan's point files left
// under the scan's names, then "left incomplete: " and each clause, every
// name escaped for one line, cut only where a clause or a name ends.
void prepare_second_stop_words(const std::string& cut)
{
    const Progress& p = progress();
    const std::vector<Clause> left = incomplete(p, textio::open_outputs(), std::string(textio::trim(cut)));
    std::string text;
    std::vector<std::size_t> cuts;
    std::size_t fate = std::string::npos;
    // `w` as one line shows it (its names escaped), after the text so far,
    // its places to cut and the place of the words on the temporary
    // (`fate_at`: npos, none) carried over.
    auto add = [&](const Words& w, std::size_t fate_at) {
        std::vector<std::size_t> ends = w.cuts;
        ends.push_back(w.text.size());
        if (fate_at != std::string::npos) ends.push_back(fate_at);
        std::sort(ends.begin(), ends.end());
        std::size_t from = 0;
        for (const std::size_t to : ends) {
            text += streams::one_line(std::string_view(w.text).substr(from, to - from));
            from = to;
            if (to == fate_at) {
                fate = text.size();
                fate_at = std::string::npos;  // a cut at the same place follows
            } else {
                cuts.push_back(text.size());
            }
        }
    };
    if (!p.earlier_points.empty()) {
        text += "; ";
        add(p.earlier_points, std::string::npos);
    }
    for (std::size_t k = 0; k < left.size(); ++k) {
        text += k == 0 ? "; left incomplete: " : "; ";
        add(left[k], left[k].fate);
    }
    stopsignal::prepare_stop_words(text, cuts, fate);
}

}  // namespace

std::string stop_message(const stopsignal::Stopped& s, const Progress& p, const std::vector<textio::OpenOutput>& open)
{
    const std::string kind(textio::trim(init::simu));
    std::string m = "sulvo: " + std::string(s.what());
    if (!kind.empty()) m += ", kind " + kind;
    if (!p.part.empty()) m += ", " + p.part;
    if (!s.at.empty()) m += ", at " + s.at;
    const std::vector<Clause> left = incomplete(p, open, "");
    // An earlier scan's point files that a stopped removal leaves under the
    // scan's names: no output of this run, but no point of it either.
    if (!p.earlier_points.empty()) m += "\nsulvo: " + p.earlier_points.text;
    m += "\nsulvo: ";
    if (left.empty()) return m + "no output is left incomplete";
    m += "left incomplete: ";
    for (std::size_t k = 0; k < left.size(); ++k) m += (k ? "; " : "") + report_words(left[k]);
    return m;
}

namespace {

// The start-up outputs held back until the run's inputs have passed their
// checks (textio::hold_startup_outputs): dropped when the run ends before.
struct StartupOutputs {
    explicit StartupOutputs(const std::string& results) { textio::hold_startup_outputs(results); }
    ~StartupOutputs() { textio::drop_startup_outputs(); }
    StartupOutputs(const StartupOutputs&) = delete;
    StartupOutputs& operator=(const StartupOutputs&) = delete;
};

}  // namespace

void begin_outputs(std::string part, const PartSetter& set)
{
    if (textio::startup_outputs_held()) {
        // From the results file's emptying on, the start-up's summaries
        // replace an earlier run's report, while "e0" and the model's files
        // still hold what an earlier run left: a stop names them all.
        begin_part("the start-up", [](Progress& p) {
            p.summary_written = true;
            p.outputs = model_files();
            p.outputs.insert(p.outputs.begin(), {"e0", true});
        });
        textio::release_startup_outputs();
    }
    if (part.empty()) end_part();
    else begin_part(std::move(part), set);
}

int run()
{
    // The line of a second stop signal says what a stop report would say:
    // its words follow every change of what the outputs hold.
    textio::on_outputs_changed(prepare_second_stop_words);
    // A stop that came before the check of the standard streams (let in at
    // the installation of the handlers) or during it waited for its end (the
    // check reads a bounded part of each input, in records and in bytes), or
    // cut it short after moments (a stream it could not compare with every
    // input is refused), and is reported now, naming that check, on a stream
    // that writes no input the check found: a file list given as a pipe,
    // which the check cannot read, names it none (the run compares the
    // streams with each file it names as soon as it has read the name).
    if (stopsignal::pending()) {
        begin_part("the start-up");
        stopsignal::stop(stopsignal::stream_check);
    }
    // The files the process was started with open, before it opens any.
    runfiles::note_open_files();
    // The lines of start-up wait for the start-up's comparison of the streams
    // with the inputs it has read (streams::confirm, in
    // runfiles::check_startup).
    streams::hold_output();
    // The thread count of the propagation, read before any input so that a
    // bad SULVO_THREADS ends the run before it has written anything.
    parallel::threads();
    // A results directory that cannot take the outputs is refused before any
    // input is read; one named by TMPDIR is said. But the first file the run
    // needs is the file list: a folder without one (the repository's root,
    // say) is told that, not that it has no results directory.
    try {
        init::check_results_dir();
    } catch (const textio::RunError&) {
        runfiles::require_file_list();
        throw;
    }
    begin_part("the start-up");
    runfiles::read_file_list();
    // The results file and "e0" of start-up wait for the checks of the kind
    // (the arm's stability, the recycling telescope, its kernels): its first
    // run writes them (begin_outputs), a run refused before writes nothing.
    const StartupOutputs held(init::results_path());
    init::readparam(before_first_output);
    // Stopped while "e0" is written: nothing of the first run is written.
    change_progress([](Progress& p) {
        p.outputs = model_files();
        p.outputs.insert(p.outputs.begin(), {"e0", true});
    });
    init::setgrid();
    // As many threads as a pass of this kind on this grid keeps busy.
    parallel::fit_to_pass(find_kind()->transforms_per_pass, init::ndimx, init::ndimy, find_kind()->name);
    hilbert::checkmemory();
    startup_beam();
    runfiles::require_mirror_file();
    mirrors::readmirror();
    mirrors::defmir();
    // The kind's own set-up (its kernels and beam) is still the start-up,
    // until its first run writes the start-up's outputs (begin_outputs).
    begin_part("the start-up");

    const int status = find_kind()->branch();
    begin_outputs();
    hilbert::release(init::e0);
    return status;
}

}  // namespace sulvo
