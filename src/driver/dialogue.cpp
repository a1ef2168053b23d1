#include "driver/dialogue.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/runfiles.hpp"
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

namespace seam {
namespace {
std::function<void(std::string_view)> g_on_scan_start;
}  // namespace
void on_scan_start(std::function<void(std::string_view)> hook) { g_on_scan_start = std::move(hook); }
}  // namespace seam

namespace {

// A step of the scan's start begins (seam::on_scan_start).
void scan_step(std::string_view step)
{
    if (seam::g_on_scan_start) seam::g_on_scan_start(step);
}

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

// The most points a scan may have. A point's number is shown in five places
// ("Point number" before each point), and the check of a field result keeps
// a record of each point's file for the whole scan (the file its name leads
// to, as textio::remember_checked notes it), so a larger count would number
// its points in asterisks and hold memory in proportion to a count that no
// run goes through: 2000000000 points of one field result would need some
// hundred gigabytes for their names alone. At this bound a scan with three
// field results peaks at about 140 MB, and the check of its names takes about
// half a minute.
constexpr int max_points = 99999;

// Where a stop found during the check of a scan's file names says the run
// stopped. The check of a long scan's names takes seconds (each name is
// looked at on the file system), so a stop is looked for before each name.
constexpr const char* checking_names = "the check of the file names of the scan";

// The run's file that an output path would replace, in words; empty when none.
std::string replaced_file(const std::string& path)
{
    const runfiles::File* f = runfiles::current().clash(path);
    return f ? f->what : "";
}

// The field file of a field result for point i (from 0), as the run names it.
std::string point_path(const PlotItem& p, int i)
{
    return std::string(textio::trim(init::get_tmp_filename(point_filename(p.prefix, i))));
}

// The field files of a field result for the n points of the scan.
std::vector<std::string> point_paths(const PlotItem& p, int n)
{
    std::vector<std::string> v;
    v.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        stopsignal::check(checking_names);
        v.push_back(point_path(p, i));
    }
    return v;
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
            for (const std::string& f : point_paths(t.plots[c - 1], s.npoints)) {
                stopsignal::check(checking_names);
                textio::remember_checked(f);
            }
}

// Where a stop found during the removal of an earlier scan's point files says
// the run stopped.
constexpr const char* removing_points = "the removal of an earlier scan's point files";

// The files a scan writes (the point files of its field results and its data
// file), as the removal of an earlier scan's point files finds them when it
// begins and as its removals under the scan's own names leave them, looked
// up by the path their names lead to and by the file there
// (textio::same_file).
class ScanFiles {
public:
    ScanFiles(const KindTables& t, const Settings& s, const std::string& datafile)
    {
        if (!datafile.empty()) add(datafile);
        for (const int c : s.choice)
            if (c > 0 && t.plots[c - 1].fieldref)
                for (const std::string& f : point_paths(t.plots[c - 1], s.npoints)) {
                    stopsignal::check(removing_points);
                    add(f);
                }
    }
    // The name of the scan's file that `id` is, or nullptr.
    const std::string* file_of(const textio::FileId& id) const
    {
        if (id.device) return nullptr;
        if (const auto it = by_path_.find(id.path); !id.path.empty() && it != by_path_.end()) return &it->second;
        if (const auto it = by_file_.find({id.dev, id.ino}); id.exists && it != by_file_.end()) return &it->second;
        return nullptr;
    }
    // The entry under the scan's own name `name`, which lstat found to be
    // `st`, has been removed (an earlier scan's point file): the name leads
    // now to no file, and no longer through the link removed. Nothing for a
    // name that is not the scan's. A regular file removed leaves the path
    // the name leads to as it was: only the file is forgotten, with no look
    // on the file system.
    void removed(const std::string& name, const struct stat& st)
    {
        const auto it = ids_.find(name);
        if (it == ids_.end()) return;
        textio::FileId& id = it->second;
        if (const auto f = by_file_.find({id.dev, id.ino}); id.exists && f != by_file_.end() && f->second == name)
            by_file_.erase(f);
        if (!S_ISLNK(st.st_mode)) {
            id.exists = false;
            return;
        }
        if (const auto p = by_path_.find(id.path); p != by_path_.end() && p->second == name) by_path_.erase(p);
        add(name);
    }

private:
    void add(const std::string& name)
    {
        const textio::FileId id = textio::checked_file(name);
        if (id.device) return;
        ids_.insert_or_assign(name, id);
        if (!id.path.empty()) by_path_.emplace(id.path, name);
        if (id.exists) by_file_.emplace(std::pair{id.dev, id.ino}, name);
    }
    std::unordered_map<std::string, textio::FileId> ids_;  // as each name was last looked up
    std::unordered_map<std::string, std::string> by_path_;
    std::map<std::pair<dev_t, ino_t>, std::string> by_file_;
};

