// The start of a scan: the names of its point files, and the point files an
// earlier scan left under those names, which the scan removes before its
// first point so that the files under its names are its own alone (an
// earlier scan that was longer, or stopped, leaves files beyond this scan's
// count or past its last point written, which a reader going through the
// names in the order of the points would take for this scan's). The results
// folder is read once to find them, where a look-up of every name a result
// may take (99999 of them) costs 0.1 to 0.5 s a result; each entry found is
// looked at right before its removal, and one that is no earlier point file
// the scan may remove (a directory, a file of the run, another file of this
// scan, a file another run writes) is kept and said. What a stop leaves
// under the scan's names, from the dialogue's last answer (or from the
// choice of the scan's field results, when the answers after it are at
// hand) to the end of the removal, is named in the run's progress
// (Progress::earlier_points): for the report of a stop, and, kept as the
// removal goes, for the line of a second stop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/dialogue.hpp"
#include "driver/sulvo.hpp"

namespace sulvo::scanstart {

// The most points a scan may have. A point's number is shown in five places
// ("Point number" before each point), and the check of a field result keeps
// a record of each point's file for the whole scan (the file its name leads
// to, as textio::remember_checked notes it), so a larger count would number
// its points in asterisks and hold memory in proportion to a count that no
// run goes through: 2000000000 points of one field result would need some
// hundred gigabytes for their names alone. At this bound a scan with three
// field results peaks at about 140 MB, and the check of its names takes about
// half a minute.
inline constexpr int max_points = 99999;

// Where a stop found during the check of a scan's file names says the run
// stopped. The check of a long scan's names takes seconds (each name is
// looked at on the file system), so a stop is looked for before each name.
inline constexpr const char* checking_names = "the check of the file names of the scan";

// The field file of a field result for point i (from 0), as the run names it.
std::string point_path(const PlotItem& p, int i);

// The field files of a field result for the n points of the scan, a stop
// looked for before each name (checking_names).
std::vector<std::string> point_paths(const PlotItem& p, int n);

// A step of the scan's start begins (seam::on_scan_start).
void step(std::string_view name);

// The field results chosen in `s` so far, each once, in the order of the
// slots: a choice that is no offered item of the plot menu (an answer being
// refused), or a value result, is passed over.
std::vector<const PlotItem*> field_results(const KindTables& t, const Settings& s);

// The earlier scan's point files under the names of the field results
// `results`, in words, for a stop that comes before their removal begins:
// all that the search finds, as far as the look at them comes, is left.
// Empty when it finds none, or cannot read the folder (the stop is reported
// all the same). Before the search, the run's progress says for a second
// stop that any point file may be left there (unsearched_words): a search
// of a large folder takes moments (0.1 to 0.2 s for 30000 files).
Words earlier_points_left(const std::vector<const PlotItem*>& results);

// What a stop would leave under the names of the field results `results`
// before the search for an earlier scan's point files has ended, for the
// words of a second stop: any point file there, each result's names in a
// range.
Words unsearched_words(const std::vector<const PlotItem*>& results);

// What is left of an earlier scan's point files under the scan's names is
// now `w` (empty: nothing to say of them): the run's progress holds it, in
// one step for the words of a second stop (change_progress).
void set_earlier_points(Words w);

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
// and its removal. `datafile` is the path of the scan's data file (empty:
// none). A removal that fails ends the run (status 2), naming the file and
// the cause, before any point is computed or the data file begun.
// A stop is looked for before each name, and once before the first: a
// search that the stop cut short before it found any name is said so.
void remove_earlier_points(const KindTables& t, const Settings& s, const std::string& datafile);

}  // namespace sulvo::scanstart
