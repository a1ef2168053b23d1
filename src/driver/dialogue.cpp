#include "driver/dialogue.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "driver/runfiles.hpp"
#include "driver/scanstart.hpp"
#include "driver/sulvo.hpp"
#include "driver/timefmt.hpp"
#include "mirrors/mirrors.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/wholefile.hpp"
#include "files/outputs.hpp"

namespace sulvo {

using textio::Rec;

Terminal::Terminal() : input_(0), stream_(&input_), in_(stream_, "terminal"), typed_(::isatty(0) == 1) {}

void Terminal::ask(const std::string& question)
{
    line(question);
    asked(question);
}

std::string Terminal::answer()
{
    if (question_.empty()) return "";
    if (in_.at_end())
        textio::input_error(in_.name(), 0, "end of input: the question \"" + question_ + "\" is left unanswered");
    return "answer to \"" + question_ + "\"";
}

void line(const std::string& text) { textio::say((Rec() << text).str()); }
void blank() { textio::say(""); }

VarItem plain_var(const std::string& menu_line, const std::string& label, double& v,
                  std::function<validate::Domain()> domain)
{
    return {menu_line, label, [&v] { return v; }, [&v](double x) { v = x; }, std::move(domain)};
}

VarItem loss_var(const std::string& menu_line, const std::string& label, double& v, const double& trans)
{
    return {menu_line, label, [&v] { return v; }, [&v](double x) { v = x; },
            [&trans] { return validate::fraction(1.0 - trans * trans); }};
}

VarItem transmission_var(const std::string& menu_line, const std::string& label, double& v, const double& loss)
{
    return {menu_line, label, [&v] { return v * v; }, [&v](double x) { v = x; },
            [&loss] { return validate::fraction(1.0 - loss); }};
}

const std::string& KindTables::plot_label(int item, int slot) const
{
    for (const SlotLabel& l : slot_labels)
        if (l.item == item && l.slot == slot) return l.label;
    return plots[item - 1].label;
}

const VarItem& Settings::item(const KindTables& t) const
{
    return vclass == 1 ? t.inputs[var - 1] : t.mirrors[mirror - 1].items[var - 1];
}

bool ask_variation(Terminal& term, const KindTables& t)
{
    std::string a(1, ' ');  // the 1-character answer: "yes" is stored as "y"
    for (;;) {
        blank();
        term.ask("->Do you want to make a Parameter Variation (y or n) ?");
        // No answer left (a batch run with its input at end of file): the
        // first run is complete, so the run ends as for "n".
        if (term.at_end()) {
            line("End of terminal input: no Parameter Variation -> Exit");
            blank();
            return false;
        }
        term.read(a, 1);
        if (a == "n") {
            line("Exit");
            blank();
            return false;
        }
        if (a == "y") return true;
        blank();
        line(t.wrong_answer);
    }
}

namespace {

void wrong(const char* text = "Wrong choice")
{
    blank();
    line(text);
}

// A number answer; one that a user typed on a terminal and that cannot be
// read as a number is said and asked again (false).
template <class Number>
bool number(Terminal& term, Number& v)
{
    std::string why;
    if (term.number(v, why)) return true;
    wrong(("Wrong choice, " + why).c_str());
    return false;
}

// A line of a menu or list: "" is an empty record.
void entry(const std::string& text)
{
    if (text.empty()) blank();
    else line(text);
}

void plot_menu(const KindTables& t)
{
    line(t.plot_title);
    if (!t.plot_lines.empty()) {
        for (const auto& l : t.plot_lines) entry(l);
        return;
    }
    for (const auto& p : t.plots) line(p.menu_line);
}

// The plot menu as first shown: the kind's first form when it has one.
void first_plot_menu(const KindTables& t)
{
    if (t.first_plot_title.empty()) {
        plot_menu(t);
        return;
    }
    line(t.first_plot_title);
    for (std::size_t k = 0; k < t.plots.size(); ++k) {
        const std::string* text = &t.plots[k].menu_line;
        for (const auto& [item, l] : t.first_plot_lines)
            if (item == static_cast<int>(k) + 1) text = &l;
        line(*text);
    }
}

// The first abscissa of the scan outside the domain, in words naming the
// point and the value; empty when every point lies inside.
std::string outside_domain(const Settings& s, const std::string& label, const validate::Domain& d)
{
    for (int i = 0; i < s.npoints; ++i) {
        const double x = abscissa(s.vmin, s.vmax, i, s.npoints);
        if (!d.admits(x))
            return "point " + textio::I(i + 1) + ": " + validate::refusal(std::string(textio::trim(label)), x, d);
    }
    return "";
}

// The run's file that an output path would replace, in words; empty when none.
std::string replaced_file(const std::string& path)
{
    const runfiles::File* f = runfiles::current().clash(path);
    return f ? f->what : "";
}

const char* const link_loop_words = "is a symbolic link that leads round in a loop";

// The refusal of an output file that another run holds (it writes it).
std::string held_words(const std::string& what, const std::string& path)
{
    return "Wrong choice, " + what + " \"" + path + "\" is held by another run that writes it: " +
           textio::another_run_rule;
}

// Why no file can be written at `path`, in words; empty when one can. A
// link is followed to the file it leads to, which the words name with its
// folder (the link itself is no cause).
std::string not_creatable(const std::string& path)
{
    namespace fs = std::filesystem;
    const textio::Resolved r = textio::resolve_links(path);
    std::error_code ec;
    std::string plain = fs::absolute(path, ec).lexically_normal().string();  // "a/.." gives "/wd/"
    if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    const bool linked = !r.path.empty() && r.path != plain;
    const std::string target = linked ? r.path : path;
    const std::string it = linked ? "its target \"" + target + "\"" : "it";
    struct stat st = {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return it + " is a directory";
        if (::access(target.c_str(), W_OK) != 0) return "this user may not write " + it;
        return textio::sticky_problem(target);
    }
    std::string dir = fs::path(target).parent_path().string();
    if (dir.empty()) dir = ".";
    if (::stat(dir.c_str(), &st) != 0)
        return errno == EACCES ? "its folder \"" + dir + "\" cannot be reached by this user (permission denied)"
                               : "its folder \"" + dir + "\" does not exist";
    if (!S_ISDIR(st.st_mode)) return "\"" + dir + "\" is no directory";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "this user may not write into its folder \"" + dir + "\"";
    return "";
}

// Why a point's field file cannot be written where its name leads (its folder
// missing or not writable, a link into a folder that does not exist, another
// user's file in a sticky folder), naming the target and the cause: found
// now, not once the point is computed. Empty when it can.
std::string point_file_problem(const std::string& path)
{
    const std::string problem = textio::target_problem(path, true);
    return problem.empty() ? "" : "Wrong choice, field file \"" + path + "\" " + problem;
}

// The files of the scan as the dialogue checked them, kept so that a link or
// a pipe put in place of one during the scan is refused at its opening
// (textio::remember_checked).
void remember_scan_files(const KindTables& t, const Settings& s, const std::string& datafile)
{
    if (!datafile.empty()) textio::remember_checked(datafile);
    for (const int c : s.choice)
        if (c > 0 && t.plots[c - 1].fieldref)
            for (const std::string& f : scanstart::point_paths(t.plots[c - 1], s.npoints)) {
                stopsignal::check(scanstart::checking_names);
                textio::remember_checked(f);
            }
}

// The refusal of a field result whose point files would replace a file of
// the run, one another, or a point file of a field result chosen for an
// earlier slot (one result chosen twice writes the same files twice); empty
// when none would.
std::string field_clash(const KindTables& t, const Settings& s, int slot, const PlotItem& p)
{
    scanstart::step("the check of a field result's names");
    const std::vector<std::string> own = scanstart::point_paths(p, s.npoints);
    for (const std::string& path : own) {
        stopsignal::check(scanstart::checking_names);
        if (runfiles::link_loop(path)) return "Wrong choice, field file \"" + path + "\" " + link_loop_words;
        if (const std::string kind = runfiles::not_writable_kind(path); !kind.empty())
            return "Wrong choice, field file \"" + path + "\" " + kind + ": " + runfiles::output_kind_rule;
        const std::string replaced = replaced_file(path);
        if (!replaced.empty()) return "Wrong choice, field file \"" + path + "\" would replace " + replaced;
        if (textio::held_by_another_run(path)) return held_words("field file", path);
        if (const std::string problem = point_file_problem(path); !problem.empty()) return problem;
    }
    std::vector<std::string> all;
    std::vector<const PlotItem*> taken = {&p};
    for (int j = 0; j < slot; ++j) {
        const int c = s.choice[static_cast<std::size_t>(j)];
        if (c <= 0 || !t.plots[c - 1].fieldref) continue;
        const PlotItem* q = &t.plots[c - 1];
        if (std::find(taken.begin(), taken.end(), q) != taken.end()) continue;
        taken.push_back(q);
        const std::vector<std::string> earlier = scanstart::point_paths(*q, s.npoints);
        all.insert(all.end(), earlier.begin(), earlier.end());
    }
    all.insert(all.end(), own.begin(), own.end());
    if (const auto [first, second] = runfiles::shared_file(all, scanstart::checking_names); first != second)
        return "Wrong choice, field file \"" + all[second] + "\" would replace the field file \"" + all[first] +
               "\" of the scan";
    return "";
}

// The plot slots of a scan of `s.nvalues` values: each slot's choice from
// the plot menu, a field result's names checked (field_clash).
void choose_plots(Terminal& term, const KindTables& t, Settings& s)
{
    blank();
    first_plot_menu(t);
    static const char* suffix[4] = {"st value to plot ?", "nd value to plot ?", "rd value to plot ?",
                                    "th value to plot ?"};
    const int nplots = static_cast<int>(t.plots.size());
    for (int j = 1; j <= s.nvalues; ++j) {
        bool prompt = true;
        for (;;) {
            if (prompt) {
                blank();
                textio::say("->Number of the " + textio::I(j, 1) + suffix[j - 1]);
                term.asked("->Number of the " + textio::I(j, 1) + suffix[j - 1]);
            }
            int& c = s.choice[j - 1];
            if (!number(term, c)) {
                c = 0;
            } else if (c >= 1 && c <= nplots && t.plots[c - 1].offered) {
                const PlotItem& p = t.plots[c - 1];
                // The field files of the points replace no file of the run.
                const std::string clash = p.fieldref ? field_clash(t, s, j - 1, p) : "";
                if (clash.empty()) {
                    if (!p.fieldref) s.slot_label[j - 1] = textio::fixed(t.plot_label(c, j), 27);
                    break;
                }
                c = 0;
                wrong(clash.c_str());
            } else {
                wrong();
            }
            blank();
            plot_menu(t);
            prompt = !(t.silent_reask_slots34 && j >= 3);
        }
    }
}

// The data file's name: asked until a name is given that names a file the
// scan may create; its path. `answered` is true from the read of each name
// to its refusal: a stop then came after the scan's last answer.
std::string data_file(Terminal& term, const KindTables& t, Settings& s, bool& answered)
{
    std::string path;
    for (;;) {
        answered = false;
        if (!progress().earlier_points.empty()) scanstart::set_earlier_points({});
        blank();
        term.ask("->Data file name ?");
        // A name that would not name the file meant (cut short at a slash, cut
        // to its length, blank, absolute) is asked again, as is one that would
        // replace a file of the run or cannot be created.
        std::string why;
        scanstart::step("the question of the data file");
        const std::string name = term.read_text(why);
        answered = true;
        // Until the search for an earlier scan's point files has ended, a
        // second stop says any may be left.
        scanstart::set_earlier_points(scanstart::unsearched_words(scanstart::field_results(t, s)));
        scanstart::step("the check of the data file");
        if (why.empty()) why = validate::name_refusal(name, init::output_name("the data file", 100));
        if (!why.empty()) {
            wrong(("Wrong choice, " + why).c_str());
            continue;
        }
        s.datafile = textio::fixed(name, 100);
        path = textio::trim(init::get_tmp_filename(s.datafile));
        // Neither a file of the run nor a field file of the scan.
        std::string replaced = replaced_file(path);
        const textio::FileId data_id = textio::file_id(path);
        for (int j = 0; j < 4 && replaced.empty(); ++j) {
            const int c = s.choice[static_cast<std::size_t>(j)];
            if (c <= 0 || !t.plots[c - 1].fieldref) continue;
            for (const std::string& f : scanstart::point_paths(t.plots[c - 1], s.npoints)) {
                stopsignal::check(scanstart::checking_names);
                if (textio::same_file(textio::file_id(f), data_id)) {
                    replaced = "the field file \"" + f + "\" of the scan";
                    break;
                }
            }
        }
        const bool loop = runfiles::link_loop(path);
        const std::string kind = runfiles::not_writable_kind(path);
        const std::string cannot = replaced.empty() && !loop && kind.empty() ? not_creatable(path) : "";
        const bool held = replaced.empty() && !loop && kind.empty() && cannot.empty() &&
                          textio::held_by_another_run(path);
        if (held) {
            wrong(held_words("data file", path).c_str());
            continue;
        }
        if (replaced.empty() && !loop && kind.empty() && cannot.empty()) {
            // An unquoted name with a blank: the run writes the name before
            // the blank, which is said.
            if (!term.comment().empty())
                line("warning: the data file is \"" + path + "\"; the rest of the answer, \"" + term.comment() +
                     "\", is read as a comment (a name with blanks is written in quotes)");
            break;
        }
        wrong(("Wrong choice, data file \"" + path + "\" " +
               (!replaced.empty() ? "would replace " + replaced
                : loop            ? std::string(link_loop_words)
                : !kind.empty()   ? kind + ": " + runfiles::output_kind_rule
                                  : "cannot be created: " + cannot))
                  .c_str());
    }
    return path;
}

}  // namespace

Settings dialogue(Terminal& term, const KindTables& t, std::unique_ptr<textio::OutFile>& data)
{
    Settings s;
    // 1. Variable class.
    for (;;) {
        blank();
        term.ask("->Input variable: 1 or Mirror variable: 2 ?");
        if (!number(term, s.vclass)) continue;
        if (s.vclass == 1 || s.vclass == 2) break;
        wrong();
    }
    if (s.vclass == 1) {
        // 2. Input variable.
        for (;;) {
            blank();
            line(t.input_title);
            for (const auto& v : t.inputs) line(v.menu_line);
            term.ask("->Number of the variable ?");
            if (!number(term, s.var)) continue;
            if (s.var >= 1 && s.var <= static_cast<int>(t.inputs.size())) break;
            wrong();
        }
    } else {
        // 3. Mirror variable: the mirror, then its variable.
        for (;;) {
            blank();
            term.ask("->Which mirror ?");
            for (const auto& mm : t.mirrors) line(mm.menu_line);
            if (!number(term, s.mirror)) continue;
            if (s.mirror >= 1 && s.mirror <= static_cast<int>(t.mirrors.size())) break;
            wrong();
        }
        const MirrorMenu& mm = t.mirrors[s.mirror - 1];
        for (;;) {
            blank();
            line(mm.title);
            for (const auto& v : mm.items) line(v.menu_line);
            term.ask("->Number of the variable ?");
            if (!number(term, s.var)) continue;
            if (s.var >= 1 && s.var <= static_cast<int>(mm.items.size())) break;
            wrong();
        }
    }
    const VarItem& item = s.item(t);
    s.present = item.present();
    s.label = textio::fixed(item.label, 27);

    // 4-6. Present value, range and points.
    for (;;) {
        blank();
        textio::say("Present Value=" + textio::F(s.present, 15, 6));
        do {
            blank();
            term.ask("->Min value ?");
        } while (!number(term, s.vmin));
        do {
            blank();
            term.ask("->Max value ?");
        } while (!number(term, s.vmax));
        if (std::fabs(s.vmin) > std::fabs(s.vmax)) {
            wrong("Wrong choice, |Min| must be < to |Max|");
            continue;
        }
        const validate::Domain d = item.domain ? item.domain() : validate::finite();
        if (!d.admits(s.vmin) || !d.admits(s.vmax)) {
            const std::string msg = "Wrong choice, " + std::string(textio::trim(item.label)) + " must be " + d.text();
            wrong(msg.c_str());
            continue;
        }
        // 6. Points.
        for (;;) {
            blank();
            term.ask("->How many points ?");
            if (!number(term, s.npoints)) continue;
            if (s.npoints > scanstart::max_points) {
                wrong(("Wrong choice, at most " + textio::free_int(scanstart::max_points) +
                       " points (a point's number is written in five places)")
                          .c_str());
                continue;
            }
            if (s.npoints > 0) break;
            wrong("Wrong choice, must be a number >0");
        }
        // Every abscissa of the scan, as the points will form it: a domain
        // need not be an interval (a curvature radius passes through 0) and
        // the step of a range near the largest reals overflows.
        const std::string refused = outside_domain(s, item.label, d);
        if (refused.empty()) break;
        wrong(("Wrong choice, " + refused).c_str());
    }
    // 7. Number of values.
    for (;;) {
        blank();
        line("->Choice of the results to plot:");
        for (const auto& r : t.results) entry(r);
        blank();
        term.ask("->How many values to plot (4 max) ?");
        if (!number(term, s.nvalues)) continue;
        if (s.nvalues > 4) {
            wrong("Wrong choice, only 4 max");
            continue;
        }
        // A negative count plots nothing yet would open a data file of a
        // header alone and leave the slot answers of a script unread.
        if (s.nvalues >= 0) break;
        wrong("Wrong choice, from 0 to 4 values");
    }
    // From the choice of the scan's first field result on, until the removal
    // of an earlier scan's point files ends, a stop names those left under
    // the names of the field results chosen so far (a Ctrl-C comes most
    // often right after the last answer): the removal says what it has not
    // reached; a stop after the last answer, or one that comes with an
    // answer at hand (a script's answers in a pipe or a file, a line typed
    // ahead), which the run would have read, all that a search of the folder
    // finds. A stop while the dialogue waits for a user's answer names none.
    bool answered = false, removing = false;
    std::string path;
    try {
        // 8. Plot slots.
        if (s.nvalues > 0) choose_plots(term, t, s);
        // 9. Lock mode.
        for (;;) {
            blank();
            for (const auto& l : t.lock_lines) line(l);
            term.asked(t.lock_lines.front());
            if (!number(term, s.lockmode)) continue;
            if (s.lockmode >= 1 && s.lockmode <= t.lock_choices) break;
            wrong();
        }
        // 10. Data file.
        if (s.nvalues > 0) {
            path = data_file(term, t, s, answered);
            // The names of the scan's points are emptied of an earlier
            // scan's files before the run notes where they lead: a link
            // removed there no longer leads the point's file elsewhere.
            answered = false;
            removing = true;
            scanstart::remove_earlier_points(t, s, path);
        }
    } catch (const stopsignal::Stopped&) {
        if (!removing && (answered || term.answer_waiting()))
            if (const std::vector<const PlotItem*> results = scanstart::field_results(t, s); !results.empty())
                scanstart::set_earlier_points(scanstart::earlier_points_left(results));
        throw;
    }
    // The data file's header.
    if (s.nvalues > 0) {
        remember_scan_files(t, s, path);
        data = std::make_unique<textio::OutFile>(path, textio::OutFile::create);
        data->line((Rec() << s.label + s.slot_label[0] + s.slot_label[1] + s.slot_label[2] + s.slot_label[3]).str());
        data->line("");
        data->flush();
    }
    return s;
}

std::string point_filename(const std::string& prefix, int i)
{
    // Three places hold the points 0 to 999; later points get their full
    // number so that their files stay distinct.
    const std::string num = i < 1000 ? textio::I(i, 3) : textio::I(i);
    return std::string(textio::trim(prefix + num));
}

double abscissa(double vmin, double vmax, int i, int n)
{
    if (n == 1) return vmin;
    return vmin + (i * (vmax - vmin)) / (n - 1);
}

void rebuild_mirrors(const std::function<void()>& set)
{
    mirrors::release_maps();
    mirrors::readmirror();
    set();
    mirrors::defmir();
}

void say_unconverged(const std::string& label, int npoints, const std::vector<UnconvergedPoint>& points,
                     const std::string& datafile)
{
    if (points.empty()) return;
    std::string text = std::to_string(points.size()) + " of " + std::to_string(npoints) +
                       (npoints == 1 ? " point" : " points") + " did not converge";
    if (!datafile.empty()) text += " (their records in \"" + datafile + "\" hold the figures of the last pass)";
    text += ": " + std::string(textio::trim(label)) + "=";
    for (std::size_t k = 0; k < points.size(); ++k) {
        text += std::string(k ? ", " : " ") + textio::free_real(points[k].x) + " (" + points[k].run.summary() + ")";
    }
    line(text);
    streams::error(text);
}

void say_unconverged_run(const std::string& run, const std::string& kept)
{
    if (propag::unconverged.empty()) return;
    streams::error(run + " did not converge (" + kept + "): " + propag::unconverged.summary());
}

void run_points(const KindTables& t, const Settings& s, const KindOps& ops,
                std::unique_ptr<textio::OutFile>& data, double start, double end)
{
    const VarItem& item = s.item(t);
    double tstart = start, tend = end;
    std::vector<UnconvergedPoint> unconverged;
    // A stop names the point it came in, the files the point writes and the
    // points the data file holds.
    for (int i = 0; i < s.npoints; ++i) {
        // The point's outputs are the model's own files (a sideband
        // frequency or power varied switches a pair on or off, which writes
        // its files all the same), then the point's field files.
        const std::string part = "point " + std::to_string(i + 1) + " of " + std::to_string(s.npoints);
        begin_part(part + " of the parameter variation", [&](Progress& p) {
            p.report = "this point";
            p.outputs = model_files();
            for (const int c : s.choice)
                if (c > 0 && t.plots[c - 1].fieldref)
                    p.outputs.push_back({point_filename(t.plots[c - 1].prefix, i), true});
            if (data) p.data_file = data->path();
            p.data_points = i;
        });
        stopsignal::check("the start of the point");
        const double remaining = (s.npoints - i) * (tend - tstart);
        tstart = wall_time();
        blank();
        textio::say("Point number " + textio::I(i + 1, 5));
        textio::say(time_line("Remaining Time approximately ~ ", remaining));

        ops.zero_detunings();
        // From the summary on, the results file lacks the point's report.
        init::readparam(
            [](const textio::RecordReader&) { change_progress([](Progress& p) { p.summary_written = true; }); });
        const double x = abscissa(s.vmin, s.vmax, i, s.npoints);
        if (s.vclass == 1) item.set(x);
        // The blocks of that report are those of the run parameters the
        // point runs with (a sideband frequency or power varied switches a
        // pair, and its blocks, on or off).
        change_progress([](Progress& p) { p.blocks = model_report_blocks(); });
        if (s.vclass != 1) rebuild_mirrors([&] { item.set(x); });
        ops.rebuild_beam();
        {
            init::Results res;
            res.line("");
            res.line("");
            res.line((Rec() << "=>Parameter Variation: " << s.label << "=" << x).str());
            res.flush();
        }
        ops.kernels(s);
        ops.apply_detunings();
        propag::unconverged.clear();
        ops.run_model(s);
        if (!propag::unconverged.empty()) unconverged.push_back({x, propag::unconverged});

        std::array<double, 4> values{0, 0, 0, 0};
        for (int j = 0; j < 4; ++j) {
            const int c = s.choice[j];
            if (c <= 0) continue;
            const PlotItem& p = t.plots[c - 1];
            if (p.fieldref) {
                const std::string name = point_filename(p.prefix, i);
                interpol::savebeamcmplx(p.fieldref(), std::string(textio::trim(init::get_tmp_filename(name))));
            } else {
                values[j] = p.value();
            }
        }
        if (s.nvalues >= 1 && s.nvalues <= 4 && data) {
            Rec r;
            r << x;
            for (int j = 0; j < s.nvalues; ++j) r << values[j];
            // The point's record and the count a stop names change together.
            std::optional<stopsignal::Held> held;
            if (data->regular()) held.emplace();
            data->line(r.str());
            data->flush();
            change_progress([i](Progress& p) { p.data_points = i + 1; });
        }
        ops.release_results();
        tend = wall_time();
    }
    end_part();
    const std::string datafile = data ? data->path() : std::string();
    data.reset();
    say_unconverged(s.label, s.npoints, unconverged, datafile);
    line("End");
    blank();
    ops.release_kernels();
    mirrors::release_maps();
}

const std::function<validate::Domain()> positive_domain = [] { return validate::positive(); };
const std::function<validate::Domain()> nonzero_domain = [] { return validate::nonzero(); };

std::string menu_line(const std::string& text, int number, int width)
{
    const std::string n = std::to_string(number);
    const std::size_t pad = static_cast<std::size_t>(width) > text.size() + n.size()
                                ? static_cast<std::size_t>(width) - text.size() - n.size()
                                : 1;
    return text + std::string(pad, ' ') + n;
}

std::vector<VarItem> beam_inputs(int width)
{
    return {
        plain_var(menu_line("Beam Waist (m):", 1, width), "Beam Waist (m)", init::w0, positive_domain),
        plain_var(menu_line("Beam waist position (m):", 2, width), "Beam waist position (m)", init::posit),
        plain_var(menu_line("Beam Tilt angle (rad):", 3, width), "Beam Tilt angle (rad)", init::tete0),
        plain_var(menu_line("Beam Tilt orientation (0->2pi):", 4, width), "Beam Tilt orient. (rad)", init::phie0),
        plain_var(menu_line("Beam offset in x (m):", 5, width), "Beam offset in x (m)", init::txe0),
        plain_var(menu_line("Beam offset in y (m):", 6, width), "Beam offset in y (m)", init::tye0),
        plain_var(menu_line("Beam Wavelenght (m):", 7, width), "Beam Wavelenght (m)", init::lambda, positive_domain),
    };
}

namespace {

VarItem with_domain_(VarItem v, std::function<validate::Domain()> d)
{
    v.domain = std::move(d);
    return v;
}

// The six geometric items of a mirror, numbered from `first` on menu lines of
// `width` characters: curvature radius, tilt angle and orientation, offsets,
// radius.
std::vector<VarItem> geometry_items(const std::string& n, mirrors::mirscalars& m, int first, int width)
{
    auto l = [first, width](const char* text, int k) { return menu_line(text, first + k, width); };
    return {plain_var(l("Curvature radius (m):", 0), n + "Curvature radius (m)", m.rayc, nonzero_domain),
            plain_var(l("Tilt angle (rad):", 1), n + "Tilt angle (rad)", m.tet),
            plain_var(l("Tilt orientation (0->2pi):", 2), n + "Tilt orient. (rad) ", m.phi),
            plain_var(l("Mirror offset in x (m):", 3), n + "offset in x (m)", m.tx),
            plain_var(l("Mirror offset in y (m):", 4), n + "offset in y (m)", m.ty),
            plain_var(l("Mirror radius (m):", 5), n + "radius (m)", m.rm, positive_domain)};
}

MirrorMenu titled(const std::string& name, int number, std::vector<VarItem> head, std::vector<VarItem> tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return {name + ": " + std::to_string(number), "->Choice of the " + name + " variable:", std::move(head)};
}

// Menu of a mirror with eight items.
MirrorMenu eight_item_mirror(const std::string& name, int number, mirrors::mirscalars& m)
{
    const std::string n = name + " ";
    return titled(name, number,
                  {loss_var(menu_line("HR coating losses:", 1, 28), n + "coating losses", m.p, m.t),
                   transmission_var(menu_line("Transmission:", 2, 28), n + "Transmission", m.t, m.p)},
                  geometry_items(n, m, 3, 28));
}

// Menu of an arm input mirror (nine items), the AR loss of weight w.
MirrorMenu input_mirror_menu(const std::string& name, int number, mirrors::mirscalars& m, double w, int width)
{
    const std::string n = name + " ";
    auto l = [width](const char* text, int item) { return menu_line(text, item, width); };
    double& pc = m.p;
    double& pa = m.pa;
    double& t = m.t;
    auto frac = [](std::function<double()> hi) {
        return [hi] { return validate::fraction(hi()); };
    };
    return titled(name, number,
                  {with_domain_(plain_var(l("HR coating losses:", 1), n + "HR coating losses", pc),
                                frac([&t, &pa, w] { return 1.0 - t * t - w * pa; })),
                   with_domain_(plain_var(l("AR coating losses:", 2), n + "AR coating losses", pa),
                                frac([&t, &pc, w] { return w == 0 ? 1.0 : (1.0 - t * t - pc) / w; })),
                   with_domain_(transmission_var(l("Transmission:", 3), n + "Transmission", t, pc),
                                frac([&pc, &pa, w] { return 1.0 - pc - w * pa; }))},
                  geometry_items(n, m, 4, width));
}

// Menu of the beam splitter. Its HR reflection is a power fraction held as its
// amplitude, like a transmission; with the HR loss it adds up to at most 1.
MirrorMenu splitter_menu(int number)
{
    mirrors::bsscalars& b = mirrors::splitpar;
    auto l = [](const char* text, int item) { return menu_line(text, item, 29); };
    return {menu_line("BS:", number, 7), "->Choice of the BS variable:",
            {loss_var(l("HR coating losses:", 1), "BS HR coating losses", b.pc, b.rc),
             plain_var(l("AR coating losses:", 2), "BS AR coating losses", b.pa, [] { return validate::fraction(); }),
             transmission_var(l("HR Reflection:", 3), "BS HR Reflection", b.rc, b.pc),
             plain_var(l("Mirror radius (m):", 4), "BS radius (m)", b.rm, positive_domain)}};
}

// The mirrors of the detector a variation can vary, with the form of their
// menu and, for the arm input mirrors, the weight of the AR loss.
enum class MenuForm { eight, input, splitter };
struct MenuMirror {
    const char* name;
    MenuForm form;
    mirrors::mirscalars* m;
    double ar_weight;
};
const MenuMirror detector_mirrors[] = {
    {"PRM1", MenuForm::eight, &mirrors::prm1par, 0}, {"PRM2", MenuForm::eight, &mirrors::prm2par, 0},
    {"PRM3", MenuForm::eight, &mirrors::prm3par, 0}, {"BS", MenuForm::splitter, nullptr, 0},
    {"ITMx", MenuForm::input, &mirrors::m11par, 0},  {"ITMy", MenuForm::input, &mirrors::m21par, 2},
    {"ETMx", MenuForm::eight, &mirrors::m12par, 0},  {"ETMy", MenuForm::eight, &mirrors::m22par, 0},
    {"SRM1", MenuForm::eight, &mirrors::srm1par, 0}, {"SRM2", MenuForm::eight, &mirrors::srm2par, 0},
    {"SRM3", MenuForm::eight, &mirrors::srm3par, 0},
};

}  // namespace

std::vector<MirrorMenu> mirror_menus(const std::vector<std::string>& names, int input_width)
{
    std::vector<MirrorMenu> menus;
    for (const std::string& name : names) {
        const int number = static_cast<int>(menus.size()) + 1;
        for (const MenuMirror& d : detector_mirrors) {
            if (name != d.name) continue;
            switch (d.form) {
            case MenuForm::eight: menus.push_back(eight_item_mirror(name, number, *d.m)); break;
            case MenuForm::input:
                menus.push_back(input_mirror_menu(name, number, *d.m, d.ar_weight, input_width));
                break;
            case MenuForm::splitter: menus.push_back(splitter_menu(number)); break;
            }
        }
        if (static_cast<int>(menus.size()) != number) textio::fatal(" No menu for the mirror " + name);
    }
    return menus;
}


PlotItem value_item(const std::string& line, const std::string& label, std::function<double()> f)
{
    return PlotItem{line, label, std::move(f), {}, ""};
}

PlotItem field_item(const std::string& line, const field& f, const std::string& prefix)
{
    return PlotItem{line, "", {}, [&f]() -> const field& { return f; }, prefix};
}

std::function<double()> power_of(const field& f)
{
    return [&f] { return hilbert::power(f); };
}

double recycling_matching(const field& erec)
{
    field t = init::e0;
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = t[k] * mirrors::prm1.tmap[k];
    return static_cast<double>(100.0f) * hilbert::coupl(t, erec);
}

FirstRun first_run(const std::string& progress, const std::function<void()>& model)
{
    // The kind's checks are done: the outputs of start-up are written now,
    // and the first run begins with them: the start-up's summaries are in the
    // results file, the first run's report follows them.
    begin_outputs("the first run", [](Progress& p) {
        p.summary_written = true;
        p.report = "the first run";
        p.outputs = model_files();
        p.blocks = model_report_blocks();
    });
    blank();
    line(progress);
    blank();
    FirstRun fr;
    fr.t1 = cpu_time();
    fr.w1 = wall_time();
    propag::unconverged.clear();
    model();
    end_part();
    fr.t2 = cpu_time();
    fr.w2 = wall_time();
    line("Done");
    textio::say(time_line("Elapsed CPU time= ", fr.t2 - fr.t1));
    say_unconverged_run("the first run of " + std::string(textio::trim(init::simu)),
                        "its report in \"" + init::results_path() + "\" holds the figures of the last pass");
    return fr;
}

int variation(const KindTables& t, const KindOps& ops, const FirstRun& fr)
{
    Terminal term;
    std::unique_ptr<textio::OutFile> data;
    Settings s;
    begin_part("the dialogue of the parameter variation");
    if (!ask_variation(term, t)) return 0;
    s = dialogue(term, t, data);
    end_part();
    run_points(t, s, ops, data, fr.w1, fr.w2);
    return 0;
}

}  // namespace sulvo
