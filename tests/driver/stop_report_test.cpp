// What a stop report says the outputs hold, compared with the files. Each kind
// of run (and a point of a scan, Free's locked run and offset points) is run
// once to its end in a child process that notes every writing the run
// completes (a field file renamed over its name, a history file's first
// record, a model's report made whole in the results file) and every named
// beam it begins to build: its number, its name, the part of the run in
// progress and a copy of the file as it stood then. Then, for each of these
// in turn, the run is made again in a child with a stop raised right there
// (the seams of the output core and of the beam builder), so the stop comes
// at the run's next look for one: the next pass after a history file's first
// record, the step after the passes (the output mode-cleaner's reference
// mode, built between the convergence and the report), the first field file
// after the report, the next field file after one renamed, the next part
// after the last. No timing
// is involved: the run is deterministic, and it repeats the writings of the
// full run up to the stop. Before each run the results directory holds an
// earlier run's files under every name the run writes.
//
// The report is then compared with the files: the results file is named as
// without the part's report exactly when it lacks it (it holds a strict
// beginning of the report the full run made whole), its words naming the
// blocks it holds of a report written in blocks and those it lacks (by the
// title that opens each block in the file); a field file that holds
// the part's fields is not named; every other output of the part is named,
// saying whose fields or records it still holds (the earlier run's, or those
// of the part of this run that wrote it, as the copies show), or it is the
// field file cut in its writing; a history file written for the part is
// never among the files not written, and that list names no file the run
// does not write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "support/runchild.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The content of an output under its name before the run: an earlier run's.
std::string earlier(const std::string& name) { return " an earlier run's " + name + "\n"; }

// The beams built are noted among the writings, with their names after this.
const std::string kBeam = "beam: ";
bool is_beam(const std::string& name) { return name.rfind(kBeam, 0) == 0; }

// One writing of the full run, or the start of a named beam's build.
struct Writing {
    std::string name;  // the output's path (the beam's name after kBeam)
    std::string part;  // the part of the run in progress
    std::string copy;  // the file just after the writing
};

// One stop, found at the run's next look for it, or two: the second, sent
// right after the first, ends the program at once with its line.
enum class Stops { one, two };

// Runs the program's run in a child (runchild::run), with a stop raised
// after the writing numbered `stop_after` (0: none), and with Stops::two a
// second stop signal (SIGUSR2) sent there too; with `log`, each writing is
// noted in "ref/" (its name and part in "ref/log", a copy of the file in
// "ref/<number>"). Returns the exit status (-1: ended by a signal).
int run_child(long stop_after, bool log, Stops stops = Stops::one)
{
    return runchild::run([stop_after, log, stops] {
        // The writings and the beams' builds in one count, kept in the child
        // (each child starts from the parent's 0).
        static long count = 0;
        auto event = [stop_after, log, stops](const std::string& name, bool copy) {
            ++count;
            if (log) {
                std::ofstream(std::string("ref/log"), std::ios::app) << name << '\t' << sulvo::progress().part << '\n';
                std::ofstream to(std::string("ref/") + std::to_string(count), std::ios::binary);
                if (copy) to << std::ifstream(name, std::ios::binary).rdbuf();
            }
            if (count != stop_after) return;
            stopsignal::g_signal = SIGTERM;
            // Delivered at once, or as soon as the output core lets the stop
            // signals in again (it holds them while an output and the words
            // of a second stop change together).
            if (stops == Stops::two) ::raise(SIGUSR2);
        };
        textio::seam::after_writing([event](const std::string& name) { event(name, true); });
        hilbert::seam::on_beam([event](std::string_view name) { event(kBeam + std::string(name), false); });
    });
}

// The part named by the first line of a stop report ("..., kind K, <part>, at ...").
std::string stopped_part(const std::string& report)
{
    const std::size_t kind = report.find(", kind ");
    const std::size_t a = report.find(", ", kind + 7);
    const std::size_t b = report.find(", at ", a + 2);
    return kind == std::string::npos || b == std::string::npos ? "" : report.substr(a + 2, b - a - 2);
}

// The words of the group that the quoted name `q` closes or belongs to in the
// report's list of outputs not written: from its parenthesis on ("" when the
// name is not in that list).
std::string group_words(const std::string& report, const std::string& q)
{
    const std::size_t list = report.find("not written: the file");  // "the file" of one, "the files" of more
    if (list == std::string::npos) return "";
    const std::size_t at = report.find(q, list);
    const std::size_t open = at == std::string::npos ? at : report.find(" (", at);
    if (open == std::string::npos) return "";
    return report.substr(open + 2);
}

