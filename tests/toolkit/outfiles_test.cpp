// The results appender, the convergence history files, files written whole
// or not at all, and the file an output name denotes through its links.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "support/testenv.hpp"
#include "toolkit/fieldfiles.hpp"
#include "toolkit/init.hpp"
#include "toolkit/stopsignal.hpp"
#include "toolkit/textio.hpp"
#include "toolkit/wholefile.hpp"

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
}

}  // namespace

TEST(ResultsAppender, AppendsToTheExistingFileOnly)
{
    testenv::ScratchDir dir;
    init::filenout = textio::fixed("res.out", 80);
    try {
        init::Results r;
        ADD_FAILURE() << "a missing results file was opened";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("res.out"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(init::results_path()));

    testenv::write_file(init::results_path(), "summary\n");
    {
        init::Results r;
        textio::write_rows(r, {textio::text_row("X arm cavity"), textio::value_row("P=", 2.0, "W")});
        // write_rows flushed the block: it is on disk before the file is closed.
        EXPECT_EQ(testenv::read_file(init::results_path()), "summary\n X arm cavity\nP= 2.00000E+00W\n");
    }
}

TEST(HistoryFile, FirstRecordReplacesTheOldContentAndNoRecordKeepsIt)
{
    testenv::ScratchDir dir;
    const std::string path = dir.results() + "/story";
    testenv::write_file(path, " 4 1.\n 8 2.\n");
    {
        textio::HistoryFile h(path);  // a run that writes no record
    }
    EXPECT_EQ(testenv::read_file(path), " 4 1.\n 8 2.\n");
    {
        textio::HistoryFile h(path);
        h.line(" 4 0.5");
        h.line(" 8 0.25");
        h.flush();
        EXPECT_EQ(testenv::read_file(path), " 4 0.5\n 8 0.25\n");
        EXPECT_EQ(h.records(), 2);
    }
    {
        textio::HistoryFile h(path);
        h.line(" 4 9.");
    }
    EXPECT_EQ(testenv::read_file(path), " 4 9.\n");
    // A history file that does not exist yet is created at the opening.
    const std::string fresh = dir.results() + "/new";
    { textio::HistoryFile h(fresh); }
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_THROW(textio::HistoryFile(dir.path() + "/nodir/story"), textio::RunError);
}

TEST(WholeFile, TheNameHoldsTheEarlierFileOrTheWholeNewOne)
{
    testenv::ScratchDir dir;
    const std::string path = dir.results() + "/eXC";
    testenv::write_file(path, " old\n");
    {
        // Written, then abandoned (an error unwinding the stack): the
        // records never reach the name, and the temporary goes.
        textio::WholeFile w(path);
        w.out().line(" new");
        w.out().flush();
        EXPECT_EQ(testenv::read_file(path), " old\n");
        EXPECT_EQ(testenv::read_file(w.temporary()), " new\n");
    }
    EXPECT_EQ(testenv::read_file(path), " old\n");
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eXC"});
    {
        textio::WholeFile w(dir.results() + "/fresh");
        w.out().line(" x");
    }
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eXC"});
    {
        textio::WholeFile w(path);
        w.out().line(" new");
        w.commit();
    }
    EXPECT_EQ(testenv::read_file(path), " new\n");
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eXC"});

    // A name that is a link to a file not there yet: the file is created
    // where the link points, and the link stays.
    fs::create_directory(dir.path() + "/disk");
    fs::create_symlink("../disk/eYC", dir.results() + "/eYC");
    {
        textio::WholeFile w(dir.results() + "/eYC");
        w.out().line(" y");
        w.commit();
    }
    EXPECT_TRUE(fs::is_symlink(dir.results() + "/eYC"));
    EXPECT_EQ(testenv::read_file(dir.path() + "/disk/eYC"), " y\n");
    EXPECT_EQ(names_in(dir.path() + "/disk"), std::set<std::string>{"eYC"});
}

TEST(WholeFile, AFieldFileStoppedWhileWrittenLeavesNoCutFile)
{
    testenv::ScratchDir dir;
    testenv::set_grid(64, 64, 0.4, 0.4);
    const field e(64 * 64, cplx(1.0, -0.5));
    const std::string path = dir.results() + "/eXC";
    testenv::write_file(path, " old\n");
    stopsignal::g_signal = SIGTERM;
    try {
        interpol::savebeamcmplx(e, path);
        ADD_FAILURE() << "the writer did not stop";
    } catch (const stopsignal::Stopped& s) {
        EXPECT_EQ(s.status, 143);
        EXPECT_EQ(s.at, "the writing of the field file \"" + path + "\"");
        ASSERT_EQ(s.open.size(), 1u);
        EXPECT_EQ(s.open[0].kind, stopsignal::Output::field);
        EXPECT_EQ(s.open[0].path, path);
    }
    stopsignal::g_signal = 0;
    EXPECT_EQ(testenv::read_file(path), " old\n");
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eXC"});
    // Without a stop the same call replaces it whole: header and 65 x 65 records.
    interpol::savebeamcmplx(e, path);
    EXPECT_EQ(testenv::read_lines(path).size(), 6u + 65u * 65u);
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eXC"});
}

TEST(ResolveLinks, FollowsLinksToFilesNotThereYetAndRefusesLoops)
{
    testenv::ScratchDir dir;
    const std::string d = fs::canonical(dir.path()).string();
    fs::create_directories(d + "/other/deep");
    // A chain: a relative link, then an absolute one, to a file not there yet.
    fs::create_symlink("hop", d + "/RESULTS/out");
    fs::create_symlink(d + "/other/deep/target", d + "/RESULTS/hop");
    EXPECT_EQ(textio::resolve_links("RESULTS/out").path, d + "/other/deep/target");
    EXPECT_FALSE(textio::resolve_links("RESULTS/out").loop);
    // ".." after a link to a directory climbs from where the link leads, not
    // from the link's own directory.
    fs::create_symlink("../other/deep", d + "/RESULTS/sub");
    EXPECT_EQ(textio::resolve_links("RESULTS/sub/../x").path, d + "/other/x");
    EXPECT_EQ(textio::resolve_links("./RESULTS//../params.in").path, d + "/params.in");
    // Two links naming each other.
    fs::create_symlink("b", d + "/RESULTS/a");
    fs::create_symlink("a", d + "/RESULTS/b");
    EXPECT_TRUE(textio::resolve_links("RESULTS/a").loop);
}
