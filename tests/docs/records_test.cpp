// The reference of the input records (docs/records.md) against the readers
// themselves. Each record the reference names is planted, one at a time, in a
// shipped file: a value outside every accepted range at a number record, whose
// refusal must name that record and that name; a marker at a text record, which
// the results file's summary must show under that name. A title record is
// planted with text no number record could read, and the read must pass over
// it. Every record, title or value, is also planted with a line longer than a
// record holds, whose refusal names the record as the reference does (a mirror
// record by its mirror and its name, "ITMx t11"; a title by its number alone).
// So a reference out of order, a record missing from it, a title where the
// reader takes a value or the reverse, a message naming a record otherwise
// than the reference, all fail here, whichever side moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "driver/runfiles.hpp"
#include "mirrors/mirrors.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

const std::string kSource = SULVO_SOURCE_DIR;

// One row of a record table of the reference: its record number, its name
// (empty for a title record), its type ("real", "integer", "text of 80",
// "title", ...) and its meaning (for the first title of a mirror block, the
// mirror's name).
struct Row {
    int record;
    std::string name;
    std::string type;
    std::string meaning;
};

// The rows of the record tables between the heading `from` and the next
// heading of the same level, in the order of the page.
std::vector<Row> rows_of(const std::string& from)
{
    std::ifstream in(kSource + "/docs/records.md");
    EXPECT_TRUE(in) << "docs/records.md not found";
    const std::string level = from.substr(0, from.find(' ') + 1);
    const std::regex row(R"(^\| (\d+) \| (?:`([^`]+)`|-) \| ([^|]*?) \|(?:[^|]*\|\s*([^|]*?)\s*\|)?)");
    std::vector<Row> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(level, 0) == 0) inside = line == from;
        std::smatch m;
        if (inside && std::regex_search(line, m, row)) rows.push_back({std::stoi(m[1]), m[2], m[3], m[4]});
    }
    return rows;
}

// The rows number the records of the file from 1, one a record, none left out.
void expect_every_record(const std::vector<Row>& rows, int count, const char* file)
{
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(count)) << file << ": records in the reference";
    for (int k = 0; k < count; ++k) EXPECT_EQ(rows[k].record, k + 1) << file << ": the rows out of order";
}

std::vector<std::string> shipped(const std::string& file)
{
    return testenv::read_lines(kSource + "/examples/fp/" + file);
}

void write_lines(const std::string& path, const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    testenv::write_file(path, s);
}

// Runs a read; the message of the run-ending error it throws ("" when none).
template <class F>
std::string error_of(F read)
{
    try {
        read();
    } catch (const textio::RunError& e) {
        return std::string(e.what()) + " (status " + std::to_string(e.status) + ")";
    }
    return "";
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A line longer than a record holds: its refusal names the record.
const std::string kLongLine(textio::max_record_bytes + 1, 'x');

// "record 26 (lambda)", "record 1" for a title: the record as the messages name it.
std::string named(int record, const std::string& name)
{
    return "record " + std::to_string(record) + (name.empty() ? "" : " (" + name + ")");
}

// Plants the long line at `record` of `file` and expects the read's refusal to
// name the record so.
template <class F>
void expect_long_line_named(const char* file, std::vector<std::string> lines, int record, const std::string& name,
                            F read)
{
    lines[record - 1] = kLongLine;
    write_lines(file, lines);
    const std::string e = error_of(read);
    EXPECT_NE(e.find("file \"" + std::string(file) + "\", " + named(record, name) + ": the line is longer than"),
              std::string::npos)
        << named(record, name) << " in the reference; the reader says: " << e;
}

// Text that no number record reads and that a title record may hold.
const char* const kTitleProbe = "title?? 1,2/3";

// A marker of `width` characters for the text record `record`.
std::string marker(int record, std::size_t width)
{
    std::string m = "Q" + std::to_string(record);
    return m.substr(0, width);
}

std::size_t text_width(const std::string& type)
{
    const std::string prefix = "text of ";
    return type.rfind(prefix, 0) == 0 ? std::stoul(type.substr(prefix.size())) : 0;
}

// The summary line of the results file that shows `value` after a label
// ending in "=" (the value as written: padded text, a map under CARTES/).
std::string summary_line_with(const std::string& value)
{
    for (const std::string& l : testenv::read_lines(init::results_path()))
        if (l.find("=" + value) != std::string::npos) return l;
    return "";
}

// The words that name a blank line read as a title (a spare record, by the
// type the page gives the row) where one is due.
std::string blank_title(int line, const std::string& file, const std::string& type = "title")
{
    return "line " + std::to_string(line) + " of \"" + file + "\" is blank where a " +
           (type == "spare" ? "spare record" : "title") + " is due";
}

// The first records of the groups of titles: a title or spare row whose row
// above is none (the page's "-" rows).
std::vector<int> title_groups(const std::vector<Row>& rows)
{
    std::vector<int> first;
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k].name.empty() && (k == 0 || !rows[k - 1].name.empty())) first.push_back(rows[k].record);
    return first;
}