// The names in the report's list of outputs not written, as it quotes them
// (the words in parentheses after a group left out).
std::vector<std::string> not_written_names(const std::string& report)
{
    std::vector<std::string> v;
    std::size_t at = report.find("not written: the files ");
    if (at == std::string::npos) return v;
    int depth = 0;
    for (at += 23; at < report.size() && report[at] != '\n'; ++at) {
        if (report[at] == '(') ++depth;
        if (report[at] == ')') --depth;
        if (report[at] != '"' || depth > 0) continue;
        const std::size_t end = report.find('"', at + 1);
        v.push_back(report.substr(at + 1, end - at - 1));
        at = end;
    }
    return v;
}

// The words of a group that holds `holds`, one file or more.
bool says_holds(const std::string& words, const std::string& holds)
{
    return words.rfind("it still holds " + holds + ")", 0) == 0 ||
           words.rfind("they still hold " + holds + ")", 0) == 0;
}

// The line of a second stop (SIGUSR2 after SIGTERM) in `err`, as the stop
// report of the part `part` of the kind `kind`, whose words it says: "...;
// left incomplete: A; B; not written: the files ..." becomes "left
// incomplete: A; B; not written: the files ...". Empty when `err` holds no
// such line.
std::string line_as_report(const std::string& err, const std::string& kind, const std::string& part)
{
    const std::string head = "sulvo: SIGUSR2 after SIGTERM: the program ends at once";
    const std::size_t at = err.find(head);
    if (at == std::string::npos) return "";
    std::string rest = err.substr(at + head.size());
    rest = rest.substr(0, rest.find('\n'));
    const std::string left = "; left incomplete: ";
    std::string items;
    if (rest.rfind(left, 0) == 0) items = rest.substr(left.size());
    else if (!rest.empty()) items = "(words the test does not know: " + rest + ")";
    return "sulvo: stopped by SIGTERM, kind " + kind + ", " + part + ", at a second stop\nsulvo: " +
           (items.empty() ? "no output is left incomplete" : "left incomplete: " + items);
}

struct Case {
    const char* name;
    const char* example;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> mirrors;
    std::string answers;
    // The stop is raised after the writings of the parts from the `from`-th
    // (0: the start-up) to the `to`-th (0: to the last).
    std::size_t from, to;
    const char* summary_words;  // the results file without the part's report
    // Files the full run must write (a sideband pair it does not compute
    // writes its history files empty and its field files of zeros).
    std::vector<std::string> written = {};
};

// The 26 files of the sideband pairs with these suffixes of their lower
// sideband ("LSB2": pair 2), history files first.
std::vector<std::string> pair_files(std::initializer_list<const char*> pairs)
{
    std::vector<std::string> v;
    for (const char* p : pairs) {
        const std::string lower = p, upper = "U" + lower.substr(1);
        for (const std::string& s : {lower, upper}) {
            v.push_back("story" + s);
            for (const char* f : {"erec", "esrec", "edf", "etr1", "etr2", "eRrec", "eX", "eY", "eXtr", "eYtr",
                                  "eXref", "eYref"})
                v.push_back(f + s);
        }
    }
    return v;
}

// The title lines that open the blocks of a report written in blocks (of
// Main&VSB, one per frequency component), with the component's name.
const std::pair<const char*, const char*> kBlockTitles[] = {
    {" *************** CARRIER ***************", "Carrier"},
    {" *************** LOWER SIDEBAND ***************", "LSB"},
    {" *************** UPPER SIDEBAND ***************", "USB"},
    {" *************** LOWER SIDEBAND 2***************", "LSB2"},
    {" *************** UPPER SIDEBAND 2 ***************", "USB2"},
    {" *************** LOWER SIDEBAND 3***************", "LSB3"},
    {" *************** UPPER SIDEBAND 3 ***************", "USB3"},
};

// The names of the blocks that the results file's text holds, in order.
std::vector<std::string> blocks_in(const std::string& text)
{
    std::vector<std::string> blocks;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        for (const auto& [title, name] : kBlockTitles)
            if (l == title) blocks.emplace_back(name);
    return blocks;
}

