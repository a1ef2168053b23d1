// The results appender, the convergence history files, files written whole
// or not at all, the file an output name denotes through its links, and
// writes that fail.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/otheruser.hpp"
#include "support/testenv.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"
#include "files/outputs.hpp"

namespace fs = std::filesystem;

namespace {

// What `f` says when the user nobody runs it: a child process takes that
// user's identity, runs it and sends its words back ("setuid failed" when
// the child cannot become that user).
std::string said_as_nobody(const std::function<std::string()>& f)
{
    int fd[2];
    if (pipe(fd) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fd[0]);
        std::string said = "setuid failed";
        if (setgroups(0, nullptr) == 0 && setgid(otheruser::kGid) == 0 && setuid(otheruser::kUid) == 0) said = f();
        if (::write(fd[1], said.data(), said.size()) < 0) _exit(2);
        _exit(0);
    }
    ::close(fd[1]);
    std::string said;
    char b[512];
    for (ssize_t n; (n = ::read(fd[0], b, sizeof b)) > 0;) said.append(b, static_cast<std::size_t>(n));
    ::close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return said;
}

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

// A history file emptied before any record of the run: the earlier run's
// records go from the very file the run opened (the same inode: nothing
// unlinked, renamed or made anew, so the name leads to a file at every
// moment), the emptying counts as a writing, and a record after it is the
// file's only one; once a record is written it empties nothing. A file moved
// over the name before the emptying ends the run and is left as it is; a
// device is emptied of nothing.
TEST(HistoryFile, ClearEmptiesTheFileItHoldsInPlace)
{
    testenv::ScratchDir dir;
    const std::string path = dir.results() + "/storyLSB2";
    const std::string earlier = " 100 1.E-05 2.E-05 3.E-05 0.9\n 200 1.E-09 2.E-09 3.E-09 0.9\n";
    auto inode = [](const std::string& p) {
        struct stat st = {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    testenv::write_file(path, earlier);
    const ino_t before = inode(path);
    {
        textio::HistoryFile h(path);
        const long writings = textio::writings();
        h.clear();
        EXPECT_EQ(testenv::read_file(path), "");
        EXPECT_EQ(inode(path), before);
        EXPECT_GT(textio::written_at(h.path()), writings);
        EXPECT_EQ(h.records(), 0);
    }
    EXPECT_EQ(testenv::read_file(path), "");
    {
        textio::HistoryFile h(path);
        h.clear();
        h.line(" 100 0.5");
        h.clear();
        h.line(" 200 0.25");
    }
    EXPECT_EQ(testenv::read_file(path), " 100 0.5\n 200 0.25\n");

    // The file moved aside after the opening (kept by a user), then another
    // put in its place: refused, each left as it is.
    const std::string kept = dir.results() + "/kept", other = dir.results() + "/other";
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another file in its place" : "moved aside");
        testenv::write_file(path, earlier);
        textio::HistoryFile h(path);
        fs::rename(path, kept);
        if (replaced) {
            testenv::write_file(other, "a user's file\n");
            fs::rename(other, path);
        }
        try {
            h.clear();
            ADD_FAILURE() << "emptied a file no longer under its name";
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find(replaced ? "another file has been put in its place"
                                                          : "it has been removed"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(testenv::read_file(kept), earlier);
        if (replaced) {
            EXPECT_EQ(testenv::read_file(path), "a user's file\n");
        }
    }

    textio::HistoryFile null("/dev/null");
    EXPECT_NO_THROW(null.clear());
}

// An output a stop leaves open tells the stop report what the file holds: a
// file made anew (emptied at its opening, an earlier run's content gone)
// holds the records written, by line or in a block; one appended to holds its
// earlier content besides; a history file keeps an earlier run's records
// until its first.
TEST(OutputFiles, AnOutputAStopLeavesOpenSaysWhatItHolds)
{
    struct Row {
        const char* what;
        textio::OutFile::Mode mode;
        std::function<void(textio::OutFile&)> write;
        std::string left;  // the file after the stop
        long records;
        bool emptied, had_content;
    };
    const std::vector<Row> rows = {
        {"made anew, stopped before its first record", textio::OutFile::create, [](textio::OutFile&) {}, "", 0,
         true, false},
        {"made anew, records by line and in a block", textio::OutFile::create,
         [](textio::OutFile& f) {
             f.line(" 1. 2.");
             f.flush();
             f.lines(" 3. 4.\n 5. 6.\n");
         },
         " 1. 2.\n 3. 4.\n 5. 6.\n", 3, true, false},
        {"appended to", textio::OutFile::append, [](textio::OutFile& f) { f.line(" 1. 2."); },
         " earlier\n 1. 2.\n", -1, false, false},
        {"a history file before its first record", textio::OutFile::history, [](textio::OutFile&) {},
         " earlier\n", 0, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testenv::ScratchDir dir;
        const std::string path = dir.results() + "/table.out";
        testenv::write_file(path, " earlier\n");
        textio::take_unwound_outputs();
        try {
            textio::OutFile f(path, r.mode);
            r.write(f);
            throw stopsignal::Stopped(SIGTERM, "pass 3 of Main&ASB, carrier");
        } catch (const stopsignal::Stopped&) {
        }
        const std::vector<textio::OpenOutput> open = textio::take_unwound_outputs();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].path, path);
        EXPECT_EQ(open[0].records, r.records);
        EXPECT_EQ(open[0].emptied, r.emptied);
        EXPECT_EQ(open[0].had_content, r.had_content);
        EXPECT_EQ(testenv::read_file(path), r.left);
    }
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

TEST(WholeFile, ATemporaryIsMadeAfreshAndOnlyARegularFileIsReplaced)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    testenv::write_file("in.txt", "input\n");
    // Under the names that temporaries once had: a link to an input, a file.
    fs::create_symlink("../in.txt", res + "/.eXC.part");
    testenv::write_file(res + "/.eYC.part", "kept\n");
    {
        // Two writings of one name at once get two temporaries of their own.
        textio::WholeFile a(res + "/eXC"), b(res + "/eXC");
        EXPECT_NE(a.temporary(), b.temporary());
        for (const textio::WholeFile* w : {&a, &b})
            EXPECT_TRUE(std::regex_match(fs::path(w->temporary()).filename().string(),
                                         std::regex(R"(\.eXC\.[0-9A-Za-z]{6}\.part)")))
                << w->temporary();
        a.out().line(" a");
        a.commit();
        b.out().line(" b");
        b.commit();
    }
    EXPECT_EQ(testenv::read_file(res + "/eXC"), " b\n");
    EXPECT_EQ(testenv::read_file("in.txt"), "input\n");
    EXPECT_TRUE(fs::is_symlink(res + "/.eXC.part"));
    EXPECT_EQ(testenv::read_file(res + "/.eYC.part"), "kept\n");
    EXPECT_EQ(names_in(res), (std::set<std::string>{".eXC.part", ".eYC.part", "eXC"}));

    // A replaced file keeps its permissions.
    using fs::perms;
    fs::permissions(res + "/eXC", perms::owner_read | perms::owner_write | perms::group_read);
    {
        textio::WholeFile w(res + "/eXC");
        w.out().line(" c");
        w.commit();
    }
    EXPECT_EQ(testenv::read_file(res + "/eXC"), " c\n");
    EXPECT_EQ(fs::status(res + "/eXC").permissions(), perms::owner_read | perms::owner_write | perms::group_read);
    // A file this user may not write is refused, as its opening would be
    // (the super-user may write it: it is then replaced, still read-only).
    const perms read_only = perms::owner_read | perms::group_read | perms::others_read;
    fs::permissions(res + "/eXC", read_only);
    try {
        textio::WholeFile w(res + "/eXC");
        w.out().line(" d");
        w.commit();
        EXPECT_EQ(geteuid(), 0u) << "a read-only file was replaced";
        EXPECT_EQ(testenv::read_file(res + "/eXC"), " d\n");
    } catch (const textio::RunError& e) {
        EXPECT_NE(geteuid(), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot be opened for writing (permission denied)"), std::string::npos)
            << e.what();
        EXPECT_EQ(testenv::read_file(res + "/eXC"), " c\n");
    }
    EXPECT_EQ(fs::status(res + "/eXC").permissions(), read_only);

    // A directory in the way is found before anything is written.
    fs::create_directory(res + "/eDir");
    const std::set<std::string> names = names_in(res);
    try {
        textio::WholeFile w(res + "/eDir");
        ADD_FAILURE() << "a directory was opened";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "sulvo: file \"" + res + "/eDir\": cannot be opened for writing (is a directory)");
    }
    EXPECT_EQ(names_in(res), names);
}

// A device is written as it stands: no temporary, and it stays a device.
TEST(WholeFile, ADeviceIsWrittenAsItStands)
{
    testenv::ScratchDir dir;
    const std::string null = testenv::safe_device();
    if (null.empty()) GTEST_SKIP() << "no device node can be made here: making one needs the super-user";
    fs::create_symlink(null, dir.results() + "/eZC");
    {
        textio::WholeFile w(dir.results() + "/eZC");
        EXPECT_EQ(w.temporary(), "");
        w.out().line(" z");
        w.commit();
    }
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_TRUE(fs::is_symlink(dir.results() + "/eZC"));
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eZC"});
}

// A full device takes no byte: every writer says which file failed and why, once.
TEST(OutputFiles, AFailedWriteNamesTheFileAndItsCause)
{
    testenv::ScratchDir dir;
    const std::string device = testenv::safe_device(true);
    if (device.empty()) GTEST_SKIP() << "no device node can be made here: making one needs the super-user";
    auto message = [](const std::function<void()>& write) -> std::string {
        try {
            write();
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 2);
            return e.what();
        }
        return "no failure";
    };
    const std::string full = "sulvo: file \"" + device + "\": write failed (no space left on device)";
    const std::size_t deferred = streams::deferred_failures().size();
    EXPECT_EQ(message([&device] {
                  textio::OutFile f(device, textio::OutFile::create);
                  f.line(" x");
                  f.flush();
              }),
              full);
    // A history record goes to its file as it is written: the failure is
    // found at that record.
    EXPECT_EQ(message([&device] {
                  textio::HistoryFile h(device);
                  h.line(" x");
                  h.flush();
              }),
              "sulvo: file \"" + device + "\", record 1: write failed (no space left on device)");
    EXPECT_EQ(message([&device] {
                  textio::WholeFile w(device);
                  w.out().line(" x");
                  w.commit();
              }),
              full);
    EXPECT_EQ(streams::deferred_failures().size(), deferred);
    // A file closed by its destructor cannot end the run there: the failure
    // is kept for the run's end.
    {
        textio::OutFile f(device, textio::OutFile::create);
        f.line(" x");
    }
    EXPECT_TRUE(fs::is_character_file(device));
    const std::vector<std::string> kept = streams::deferred_failures();
    ASSERT_EQ(kept.size(), deferred + 1);
    EXPECT_EQ(kept.back(), full);
}

TEST(WholeFile, AFieldFileStoppedWhileWrittenLeavesNoCutFile)
{
    testenv::ScratchDir dir;
    testenv::set_grid(64, 64, 0.4, 0.4);
    const field e(64 * 64, cplx(1.0, -0.5));
    const std::string path = dir.results() + "/eXC";
    testenv::write_file(path, " old\n");
    textio::take_unwound_outputs();
    stopsignal::g_signal = SIGTERM;
    try {
        interpol::savebeamcmplx(e, path);
        ADD_FAILURE() << "the writer did not stop";
    } catch (const stopsignal::Stopped& s) {
        EXPECT_EQ(s.status, 143);
        EXPECT_EQ(s.at, "the writing of the field file \"" + path + "\"");
        const std::vector<textio::OpenOutput> open = textio::take_unwound_outputs();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].kind, textio::OpenOutput::field);
        EXPECT_EQ(open[0].path, path);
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

namespace {

// The temporaries' names a test chooses: "AAAAAA" first, then "BBBBBB", ...
int g_suffix_calls = 0;
std::string planned_suffix() { return std::string(6, static_cast<char>('A' + g_suffix_calls++)); }

struct PlannedSuffixes {
    PlannedSuffixes()
    {
        g_suffix_calls = 0;
        textio::seam::temporary_suffix = planned_suffix;
    }
    ~PlannedSuffixes() { textio::seam::temporary_suffix = nullptr; }
};

}  // namespace

// The temporary is created only where nothing is: a file and a link planted
// at the very name the writer tries first are passed over, neither written
// through nor truncated, and the writer takes the next name. An opening that
// truncated or followed a link there would destroy the planted file or write
// into the input the link names.
TEST(WholeFile, AFileOrLinkAtTheTemporarysNameIsLeftAlone)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    testenv::write_file("in.txt", "input\n");
    testenv::write_file(res + "/.eXC.AAAAAA.part", "planted\n");
    fs::create_symlink("../in.txt", res + "/.eYC.AAAAAA.part");
    for (const std::string name : {"eXC", "eYC"}) {
        SCOPED_TRACE(name);
        const PlannedSuffixes planned;
        textio::WholeFile w(res + "/" + name);
        EXPECT_EQ(w.temporary(), res + "/." + name + ".BBBBBB.part");
        w.out().line(" " + name);
        w.commit();
        EXPECT_EQ(testenv::read_file(res + "/" + name), " " + name + "\n");
    }
    EXPECT_EQ(testenv::read_file(res + "/.eXC.AAAAAA.part"), "planted\n");
    EXPECT_TRUE(fs::is_symlink(res + "/.eYC.AAAAAA.part"));
    EXPECT_EQ(testenv::read_file("in.txt"), "input\n");
    EXPECT_EQ(names_in(res), (std::set<std::string>{".eXC.AAAAAA.part", ".eYC.AAAAAA.part", "eXC", "eYC"}));
}

