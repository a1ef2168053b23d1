// What the tests of the program's kinds share: running the built program on
// a scripted terminal input, its output as lines, a builder of the expected
// terminal transcript (blocks of lines, each optionally after a blank line,
// with the dialogue's recurring prompts), and readers of the results file,
// data files and field files a run writes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.hpp"
#include "files/textio.hpp"

namespace transcript {

using Lines = std::vector<std::string>;

struct Result {
    int status = -1;
    std::string out;
    Lines lines() const
    {
        Lines v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

// The program run in the working directory with `input` on its terminal.
inline Result run_sulvo(const std::string& input)
{
    Result r;
    r.status = testenv::run(SULVO_BINARY, input, r.out);
    return r;
}

// A kind run in this process with no terminal input: the status it ends with
// (0 when it returns), what it prints, and the message of the error it ends
// with, if any.
struct InProcess {
    int status = 0;
    std::string out;
    std::string what;
};
template <class Kind>
InProcess run_in_process(Kind kind)
{
    InProcess r;
    std::istringstream no_input;
    std::streambuf* old = std::cin.rdbuf(no_input.rdbuf());
    ::testing::internal::CaptureStdout();
    try {
        kind();
    } catch (const textio::RunError& e) {
        r.status = e.status;
        r.what = e.what();
    }
    r.out = ::testing::internal::GetCapturedStdout();
    std::cin.rdbuf(old);
    return r;
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A file of the results directory.
inline std::string results_file(const std::string& name) { return std::string(std::getenv("TMPDIR")) + "/" + name; }

// The line a run begins with when TMPDIR names its results directory, as the
// tests' scratch directories do.
inline std::string results_dir_line()
{
    return " Results directory (TMPDIR): \"" + std::string(std::getenv("TMPDIR")) + "\"";
}

// The terminal lines of a run after that line, which must come first.
inline Lines after_results_dir(const Result& r)
{
    Lines l = r.lines();
    EXPECT_FALSE(l.empty());
    if (l.empty()) return l;
    EXPECT_EQ(l[0], results_dir_line());
    l.erase(l.begin());
    return l;
}

// A data-file label at its declared length.
inline std::string pad(const std::string& s) { return textio::fixed(s, 27); }

// The program's last line when its terminal input ends.
inline const std::string kEof = "sulvo: terminal input: end of input";
// The line that ends the run when the terminal input ends at the y/n question
// after the first run (then an empty line, as after "n").
inline const std::string kEofAtAsk = " End of terminal input: no Parameter Variation -> Exit";

// Terminal lines after the first run's elapsed time, up to (not including) the
// first line that starts with `stop`.
inline Lines after_first_run(const Result& r, const std::string& stop = "\x01")
{
    Lines v;
    bool on = false;
    for (const auto& l : r.lines()) {
        if (on && l.rfind(stop, 0) == 0) break;
        if (on) v.push_back(l);
        if (l.rfind("Elapsed CPU time= ", 0) == 0) on = true;
    }
    EXPECT_TRUE(on) << r.out;
    return v;
}

// The dialogue's first two questions.
inline const std::string kAsk = " ->Do you want to make a Parameter Variation (y or n) ?";
inline const std::string kClass = " ->Input variable: 1 or Mirror variable: 2 ?";

// Lines joined in order.
inline Lines join(std::initializer_list<Lines> parts)
{
    Lines v;
    for (const Lines& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The seven input-beam items of an input menu, numbered 1 to 7 at the end of
// lines `width` characters long (after the leading blank).
inline Lines beam_items(std::size_t width)
{
    Lines v;
    int k = 0;
    for (const std::string t : {"Beam Waist (m):", "Beam waist position (m):", "Beam Tilt angle (rad):",
                                "Beam Tilt orientation (0->2pi):", "Beam offset in x (m):", "Beam offset in y (m):",
                                "Beam Wavelenght (m):"}) {
        const std::string n = std::to_string(++k);
        v.push_back(" " + t + std::string(width - t.size() - n.size(), ' ') + n);
    }
    return v;
}

// The results list and the plot items of the full detector's carrier.
inline const Lines kDetectorResults = {
    " Recycling Cavity Power (W)", " Recycling Cavity and TEM00 Matching (%)", " Recycling Cavity Field",
    " X Arm Cavity Power (W)",     " X Arm Cavity Field",                      " X Arm Cavity Round Trip Losses (ppm)",
    " Y Arm Cavity Power (W)",     " Y Arm Cavity Field",                      " Y Arm Cavity Round Trip Losses (ppm)",
    " Dark Fringe Power (W)",      " Dark Fringe Field",
};
inline const Lines kDetectorPlots = {
    " Recycling Cavity Power (W):              1", " Recycling Cavity and TEM00 Matching (%): 2",
    " Recycling Cavity Field:                  3", " X Arm Cavity Power (W):                  4",
    " X Arm Cavity Field:                      5", " X Arm Cavity Round Trip Losses (ppm):    6",
    " Y Arm Cavity Power (W):                  7", " Y Arm Cavity Field:                      8",
    " Y Arm Cavity Round Trip Losses (ppm):    9", " Dark Fringe Power (W):                  10",
    " Dark Fringe Field:                      11",
};

// The mirror menu of the full detector's kinds (Main, Main&VSB, Main&ASB).
inline const Lines kDetectorMirrors = {" ->Which mirror ?", " PRM1: 1", " PRM2: 2", " PRM3: 3", " BS:   4",
                                       " ITMx: 5",          " ITMy: 6", " ETMx: 7", " ETMy: 8", " SRM1: 9",
                                       " SRM2: 10",         " SRM3: 11"};

// A mirror's variable menu as the terminal shows it: its title, its item
// lines and the question.
inline Lines variable_menu(const std::string& title, const Lines& items)
{
    Lines v = {title};
    v.insert(v.end(), items.begin(), items.end());
    v.push_back(" ->Number of the variable ?");
    return v;
}

// Item lines of a mirror with eight items (end, folding and recycling
// mirrors), with the tilt and offset lines where a kind words them otherwise.
inline Lines eight_items(const std::string& tilt = " Tilt angle (rad):          4",
                         const std::string& offx = " Mirror offset in x (m):    6",
                         const std::string& offy = " Mirror offset in y (m):    7")
{
    return {" HR coating losses:         1",
            " Transmission:              2",
            " Curvature radius (m):      3",
            tilt,
            " Tilt orientation (0->2pi): 5",
            offx,
            offy,
            " Mirror radius (m):         8"};
}

// Item lines of an arm input mirror: in the kinds with both recycling
// cavities, and in the kinds with one arm (FP, DC).
inline const Lines kInputItemsWide = {
    " HR coating losses:            1", " AR coating losses:            2", " Transmission:                 3",
    " Curvature radius (m):         4", " Tilt angle (rad):             5", " Tilt orientation (0->2pi):    6",
    " Mirror offset in x (m):       7", " Mirror offset in y (m):       8", " Mirror radius (m):            9",
};
inline const Lines kInputItemsNarrow = {
    " HR coating losses:         1", " AR coating losses:         2", " Transmission:              3",
    " Curvature radius (m):      4", " Tilt angle (rad):          5", " Tilt orientation (0->2pi): 6",
    " Mirror offset in x (m):    7", " Mirror offset in y (m):    8", " Mirror radius (m):         9",
};

// A real of a results or data file; a unit W right after the number is dropped.
inline double parse_value(std::string tok, const std::string& where)
{
    if (!tok.empty() && tok.back() == 'W') tok.pop_back();
    double v = std::nan("");
    EXPECT_TRUE(textio::parse_real(tok, v)) << where;
    return v;
}

// The value of the first report row of the results file that starts with
// `label` (with `last`, of the last such row); NaN and a failure when there is none.
inline double report_value(const std::string& label, bool last = false)
{
    double v = std::nan("");
    bool found = false;
    for (const auto& l : testenv::read_lines(results_file("results.out")))
        if (l.rfind(label, 0) == 0) {
            std::istringstream in(l.substr(label.size()));
            std::string tok;
            in >> tok;
            v = parse_value(tok, l);
            found = true;
            if (!last) break;
        }
    EXPECT_TRUE(found) << "no report row " << label;
    return v;
}

// The numbers of the records of `l` from record `first` on, one vector a record.
inline std::vector<std::vector<double>> numeric_records(const Lines& l, std::size_t first = 0)
{
    std::vector<std::vector<double>> recs;
    for (std::size_t k = first; k < l.size(); ++k) {
        std::istringstream in(l[k]);
        std::vector<double> r;
        for (std::string tok; in >> tok;) {
            double v = 0;
            EXPECT_TRUE(textio::parse_real(tok, v)) << l[k];
            r.push_back(v);
        }
        recs.push_back(r);
    }
    return recs;
}

// Power of a field file of an n x n grid over 0.4 m: dx dy sum |e|^2 over the
// open grid (the closing row and column of the file left out); `nonzero`
// counts the samples that are not 0.
inline double field_file_power(const std::string& name, int n = 64, int* nonzero = nullptr)
{
    const Lines l = testenv::read_lines(results_file(name));
    EXPECT_EQ(l.size(), 6u + static_cast<std::size_t>((n + 1) * (n + 1))) << name;
    double s = 0;
    int nz = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            std::istringstream in(l.at(6 + static_cast<std::size_t>(i * (n + 1) + j)));
            std::string a, b;
            in >> a >> b;
            double re = 0, im = 0;
            EXPECT_TRUE(textio::parse_real(a, re) && textio::parse_real(b, im)) << name;
            s += re * re + im * im;
            if (re != 0 || im != 0) ++nz;
        }
    if (nonzero) *nonzero = nz;
    const double step = 0.4 / n;
    return step * step * s;
}

// A prompt at which the terminal input ends: the number of answers of
// `script` given before it ends, the last line the program writes before its
// end-of-input message, and the question that message names when `last` is
// not that question itself (a menu line after it).
struct EndCase {
    const Lines* script;
    std::size_t lines;
    std::string last;
    std::string question = "";
};

// The end-of-input message of the dialogue naming `question`.
inline std::string eof_at(const std::string& question)
{
    return kEof + ": the question \"" + question + "\" is left unanswered";
}

// Each case run in the working directory: status 2, the end-of-input message
// naming the question left unanswered as the last line and the case's prompt
// just before it. At the y/n question (`last` is kAsk) the end of input ends
// the run as "n" does: status 0, the line saying so and an empty line after
// the question.
template <class Cases>
void expect_end_of_input(const Cases& cases)
{
    for (const EndCase& c : cases) {
        std::string input;
        for (std::size_t k = 0; k < c.lines; ++k) input += (*c.script)[k] + "\n";
        SCOPED_TRACE(input);
        const Result r = run_sulvo(input);
        const Lines l = r.lines();
        if (c.last == kAsk) {
            EXPECT_EQ(r.status, 0) << r.out;
            ASSERT_GE(l.size(), 3u);
            EXPECT_EQ(l.back(), "");
            EXPECT_EQ(l[l.size() - 2], kEofAtAsk);
            EXPECT_EQ(l[l.size() - 3], c.last) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.out;
        ASSERT_GE(l.size(), 2u);
        const std::string question = !c.question.empty() ? c.question : c.last.substr(c.last.rfind(' ', 0) == 0);
        EXPECT_EQ(l.back(), eof_at(question));
        EXPECT_EQ(l[l.size() - 2], c.last) << r.out;
    }
}

struct T {
    Lines l;
    T& operator()(const std::string& s)
    {
        l.push_back(s);
        return *this;
    }
    T& operator()(const Lines& b)
    {
        l.insert(l.end(), b.begin(), b.end());
        return *this;
    }
    T& b(const std::string& s)
    {
        l.push_back("");
        return (*this)(s);
    }
    T& b(const Lines& s)
    {
        l.push_back("");
        l.insert(l.end(), s.begin(), s.end());
        return *this;
    }
    T& wrong(const std::string& s = " Wrong choice") { return b(s); }
    T& present(const std::string& v) { return b("Present Value=" + v); }
    T& range() { return b(" ->Min value ?").b(" ->Max value ?"); }
    T& slot(int j)
    {
        static const char* suf[] = {"st", "nd", "rd", "th"};
        return b("->Number of the " + std::to_string(j) + suf[j - 1] + " value to plot ?");
    }
};

}  // namespace transcript