// What the look at an entry needs besides the entry: the identities of the
// run's files and of the scan's own (`own` null: not looked up yet, a stop
// came before, and that one look is left out), each taken once for all the
// entries.
struct EntryChecks {
    const runfiles::Identities& run;
    const ScanFiles* own;
};

// Why the entry `st` (found by lstat) under `path`, a name of this scan's
// point files, is not an earlier scan's point file that the scan may remove,
// in words; empty when it is. `resolved` is the path the name leads to, the
// links of its folder followed (for the entry itself when it is no link).
// Only a regular file, or a symbolic link (the link itself, never its
// target), is removed; not a directory, a device, a pipe or a socket, nor a
// link to a directory (a name of the run may lead through it). Nor is a name
// removed that is, or leads to, a file of the run (an input, an output, a
// file the process was started with open), another file this scan writes (a
// point file of this scan may be a link to it, the data file may be given
// its name; the name's own point is no other file), or a regular file
// another run writes or logs into (its name would be lost to that run). A
// regular file is known by what lstat found, so that its look costs the
// lock probe alone; a link is followed to where it leads.
std::string kept_because(const std::string& path, const std::string& resolved, const struct stat& st,
                         const EntryChecks& checks)
{
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode)   ? "it is a directory"
               : S_ISFIFO(st.st_mode) ? "it is a FIFO (named pipe)"
               : S_ISSOCK(st.st_mode) ? "it is a socket"
                                      : "it is a device";
    struct stat target = {};
    if (link && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return "it is a symbolic link to a directory";
    const textio::FileId id =
        link ? textio::file_id(path) : textio::FileId{resolved, true, false, st.st_dev, st.st_ino};
    const std::string is = link ? "it leads to " : "it is ";
    if (const runfiles::File* f = checks.run.of(id)) return is + f->what;
    if (const std::string* f = checks.own ? checks.own->file_of(id) : nullptr; f && *f != path)
        return is + "\"" + *f + "\", which this scan writes";
    if (!link && textio::entry_held_by_another_run(path, st)) return "another run writes it";
    return "";
}

// An entry found under one of this scan's names: the point whose name it
// is, how far the look at it came (`look`: `seen`, lstat found `st` there;
// `unseeable`, lstat failed for `error`; `unseen`, not looked at yet), and
// what the removal has done with it (`gone`: the name held no entry any more
// when the look came).
struct PointEntry {
    enum Look { unseen, seen, unseeable };
    enum Fate { waiting, removed, kept, gone };
    int point = 0;
    Look look = unseen;
    int error = 0;
    struct stat st = {};
    Fate fate = waiting;
};