// A close that fails after a good flush (a quota or a full server seen only
// at the close of a file on a network file system) is a failed write: it ends
// the run naming the file where the writer closes the file, is kept for the
// run's end where a destructor closes it, and leaves a file written whole
// with its earlier content.
TEST(OutputFiles, ACloseThatFailsAfterAGoodFlushIsAFailedWrite)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    auto closing = [](const std::function<void()>& write) -> std::string {
        try {
            write();
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 2);
            return e.what();
        }
        return "no failure";
    };
    const std::string quota = "write failed (disk quota exceeded)";
    struct Row {
        const char* what;
        std::function<void()> write;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"text file", [&] {
             textio::OutFile f(res + "/a.dat", textio::OutFile::create);
             f.line(" 1");
             f.flush();
             textio::seam::fail_close = EDQUOT;
             f.close();
         },
         "sulvo: file \"" + res + "/a.dat\": " + quota},
        {"history file", [&] {
             textio::HistoryFile h(res + "/story");
             h.line(" 1");
             textio::seam::fail_close = EDQUOT;
             h.close();
         },
         "sulvo: file \"" + res + "/story\": " + quota},
        {"field file", [&] {
             testenv::write_file(res + "/eXC", " old\n");
             textio::WholeFile w(res + "/eXC");
             w.out().line(" new");
             textio::seam::fail_close = EDQUOT;
             w.commit();
         },
         "sulvo: file \"" + res + "/eXC\": " + quota},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(closing(r.write), r.message);
        EXPECT_EQ(textio::seam::fail_close, 0) << "the close was not made";
    }
    EXPECT_EQ(testenv::read_file(res + "/eXC"), " old\n");
    EXPECT_EQ(names_in(res), (std::set<std::string>{"a.dat", "eXC", "story"}));
    // Closed by its destructor: kept for the run's end.
    const std::size_t deferred = streams::deferred_failures().size();
    {
        textio::OutFile f(res + "/b.dat", textio::OutFile::create);
        f.line(" 1");
        textio::seam::fail_close = EDQUOT;
    }
    const std::vector<std::string> kept = streams::deferred_failures();
    ASSERT_EQ(kept.size(), deferred + 1);
    EXPECT_EQ(kept.back(), "sulvo: file \"" + res + "/b.dat\": " + quota);
}

