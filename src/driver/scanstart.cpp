// The search for an earlier scan's point files under the names of a scan's
// field results, the look at each entry found, its removal or the cause that
// keeps it, and the words that say what is left (scanstart.hpp).
#include "driver/scanstart.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "beams/init.hpp"
#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace sulvo {

namespace seam {
namespace {
std::function<void(std::string_view)> g_on_scan_start;
}  // namespace
void on_scan_start(std::function<void(std::string_view)> hook) { g_on_scan_start = std::move(hook); }
}  // namespace seam

namespace scanstart {

void step(std::string_view name)
{
    if (seam::g_on_scan_start) seam::g_on_scan_start(name);
}

std::string point_path(const PlotItem& p, int i)
{
    return std::string(textio::trim(init::get_tmp_filename(point_filename(p.prefix, i))));
}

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

namespace {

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

// The words of a stop report and of a second stop's line on what is left
// under the scan's names are made by the functions below, each fact by one
// of them, so that the two cannot say it differently.

// The list `items` of what is left under the scan's names, in words (each
// item after "; ", a line may be cut after each); empty when it is empty.
Words left_under_names(const Words& items)
{
    return items.empty() ? Words{} : items.after("left under this scan's names, not removed: ");
}

// The names of the entries `first` to `last` of `f`, in words ("\"A\"" for
// one entry, "\"A\" to \"C\"" for more).
std::string range_words(const FoundPoints& f, std::size_t first, std::size_t last)
{
    const std::string from = "\"" + f.path(f.entries[first]) + "\"";
    return last > first ? from + " to \"" + f.path(f.entries[last]) + "\"" : from;
}

// The entry under the scan's name `path` that is left for the cause `why`
// (kept_because), in words.
std::string kept_words(const std::string& path, const std::string& why) { return "\"" + path + "\" (" + why + ")"; }

// `count` entries under the scan's names, named by `ranges`, that the look
// had not reached when a stop came, in words: no look has shown what they
// are.
Words unreached_words(long count, const Words& ranges)
{
    Words w = ranges.after(textio::free_int(count) + (count == 1 ? " entry" : " entries") + " not reached, ");
    w.text += std::string(" (the stop cut the look at the entries short: ") +
              (count == 1 ? "it may be a point file" : "any of them may be a point file") + " of an earlier scan)";
    return w;
}

// The names of the result `p` that the search for an earlier scan's point
// files has not read through, in words: any point file may stand under them
// before the search has ended, any other than those it found once a stop
// has cut it short (`cut`).
std::string unsearched_names_words(const PlotItem& p, bool cut)
{
    return std::string(cut ? "any other" : "any") + " point file of an earlier scan under the names \"" +
           point_path(p, 0) + "\" to \"" + point_path(p, max_points - 1) + "\" (the search for them " +
           (cut ? "was cut short by the stop)" : "had not ended)");
}

// The names of the entries of `f` that `in` takes, in words: a range for
// each run of consecutive entries it takes ("\"A\" to \"C\", \"E\""), so
// that a range spans no entry it does not take; `count` receives their
// number.
template <class Pred>
Words entry_ranges(const FoundPoints& f, Pred in, long& count)
{
    count = 0;
    Words ranges;
    const std::size_t n = f.entries.size();
    for (std::size_t j = f.next(0, in); j < n; j = f.next(j + 1, in)) {
        const std::size_t first = j;
        while (j + 1 < n && in(f.entries[j + 1])) ++j;
        count += static_cast<long>(j - first + 1);
        ranges.add(range_words(f, first, j), ", ");
    }
    return ranges;
}

// The entries of `f` that `in` takes, as earlier point files, in words ("3
// point files of an earlier scan, "A" to "C"", "1 point file of an earlier
// scan, "A""); empty when it takes none.
template <class Pred>
Words earlier_files_words(const FoundPoints& f, Pred in)
{
    long count = 0;
    const Words ranges = entry_ranges(f, in, count);
    if (count == 0) return {};
    return ranges.after(textio::free_int(count) + (count == 1 ? " point file" : " point files") +
                        " of an earlier scan, ");
}

// The entries of the removal `fate` has befallen, result by result (one item
// a result that has any), in words; empty when none.
Words fate_words(const std::vector<FoundPoints>& found, PointEntry::Fate fate)
{
    Words items;
    for (const FoundPoints& f : found)
        items.add(earlier_files_words(f, [fate](const PointEntry& e) { return e.fate == fate; }));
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
Words left_words(std::vector<FoundPoints>& found, const ScanFiles* own, SearchBound& bound)
{
    const runfiles::Identities run;
    const EntryChecks checks{run, own};
    enum Left : char { not_left, earlier, kept, unreached };
    Words items;
    bool over = false;
    for (FoundPoints& f : found) {
        std::vector<Left> left(f.entries.size(), not_left);
        std::vector<std::string> kept_items;
        for (std::size_t j = 0; j < left.size(); ++j) {
            PointEntry& e = f.entries[j];
            if (e.fate != PointEntry::waiting) continue;
            step("a look at an entry");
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
            if (!why.empty()) kept_items.push_back(kept_words(path, why));
        }
        const PointEntry* const base = f.entries.data();
        auto is = [&left, base](Left l) {
            return [&left, base, l](const PointEntry& e) { return left[static_cast<std::size_t>(&e - base)] == l; };
        };
        items.add(earlier_files_words(f, is(earlier)));
        for (const std::string& k : kept_items) items.add(k);
        long count = 0;
        const Words ranges = entry_ranges(f, is(unreached), count);
        if (count > 0) items.add(unreached_words(count, ranges));
        if (f.search_cut) items.add(unsearched_names_words(*f.plot, true));
    }
    return left_under_names(items);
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
    const Words removed = fate_words(found, PointEntry::removed);
    const Words left = left_words(found, own, bound);
    textio::input_error(path, 0, std::string("an earlier scan's point file cannot be ") + what + " (" +
                                     textio::why_failed(err) + "): it would pass for a point of this scan" +
                                     (removed.empty() ? "" : "; removed under this scan's names: " + removed.text) +
                                     (left.empty() ? "" : "; " + left.text));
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
std::vector<FoundPoints> find_earlier_points(const std::vector<const PlotItem*>& results, SearchBound& bound)
{
    step("the search");
    // A stop already pending starts the grace here, not at the first entry.
    static_cast<void>(bound.over());
    std::vector<FoundPoints> found;
    std::vector<NameForm> forms;
    for (const PlotItem* p : results) {
        found.push_back({p, {}, {}});
        forms.push_back(name_form(*p));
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
            step("an entry of the folder");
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

// The words of a second stop during the removal, kept as the removal goes:
// the entries it left so far (kept_because), then every entry it has not
// reached yet, which no look has shown to be a point file, in a range a
// result (the entries of a result not reached follow one another). Each
// step costs the names of its range's ends, not a pass over the entries, so
// that 30000 entries cost moments. Once the entries kept alone are said in
// more than the line of a second stop holds (stopsignal::words_size),
// the line is cut within them (it ends with stopsignal::words_cut), and
// nothing the removal does later changes it: the words are no longer made.
// Made at every entry, with every entry kept appended, they cost each entry
// kept in proportion to all those kept before (6000 directories under the
// scan's names took 11.5 s, 16000 took 91 s, where the removal of as many
// point files takes 0.35 s and 0.9 s). A stop's own report is made anew
// after the stop (left_words) and names every entry left.
class RemovalWords {
public:
    explicit RemovalWords(const std::vector<FoundPoints>& found) : found_(found) {}

    // The removal has dealt with the entry `j` of result `r` (removed it,
    // kept it, or found it gone): the words follow, the stop signals held
    // by the caller from the change on.
    void after(std::size_t r, std::size_t j, const std::string& kept)
    {
        if (full_) return;
        kept_.add(kept);
        full_ = kept_.text.size() > stopsignal::words_size;
        say(r, j + 1);
    }
    // Before the removal's first entry.
    void begin() { say(0, 0); }

private:
    // The entries from `j` of result `r` on are not reached.
    void say(std::size_t r, std::size_t j)
    {
        Words items = kept_;
        for (std::size_t q = r; q < found_.size(); ++q) {
            const FoundPoints& f = found_[q];
            const std::size_t from = q == r ? j : 0, n = f.entries.size();
            if (from >= n) continue;
            items.add(unreached_words(static_cast<long>(n - from), Words{range_words(f, from, n - 1), {}}));
        }
        set_earlier_points(left_under_names(items));
    }

    const std::vector<FoundPoints>& found_;
    Words kept_;
    bool full_ = false;  // the entries kept fill more than the line holds
};

}  // namespace

std::vector<const PlotItem*> field_results(const KindTables& t, const Settings& s)
{
    std::vector<const PlotItem*> results;
    const int n = static_cast<int>(t.plots.size());
    for (const int c : s.choice)
        if (c >= 1 && c <= n && t.plots[c - 1].offered && t.plots[c - 1].fieldref &&
            std::find(results.begin(), results.end(), &t.plots[c - 1]) == results.end())
            results.push_back(&t.plots[c - 1]);
    return results;
}

Words earlier_points_left(const std::vector<const PlotItem*>& results)
{
    // The search takes moments in a large folder: until it has ended, a
    // second stop says that any point file may be left.
    set_earlier_points(unsearched_words(results));
    try {
        SearchBound bound;
        std::vector<FoundPoints> found = find_earlier_points(results, bound);
        return left_words(found, nullptr, bound);
    } catch (const textio::RunError&) {
        return {};
    }
}

Words unsearched_words(const std::vector<const PlotItem*>& results)
{
    Words items;
    for (const PlotItem* p : results) items.add(unsearched_names_words(*p, false));
    return left_under_names(items);
}

void set_earlier_points(Words w)
{
    change_progress([&w](Progress& p) { p.earlier_points = std::move(w); });
}

void remove_earlier_points(const KindTables& t, const Settings& s, const std::string& datafile)
{
    SearchBound bound;
    std::vector<FoundPoints> found = find_earlier_points(field_results(t, s), bound);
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
                step("the removal of an entry");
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
                        words.after(r, j, kept_words(path, why));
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
            if (const Words w =
                    earlier_files_words(f, [](const PointEntry& e) { return e.fate == PointEntry::removed; });
                !w.empty())
                line("removed under this scan's names: " + w.text);
        }
        set_earlier_points({});
    } catch (const stopsignal::Stopped&) {
        set_earlier_points(left_words(found, own ? &*own : nullptr, bound));
        throw;
    }
}

}  // namespace scanstart
}  // namespace sulvo