// The entries found under the names of one field result's points, in the
// order of the points.
struct FoundPoints {
    const PlotItem* plot = nullptr;
    std::vector<PointEntry> entries;
    // The folder of the names, its links followed (the path a name there
    // leads to, when its entry is no link: `resolved`).
    std::string folder;
    // A stop cut the search of their folder short: names it had not reached
    // may hold more.
    bool search_cut = false;
    // The next entry from `from` on (an index of `entries`) that `in` takes,
    // or the entries' count when none is left.
    template <class Pred>
    std::size_t next(std::size_t from, Pred in) const
    {
        while (from < entries.size() && !in(entries[from])) ++from;
        return from;
    }
    std::string path(const PointEntry& e) const { return point_path(*plot, e.point); }
    std::string resolved(const PointEntry& e) const
    {
        const std::string p = path(e);
        const std::string name = p.substr(p.rfind('/') + 1);
        return folder.ends_with('/') ? folder + name : folder + "/" + name;
    }
};

// How long the search for an earlier scan's point files, and the look at
// the entries it finds, go on once a stop is pending: a results folder of
// the usual size (a few thousand entries, a millisecond or two) is searched
// and looked at whole, so that the stop names every earlier point file; a
// folder of a million entries takes 0.2 s to read (0.8 s when the system has
// not cached it), and the search of one much larger, or the look at a busy
// machine, is cut, so that the stop still waits moments only, whatever the
// folder holds.
constexpr std::chrono::milliseconds search_grace{500};