// The permissions of a replaced file that cannot be given to the new one end
// the writing before anything is written: the name keeps its earlier file,
// with its own permissions, and no temporary is left. Writing on would put a
// file under the name that others may read where the old one was private.
TEST(WholeFile, PermissionsThatCannotBeGivenKeepTheEarlierFile)
{
    testenv::ScratchDir dir;
    const std::string path = dir.results() + "/eXC";
    testenv::write_file(path, " old\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    textio::seam::fail_fchmod = EPERM;
    try {
        textio::WholeFile w(path);
        w.out().line(" new");
        w.commit();
        ADD_FAILURE() << "the file was replaced";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(std::string(e.what()), "sulvo: file \"" + path + "\": cannot be written (the permissions "
                                         "of the file it replaces cannot be given to its new content: operation not "
                                         "permitted); the file is kept as it was");
    }
    textio::seam::fail_fchmod = 0;
    EXPECT_EQ(testenv::read_file(path), " old\n");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"eXC"});
}

// Two field files written at once: the commit of one withdraws its own
// temporary only, so that a signal that ends the program at once still finds
// and removes the other's.
TEST(WholeFile, ACommitWithdrawsItsOwnTemporaryOnly)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    textio::WholeFile a(res + "/eXC");
    textio::WholeFile b(res + "/eYC");
    const std::string b_part = b.temporary();
    a.out().line(" a");
    a.commit();
    // What the handler of a second stop signal calls.
    EXPECT_EQ(textio::unlink_published_temporaries(), 1);
    EXPECT_FALSE(fs::exists(b_part));
    EXPECT_EQ(names_in(res), std::set<std::string>{"eXC"});
}