// The file with a blank line put before each of `records` (of the file as
// shipped), a record named twice getting two.
std::vector<std::string> with_blank_before(std::vector<std::string> lines, std::vector<int> records)
{
    std::sort(records.rbegin(), records.rend());
    for (const int r : records) lines.insert(lines.begin() + (r - 1), "");
    return lines;
}

// The blank lines of with_blank_before(`records`) as the file then numbers
// them: the first of those put before the first of `records`.
int first_blank_line(const std::vector<int>& records)
{
    return *std::min_element(records.begin(), records.end());
}

}  // namespace

TEST(RecordsReference, ParamfilesRecordsAreTheReadersInOrder)
{
    const std::vector<Row> rows = rows_of("## paramfiles.in");
    expect_every_record(rows, 3, "paramfiles.in");
    testenv::ScratchDir dir;
    write_lines("paramfiles.in", {"first.in", "second.in", "third.out"});
    // The run parameter file must be there to be read (its records are not).
    testenv::write_file("first.in", "");
    sulvo::runfiles::read_file_list();
    const std::map<std::string, std::string*> variables = {
        {"filene0", &init::filene0}, {"filenmir", &init::filenmir}, {"filenout", &init::filenout}};
    const char* const planted[3] = {"first.in", "second.in", "third.out"};
    for (std::size_t k = 0; k < rows.size() && k < 3; ++k) {
        ASSERT_TRUE(variables.count(rows[k].name)) << "no variable " << rows[k].name;
        EXPECT_EQ(textio::trim(*variables.at(rows[k].name)), planted[k]) << "record " << k + 1;
    }
    for (const Row& row : rows)
        expect_long_line_named("paramfiles.in", {"first.in", "second.in", "third.out"}, row.record, row.name,
                               [] { sulvo::runfiles::read_file_list(); });
}