// Asked before each step of the search and the look (an entry read, a name
// looked up): true once a stop has been pending for search_grace.
class SearchBound {
public:
    bool over()
    {
        if (cut_) return true;
        if (!stopsignal::pending()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!seen_) seen_ = now;
        cut_ = now - *seen_ >= search_grace;
        return cut_;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> seen_;
    bool cut_ = false;
};

// The names of the entries of `f` that `in` takes, in words: a range for
// each run of consecutive entries it takes ("\"A\" to \"C\", \"E\""), so
// that a range spans no entry it does not take; `count` receives their
// number.
template <class Pred>
std::string entry_ranges(const FoundPoints& f, Pred in, long& count)
{
    count = 0;
    std::string ranges;
    const std::size_t n = f.entries.size();
    for (std::size_t j = f.next(0, in); j < n; j = f.next(j + 1, in)) {
        const std::size_t first = j;
        while (j + 1 < n && in(f.entries[j + 1])) ++j;
        count += static_cast<long>(j - first + 1);
        ranges += (ranges.empty() ? "\"" : ", \"") + f.path(f.entries[first]) + "\"";
        if (j > first) ranges += " to \"" + f.path(f.entries[j]) + "\"";
    }
    return ranges;
}

// The entries of `f` that `in` takes, as earlier point files, in words ("3
// point files of an earlier scan, "A" to "C"", "1 point file of an earlier
// scan, "A""); empty when it takes none.
template <class Pred>
std::string earlier_files_words(const FoundPoints& f, Pred in)
{
    long count = 0;
    const std::string ranges = entry_ranges(f, in, count);
    if (count == 0) return "";
    return textio::free_int(count) + (count == 1 ? " point file" : " point files") + " of an earlier scan, " + ranges;
}

// The entries of the removal `fate` has befallen, result by result (one item
// a result that has any), in words; empty when none.
std::string fate_words(const std::vector<FoundPoints>& found, PointEntry::Fate fate)
{
    std::string items;
    for (const FoundPoints& f : found)
        if (const std::string w = earlier_files_words(f, [fate](const PointEntry& e) { return e.fate == fate; });
            !w.empty())
            items += (items.empty() ? "" : "; ") + w;
    return items;
}

// Looks at the entry `e` of `f` (lstat, which follows no link): the error,
// 0 when `e` holds what is there. An entry gone since (ENOENT) is marked so.
// A call that a signal cuts short is made again: the look honours a stop
// only between its steps (SearchBound).
int look(const FoundPoints& f, PointEntry& e)
{
    const std::string path = f.path(e);
    int err = 0;
    do {
        err = ::lstat(path.c_str(), &e.st) == 0 ? 0 : errno;
    } while (err == EINTR);
    e.look = err == 0 ? PointEntry::seen : PointEntry::unseeable;
    e.error = err;
    if (err == ENOENT) e.fate = PointEntry::gone;
    return err;
}

// The entries under this scan's names that the removal has not reached, in
// words: the earlier scan's point files, result by result, then each entry
// it would leave, with the cause (an input under a point's name is said as
// that input, not counted among the point files), each entry lstat could
// not look at, with the error, and the entries the look did not reach
// before `bound` was over. The look at an entry that the removal has not
// looked at yet (lstat), and at what it is (kept_because: the identities of
// the run's files, the probe of its lock), is made here, in the order of the
// points, until `bound` is over: an entry is counted as a point file only
// once both are made. Those not reached are no point files it saw, and are
// said apart, whatever they are (a link to an input among them is counted in
// no range of point files). Empty when none is left.
std::string left_words(std::vector<FoundPoints>& found, const ScanFiles* own, SearchBound& bound)
{
    const runfiles::Identities run;
    const EntryChecks checks{run, own};
    enum Left : char { not_left, earlier, kept, unreached };
    std::string items;
    auto add = [&items](const std::string& item) { items += (items.empty() ? "" : "; ") + item; };
    bool over = false;
    for (FoundPoints& f : found) {
        std::vector<Left> left(f.entries.size(), not_left);
        std::vector<std::string> kept_words;
        for (std::size_t j = 0; j < left.size(); ++j) {
            PointEntry& e = f.entries[j];
            if (e.fate != PointEntry::waiting) continue;
            scan_step("a look at an entry");
            over = over || bound.over();
            if (over) {
                left[j] = unreached;
                continue;
            }
            if (e.look == PointEntry::unseen && look(f, e) == ENOENT) continue;
            const std::string path = f.path(e);
            const std::string why = e.look == PointEntry::unseeable
                                        ? "it cannot be looked at: " + textio::why_failed(e.error)
                                        : kept_because(path, f.resolved(e), e.st, checks);
            left[j] = why.empty() ? earlier : kept;
            if (!why.empty()) kept_words.push_back("\"" + path + "\" (" + why + ")");
        }
        const PointEntry* const base = f.entries.data();
        auto is = [&left, base](Left l) {
            return [&left, base, l](const PointEntry& e) { return left[static_cast<std::size_t>(&e - base)] == l; };
        };
        if (const std::string w = earlier_files_words(f, is(earlier)); !w.empty()) add(w);
        for (const std::string& k : kept_words) add(k);
        long count = 0;
        const std::string ranges = entry_ranges(f, is(unreached), count);
        if (count > 0)
            add(textio::free_int(count) + (count == 1 ? " entry" : " entries") + " not reached, " + ranges +
                " (the stop cut the look at the entries short: " +
                (count == 1 ? "it may be a point file" : "any of them may be a point file") + " of an earlier scan)");
        if (f.search_cut)
            add("any other point file of an earlier scan under the names \"" + point_path(*f.plot, 0) + "\" to \"" +
                point_path(*f.plot, max_points - 1) + "\" (the search for them was cut short by the stop)");
    }
    return items.empty() ? "" : "left under this scan's names, not removed: " + items;
}

// Ends the run (status 2) for the earlier scan's point file under `path`
// that cannot be `what` ("looked at", "removed") for the error `err`,
// naming what the removal has removed and what it leaves (each entry left
// looked at); a stop that cut the call short stops the run there instead.
[[noreturn]] void removal_failed(std::vector<FoundPoints>& found, const ScanFiles* own, const std::string& path,
                                 const char* what, int err)
{
    if (stopsignal::interrupted(err)) stopsignal::stop(removing_points);
    SearchBound bound;
    const std::string removed = fate_words(found, PointEntry::removed);
    const std::string left = left_words(found, own, bound);
    textio::input_error(path, 0, std::string("an earlier scan's point file cannot be ") + what + " (" +
                                     textio::why_failed(err) + "): it would pass for a point of this scan" +
                                     (removed.empty() ? "" : "; removed under this scan's names: " + removed) +
                                     (left.empty() ? "" : "; " + left));
}

// Where a field result's point files are named: `lead`, the part of each
// name before the file's own name (the results directory and a slash),
// `folder`, that directory as it is opened, and `stem`, the part of the
// file's own name before the point's number.
struct NameForm {
    std::string lead, folder, stem;
};

NameForm name_form(const PlotItem& p)
{
    const std::string first = point_path(p, 0);
    const std::size_t slash = first.rfind('/');
    const std::string lead = slash == std::string::npos ? "" : first.substr(0, slash + 1);
    const std::string folder = lead.empty() ? "." : lead.size() == 1 ? "/" : lead.substr(0, lead.size() - 1);
    const std::string name = first.substr(lead.size());
    return {lead, folder, name.substr(0, name.size() - point_filename("", 0).size())};
}

// The point whose field file of `p` the entry `name` of the folder is, as the
// scan names it (0 to max_points - 1); -1 when it is none. The number is
// read exactly, and the name formed anew from it must be `name` to the byte:
// no sign, leading zero or blank more than the name of that point has.
int point_of(const PlotItem& p, const NameForm& form, std::string_view name)
{
    if (name.substr(0, form.stem.size()) != form.stem) return -1;
    std::string_view number = name.substr(form.stem.size());
    while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
    int i = -1;
    if (!textio::parse_int(number, i) || i < 0 || i >= max_points) return -1;
    return point_path(p, i) == form.lead + std::string(name) ? i : -1;
}

// The entries under the names of the scan's field results' points, found by
// reading the folder of their names once (one folder holds them all: the
// results directory) and matching each name there exactly against the names
// of the points 0 to max_points - 1 (point_of). It costs in proportion to
// what the folder holds, about a microsecond an entry, where a look-up of
// every name a result may take (99999 of them) costs 0.1 to 0.5 s a result.
// The entries are not looked at here: the removal looks at each right before
// it removes it, and a stop's report looks at those it has not reached
// (left_words). A folder the scan may write into but not read (a drop box,
// mode -wx) cannot be listed: there every name is looked up instead (lstat
// needs no right to list), which is the look at the entries found. A stop
// that comes meanwhile lets the search go on until `bound` is over, and is
// found after it, so that its report names every earlier file found, and
// says where the search was cut short in a folder too large to be read in
// that time. A folder that cannot be read for another cause ends the run
// (status 2), naming it.
std::vector<FoundPoints> find_earlier_points(const KindTables& t, const Settings& s, SearchBound& bound)
{
    scan_step("the search");
    // A stop already pending starts the grace here, not at the first entry.
    static_cast<void>(bound.over());
    std::vector<FoundPoints> found;
    std::vector<NameForm> forms;
    for (const int c : s.choice)
        if (c > 0 && t.plots[c - 1].fieldref) {
            found.push_back({&t.plots[c - 1], {}, {}});
            forms.push_back(name_form(t.plots[c - 1]));
            found.back().folder = textio::resolve_links(forms.back().folder).path;
        }
    std::vector<bool> searched(found.size(), false);
    for (std::size_t r = 0; r < found.size(); ++r) {
        if (searched[r]) continue;
        std::vector<std::size_t> here;  // the results whose points are named in this folder
        for (std::size_t q = r; q < found.size(); ++q)
            if (forms[q].folder == forms[r].folder) {
                here.push_back(q);
                searched[q] = true;
            }
        DIR* dir = nullptr;
        int err = 0;
        do {
            dir = ::opendir(forms[r].folder.c_str());
            err = dir ? 0 : errno;
        } while (err == EINTR);
        if (err == EACCES) {
            for (const std::size_t q : here)
                for (int i = 0; i < max_points; ++i) {
                    if (bound.over()) {
                        found[q].search_cut = true;
                        break;
                    }
                    PointEntry e;
                    e.point = i;
                    if (look(found[q], e) != ENOENT) found[q].entries.push_back(e);
                }
            continue;
        }
        if (err != 0)
            textio::input_error(forms[r].folder, 0, "the folder of this scan's point files cannot be read (" +
                                                         textio::why_failed(err) +
                                                         "): an earlier scan's point file there would pass for this "
                                                         "scan's");
        for (;;) {
            scan_step("an entry of the folder");
            if (bound.over()) {
                for (const std::size_t q : here) found[q].search_cut = true;
                break;
            }
            errno = 0;
            const dirent* d = ::readdir(dir);
            err = errno;
            if (!d && err == EINTR) continue;
            if (!d) break;
            for (const std::size_t q : here)
                if (const int i = point_of(*found[q].plot, forms[q], d->d_name); i >= 0) {
                    found[q].entries.push_back({});
                    found[q].entries.back().point = i;
                    break;
                }
        }
        ::closedir(dir);
        if (err != 0)
            textio::input_error(forms[r].folder, 0, "the folder of this scan's point files cannot be read (" +
                                                         textio::why_failed(err) +
                                                         "): an earlier scan's point file there would pass for this "
                                                         "scan's");
    }
    for (FoundPoints& f : found)
        std::sort(f.entries.begin(), f.entries.end(),
                  [](const PointEntry& a, const PointEntry& b) { return a.point < b.point; });
    return found;
}

// The earlier scan's point files under the scan's names, in words, for a
// stop that comes before their removal begins: all that the search finds,
// as far as the look at them comes, is left. Empty when it finds none, or
// cannot read the folder (the stop is reported all the same).
std::string earlier_points_left(const KindTables& t, const Settings& s)
{
    try {
        SearchBound bound;
        std::vector<FoundPoints> found = find_earlier_points(t, s, bound);
        return left_words(found, nullptr, bound);
    } catch (const textio::RunError&) {
        return "";
    }
}

// What a stop would leave under the scan's names before the search for an
// earlier scan's point files has ended, for the words of a second stop: any
// point file there, each result's names in a range.
std::string unsearched_words(const KindTables& t, const Settings& s)
{
    std::string items;
    for (const int c : s.choice)
        if (c > 0 && t.plots[c - 1].fieldref)
            items += (items.empty() ? "" : "; ") + std::string("any point file of an earlier scan under the names \"") +
                     point_path(t.plots[c - 1], 0) + "\" to \"" + point_path(t.plots[c - 1], max_points - 1) +
                     "\" (the search for them had not ended)";
    return items.empty() ? "" : "left under this scan's names, not removed: " + items;
}

// The words of a second stop during the removal, kept as the removal goes:
// the entries it left so far (kept_because), then every entry it has not
// reached yet, which no look has shown to be a point file, in a range a
// result (the entries of a result not reached follow one another). Each
// step costs the names of its range's ends, not a pass over the entries, so
// that 30000 entries cost moments.
class RemovalWords {
public:
    explicit RemovalWords(const std::vector<FoundPoints>& found) : found_(found) {}