// A link or a FIFO put in place of an output after the run checked it (a
// batch job's scratch folder shared with another process): the opening
// refuses it, naming what it has become, and writes nothing through it. A
// writer that followed the link would replace or append to the input it
// names; one that opened the FIFO would wait for a reader for ever (here the
// test holds a reader open, so that the unsafe form writes into the pipe
// instead of hanging the test). A link that was there when the name was
// checked is still followed.
TEST(OutputFiles, ALinkOrFifoPutInPlaceOfACheckedOutputIsRefused)
{
    enum Hazard { link, fifo };
    struct Row {
        const char* what;
        textio::OutFile::Mode mode;
        Hazard hazard;
    };
    const std::vector<Row> rows = {
        {"field file made a link to an input", textio::OutFile::whole, link},
        {"results file made a link to an input", textio::OutFile::append_existing, link},
        {"history file made a link to an input", textio::OutFile::history, link},
        {"data file made a link to an input", textio::OutFile::create, link},
        {"field file made a FIFO", textio::OutFile::whole, fifo},
        {"results file made a FIFO", textio::OutFile::append_existing, fifo},
        {"history file made a FIFO", textio::OutFile::history, fifo},
        {"data file made a FIFO", textio::OutFile::create, fifo},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testenv::ScratchDir dir;
        const std::string d = fs::canonical(dir.path()).string();
        const std::string name = dir.results() + "/out";
        testenv::write_file("in.txt", "input\n");
        testenv::write_file(name, " checked\n");
        textio::remember_checked(name);
        fs::remove(name);
        int reader = -1;
        if (r.hazard == link) {
            fs::create_symlink("../in.txt", name);
        } else {
            ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
            reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        // Refused at its opening: no record of the output is named.
        const std::string expected =
            "sulvo: file \"" + name + "\": " +
            (r.hazard == link ? "it has been made a symbolic link to \"" + d +
                                    "/in.txt\" since the run checked it: an output is written only where the "
                                    "run's check found it"
                              : "is a FIFO (named pipe): an output of the run must be a regular file or a device");
        try {
            if (r.mode == textio::OutFile::whole) {
                textio::WholeFile w(name);
                w.out().line(" new");
                w.commit();
            } else {
                textio::OutFile f(name, r.mode);
                f.line(" new");
                f.close();
            }
            ADD_FAILURE() << "written through the " << (r.hazard == link ? "link" : "FIFO");
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(testenv::read_file("in.txt"), "input\n");
        if (reader >= 0) {
            char b[16];
            EXPECT_LE(::read(reader, b, sizeof b), 0) << "the FIFO was written";
            ::close(reader);
        }
        EXPECT_EQ(names_in(dir.results()), std::set<std::string>{"out"});
    }

    // The control: a link already there when the name was checked, to a
    // file not there yet, leads the writing to that file.
    testenv::ScratchDir dir;
    fs::create_directory("disk");
    fs::create_symlink("../disk/eXC", dir.results() + "/eXC");
    textio::remember_checked(dir.results() + "/eXC");
    {
        textio::WholeFile w(dir.results() + "/eXC");
        w.out().line(" x");
        w.commit();
    }
    EXPECT_EQ(testenv::read_file("disk/eXC"), " x\n");
    EXPECT_TRUE(fs::is_symlink(dir.results() + "/eXC"));
}

namespace {

// A file size limit of `bytes` for this process while it lives: a write
// that crosses it is cut there (the file then ends in part of a record, as
// on a disk that fills up) and the next one fails with "file too large".
// SIGXFSZ is ignored meanwhile, as the program ignores it.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = old;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, handler);
    }
    rlimit old = {};
    void (*handler)(int) = SIG_DFL;
};

}  // namespace

