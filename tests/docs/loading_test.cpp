// The README's recipes for the results file (its section "Loading the
// outputs"), run as they stand there on the results file of a run of
// examples/fp. A line of the report is a label ending in "=", then the number
// and a unit stuck to it; a label may hold "=" and numbers itself
// ("Transmission (T+R+L=1)  t11= 1.40000E-02", "beam position (waist=0)
// posit=  -997.98000m"), so the label is the whole text up to the line's last
// "=", and a line whose last "=" no number follows (NaN, a name) gives none.
// That reading, made here line by line, is what each recipe must give, pair
// for pair and in order.
//
// The Python recipe runs under python3 (its `re` alone: numpy turns the
// numbers into an array, which adds nothing to their reading). The Octave
// recipe's pattern is a PCRE pattern with 'lineanchors' (re.M) and
// 'dotexceptnewline' (the dot of Python's re): it runs under python3 with
// those flags, and under Octave itself where `octave` is on the PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

// The report read line by line: the label up to the last "=", the number
// right after it (its blanks passed over), when one begins there.
Pairs reference_reading(const std::string& path)
{
    Pairs pairs;
    std::istringstream in(testenv::read_file(path));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.rfind('=');
        if (eq == std::string::npos) continue;
        const std::string rest = trimmed(line.substr(eq + 1));
        std::size_t k = !rest.empty() && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
        if (k < rest.size() && rest[k] == '.') ++k;
        if (k >= rest.size() || rest[k] < '0' || rest[k] > '9') continue;
        pairs.emplace_back(trimmed(line.substr(0, eq + 1)), std::strtod(rest.c_str(), nullptr));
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

// The pairs a recipe gave against the reference reading, and the two lines
// that were read wrong before: the label whole, the value its own.
void check(const std::string& what, const Pairs& got, const Pairs& want)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].first) << "pair " << k;
        EXPECT_EQ(got[k].second, want[k].second) << got[k].first;
    }
    auto value_of = [&got](const std::string& label) {
        for (const auto& [l, v] : got)
            if (l == label) return v;
        ADD_FAILURE() << "no label \"" << label << "\"";
        return 0.0;
    };
    EXPECT_EQ(value_of("Transmission (T+R+L=1)  t11="), 1.4e-2);
    EXPECT_EQ(value_of("beam position (waist=0)  posit="), -997.98);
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

    // The results file of examples/fp as shipped, in a scratch directory.
    testenv::ScratchDir dir;
    for (const char* f : {"paramfiles.in", "params.in", "mirrors.in"})
        testenv::write_file(f, testenv::read_file(kSource + "/examples/fp/" + f));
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
    for (const auto& [what, script] : {std::pair<std::string, std::string>{"the Python recipe", "python_recipe.py"},
                                       {"the Octave pattern under python3", "octave_pattern.py"}}) {
        std::string out, err;
        ASSERT_EQ(testenv::run("python3 " + script, "", out, err), 0) << what << ": " << err;
        check(what, printed(out), want);
    }
    if (have("octave")) {
        testenv::write_file("octave_recipe.m", octave +
                                                   "for k = 1:numel(labels)\n"
                                                   "  printf('%s\\t%.17g\\n', labels{k}, values(k));\n"
                                                   "end\n");
        std::string out, err;
        ASSERT_EQ(testenv::run("octave --no-gui --no-window-system --norc -q octave_recipe.m", "", out, err), 0)
            << err;
        check("the Octave recipe under Octave", printed(out), want);
    }
}