TEST(RecordsReference, RunParameterRecordsAreTheReadersInOrder)
{
    const std::vector<Row> rows = rows_of("## The run parameter file");
    expect_every_record(rows, 66, "run parameter file");
    const std::vector<std::string> base = shipped("params.in");
    ASSERT_EQ(base.size(), 66u);

    testenv::ScratchDir dir;
    testenv::use_results_file("results.out");
    init::filene0 = textio::fixed("params.in", 80);
    write_lines("params.in", base);
    ASSERT_EQ(error_of([] { init::readparam(); }), "") << "the shipped file is read";

    int numbers = 0, texts = 0, titles = 0;
    for (const Row& row : rows) {
        std::vector<std::string> lines = base;
        const std::string at = named(row.record, row.name);
        const std::size_t width = text_width(row.type);
        expect_long_line_named("params.in", lines, row.record, row.name, [] { init::readparam(); });
        if (row.name.empty()) {
            for (const char* probe : {kTitleProbe, ""}) {
                lines[row.record - 1] = probe;
                write_lines("params.in", lines);
                EXPECT_EQ(error_of([] { init::readparam(); }), "") << at << " is a title in the reference";
            }
            ++titles;
        } else if (width == 0) {
            // A number: NaN is outside every range a real accepts, -3 every
            // range of the counts and mode indices.
            ASSERT_TRUE(row.type == "real" || row.type == "integer") << at << ": type " << row.type;
            lines[row.record - 1] = row.type == "real" ? "NaN" : "-3";
            write_lines("params.in", lines);
            const std::string e = error_of([] { init::readparam(); });
            EXPECT_NE(e.find(at + ": " + row.name + "= "), std::string::npos)
                << at << " is " << row.name << " in the reference; the reader says: " << e;
            ++numbers;
        } else if (row.name == "base") {
            // The basis is refused when it is none of the three.
            lines[row.record - 1] = "QB";
            write_lines("params.in", lines);
            const std::string e = error_of([] { init::readparam(); });
            EXPECT_NE(e.find(at + ": error in the TEM basis: base= \"QB\""), std::string::npos) << e;
            ++texts;
        } else {
            // Any other text reaches the parameter summary under its name.
            const std::map<std::string, std::string> label = {{"lgtype", "Laguerre-Gauss type="},
                                                              {"filene0_fm", "name of the file for flat mode="},
                                                              {"autoalig", "autoalig="},
                                                              {"simu", "kind of simulation="}};
            ASSERT_TRUE(label.count(row.name)) << at << ": no summary line known for " << row.name;
            const std::string m = marker(row.record, width);
            lines[row.record - 1] = m;
            write_lines("params.in", lines);
            ASSERT_EQ(error_of([] { init::readparam(); }), "") << at;
            const std::string l = summary_line_with(textio::fixed(m, width));
            EXPECT_EQ(l.rfind(label.at(row.name), 0), 0u)
                << at << " is " << row.name << " in the reference; its marker shows in: \"" << l << "\"";
            ++texts;
        }
    }
    EXPECT_EQ(numbers + texts, 45);
    EXPECT_EQ(titles, 21);

    // A blank line put before any title or spare record is read as that
    // record, and every record after it one line late: the refusal that
    // follows names it, or the shift runs down to the kind, which reads a
    // spare's "-" (the driver refuses it, with the words the reader gives it
    // there). So do the first of two blank lines before a group, and the first
    // of two groups with a blank line before each.
    const std::vector<int> groups = title_groups(rows);
    EXPECT_EQ(groups, (std::vector<int>{1, 8, 27, 32, 35, 47, 55, 58}));
    std::vector<std::vector<int>> spacings;
    for (const Row& row : rows)
        if (row.name.empty()) {
            spacings.push_back({row.record});
            if (std::count(groups.begin(), groups.end(), row.record)) spacings.push_back({row.record, row.record});
        }
    for (std::size_t k = 0; k + 1 < groups.size(); ++k) spacings.push_back({groups[k], groups[k + 1]});
    for (const std::vector<int>& before : spacings) {
        const int first = first_blank_line(before);
        const std::string words = blank_title(first, "params.in", rows[first - 1].type);
        SCOPED_TRACE("blank lines before records " + testing::PrintToString(before));
        write_lines("params.in", with_blank_before(base, before));
        std::string at_kind;
        const std::string e = error_of([&] { init::readparam([&](const textio::RecordReader& r) {
            at_kind = r.shift_cause();
        }); });
        if (e.empty()) {
            EXPECT_EQ(init::simu, textio::fixed("-", 80));
            EXPECT_NE(at_kind.find(words), std::string::npos) << at_kind;
        } else {
            EXPECT_NE(e.find(words), std::string::npos) << e;
        }
    }
}