// A disk that fills up in the middle of a record (a file size limit 30 bytes
// into a file of 11-byte records): the writer that finds the failure cuts the
// file back to the end of its last whole record, so that the history, data
// or results file ends in a whole record, never in part of one that a reader
// would take for a figure. A block of the results file is whole or absent.
TEST(OutputFiles, AFullDiskLeavesEveryRecordWholeOrAbsent)
{
    const std::string rec = " 123456789";  // 11 bytes with its newline
    struct Row {
        const char* what;
        std::string earlier;  // the file's content before the run
        std::function<void(const std::string&)> write;
        std::string left;     // what the file holds after the failure
        std::string message;  // after "sulvo: file <name>"
    };
    const std::vector<Row> rows = {
        {"history file, a record flushed at a time", " old\n",
         [&](const std::string& p) {
             textio::HistoryFile h(p);
             for (int k = 0; k < 4; ++k) h.line(rec);
         },
         rec + "\n" + rec + "\n", ", record 3: write failed (file too large)"},
        {"data file, flushed at every point", "",
         [&](const std::string& p) {
             textio::OutFile f(p, textio::OutFile::create);
             for (int k = 0; k < 4; ++k) {
                 f.line(rec);
                 f.flush();
             }
         },
         rec + "\n" + rec + "\n", ": write failed (file too large)"},
        {"results file, a block of rows", " summary\n",
         [&](const std::string&) {
             init::Results r;
             textio::write_rows(r, {textio::text_row(rec), textio::text_row(rec), textio::text_row(rec)});
         },
         " summary\n", ": write failed (file too large)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testenv::ScratchDir dir;
        init::filenout = textio::fixed("res.out", 80);
        const std::string path = r.earlier == " summary\n" ? init::results_path() : dir.results() + "/out";
        if (!r.earlier.empty()) testenv::write_file(path, r.earlier);
        std::string message = "no failure";
        {
            const FileSizeLimit limit(30);
            try {
                r.write(path);
            } catch (const textio::RunError& e) {
                message = e.what();
            }
        }
        EXPECT_EQ(message, "sulvo: file \"" + path + "\"" + r.message);
        EXPECT_EQ(testenv::read_file(path), r.left);
    }
}

// Another user's file in a sticky folder, writable by all, met at the
// opening (made there after start-up): refused before anything is written,
// not at the rename of the temporary once the file is written ("operation not
// permitted"), nor written in place for a history file. The file is the
// super-user's; the opening is made by a child that has become the ordinary
// user nobody.
TEST(WholeFile, AnotherUsersFileInAStickyFolderIsRefusedAtItsOpening)
{
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user can be made by the super-user only";
    testenv::ScratchDir dir;
    const std::string d = fs::canonical(dir.path()).string();
    fs::permissions(d, fs::perms::all);
    if (const std::string why = otheruser::cannot_enter(d); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory("shared");
    fs::permissions("shared", fs::perms::all | fs::perms::sticky_bit);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "field file" : "history file");
        const std::string file = d + "/shared/" + (whole ? "eXC" : "story");
        testenv::write_file(file, " root's\n");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        const std::string said = said_as_nobody([&] {
            std::string refusal = "no refusal";
            try {
                if (whole) {
                    textio::WholeFile w(file);
                    w.out().line(" nobody's");
                    w.commit();
                } else {
                    textio::HistoryFile h(file);
                    h.line(" nobody's");
                }
            } catch (const textio::RunError& e) {
                refusal = e.what();
            }
            return refusal;
        });
        EXPECT_EQ(said, "sulvo: file \"" + file + "\": cannot be written: it belongs to another user (root, "
                        "uid 0) in the sticky folder \"" + d + "/shared\" (mode 1777), where only its owner may "
                        "replace it");
        EXPECT_EQ(testenv::read_file(file), " root's\n");
        EXPECT_EQ(names_in("shared").size(), whole ? 1u : 2u);
    }
}