// The words of the results file in a report, for a part, when the file
// holds `text` of the report the full run made whole in `whole`: no block of
// it, or the blocks up to the last one the file holds, and none after.
std::string results_words(const Case& c, const std::string& part, const std::string& text, const std::string& whole)
{
    if (c.summary_words) return c.summary_words;
    const std::string report = part == "the first run" ? "the first run" : "this point";
    const std::vector<std::string> held = blocks_in(text), all = blocks_in(whole);
    if (held.empty()) return "(no report of " + report + ")";
    std::string words = "(the report of " + report + " up to the " + held.back() + "'s block";
    for (std::size_t k = held.size(); k < all.size(); ++k)
        words += (k == held.size() ? "; no block of " : k + 1 == all.size() ? " or " : ", ") + all[k];
    return words + ")";
}

// The row's example on a 16 x 16 grid, its maps and its answers, in the
// working folder.
void write_case(const Case& c)
{
    std::map<std::string, std::string> params = c.params;
    params["ndimx"] = params["ndimy"] = "16";
    testenv::write_example(c.example, params, c.mirrors);
    const std::string maps = std::string(SULVO_SOURCE_DIR) + "/examples/" + c.example + "/CARTES";
    if (fs::exists(maps)) fs::copy(maps, "CARTES", fs::copy_options::recursive);
    testenv::write_file("answers", c.answers);
}

