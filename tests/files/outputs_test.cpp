// The temporaries of the files written whole, as the output records keep
// them: made, renamed and removed in the folder the run opened, renamed only
// while their name still leads to the file the run wrote, published for the
// handler of a second stop signal while the stop signals wait, and withdrawn
// whatever ends their writing. Each test plants the hazard itself:
// the folder renamed during the writing, a link swapped in for the
// temporary, a slot left behind, a file of the same inode number on another
// device.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testenv.hpp"
#include "files/outputs.hpp"
#include "files/textio.hpp"
#include "files/wholefile.hpp"

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// What a run ended with: its message, "" when it went on.
std::string refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const textio::RunError& e) {
        return std::to_string(e.status) + " " + e.what();
    }
    return "";
}

}  // namespace

// The results folder renamed while a field file is written in it (mv RESULTS
// RESULTS.old), alone or with a new empty RESULTS put in its place: however
// the writing ends (its commit, an error that abandons it, the handler of a
// second stop signal), neither folder keeps a temporary, the name in the
// moved folder keeps its earlier file, and a commit says that the folder was
// moved (status 2). Removed by its path, the temporary stayed in
// RESULTS.old, and the renaming failed "no such file or directory".
TEST(Temporaries, AFolderRenamedDuringTheWritingKeepsNoTemporary)
{
    enum End { commit, abandon, handler };
    for (const End end : {commit, abandon, handler})
        for (const bool new_folder : {false, true}) {
            SCOPED_TRACE(std::string(end == commit ? "commit" : end == abandon ? "abandon" : "handler") +
                         (new_folder ? ", a new folder in its place" : ""));
            testenv::ScratchDir dir;
            const std::string res = dir.results(), old = dir.results() + ".old";
            testenv::write_file(res + "/eXC", " old\n");
            std::string said;
            {
                textio::WholeFile w(res + "/eXC");
                w.out().line(" new");
                w.out().flush();
                fs::rename(res, old);
                if (new_folder) fs::create_directory(res);
                if (end == commit) said = refusal([&] { w.commit(); });
                if (end == handler) {
                    EXPECT_EQ(textio::unlink_published_temporaries(), 1);
                }
            }
            EXPECT_EQ(names_in(old), std::set<std::string>{"eXC"});
            EXPECT_EQ(testenv::read_file(old + "/eXC"), " old\n");
            if (new_folder) {
                EXPECT_EQ(names_in(res), std::set<std::string>{});
            }
            if (end == commit) {
                EXPECT_EQ(said, "2 sulvo: file \"" + res + "/eXC\": its folder \"" + res +
                                    "\" has been moved (renamed, or another folder put in its place) since the run "
                                    "began to write the file there: the file is not written, and its temporary is "
                                    "removed");
            }
        }
}

// The same for a file written record by record: its records go on into the
// file in the moved folder, so the run ends there, saying that the folder was
// moved, not that the file was removed and its records lost.
TEST(Temporaries, AFolderRenamedUnderAHistoryFileIsSaid)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    textio::HistoryFile h(res + "/story");
    h.line(" 1 0.5");
    fs::rename(res, res + ".old");
    EXPECT_EQ(refusal([&] { h.line(" 2 0.25"); }),
              "2 sulvo: file \"" + res + "/story\", record 2: its folder \"" + res +
                  "\" has been moved (renamed, or another folder put in its place) while the run wrote the file "
                  "there: the run's later records would not reach its name");
    EXPECT_EQ(testenv::read_file(res + ".old/story"), " 1 0.5\n 2 0.25\n");
}

// An output opened after its folder was renamed and a new one put in its
// place (mv RESULTS RESULTS.old; mkdir RESULTS): refused at its opening,
// saying that the folder was moved, and nothing is made in the new folder.
// Unguarded, the history file, the results file or a field file was made
// anew there, and the run wrote on into a folder its check never saw.
TEST(Temporaries, AnOutputIsNeverMadeInAFolderPutInPlaceOfTheOneChecked)
{
    for (const textio::OutFile::Mode mode : {textio::OutFile::history, textio::OutFile::create,
                                             textio::OutFile::append, textio::OutFile::whole}) {
        SCOPED_TRACE(mode);
        testenv::ScratchDir dir;
        const std::string res = dir.results();
        textio::remember_checked(res + "/out");
        fs::rename(res, res + ".old");
        fs::create_directory(res);
        EXPECT_EQ(refusal([&] {
                      textio::OutFile f(res + "/out", mode);
                      f.line(" 1");
                      f.close();
                  }),
                  "2 sulvo: file \"" + res + "/out\"" + (mode == textio::OutFile::append ? "" : ", record 1") +
                      ": its folder \"" + res + "\" has been moved (renamed, or another folder put in its place) "
                      "since the run checked it: an output is written only where the run's check found it");
        EXPECT_EQ(names_in(res), std::set<std::string>{});
    }
}