// Each refusal names its true cause. An output name that is a link, its
// target's folder removed after the check: the folder of the target is
// missing, not the name's ("its directory does not exist" named the link's,
// which is there). An input moved over an output after the check: the input
// itself has come there, no second name was made of it ("a hard link"). A
// link into a folder this user may not search (as the ordinary user nobody,
// a folder of the super-user's mode 0700): the folder is there, it cannot be
// reached ("does not exist" was said).
TEST(OutputFiles, ARefusalNamesItsTrueCause)
{
    struct Row {
        const char* what;
        textio::OutFile::Mode mode;
        bool move_input;  // the input moved over the name; otherwise the target's folder removed
        std::string message;  // after "sulvo: file <name>: "
    };
    const std::string rule = ": an output is written only where the run's check found it";
    for (const Row& r : {Row{"history file, its target's folder removed", textio::OutFile::history, false,
                             "cannot be opened for writing (its target \"<d>/disk/out\": its folder \"<d>/disk\" does "
                             "not exist)"},
                         Row{"field file, its target's folder removed", textio::OutFile::whole, false,
                             "cannot be opened for writing (its target \"<d>/disk/out\": its folder \"<d>/disk\" does "
                             "not exist)"},
                         Row{"history file, an input moved over it", textio::OutFile::history, true,
                             "the map file \"in.map\" has been moved to its place since the run checked it" + rule},
                         Row{"field file, an input moved over it", textio::OutFile::whole, true,
                             "the map file \"in.map\" has been moved to its place since the run checked it" + rule}}) {
        SCOPED_TRACE(r.what);
        testenv::ScratchDir dir;
        const std::string d = fs::canonical(dir.path()).string();
        const std::string name = dir.results() + "/out";
        testenv::write_file("in.map", " 1\n");
        textio::note_inputs({{textio::file_id("in.map"), "the map file \"in.map\""}});
        if (r.move_input) {
            textio::remember_checked(name);
            fs::rename("in.map", name);
        } else {
            fs::create_directory("disk");
            fs::create_symlink("../disk/out", name);
            textio::remember_checked(name);
            fs::remove("disk");
        }
        std::string message = r.message;
        for (std::size_t p; (p = message.find("<d>")) != std::string::npos;) message.replace(p, 3, d);
        try {
            textio::OutFile f(name, r.mode);
            f.line(" new");
            f.close();
            ADD_FAILURE() << "written";
        } catch (const textio::RunError& e) {
            EXPECT_EQ(std::string(e.what()), "sulvo: file \"" + name + "\": " + message);
        }
        if (r.move_input) {
            EXPECT_EQ(testenv::read_file(name), " 1\n");
        }
        textio::note_inputs({});
    }

    // The link into a folder nobody may search.
    if (geteuid() != 0) return;
    testenv::ScratchDir dir;
    const std::string d = fs::canonical(dir.path()).string();
    fs::permissions(d, fs::perms::all);
    if (const std::string why = otheruser::cannot_enter(d); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories("private/sub");
    fs::permissions("private", fs::perms::owner_all);
    fs::create_symlink("../private/sub/out", dir.results() + "/out");
    const std::string said = said_as_nobody([&] { return textio::target_problem(dir.results() + "/out", true); });
    EXPECT_EQ(said, "leads through its links to \"" + d + "/private/sub/out\", which cannot be written: its directory \"" +
                        d + "/private/sub\" cannot be reached by this user (a folder on its path may not be searched: "
                        "permission denied)");
}

namespace {

// Sets or clears the immutable attribute of the folder `dir` (chattr +i):
// false when the file system or the test's privileges do not allow it.
bool set_immutable(const std::string& dir, bool on)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      ::ioctl(fd, FS_IOC_SETFLAGS, &(flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL)) == 0;
    if (fd >= 0) ::close(fd);
    return done;
}

}  // namespace