    // The removal has dealt with the entry `j` of result `r` (removed it,
    // kept it, or found it gone): the words follow, the stop signals held
    // by the caller from the change on.
    void after(std::size_t r, std::size_t j, const std::string& kept)
    {
        if (!kept.empty()) kept_ += (kept_.empty() ? "" : "; ") + kept;
        say(r, j + 1);
    }
    // Before the removal's first entry.
    void begin() { say(0, 0); }
    // The removal has ended: nothing of it is left to say.
    static void end()
    {
        progress().earlier_points.clear();
        progress_changed();
    }

private:
    // The entries from `j` of result `r` on are not reached.
    void say(std::size_t r, std::size_t j)
    {
        std::string items = kept_;
        for (std::size_t q = r; q < found_.size(); ++q) {
            const FoundPoints& f = found_[q];
            const std::size_t from = q == r ? j : 0, n = f.entries.size();
            if (from >= n) continue;
            const std::size_t count = n - from;
            items += (items.empty() ? "" : "; ") + textio::free_int(static_cast<long>(count)) +
                     (count == 1 ? " entry" : " entries") + " not reached, \"" + f.path(f.entries[from]) + "\"" +
                     (count > 1 ? " to \"" + f.path(f.entries[n - 1]) + "\"" : std::string()) +
                     " (the stop cut the look at the entries short: " +
                     (count == 1 ? "it may be a point file" : "any of them may be a point file") +
                     " of an earlier scan)";
        }
        progress().earlier_points = items.empty() ? "" : "left under this scan's names, not removed: " + items;
        progress_changed();
    }

