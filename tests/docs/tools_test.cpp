// The helper tools the pages tell a user to run, given what a user types:
// scripts/check_links.py asked for its usage or pointed at a folder that is no
// repository, build/tests/strain_model given a frequency where it reads the
// grid (or a word where it reads a frequency). Each answers with its usage
// line: status 0 when asked for it, 2 with the cause on standard error for a
// bad argument, never a traceback or an uncaught exception. And
// scripts/pictures.py, whose pictures a rerun must give again byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support/testenv.hpp"

namespace {

struct Case {
    const char* what;
    std::string command;
    int status;             // the exit status expected
    const char* cause;      // on standard error for a refusal ("" when asked for the usage)
};

bool have_python()
{
    std::string out;
    return testenv::run("command -v python3", "", out) == 0;
}

void check(const Case& c)
{
    SCOPED_TRACE(c.what);
    std::string out, err;
    const int st = testenv::run(c.command, "", out, err);
    EXPECT_EQ(st, c.status) << out << err;
    const std::string& usage = c.status == 0 ? out : err;
    EXPECT_NE(usage.find("sage: "), std::string::npos) << "no usage line in: " << usage;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    for (const char* crash : {"Traceback", "terminate called", "what():"})
        EXPECT_EQ(err.find(crash), std::string::npos) << err;
}

// A python3 that has matplotlib and numpy (Debian's, where another python3
// comes first on the PATH), or "".
std::string python_with_matplotlib()
{
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        std::string out;
        if (testenv::run(std::string(p) + " -c 'import matplotlib, numpy'", "", out) == 0) return p;
    }
    return "";
}

}  // namespace

