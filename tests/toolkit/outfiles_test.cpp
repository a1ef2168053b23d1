// The results appender and the convergence history files.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.hpp"
#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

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