void check_case(const Case& c, Stops stops)
{
    testenv::ScratchDir dir;
    write_case(c);
    const std::string results = dir.results();

    // The full run, its writings noted.
    fs::create_directory("ref");
    ASSERT_EQ(run_child(0, true), 0) << testenv::read_file("report.txt") << testenv::read_file("err.log");
    std::vector<Writing> w = {{}};  // numbered from 1
    {
        std::ifstream in("ref/log");
        for (std::string l; std::getline(in, l);) {
            const std::size_t tab = l.find('\t');
            w.push_back({l.substr(0, tab), l.substr(tab + 1), testenv::read_file("ref/" + std::to_string(w.size()))});
        }
    }
    const std::string results_file = results + "/results.out";
    std::vector<std::string> names;  // the history and field files the run writes
    for (std::size_t k = 1; k < w.size(); ++k)
        if (w[k].name != results_file && !is_beam(w[k].name) &&
            std::find(names.begin(), names.end(), w[k].name) == names.end())
            names.push_back(w[k].name);

    for (const std::string& f : c.written)
        EXPECT_NE(std::find(names.begin(), names.end(), results + "/" + f), names.end()) << f << " not written";

    std::vector<std::string> parts;  // the parts that write, in order
    for (std::size_t k = 1; k < w.size(); ++k)
        if (std::find(parts.begin(), parts.end(), w[k].part) == parts.end()) parts.push_back(w[k].part);
    if (c.to > 0 && parts.size() > c.to + 1) parts.resize(c.to + 1);
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(std::min(c.from, parts.size())));

    int stopped = 0;
    for (std::size_t k = 1; k < w.size(); ++k) {
        if (std::find(parts.begin(), parts.end(), w[k].part) == parts.end()) continue;
        SCOPED_TRACE("stop after writing " + std::to_string(k) + " (" + w[k].name + ", " + w[k].part + ")");
        fs::remove_all(results);
        fs::create_directory(results);
        for (const std::string& n : names) testenv::write_file(n, earlier(fs::path(n).filename().string()));
        const int status = run_child(static_cast<long>(k), false, stops);
        std::string report = testenv::read_file("report.txt");
        if (stops == Stops::two) {
            // Ended at once: its line says what the report of a stop there would.
            const std::string err = testenv::read_file("err.log");
            ASSERT_EQ(status, -1) << err;
            report = line_as_report(err, c.params.at("simu"), w[k].part);
            ASSERT_FALSE(report.empty()) << err;
            EXPECT_FALSE(contains(report, "words the test does not know")) << report;
        } else {
            // A stop after the run's last writing finds no look for it before the end.
            if (status == 0 && k + 1 == w.size()) continue;
            ASSERT_EQ(status, 143) << report << testenv::read_file("err.log");
        }
        ++stopped;
        const std::string part = stopped_part(report);

        // The results file: named as without the part's report exactly when
        // it holds a strict beginning of the report the full run made whole.
        const std::string text = testenv::read_file(results_file);
        std::string whole;  // the results file once the part's report was whole
        bool whole_by_now = false;
        for (std::size_t j = 1; j < w.size(); ++j)
            if (w[j].name == results_file && w[j].part == part) {
                whole = w[j].copy;
                whole_by_now = j <= k;
            }
        // The part has begun to write: its summary is in the results file
        // (a strict beginning of its report), or it has written an output.
        bool begun = !whole_by_now && text.size() < whole.size() && whole.compare(0, text.size(), text) == 0;
        for (std::size_t j = 1; j <= k; ++j) begun = begun || (w[j].part == part && !is_beam(w[j].name));
        if (whole_by_now) {
            EXPECT_EQ(text, whole);
            EXPECT_FALSE(contains(report, "the results file")) << report;
        } else if (begun && !whole.empty()) {
            EXPECT_TRUE(text.size() < whole.size() && whole.compare(0, text.size(), text) == 0) << text;
            EXPECT_TRUE(contains(report, "the results file \"" + results_file + "\" " +
                                             results_words(c, part, text, whole)))
                << report;
        } else if (begun && part == "the start-up") {
            // The start-up's outputs written ("e0" renamed): its summaries
            // have replaced an earlier run's report.
            EXPECT_TRUE(contains(report, "the results file \"" + results_file + "\" (the parameter summary only)"))
                << report;
        } else {
            // Nothing of the part written: what the earlier parts wrote is whole.
            EXPECT_FALSE(contains(report, "the results file")) << report;
        }

        // Every file the report says is not written is one the run writes.
        const std::vector<std::string> unwritten = not_written_names(report);
        for (const std::string& u : unwritten) {
            EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return fs::path(n).filename().string() == u; }))
                << u << "\n" << report;
        }

        // Every history and field file of the run.
        for (const std::string& n : names) {
            const std::string base = fs::path(n).filename().string();
            SCOPED_TRACE(base);
            const bool history = base.find("story") != std::string::npos || base == "FPconvCAR";
            std::size_t last = 0;  // its last writing up to the stop
            bool of_part = false;  // the part writes it
            for (std::size_t j = 1; j < w.size(); ++j) {
                if (w[j].name != n) continue;
                if (j <= k) last = j;
                of_part = of_part || w[j].part == part;
            }
            const bool in_part = last > 0 && w[last].part == part;
            const std::string q = "\"" + base + "\"";
            const std::string path = "\"" + n + "\"";
            // A point file of the scan that an earlier scan left under its
            // name is removed as the scan starts: none stands there.
            const bool absent = !fs::exists(n);
            const std::string content = testenv::read_file(n);
            // A field file holds what its last writing left, or the earlier run's.
            if (!history && !(absent && last == 0)) {
                EXPECT_EQ(content, last == 0 ? earlier(base) : w[last].copy);
            }
            if (in_part) {
                // Written for the part: a field file is not named; a history
                // file may be, with its records up to the stop, but never
                // among the files not written.
                if (!history) {
                    EXPECT_FALSE(contains(report, q) || contains(report, path)) << report;
                } else {
                    EXPECT_EQ(std::count(unwritten.begin(), unwritten.end(), base), 0) << report;
                    // (One emptied for a sideband pair that is off holds none.)
                    if (contains(report, path)) {
                        EXPECT_TRUE(contains(report, path + " (its records up to the stop)") ||
                                    (content.empty() && contains(report, path + " (no record of this run: empty)")))
                            << report;
                    }
                }
                continue;
            }
            // A part that has not begun to write (its summary not yet
            // written, none of its outputs) leaves the earlier part's whole.
            if (!of_part || !begun) continue;
            // Not written for the part: named, saying what it still holds, or
            // as the file open at the stop.
            const std::string of = last == 0 ? "" : w[last].part;
            // A history file that a part emptied (a pair it did not compute) holds no record.
            const std::string records = last > 0 && w[last].copy.empty() ? "no record, emptied by " : "the records of ";
            const std::string holds = history ? (last == 0 ? "the records of an earlier run" : records + of)
                                              : (last == 0 ? "an earlier run's fields" : "the fields of " + of);
            // (A history file's records of one pass are written together:
            // one whose first record follows the stop's in the same pass is
            // open with its records.)
            // Open at the stop, it says what it holds all the same: a field
            // file cut in its writing keeps the file it had, a history file
            // before its first record of the part the records it had.
            const std::string cut = "the field file " + path + " (not written: its temporary is removed";
            const std::string unrecorded = "the history file " + path + " (no record of ";
            const bool open = contains(report, cut) || contains(report, unrecorded) ||
                              contains(report, "the history file " + path + " (");
            if (absent && last == 0) {
                // Named alone, or open: it holds nothing.
                EXPECT_TRUE(open ? !contains(report, cut + "; it still holds")
                                 : contains(report, q) && !contains(report, q + " ("))
                    << report;
                continue;
            }
            if (contains(report, cut)) {
                EXPECT_TRUE(contains(report, cut + "; it still holds " + holds + "; ")) << holds << "\n" << report;
            } else if (history && last > 0 && w[last].copy.empty()) {
                // Emptied by an earlier part: open, it is said empty; else named as emptied.
                EXPECT_TRUE(contains(report, unrecorded + "this run: empty)") ||
                            (!open && says_holds(group_words(report, q), holds)))
                    << holds << "\n" << report;
            } else if (contains(report, unrecorded)) {
                const std::size_t at = report.find(unrecorded) + unrecorded.size();
                EXPECT_EQ(report.substr(report.find(": ", at), holds.size() + 18), ": it still holds " + holds + ")")
                    << report;
            } else {
                EXPECT_TRUE(open || says_holds(group_words(report, q), holds)) << holds << "\n" << report;
            }
        }
    }
    EXPECT_GT(stopped, 0);
}