    const std::vector<FoundPoints>& found_;
    std::string kept_;
};

// Removes, as the scan starts, the point files that an earlier scan left
// under the names of this scan's field results (the files of points 0, 1,
// ...), so that the files under these names are this scan's alone: read in
// the order of the points, they are its points and no more, whether it ends
// at its last point or is stopped before (a longer earlier scan's files
// beyond its count, a stopped scan's files past its last point written, would
// pass for its points otherwise). Only those exact names are touched, every
// one from point 0 to the largest that any scan writes (max_points - 1), as
// the scan itself would name it: found by one reading of their folder
// (find_earlier_points), which finds a file left by a stopped or thinned-out
// scan, where a search up to the first missing number would not. Every
// result's names are found before the first removal, so that a removal cut
// short (by a stop, or a removal that fails) knows which earlier files it
// leaves: the run's progress (read by the report of a stop) or the message
// of the failure names them, and the failure what it has removed. A name
// under which another kind of entry stands, or a file of the run or another
// file of this scan, is left and said (kept_because); any other is removed
// right after its look. The identities of the run's files and the scan's are
// taken once, so that an entry costs its look (lstat), the probe of its lock
// and its removal. A removal that fails ends the run (status 2), naming the
// file and the cause, before any point is computed or the data file begun.
// A stop is looked for before each name, and once before the first: a
// search that the stop cut short before it found any name is said so.
void remove_earlier_points(const KindTables& t, const Settings& s, const std::string& datafile)
{
    SearchBound bound;
    std::vector<FoundPoints> found = find_earlier_points(t, s, bound);
    std::optional<ScanFiles> own;
    std::optional<runfiles::Identities> run;
    RemovalWords words(found);
    try {
        stopsignal::check(removing_points);
        words.begin();
        for (std::size_t r = 0; r < found.size(); ++r) {
            FoundPoints& f = found[r];
            for (std::size_t j = 0; j < f.entries.size(); ++j) {
                PointEntry& e = f.entries[j];
                stopsignal::check(removing_points);
                scan_step("the removal of an entry");
                const std::string path = f.path(e);
                int err = look(f, e);
                if (err == ENOENT) {
                    // Gone since the search: nothing to remove, nothing left.
                    const stopsignal::Held held;
                    words.after(r, j, "");
                    continue;
                }
                if (err != 0) removal_failed(found, own ? &*own : nullptr, path, "looked at", err);
                if (!own) own.emplace(t, s, datafile);
                if (!run) run.emplace();
                if (const std::string why = kept_because(path, f.resolved(e), e.st, {*run, &*own}); !why.empty()) {
                    e.fate = PointEntry::kept;
                    {
                        const stopsignal::Held held;
                        words.after(r, j, "\"" + path + "\" (" + why + ")");
                    }
                    line("warning: \"" + path + "\" is left, not removed with an earlier scan's point files: " + why);
                    continue;
                }
                {
                    // The entry and the words of a second stop change together.
                    const stopsignal::Held held;
                    err = ::unlink(path.c_str()) == 0 ? 0 : errno;
                    if (err == 0) {
                        e.fate = PointEntry::removed;
                        own->removed(path, e.st);
                    } else if (err == ENOENT) {
                        e.fate = PointEntry::gone;
                    }
                    if (err == 0 || err == ENOENT) words.after(r, j, "");
                }
                if (err != 0 && err != ENOENT) removal_failed(found, &*own, path, "removed", err);
            }
            if (const std::string w =
                    earlier_files_words(f, [](const PointEntry& e) { return e.fate == PointEntry::removed; });
                !w.empty())
                line("removed under this scan's names: " + w);
        }
        RemovalWords::end();
    } catch (const stopsignal::Stopped&) {
        progress().earlier_points = left_words(found, own ? &*own : nullptr, bound);
        progress_changed();
        throw;
    }
}

// The refusal of a field result whose point files would replace a file of
// the run, one another, or a point file of a field result chosen for an
// earlier slot (one result chosen twice writes the same files twice); empty
// when none would.
std::string field_clash(const KindTables& t, const Settings& s, int slot, const PlotItem& p)
{
    const std::vector<std::string> own = point_paths(p, s.npoints);
    for (const std::string& path : own) {
        stopsignal::check(checking_names);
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
        const std::vector<std::string> earlier = point_paths(*q, s.npoints);
        all.insert(all.end(), earlier.begin(), earlier.end());
    }
    all.insert(all.end(), own.begin(), own.end());
    if (const auto [first, second] = runfiles::shared_file(all, checking_names); first != second)
        return "Wrong choice, field file \"" + all[second] + "\" would replace the field file \"" + all[first] +
               "\" of the scan";
    return "";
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
            if (s.npoints > max_points) {
                wrong(("Wrong choice, at most " + textio::free_int(max_points) +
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
    // 8. Plot slots.
    if (s.nvalues > 0) {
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
    // 9. Lock mode.
    for (;;) {
        blank();
        for (const auto& l : t.lock_lines) line(l);
        term.asked(t.lock_lines.front());
        if (!number(term, s.lockmode)) continue;
        if (s.lockmode >= 1 && s.lockmode <= t.lock_choices) break;
        wrong();
    }
    // 10. Data file and its header.
    if (s.nvalues > 0) {
        std::string path;
        // From the last answer on, until the removal of an earlier scan's
        // point files ends, a stop names those left under the scan's names
        // (a Ctrl-C comes most often right after the last answer): the
        // removal says what it has not reached, a stop in the check of the
        // answer before it, or in the read of an answer at hand (a pipe
        // gives it while the stop cuts the read short), all that a search
        // of the folder finds.
        bool answered = false, reading = false;
        try {
            for (;;) {
                answered = false;
                if (!progress().earlier_points.empty()) RemovalWords::end();
                blank();
                term.ask("->Data file name ?");
                // A name that would not name the file meant (cut short at a slash,
                // cut to its length, blank, absolute) is asked again, as is one
                // that would replace a file of the run or cannot be created.
                std::string why;
                reading = true;
                const std::string name = term.read_text(why);
                reading = false;
                answered = true;
                // Until the search for an earlier scan's point files has
                // ended, a second stop says any may be left.
                progress().earlier_points = unsearched_words(t, s);
                progress_changed();
                scan_step("the check of the data file");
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
                    for (const std::string& f : point_paths(t.plots[c - 1], s.npoints)) {
                        stopsignal::check(checking_names);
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
                    // An unquoted name with a blank: the run writes the name
                    // before the blank, which is said.
                    if (!term.comment().empty())
                        line("warning: the data file is \"" + path + "\"; the rest of the answer, \"" +
                             term.comment() + "\", is read as a comment (a name with blanks is written in quotes)");
                    break;
                }
                wrong(("Wrong choice, data file \"" + path + "\" " +
                       (!replaced.empty() ? "would replace " + replaced
                        : loop            ? std::string(link_loop_words)
                        : !kind.empty()   ? kind + ": " + runfiles::output_kind_rule
                                          : "cannot be created: " + cannot))
                          .c_str());
            }
            // The names of the scan's points are emptied of an earlier scan's
            // files before the run notes where they lead: a link removed there
            // no longer leads the point's file elsewhere.
            answered = false;
            remove_earlier_points(t, s, path);
        } catch (const stopsignal::Stopped&) {
            if (answered || (reading && term.answer_waiting())) progress().earlier_points = earlier_points_left(t, s);
            progress_changed();
            throw;
        }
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