// A temporary that cannot be removed, its folder made immutable (chattr +i)
// or, for the ordinary user nobody, made read-only (mode 0555) once the
// temporary is there: the writing abandoned names it among the failures said
// at the run's end, and the handler of a second stop signal counts it for its
// line. It used to be left without a word.
TEST(WholeFile, ATemporaryThatCannotBeRemovedIsSaid)
{
    const std::string rest = " of a file not written cannot be removed (<cause>): it is left in its folder";
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "a folder made read-only, as nobody" : "an immutable folder");
        testenv::ScratchDir dir;
        const std::string d = fs::canonical(dir.path()).string(), folder = d + "/own";
        fs::create_directory(folder);
        std::string said, part;
        if (!as_nobody) {
            if (!set_immutable(folder, false)) {
                std::cout << "case skipped: no immutable folder here\n";
                continue;
            }
            {
                textio::WholeFile w(folder + "/eXC");
                part = w.temporary();
                w.out().line(" x");
                if (!set_immutable(folder, true)) {
                    std::cout << "case skipped: the folder cannot be made immutable\n";
                    continue;
                }
                // The handler of a second stop signal counts it for its line.
                int left = 0;
                EXPECT_EQ(textio::unlink_published_temporaries(&left), 0);
                EXPECT_EQ(left, 1);
            }
            set_immutable(folder, false);
            said = streams::deferred_failures().empty() ? "" : streams::deferred_failures().back();
            if (const std::size_t p = said.find(part); p != std::string::npos) said.replace(p, part.size(), "<part>");
            if (const std::size_t p = said.find("operation not permitted"); p != std::string::npos)
                said.replace(p, 23, "<cause>");
        } else {
            if (geteuid() != 0) continue;
            fs::permissions(d, fs::perms::all);
            if (const std::string why = otheruser::cannot_enter(d); !why.empty()) {
                std::cout << "case skipped: " << why << "\n";
                continue;
            }
            if (::chown(folder.c_str(), otheruser::kUid, otheruser::kGid) != 0) continue;
            said = said_as_nobody([&] {
                std::string part;
                {
                    textio::WholeFile w(folder + "/eXC");
                    part = w.temporary();
                    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
                }
                std::string s = streams::deferred_failures().empty() ? "" : streams::deferred_failures().back();
                if (const std::size_t p = s.find(part); p != std::string::npos) s.replace(p, part.size(), "<part>");
                if (const std::size_t p = s.find("permission denied"); p != std::string::npos) s.replace(p, 17, "<cause>");
                return s;
            });
            fs::permissions(folder, fs::perms::owner_all);
        }
        std::string expected = "sulvo: the temporary \"<part>\"" + rest;
        EXPECT_EQ(said, expected);
    }
}