// Every time the words of a second stop are made ready (an output opened or
// closed, a writing, a part begun or ended, its progress changed), they name
// every file of the kind's model that a second stop at that moment would
// leave holding what the run has not yet written there: once the run has
// begun to write (the results file holds this run's summaries), each file
// that still holds the earlier run's and that the run goes on to write; and
// whenever the words name the results file as lacking the part's report
// (the part has begun to write), each file that the part goes on to write
// (its content then is not yet the one the part leaves). A line that names
// one already written errs on the safe side and is not looked at. The run
// is made once in a child whose seam records, at each moment, the part, the
// words and what each file holds; the moments are read after the run, which
// tells what each part wrote.
void check_words_whenever_made_ready(const Case& c)
{
    testenv::ScratchDir dir;
    write_case(c);
    const std::string results = dir.results(), results_file = results + "/results.out";
    std::vector<std::string> model;  // the model's history and field files, by name
    for (const sulvo::runfiles::KindFile& f : sulvo::runfiles::kind_files(c.params.at("simu"))) {
        model.push_back(f.name);
        testenv::write_file(results + "/" + f.name, earlier(f.name));
    }

    // Each moment: the part, the words, then what each model file holds (a
    // digest of its content, "earlier" for the earlier run's), and "\f".
    const std::string moments = fs::absolute("moments").string();
    const int status = runchild::run([&] {
        stopsignal::seam::after_prepare([&] {
            std::ostringstream m;
            m << sulvo::progress().part << '\n' << stopsignal::prepared_words() << '\n';
            m << (fs::exists(results_file) ? "written" : "not written") << '\n';
            for (const std::string& n : model) {
                const std::string text = testenv::read_file(results + "/" + n);
                m << (text == earlier(n) ? std::string("earlier") : std::to_string(std::hash<std::string>{}(text)))
                  << '\n';
            }
            std::ofstream(moments, std::ios::app) << m.str() << "\f\n";
        });
    });
    ASSERT_EQ(status, 0) << testenv::read_file("report.txt") << testenv::read_file("err.log");

    struct Moment {
        std::string part, words;
        bool begun;                       // the results file holds this run's
        std::vector<std::string> holds;   // per model file
    };
    std::vector<Moment> all;
    {
        std::istringstream in(testenv::read_file("moments"));
        for (Moment m; std::getline(in, m.part);) {
            std::string begun;
            std::getline(in, m.words);
            std::getline(in, begun);
            m.begun = begun == "written";
            m.holds.clear();
            for (std::string h; std::getline(in, h) && h != "\f";) m.holds.push_back(h);
            ASSERT_EQ(m.holds.size(), model.size());
            all.push_back(m);
        }
    }
    ASSERT_FALSE(all.empty());
    const Moment& end = all.back();
    int checked = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Moment& m = all[k];
        // What the moment's part leaves: the files at its last moment.
        std::size_t last = k;
        while (last + 1 < all.size() && all[last + 1].part == m.part) ++last;
        const bool lacks_report = contains(m.words, "the results file \"" + results_file + "\" (");
        for (std::size_t f = 0; f < model.size(); ++f) {
            const bool earlier_run = m.begun && m.holds[f] == "earlier" && end.holds[f] != "earlier";
            const bool earlier_part = lacks_report && m.holds[f] != all[last].holds[f];
            if (!earlier_run && !earlier_part) continue;
            ++checked;
            EXPECT_TRUE(contains(m.words, "\"" + model[f] + "\"") || contains(m.words, "/" + model[f] + "\""))
                << model[f] << (earlier_run ? " still holds the earlier run's" : " is not yet written by the part")
                << ", at moment " << k + 1 << " (" << m.part << "): \"" << m.words << "\"";
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace

namespace {

std::vector<Case> cases()
{
    return {
        {"FP", "fp", {{"simu", "FP"}}, {}, "n\n", 0, 0, nullptr},
        {"DC", "dc", {{"simu", "DC"}}, {}, "n\n", 0, 0, nullptr},
        {"CITF", "citf", {{"simu", "CITF"}}, {}, "n\n", 0, 0, nullptr},
        {"Main", "main", {{"simu", "Main"}}, {}, "n\n", 0, 0, nullptr},
        // One sideband pair computed: its files and the carrier's are the run's.
        // The pairs off write their files all the same, none left an earlier run's.
        {"Main&VSB", "main-vsb", {{"simu", "Main&VSB"}, {"fm2", "0"}, {"fm3", "0"}}, {}, "n\n", 0, 0, nullptr,
         pair_files({"LSB2", "LSB3"})},
        // Every sideband pair off: the report is whole with the carrier's block.
        {"Main&VSB without sidebands", "main-vsb", {{"simu", "Main&VSB"}, {"fm", "0"}, {"fm2", "0"}, {"fm3", "0"}}, {},
         "n\n", 0, 0, nullptr, pair_files({"LSB", "LSB2", "LSB3"})},
        {"Main&ASB", "main-asb", {{"simu", "Main&ASB"}}, {}, "n\n", 0, 0, nullptr},
        // A scan of the beam waist in 2 points with the recycled field as a
        // field result: each point writes the model's files and its own.
        {"a scan point", "main", {{"simu", "Main"}}, {}, "y\n1\n1\n0.0014\n0.0016\n2\n2\n1\n3\n1\ndata.dat\n", 3,
         3, nullptr},
        // A scan of the second pair's frequency, off in the run parameters: its
        // points compute the pair the first run did not, and write its files.
        {"a scan point switching a sideband pair on", "main-vsb", {{"simu", "Main&VSB"}, {"fm2", "0"}, {"fm3", "0"}},
         {}, "y\n1\n9\n1e6\n2e6\n2\n1\n1\n1\ndata.dat\n", 2, 2, nullptr, pair_files({"LSB2", "LSB3"})},
        // The locked run and the first offset point (whose files hold the
        // locked run's fields until it writes them).
        {"Free",
         "main",
         {{"simu", "Free"}, {"nug", "0.0"}},
         {{"t11", "0.1"}, {"t21", "0.1"}, {"tr1", "0.1"}, {"td1", "1.0"}, {"pd1", "0.0"}, {"ndefich12", "nomap"}},
         "",
         1,
         2,
         "(the parameter summary only)"},
    };
}

}  // namespace

namespace {

// Each row a test of its own: a row's runs take up to two minutes under the
// sanitizers.
class StopReportRow : public ::testing::TestWithParam<Case> {};

// A row shown by its name in the test's listing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The row's name in words, as a test's name: "Main&VSB without sidebands"
// gives "MainVSBWithoutSidebands".
std::string row_name(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    bool word = true;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        const char ch = *p;
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            word = true;
            continue;
        }
        name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        word = false;
    }
    return name;
}

}  // namespace

TEST_P(StopReportRow, EachKindStoppedAfterEachWritingSaysWhatTheOutputsHold) { check_case(GetParam(), Stops::one); }

// A second stop signal right after each writing ends the program at once; its
// line says of every output what a stop report would say at that moment, as
// the files left show: the results file without the part's report, the
// history files open, the part's outputs not yet written with whose fields or
// records they still hold. Its words were prepared only as the field files
// began and were renamed: during the passes and the reports they named
// nothing, and a history file written for the part was said to hold an
// earlier run's records.
TEST_P(StopReportRow, ASecondStopAfterEachWritingSaysWhatAStopReportWouldThen) { check_case(GetParam(), Stops::two); }

// The words of a second stop, each time they are made ready, against the
// files: a part's start made them ready from the part before its outputs
// were set (the first run, each scan point, each of Free's offsets), and the
// moment between the start-up's outputs and the first run's start from no
// part at all, naming none of the model's files that still held an earlier
// run's.
TEST_P(StopReportRow, TheWordsOfASecondStopNameEveryOutputStillHoldingAnEarlierRunsWheneverTheyAreMadeReady)
{
    check_words_whenever_made_ready(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StopReportRow, ::testing::ValuesIn(cases()), row_name);