// A completed temporary whose name has been given to something else before
// its renaming: a link to an input (the hazard: the link renamed over the
// output, "eXC -> ../params.in", status 0), another file moved over it, or
// the temporary removed. The renaming is refused (status 2, saying what
// became of the temporary), the output keeps its earlier file, and what was
// put there is neither followed, renamed nor removed. The same for a
// temporary that the start-up holds back until its checks are through.
TEST(Temporaries, ATemporarySwappedBeforeItsRenamingIsNeverRenamedOverTheOutput)
{
    struct Row {
        const char* what;
        std::function<void(const std::string& part)> swap;
        std::string message;  // after "its temporary <part>" or before it
    };
    const std::string not_written = " since the run wrote it: the file is not written, and its name keeps its "
                                    "earlier file";
    for (const bool held : {false, true})
        for (const Row& r : {Row{"a link to an input",
                                 [](const std::string& part) {
                                     fs::remove(part);
                                     fs::create_symlink("../params.in", part);
                                 },
                                 "its temporary \"<p>\" has been made a symbolic link" + not_written},
                             Row{"another file moved over it",
                                 [](const std::string& part) { fs::rename("notes.txt", part); },
                                 "another file has been put in place of its temporary \"<p>\"" + not_written},
                             Row{"removed", [](const std::string& part) { fs::remove(part); },
                                 "its temporary \"<p>\" has been removed" + not_written}}) {
            SCOPED_TRACE(std::string(r.what) + (held ? ", held by the start-up" : ""));
            testenv::ScratchDir dir;
            const std::string res = dir.results();
            testenv::write_file("params.in", " 1 ! ndimx\n");
            testenv::write_file("notes.txt", " notes\n");
            testenv::write_file(res + "/eXC", " old\n");
            if (held) textio::hold_startup_outputs(res + "/results.out");
            std::string part, said;
            {
                textio::WholeFile w(res + "/eXC");
                part = w.temporary();
                w.out().line(" new");
                if (held) {
                    w.commit();
                    r.swap(part);
                    said = refusal([] { textio::release_startup_outputs(); });
                } else {
                    w.out().flush();
                    r.swap(part);
                    said = refusal([&] { w.commit(); });
                }
            }
            textio::drop_startup_outputs();
            std::string message = r.message;
            message.replace(message.find("<p>"), 3, part);
            EXPECT_EQ(said, "2 sulvo: file \"" + res + "/eXC\": " + message);
            EXPECT_FALSE(fs::is_symlink(res + "/eXC"));
            EXPECT_EQ(testenv::read_file(res + "/eXC"), " old\n");
            EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
            if (fs::is_symlink(part) || fs::exists(part)) {
                // Not the run's: left as it was put there.
                EXPECT_TRUE(r.message.find("link") != std::string::npos ? fs::is_symlink(part)
                                                                         : testenv::read_file(part) == " notes\n");
            } else {
                EXPECT_TRUE(contains(r.what, "removed")) << part << " is gone";
            }
        }
}

