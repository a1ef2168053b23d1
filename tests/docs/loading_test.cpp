// The README's recipes for the results file (its section "Loading the
// outputs"), run as they stand there on the results file of every kind of
// simulation (each shipped example on a 16 x 16 grid, and examples/main-asb
// as Free). A value row of the report is a label, then the number and a unit
// stuck to it. A label ends in "=", except Main&ASB's and Free's two "Dark
// Fringe SNR#", which end in "#"; a label may hold "=" and numbers itself
// ("Transmission (T+R+L=1)  t11= 1.40000E-02", "beam position (waist=0)
// posit=  -997.98000m"), so it is the whole text up to the line's last "="
// (on a line without one, up to its "#"), and a line where no number follows
// it (NaN, a name) gives none. That reading, made here line by line, is what
// each recipe must give, pair for pair and in order; and every line of the
// file that holds a digit is either read so or is one that holds no value (a
// title, the finesses' note, a name), so that a value row of a form neither
// reading knows fails the test instead of being left out by both.
//
// The Python recipe runs under python3 (its `re` alone: numpy turns the
// numbers into an array, which adds nothing to their reading). The Octave
// recipe's pattern is a PCRE pattern with 'lineanchors' (re.M) and
// 'dotexceptnewline' (the dot of Python's re): it runs under python3 with
// those flags, and under Octave itself where `octave` is on the PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/testenv.hpp"

namespace {

const std::string kSource = SULVO_SOURCE_DIR;

bool have(const std::string& tool)
{
    std::string out;
    return testenv::run("command -v " + tool, "", out) == 0;
}

// The lines of the README's section "## Loading the outputs", up to the next
// section of its level.
std::vector<std::string> loading_section()
{
    std::ifstream in(kSource + "/README.md");
    EXPECT_TRUE(in) << "README.md not found";
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) inside = line == "## Loading the outputs";
        else if (inside) lines.push_back(line);
    }
    EXPECT_FALSE(lines.empty()) << "no section \"## Loading the outputs\" in README.md";
    return lines;
}

// The recipe lines from the one that begins with `first` (after the code
// block's indentation) to the one that ends with `last`, indentation dropped,
// joined by line ends.
std::string recipe(const std::vector<std::string>& section, const std::string& first, const std::string& last)
{
    std::string text;
    bool inside = false;
    for (const std::string& line : section) {
        const std::string code = line.rfind("    ", 0) == 0 ? line.substr(4) : "";
        if (!inside && code.rfind(first, 0) == 0) inside = true;
        if (!inside) continue;
        text += code + "\n";
        if (code.size() >= last.size() && code.compare(code.size() - last.size(), last.size(), last) == 0) return text;
    }
    ADD_FAILURE() << "no recipe from \"" << first << "\" to \"" << last << "\" in the README";
    return "";
}

// A label and the number after it: the label with its blanks around dropped,
// the number as a double.
using Pairs = std::vector<std::pair<std::string, double>>;

std::string trimmed(const std::string& s)
{
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// True when `text` begins with a number, its blanks passed over.
bool begins_with_number(const std::string& text)
{
    const std::string rest = trimmed(text);
    std::size_t k = !rest.empty() && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    if (k < rest.size() && rest[k] == '.') ++k;
    return k < rest.size() && rest[k] >= '0' && rest[k] <= '9';
}

// The report read line by line: the label up to the last "=" (on a line
// without "=", up to its "#"), the number right after it (its blanks passed
// over), when one begins there. A line that holds a digit and gives no pair
// must be one without a value: a title ("*****"), the finesses' note, or a
// name after its last "=" (a map file, the kind); any other is a value row
// of a form this reading does not know, and fails.
Pairs reference_reading(const std::string& path)
{
    Pairs pairs;
    std::istringstream in(testenv::read_file(path));
    for (std::string line; std::getline(in, line);) {
        auto end = line.rfind('=');
        if (end == std::string::npos) end = line.rfind('#');
        if (end != std::string::npos && begins_with_number(line.substr(end + 1))) {
            pairs.emplace_back(trimmed(line.substr(0, end + 1)), std::strtod(line.c_str() + end + 1, nullptr));
            continue;
        }
        if (line.find_first_of("0123456789") == std::string::npos) continue;
        const std::string text = trimmed(line);
        const bool title = text.rfind("*", 0) == 0;
        const bool note = text == "These finesses are with a precision of 2%";
        const auto eq = line.rfind('=');
        const bool name = eq != std::string::npos && !trimmed(line.substr(eq + 1)).empty();
        EXPECT_TRUE(title || note || name) << "a line with a digit that gives no value: " << line;
    }
    return pairs;
}

// "label<TAB>number" lines, as the recipes' runs below print them.
Pairs printed(const std::string& out)
{
    Pairs pairs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos) continue;
        pairs.emplace_back(line.substr(0, tab), std::strtod(line.c_str() + tab + 1, nullptr));
    }
    return pairs;
}

// The pairs a recipe gave against the reference reading, and the rows a
// reading most easily gets wrong: a label that holds "=" and numbers, whole,
// with its own value; and Main&ASB's and Free's two "Dark Fringe SNR#", whose
// label ends in "#".
struct Kind {
    const char* example;
    const char* simu;  // the run parameter simu, or "" for the example's own
    double posit;      // "beam position (waist=0)  posit=" of its report
    int snrs;          // its "Dark Fringe SNR#" rows
};