TEST(RecordsReference, MirrorRecordsAreTheReadersInOrder)
{
    const std::vector<Row> rows = rows_of("## The mirror file");
    expect_every_record(rows, 154, "mirror file");
    const std::vector<std::string> base = shipped("mirrors.in");
    ASSERT_EQ(base.size(), 154u);

    testenv::ScratchDir dir;
    testenv::use_results_file("results.out");
    init::filenmir = textio::fixed("mirrors.in", 80);
    write_lines("mirrors.in", base);
    ASSERT_EQ(error_of([] { mirrors::readmirror(); }), "") << "the shipped file is read";

    int titles = 0;
    std::string mirror;  // the block's mirror, named by its first title record
    for (const Row& row : rows) {
        std::vector<std::string> lines = base;
        if (row.name.empty() && !row.meaning.empty()) mirror = row.meaning;
        const std::string at = named(row.record, row.name.empty() ? "" : mirror + " " + row.name);
        const std::size_t width = text_width(row.type);
        testenv::write_file(init::results_path(), "");
        expect_long_line_named("mirrors.in", lines, row.record, row.name.empty() ? "" : mirror + " " + row.name,
                               [] { mirrors::readmirror(); });
        if (row.name.empty()) {
            for (const char* probe : {kTitleProbe, ""}) {
                lines[row.record - 1] = probe;
                write_lines("mirrors.in", lines);
                EXPECT_EQ(error_of([] { mirrors::readmirror(); }), "") << at << " is a title in the reference";
            }
            ++titles;
        } else if (width == 0) {
            ASSERT_EQ(row.type, "real") << at;
            lines[row.record - 1] = "NaN";
            write_lines("mirrors.in", lines);
            const std::string e = error_of([] { mirrors::readmirror(); });
            EXPECT_NE(e.find(at + ": " + row.name + "= "), std::string::npos)
                << at << " is " << row.name << " in the reference; the reader says: " << e;
        } else if (width == 8) {
            // A rotation code is "0" or "pi": the marker is refused at its record.
            const std::string m = marker(row.record, width);
            lines[row.record - 1] = m;
            write_lines("mirrors.in", lines);
            const std::string e = error_of([] { mirrors::readmirror(); });
            EXPECT_NE(e.find(at + ": " + row.name + "= \"" + m + "\" is outside its allowed range"), std::string::npos)
                << at << " is " << row.name << " in the reference; the reader says: " << e;
        } else {
            // A map name shows in the summary under its directory, the label
            // ending in the record's name; the build, which finds no such
            // map, names the record.
            ASSERT_EQ(width, 80u) << at;
            const std::string m = marker(row.record, width);
            lines[row.record - 1] = m;
            write_lines("mirrors.in", lines);
            ASSERT_EQ(error_of([] { mirrors::readmirror(); }), "") << at;
            const std::string l = lower(summary_line_with(init::get_map_filename(m)));
            EXPECT_NE(l.find(lower(row.name) + "="), std::string::npos)
                << at << " is " << row.name << " in the reference; its marker shows in: \"" << l << "\"";
            const std::string e = error_of([] { mirrors::defmir(); });
            EXPECT_NE(e.find(at + ": " + row.name + "= \"" + m + "\" names the map file"), std::string::npos)
                << at << " is " << row.name << " in the reference; the build says: " << e;
        }
    }
    // Two titles a block.
    EXPECT_EQ(titles, 22);

    // A blank line put before either title of a block is read as a title:
    // the refusal of the block's first value names it, as it names the first
    // of two blank lines before a block and the first of two blocks spaced so.
    const std::vector<int> groups = title_groups(rows);
    EXPECT_EQ(groups.size(), 11u);
    std::vector<std::vector<int>> spacings;
    for (const Row& row : rows)
        if (row.name.empty()) spacings.push_back({row.record});
    for (const int g : groups) spacings.push_back({g, g});
    for (std::size_t k = 0; k + 1 < groups.size(); ++k) spacings.push_back({groups[k], groups[k + 1]});
    for (const std::vector<int>& before : spacings) {
        write_lines("mirrors.in", with_blank_before(base, before));
        const std::string e = error_of([] { mirrors::readmirror(); });
        EXPECT_NE(e.find(blank_title(first_blank_line(before), "mirrors.in")), std::string::npos)
            << "blank lines before records " << testing::PrintToString(before) << ": " << e;
    }
}