// The same swap made in the renaming itself, after the run's last look at
// the temporary: a plain renaming then put the link over the output (status
// 0, "eXC -> ../params.in"). The names are exchanged at once and, what came
// under the output's name not being the run's file, exchanged back: the
// output keeps its earlier file (or stays absent), what was put in place of
// the temporary is left there, and the run ends with status 2.
TEST(Temporaries, ATemporarySwappedAsItIsRenamedIsPutBack)
{
    const std::string not_written = " since the run wrote it: the file is not written, and its name keeps its "
                                    "earlier file";
    for (const bool earlier : {true, false})
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(link ? "a link to an input" : "another file") +
                         (earlier ? ", over an earlier file" : ", no earlier file"));
            testenv::ScratchDir dir;
            const std::string res = dir.results();
            testenv::write_file("params.in", " 1 ! ndimx\n");
            testenv::write_file("notes.txt", " notes\n");
            if (earlier) testenv::write_file(res + "/eXC", " old\n");
            std::string part, said;
            {
                textio::WholeFile w(res + "/eXC");
                part = w.temporary();
                w.out().line(" new");
                w.out().flush();
                textio::seam::before_renaming([&] {
                    fs::remove(part);
                    if (link) fs::create_symlink("../params.in", part);
                    else fs::rename("notes.txt", part);
                });
                said = refusal([&] { w.commit(); });
                textio::seam::before_renaming({});
            }
            EXPECT_EQ(said, "2 sulvo: file \"" + res + "/eXC\": " +
                                (link ? "its temporary \"" + part + "\" has been made a symbolic link"
                                      : "another file has been put in place of its temporary \"" + part + "\"") +
                                not_written);
            EXPECT_FALSE(fs::is_symlink(res + "/eXC"));
            if (earlier) {
                EXPECT_EQ(testenv::read_file(res + "/eXC"), " old\n");
            } else {
                EXPECT_FALSE(fs::exists(res + "/eXC"));
            }
            EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
            EXPECT_TRUE(link ? fs::is_symlink(part) : testenv::read_file(part) == " notes\n");
        }
}

// What the handler of a second stop signal removes is the run's temporary
// alone: a link or a file put in place of a temporary is left as it was put
// there (removed by its name, it was another's file or link that went).
TEST(Temporaries, TheHandlerRemovesNothingPutInPlaceOfATemporary)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    testenv::write_file("notes.txt", " notes\n");
    textio::WholeFile link(res + "/eXC"), file(res + "/eYC"), own(res + "/eZC");
    fs::remove(link.temporary());
    fs::create_symlink("../notes.txt", link.temporary());
    fs::remove(file.temporary());
    fs::rename("notes.txt", file.temporary());
    EXPECT_EQ(textio::unlink_published_temporaries(), 1);
    EXPECT_TRUE(fs::is_symlink(link.temporary()));
    EXPECT_EQ(testenv::read_file(file.temporary()), " notes\n");
    EXPECT_FALSE(fs::exists(own.temporary()));
}

namespace {

// The number of temporaries ("*.part") in `dir`.
std::size_t temporaries_in(const std::string& dir)
{
    std::size_t n = 0;
    for (const std::string& f : names_in(dir)) n += f.size() > 5 && f.compare(f.size() - 5, 5, ".part") == 0;
    return n;
}

}  // namespace

// A field file written at once beyond the table's sixteen: a fatal error
// (status 1) that leaves no temporary of its own (it used to be made, then
// left, nothing publishing it); the sixteen others are removed as usual.
TEST(Temporaries, TheSeventeenthTemporaryLeavesNoFile)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    {
        std::vector<std::unique_ptr<textio::WholeFile>> live;
        for (int k = 0; k < 16; ++k) live.push_back(std::make_unique<textio::WholeFile>(res + "/e" + std::to_string(k)));
        EXPECT_EQ(refusal([&] { textio::WholeFile w(res + "/e16"); }),
                  "1 sulvo: more than 16 field files written at once");
        EXPECT_EQ(temporaries_in(res), 16u);
    }
    EXPECT_EQ(names_in(res), std::set<std::string>{});
}

// Every writing abandoned before its commit gives its slot back, at its
// opening (the permissions of the replaced file that cannot be given) as
// after it (the object destroyed): twenty such writings in a row, then a
// field file is written as usual. A slot kept by an abandoned writing filled
// the table at the seventeenth (a fatal error), and kept the handler reading
// a name no longer the run's.
TEST(Temporaries, AnAbandonedWritingGivesItsSlotBack)
{
    testenv::ScratchDir dir;
    const std::string res = dir.results();
    testenv::write_file(res + "/eXC", " old\n");
    for (int k = 0; k < 20; ++k) {
        textio::seam::fail_fchmod = EPERM;
        EXPECT_EQ(refusal([&] { textio::WholeFile w(res + "/eXC"); }).substr(0, 2), "2 ");
        textio::WholeFile w(res + "/eXC");
        w.out().line(" abandoned");
    }
    EXPECT_EQ(textio::unlink_published_temporaries(), 0);
    {
        textio::WholeFile w(res + "/eXC");
        w.out().line(" new");
        w.commit();
    }
    EXPECT_EQ(testenv::read_file(res + "/eXC"), " new\n");
    EXPECT_EQ(names_in(res), std::set<std::string>{"eXC"});
}