void check(const std::string& what, const Pairs& got, const Pairs& want, const Kind& kind)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].first) << "pair " << k;
        EXPECT_EQ(got[k].second, want[k].second) << got[k].first;
    }
    auto values_of = [&got](const std::string& label) {
        std::vector<double> v;
        for (const auto& [l, x] : got)
            if (l == label) v.push_back(x);
        return v;
    };
    EXPECT_EQ(values_of("Transmission (T+R+L=1)  t11="), std::vector<double>{1.4e-2});
    EXPECT_EQ(values_of("beam position (waist=0)  posit="), std::vector<double>{kind.posit});
    const std::vector<double> snrs = values_of("Dark Fringe SNR#");
    EXPECT_EQ(snrs.size(), static_cast<std::size_t>(kind.snrs));
    for (double snr : snrs) {
        EXPECT_GT(snr, 0.0);
    }
}

}  // namespace

TEST(ReadmeRecipes, TheResultsFileReadsAsLabelsAndValues)
{
    if (!have("python3")) GTEST_SKIP() << "no python3 on this machine";
    const std::vector<std::string> section = loading_section();
    // The Python recipe's statement, as the README writes it.
    const std::string python = recipe(section, "rows = re.findall(", "re.M)");
    // The Octave recipe up to its values, and its pattern alone: the text in
    // quotes on the line after the call's first.
    const std::string octave =
        recipe(section, "t = regexp(fileread('RESULTS/results.out')", "values = cellfun(@(c) str2double(c{2}), t);");
    ASSERT_FALSE(python.empty());
    ASSERT_FALSE(octave.empty());
    const std::string second = octave.substr(octave.find('\n') + 1);
    const std::string quoted = trimmed(second.substr(0, second.find('\n')));
    ASSERT_EQ(quoted.front(), '\'') << quoted;
    const std::string pattern = quoted.substr(1, quoted.rfind('\'') - 1);
    // Under python3 the Octave pattern means the same only with those flags.
    ASSERT_NE(octave.find("'lineanchors'"), std::string::npos) << octave;
    ASSERT_NE(octave.find("'dotexceptnewline'"), std::string::npos) << octave;
    const bool with_octave = have("octave");

    // Every kind of simulation: the shipped examples on a 16 x 16 grid (the
    // report's rows do not depend on the grid), and Free as a copy of
    // examples/main-asb (its 20 points take seconds at that size).
    const Kind kinds[] = {{"fp", "", -997.98, 0},       {"fp-map", "", -997.98, 0},  {"dc", "", 8.58604, 0},
                          {"citf", "", 8.58604, 0},     {"main", "", 8.58604, 0},    {"main-vsb", "", 8.58604, 0},
                          {"main-asb", "", 8.58604, 2}, {"main-asb", "Free", 8.58604, 2}};
    for (const Kind& kind : kinds) {
        const std::string name = std::string(kind.example) + (*kind.simu ? std::string(" as ") + kind.simu : "");
        SCOPED_TRACE(name);
        testenv::ScratchDir dir;
        std::map<std::string, std::string> params{{"ndimx", "16"}, {"ndimy", "16"}};
        if (*kind.simu) params["simu"] = kind.simu;
        testenv::write_example(kind.example, params, {});
        const std::filesystem::path maps = kSource + "/examples/" + kind.example + "/CARTES";
        if (std::filesystem::exists(maps)) std::filesystem::copy(maps, "CARTES");
        std::string log;
        ASSERT_EQ(testenv::run(std::string("TMPDIR= ") + SULVO_BINARY, "n\n", log), 0) << log;
        const Pairs want = reference_reading("RESULTS/results.out");
        ASSERT_GT(want.size(), 100u);

        testenv::write_file("python_recipe.py", "import re\n" + python +
                                                    "for a, b in rows:\n"
                                                    "    print(a.strip() + '\\t' + repr(float(b)))\n");
        testenv::write_file("octave_pattern.txt", pattern);
        testenv::write_file("octave_pattern.py",
                            "import re\n"
                            "pattern = open('octave_pattern.txt').read()\n"
                            "for a, b in re.findall(pattern, open('RESULTS/results.out').read(), re.M):\n"
                            "    print(a.strip() + '\\t' + repr(float(b)))\n");
        for (const auto& [what, script] :
             {std::pair<std::string, std::string>{"the Python recipe", "python_recipe.py"},
              {"the Octave pattern under python3", "octave_pattern.py"}}) {
            std::string out, err;
            ASSERT_EQ(testenv::run("python3 " + script, "", out, err), 0) << what << ": " << err;
            check(what, printed(out), want, kind);
        }
        if (with_octave) {
            testenv::write_file("octave_recipe.m", octave +
                                                       "for k = 1:numel(labels)\n"
                                                       "  printf('%s\\t%.17g\\n', labels{k}, values(k));\n"
                                                       "end\n");
            std::string out, err;
            ASSERT_EQ(testenv::run("octave --no-gui --no-window-system --norc -q octave_recipe.m", "", out, err), 0)
                << err;
            check("the Octave recipe under Octave", printed(out), want, kind);
        }
    }
}