TEST(Tools, StrainModelAnswersWithItsUsage)
{
    const std::string tool = SULVO_STRAIN_MODEL;
    const Case cases[] = {
        {"a frequency where the grid is read", tool + " 25", 2, "strain_model: the grid \"25\" is not a power of two"},
        {"the matched SR1, then a frequency", tool + " --matched 100", 2, "the grid \"100\""},
        {"a word among the frequencies", tool + " 64 25 abc", 2, "the frequency \"abc\""},
        {"a frequency below 0", tool + " 64 -25", 2, "the frequency \"-25\""},
        {"asked for its usage", tool + " --help", 0, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST(Tools, CheckLinksAnswersWithItsUsage)
{
    if (!have_python()) GTEST_SKIP() << "no python3 on this machine";
    const std::string script = std::string("python3 ") + SULVO_SOURCE_DIR + "/scripts/check_links.py";
    const Case cases[] = {
        {"asked for its usage", script + " --help", 0, ""},
        {"asked for it the short way", script + " -h", 0, ""},
        {"a folder without README.md", script + " /nonexistent-sulvo-repository", 2,
         "check_links.py: /nonexistent-sulvo-repository is not a repository"},
        {"an unknown option", script + " --all", 2, "unknown option --all"},
        {"two repositories", script + " . .", 2, "one repository at most"},
    };
    for (const Case& c : cases) check(c);
}

// matplotlib names a clip path of an SVG file by a hash of its rectangle at
// full precision, so two drawings whose axes differ in the last bits of their
// place (a layout computed from text extents and data limits), and in nothing
// the file shows, get two clip-path ids; the script numbers its clip paths
// instead. The same plot drawn with its left margin at 0.125 and at
// 0.125 + 1e-15, saved by the script's own `save`, is the same file. (python
// -B: no bytecode is written into the sources' scripts folder.)
TEST(Tools, PicturesAreTheSameFileForTheSameDrawing)
{
    const std::string python = python_with_matplotlib();
    if (python.empty()) GTEST_SKIP() << "no python3 with matplotlib and numpy on this machine";
    testenv::ScratchDir dir;
    testenv::write_file("draw.py", std::string("import os, sys\n"
                                               "sys.path.insert(0, '") +
                                       SULVO_SOURCE_DIR +
                                       "/scripts')\n"
                                       "import pictures\n"
                                       "plt = pictures.setup_matplotlib()\n"
                                       "pictures.OUT = os.getcwd()\n"
                                       "for name, left in (('a.svg', 0.125), ('b.svg', 0.125 + 1e-15)):\n"
                                       "    fig, ax = plt.subplots(figsize=(4, 3))\n"
                                       "    ax.plot([1, 2], [3, 4])\n"
                                       "    fig.subplots_adjust(left=left)\n"
                                       "    pictures.save(fig, name)\n"
                                       "    plt.close(fig)\n");
    std::string out, err;
    ASSERT_EQ(testenv::run(python + " -B draw.py", "", out, err), 0) << out << err;
    const std::string a = testenv::read_file("a.svg"), b = testenv::read_file("b.svg");
    ASSERT_NE(a.find("<clipPath id="), std::string::npos) << "no clip path drawn";
    std::size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    const std::size_t line = a.rfind('\n', k) == std::string::npos ? 0 : a.rfind('\n', k) + 1;
    EXPECT_TRUE(a == b) << "the two files differ from: " << a.substr(line, a.find('\n', k) - line) << "\nagainst: "
                        << b.substr(line, b.find('\n', k) - line);
}

// The strain picture's scan runs in chunks, one run each, as many as --jobs;
// a later call with the same --scratch redraws from the runs it finds there.
// A redraw with another --jobs (its default is the CPUs of the machine) must
// read the runs already made, each point once, and run nothing. The program
// is a stand-in here that writes what a scan of its answers writes (the data
// file, a "Point number" block a point) and counts its runs.
TEST(Tools, PicturesRedrawTheScanFromItsRunsWhateverTheJobs)
{
    const std::string python = python_with_matplotlib();
    if (python.empty()) GTEST_SKIP() << "no python3 with matplotlib and numpy on this machine";
    testenv::ScratchDir dir;
    testenv::write_file("fake_sulvo", "#!/bin/sh\n"
                                      "echo run >> ../../runs.txt\n"
                                      "exec " + python + " -B ../../fake_scan.py\n");
    testenv::write_file("fake_scan.py",
                        "import sys\n"
                        "a = sys.stdin.read().split()\n"
                        "f0, f1, n = float(a[3]), float(a[4]), int(a[5])\n"
                        "rows = [f0 + k * (f1 - f0) / max(n - 1, 1) for k in range(n)]\n"
                        "with open('RESULTS/scan.dat', 'w') as d:\n"
                        "    d.write(' titles\\n\\n')\n"
                        "    for f in rows:\n"
                        "        d.write(' %r %r %r\\n' % (f, 1e-25 * f, 0.9e-25 * f))\n"
                        "for f in rows:\n"
                        "    print('Point number\\nNumber of iteration for the convergence= 100')\n");
    std::string out, err;
    ASSERT_EQ(testenv::run("chmod +x fake_sulvo && mkdir -p scratch", "", out), 0) << out;
    auto draw = [&](int jobs) {
        testenv::write_file("runs.txt", "");
        testenv::write_file("draw.py", std::string("import os, sys\n"
                                                   "sys.path.insert(0, '") +
                                           SULVO_SOURCE_DIR +
                                           "/scripts')\n"
                                           "import pictures\n"
                                           "pictures.OUT = os.getcwd()\n"
                                           "sys.argv = ['pictures.py', '--scratch', 'scratch', '--sulvo', "
                                           "'fake_sulvo', '--model', 'no-model', '--jobs', '" +
                                           std::to_string(jobs) +
                                           "', 'strain']\n"
                                           "pictures.main()\n");
        const int st = testenv::run(python + " -B draw.py", "", out, err);
        EXPECT_EQ(st, 0) << out << err;
        return testenv::read_lines("runs.txt").size();
    };
    EXPECT_EQ(draw(3), 3u) << out;
    EXPECT_NE(out.find("scan: 20 points"), std::string::npos) << out;
    EXPECT_EQ(draw(8), 0u) << out;
    EXPECT_NE(out.find("scan: 20 points"), std::string::npos) << out << err;
}