// Withdrawing a slot that is not published (never, or already withdrawn)
// returns at once. It used to wait for the slot to be published, for ever.
// Run in a child that an alarm ends should it wait.
TEST(Temporaries, WithdrawingASlotNotPublishedReturns)
{
    testenv::ScratchDir dir;
    EXPECT_EXIT(
        {
            alarm(20);
            textio::WholeFile w(dir.results() + "/eXC");
            w.out().line(" x");
            w.commit();  // its slot withdrawn
            for (int slot = 0; slot < 16; ++slot) textio::withdraw_temporary(slot);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

bool g_stops_blocked = false;
int g_namings = 0;

// A temporary's six characters, noting whether the stop signals are held
// back on this thread as the name is tried.
std::string noting_the_mask()
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    g_stops_blocked = sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
                      sigismember(&now, SIGHUP) == 1 && sigismember(&now, SIGQUIT) == 1;
    ++g_namings;
    return "AAAAAA";
}

}  // namespace

// The stop signals are held back from before a temporary is created until
// it is published: a second stop signal in between would end the program
// with the temporary made and nothing to remove it. They are let in again
// once it is published.
TEST(Temporaries, StopSignalsWaitWhileATemporaryIsMadeAndPublished)
{
    testenv::ScratchDir dir;
    textio::seam::temporary_suffix = noting_the_mask;
    g_namings = 0;
    {
        textio::WholeFile w(dir.results() + "/eXC");
        textio::seam::temporary_suffix = nullptr;
        EXPECT_EQ(g_namings, 1);
        EXPECT_TRUE(g_stops_blocked) << "a stop signal could come between the creation and the publication";
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "the stop signals are still held back";
    }
    textio::seam::temporary_suffix = nullptr;
}

// The flush check of a file written record by record knows a file by its
// device and its inode: another file of the same inode number on another
// device put in its place (a file of a second tmpfs mounted over the name,
// "mount --bind") ends the run at its next record, said, and nothing goes
// into the file put there. Compared by inode alone it passed for the run's
// file, and every later record went unsaid into the file no name leads to.
// Run in a child with a mount namespace of its own; skipped where the test
// cannot mount (no privilege).
TEST(OutputFiles, AFileOfTheSameInodeOnAnotherDeviceIsAnotherFile)
{
    testenv::ScratchDir dir;
    const std::string d = dir.path();
    fs::create_directory(d + "/a");
    fs::create_directory(d + "/b");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 3: cannot mount here; 4: no file of the same inode number made;
        // 0: refused as it should be; 1: written on; 2: another refusal.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (d + "/a").c_str(), "tmpfs", 0, "size=1m") != 0 ||
            mount("tmpfs", (d + "/b").c_str(), "tmpfs", 0, "size=1m") != 0)
            std::_Exit(3);
        const std::string name = d + "/a/story";
        int code = 1;
        try {
            textio::HistoryFile h(name);
            h.line(" 1 0.5");
            struct stat mine = {};
            ::stat(name.c_str(), &mine);
            std::string twin;
            for (int k = 0; k < 1000 && twin.empty(); ++k) {
                const std::string f = d + "/b/f" + std::to_string(k);
                testenv::write_file(f, " another\n");
                struct stat st = {};
                if (::stat(f.c_str(), &st) == 0 && st.st_ino == mine.st_ino) twin = f;
            }
            if (twin.empty()) std::_Exit(4);
            if (mount(twin.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) std::_Exit(3);
            h.line(" 2 0.25");
        } catch (const textio::RunError& e) {
            code = contains(e.what(), "record 2: another file has been put in its place while the run wrote it") &&
                           testenv::read_file(name) == " another\n"
                       ? 0
                       : 2;
        }
        std::_Exit(code);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 3) GTEST_SKIP() << "no tmpfs can be mounted here";
    if (WEXITSTATUS(st) == 4) GTEST_SKIP() << "no file of the same inode number on the second tmpfs";
    EXPECT_EQ(WEXITSTATUS(st), 0) << (WEXITSTATUS(st) == 1 ? "written on into the file no name leads to"
                                                           : "refused for another cause");
}