// The folder made immutable (chattr +i) in the instant after the exchange of
// a completed temporary's name with the output's, so that the steps that
// sort the names out fail: the removal of the earlier file that came under
// the temporary's name, the putting back of a directory made under the
// output's name, the renaming back of the earlier file once the run's file
// has been removed from the name. Each failure is said, with what each name
// holds then. The removal and the renamings were not looked at: the run
// ended 0 leaving the earlier file, or the directory, under the hidden name,
// or said that the name kept its earlier file while that lay under the
// temporary's.
TEST(WholeFile, ANamesSortingOutThatFailsSaysWhatTheNamesHold)
{
    enum What { earlier, directory, removed };
    for (const What what : {earlier, directory, removed}) {
        SCOPED_TRACE(what == earlier     ? "the earlier file cannot be removed"
                     : what == directory ? "a directory cannot be put back"
                                         : "the earlier file cannot be renamed back");
        testenv::ScratchDir dir;
        const std::string folder = fs::canonical(dir.path()).string() + "/own", name = folder + "/eXC";
        fs::create_directory(folder);
        if (!set_immutable(folder, false)) {
            std::cout << "case skipped: no immutable folder here\n";
            continue;
        }
        testenv::write_file(name, " old\n");
        const std::size_t deferred = streams::deferred_failures().size();
        std::string part, said;
        bool made = false;
        {
            textio::WholeFile w(name);
            part = w.temporary();
            w.out().line(" new");
            if (what == directory)
                textio::seam::before_renaming([&] {
                    fs::remove(name);
                    fs::create_directory(name);
                    testenv::write_file(name + "/notes.txt", " notes\n");
                });
            textio::seam::after_exchange([&] {
                if (what == removed) fs::remove(name);
                made = set_immutable(folder, true);
            });
            try {
                w.commit();
            } catch (const textio::RunError& e) {
                said = std::to_string(e.status) + " " + e.what();
            }
            textio::seam::before_renaming({});
            textio::seam::after_exchange({});
        }
        set_immutable(folder, false);
        if (!made) {
            std::cout << "case skipped: the folder cannot be made immutable\n";
            continue;
        }
        const std::string cause = "(operation not permitted)";
        const std::string file = "sulvo: file \"" + name + "\": ";
        const std::vector<std::string> failures = streams::deferred_failures();
        if (what == earlier) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(failures.size(), deferred + 1);
            EXPECT_EQ(failures.size() > deferred ? failures.back() : "", file + "its earlier file, replaced, cannot be removed " + cause +
                                           ": it is left under the temporary's name \"" + part + "\"");
            EXPECT_EQ(testenv::read_file(name), " new\n");
            EXPECT_EQ(testenv::read_file(part), " old\n");
        } else if (what == directory) {
            EXPECT_EQ(said, "2 " + file + "a directory has been put in the place of the file since the run checked "
                                          "it; that directory cannot be put back under its name " + cause +
                                          ": it lies under the temporary's name \"" + part +
                                          "\", and the name holds the file the run wrote");
            EXPECT_EQ(testenv::read_file(name), " new\n");
            EXPECT_EQ(testenv::read_file(part + "/notes.txt"), " notes\n");
        } else {
            EXPECT_EQ(said, "2 " + file + "the file the run wrote has been removed as it was renamed: the file is "
                                          "not written, and its earlier file lies under the temporary's name \"" +
                                          part + "\" (it cannot be renamed back: operation not permitted)");
            EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
            EXPECT_EQ(testenv::read_file(part), " old\n");
        }
    }
}
