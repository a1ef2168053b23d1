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
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testenv.hpp"
#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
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
                  "2 sulvo: file \"" + res + "/out\": its folder \"" + res +
                      "\" has been moved (renamed, or another folder put in its place) "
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

namespace {

// The words a refusal names an object by that is not the earlier file: its
// kind ("a directory") or, for a regular file, its device and inode.
std::string kind_of(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO (named pipe)";
    return "another file (device " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
           ", inode " + std::to_string(st.st_ino) + ")";
}

}  // namespace

// Something put under the output's name after the run's last look at it and
// before the renaming of its completed temporary, over an earlier file or
// where there was none: a directory holding a file, a link to an input, a
// hard link of an input, another file, a FIFO. It keeps the name, nothing
// of it is removed, no temporary is left, and the run ends with status 2
// naming what it is. The renaming exchanged the names and did not look at
// what came under the temporary's: the directory was hidden there (its
// removal failed unsaid), the links and the files were removed, status 0.
// Where there was no file, a plain renaming would have replaced the file put
// there. The earlier file removed meanwhile is no fault: the name then holds
// the new file.
TEST(Temporaries, WhatIsPutUnderTheOutputsNameAsItIsRenamedKeepsTheName)
{
    struct Row {
        const char* what;
        std::function<void(const std::string& name)> plant;
        const char* noun;  // "" for none: the file is written
    };
    for (const bool earlier : {true, false})
        for (const Row& r : {Row{"a directory holding a file",
                                 [](const std::string& name) {
                                     fs::remove(name);
                                     fs::create_directory(name);
                                     testenv::write_file(name + "/notes.txt", " notes\n");
                                 },
                                 "that directory"},
                             Row{"a link to an input",
                                 [](const std::string& name) {
                                     fs::remove(name);
                                     fs::create_symlink("../params.in", name);
                                 },
                                 "that link"},
                             Row{"a hard link of an input",
                                 [](const std::string& name) {
                                     fs::remove(name);
                                     fs::create_hard_link("params.in", name);
                                 },
                                 "that file"},
                             Row{"another file", [](const std::string& name) { fs::rename("notes.txt", name); },
                                 "that file"},
                             Row{"a FIFO",
                                 [](const std::string& name) {
                                     fs::remove(name);
                                     ::mkfifo(name.c_str(), 0644);
                                 },
                                 "that FIFO"},
                             Row{"the earlier file removed", [](const std::string& name) { fs::remove(name); }, ""}}) {
            if (!earlier && std::string(r.noun).empty()) continue;
            SCOPED_TRACE(std::string(r.what) + (earlier ? ", over an earlier file" : ", no earlier file"));
            testenv::ScratchDir dir;
            const std::string res = dir.results(), name = dir.results() + "/eXC";
            testenv::write_file("params.in", " 1 ! ndimx\n");
            testenv::write_file("notes.txt", " notes\n");
            if (earlier) testenv::write_file(name, " old\n");
            std::string said, kind;
            {
                textio::WholeFile w(name);
                w.out().line(" new");
                textio::seam::before_renaming([&] {
                    r.plant(name);
                    kind = kind_of(name);
                });
                said = refusal([&] { w.commit(); });
                textio::seam::before_renaming({});
            }
            EXPECT_EQ(names_in(res), std::set<std::string>{"eXC"});
            EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
            if (std::string(r.noun).empty()) {
                EXPECT_EQ(said, "");
                EXPECT_EQ(testenv::read_file(name), " new\n");
                continue;
            }
            EXPECT_EQ(said, "2 sulvo: file \"" + name + "\": " + kind + " has been put in the place of the file "
                            "since the run checked it: the file is not written, and its name keeps " + r.noun);
            EXPECT_EQ(kind_of(name), kind);
            if (kind == "a directory") {
                ASSERT_TRUE(fs::is_directory(name));
                EXPECT_EQ(names_in(name), std::set<std::string>{"notes.txt"});
                EXPECT_EQ(testenv::read_file(name + "/notes.txt"), " notes\n");
            } else if (kind != "a FIFO (named pipe)") {
                const bool notes = std::string(r.what) == "another file";
                EXPECT_EQ(testenv::read_file(name), notes ? " notes\n" : " 1 ! ndimx\n");
            }
        }
}

// The run's file taken from the output's name as it is renamed there: a link
// to an input or another file put in place of the temporary between the
// run's last look at it and the exchange of the names (the exchange then
// brings it under the output's name), or put in place of the run's file under
// the output's name just after the exchange; the run's file removed from
// the name just after; a directory put in place of the earlier file under the
// temporary's name just after. The two first cannot be told apart by any
// look after the exchange. What was put there keeps or gets the output's
// name, never the hidden temporary's: the earlier file goes back under the
// output's name only where nothing has it, and lies under the temporary's
// name otherwise, which the refusal gives, as it says what the names hold
// (status 2). The exchange was undone, leaving the link or file under the
// temporary's name, and the refusal blamed the temporary even for a swap
// made under the output's name.
TEST(Temporaries, WhatTakesTheRunsFileAsItIsRenamedIsNeverHidden)
{
    enum When { before_exchange, after_exchange };
    enum What { link, file, removed, directory };
    struct Row {
        When when;
        What what;
        bool earlier;
        std::string message;  // <p>: the temporary's path, <k>: the planted object's kind
    };
    const std::string taken = "<k> has been put in place of the file the run wrote as it was renamed: the file is "
                              "not written";
    const std::string hidden = "; its name holds <n>, and its earlier file lies under the temporary's name \"<p>\"";
    const std::string removed_ = "the file the run wrote has been removed as it was renamed: the file is not written";
    std::vector<Row> rows;
    for (const When when : {before_exchange, after_exchange})
        for (const What what : {link, file}) {
            rows.push_back({when, what, true, taken + hidden});
            rows.push_back({when, what, false, taken + ", and its name holds <n>"});
        }
    rows.push_back({after_exchange, removed, true, removed_ + ", and its name keeps its earlier file"});
    rows.push_back({after_exchange, removed, false, removed_ + ", and its name holds nothing"});
    rows.push_back({after_exchange, directory, true,
                    "a directory has been put in the place of the file since the run checked it: the file is not "
                    "written, and its name keeps that directory"});
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.when == before_exchange ? "before the exchange: " : "after the exchange: ") +
                     (r.what == link ? "a link to an input" : r.what == file ? "another file"
                                                            : r.what == removed ? "the name removed" : "a directory") +
                     (r.earlier ? ", over an earlier file" : ", no earlier file"));
        testenv::ScratchDir dir;
        const std::string res = dir.results(), name = dir.results() + "/eXC";
        testenv::write_file("params.in", " 1 ! ndimx\n");
        testenv::write_file("notes.txt", " notes\n");
        if (r.earlier) testenv::write_file(name, " old\n");
        std::string part, said, kind;
        {
            textio::WholeFile w(name);
            part = w.temporary();
            w.out().line(" new");
            const std::string at = r.when == before_exchange ? part : name;
            auto plant = [&] {
                if (r.what == link) {
                    fs::create_symlink("../params.in", dir.path() + "/planted");
                    fs::rename(dir.path() + "/planted", at);
                } else if (r.what == file) {
                    fs::rename("notes.txt", at);
                } else if (r.what == removed) {
                    fs::remove(name);
                } else {
                    fs::remove(part);
                    fs::create_directory(part);
                    testenv::write_file(part + "/notes.txt", " notes\n");
                }
                kind = kind_of(at);
            };
            if (r.when == before_exchange) textio::seam::before_renaming(plant);
            else textio::seam::after_exchange(plant);
            said = refusal([&] { w.commit(); });
            textio::seam::before_renaming({});
            textio::seam::after_exchange({});
        }
        std::string message = r.message;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"<p>", part}, {"<k>", kind},
                                       {"<n>", r.what == link ? "that link" : "that file"}})
            if (const std::size_t p = message.find(from); p != std::string::npos) message.replace(p, 3, to);
        EXPECT_EQ(said, "2 sulvo: file \"" + name + "\": " + message);
        EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
        const bool earlier_hidden = r.earlier && (r.what == link || r.what == file);
        std::set<std::string> left = {"eXC"};
        if (earlier_hidden) left.insert(fs::path(part).filename().string());
        if (r.what == removed && !r.earlier) left.clear();
        EXPECT_EQ(names_in(res), left);
        if (earlier_hidden) {
            EXPECT_EQ(testenv::read_file(part), " old\n");
        }
        if (r.what == link) {
            EXPECT_TRUE(fs::is_symlink(name));
        } else if (r.what == file) {
            EXPECT_EQ(testenv::read_file(name), " notes\n");
        } else if (r.what == removed && r.earlier) {
            EXPECT_EQ(testenv::read_file(name), " old\n");
        } else if (r.what == directory) {
            ASSERT_TRUE(fs::is_directory(name));
            EXPECT_EQ(names_in(name), std::set<std::string>{"notes.txt"});
        }
    }
}

// Two things put under the two names at once: a directory holding a file
// made under the output's name in place of its earlier file, and a link to
// an input or another file put in place of the run's file, either in place
// of the temporary before the exchange of the names (the exchange then
// brings it under the output's name) or under the output's name just after.
// The directory goes back under the output's name; the second thing can
// only go under the temporary's name, where it is left as it was put, and
// the refusal names it there (status 2). Without those words the refusal
// said only that the name keeps the directory, and the link or file lay
// unsaid under a hidden name.
TEST(Temporaries, TwoThingsPutUnderBothNamesAtOnceAreBothSaid)
{
    enum When { before_exchange, after_exchange };
    enum What { link, file };
    for (const When when : {before_exchange, after_exchange})
        for (const What what : {link, file}) {
            SCOPED_TRACE(std::string(what == link ? "a link to an input" : "another file") +
                         (when == before_exchange ? " in place of the temporary before the exchange"
                                                  : " under the output's name after the exchange"));
            testenv::ScratchDir dir;
            const std::string res = dir.results(), name = dir.results() + "/eXC";
            testenv::write_file("params.in", " 1 ! ndimx\n");
            testenv::write_file("notes.txt", " notes\n");
            testenv::write_file(name, " old\n");
            std::string part, said, kind;
            {
                textio::WholeFile w(name);
                part = w.temporary();
                w.out().line(" new");
                const auto second = [&](const std::string& at) {
                    if (what == link) {
                        fs::create_symlink("../params.in", dir.path() + "/planted");
                        fs::rename(dir.path() + "/planted", at);
                    } else {
                        fs::rename("notes.txt", at);
                    }
                    kind = kind_of(at);
                };
                textio::seam::before_renaming([&] {
                    fs::remove(name);
                    fs::create_directory(name);
                    testenv::write_file(name + "/notes.txt", " a physicist's notes\n");
                    if (when == before_exchange) second(part);
                });
                if (when == after_exchange) textio::seam::after_exchange([&] { second(name); });
                said = refusal([&] { w.commit(); });
                textio::seam::before_renaming({});
                textio::seam::after_exchange({});
            }
            const std::string noun = what == link ? "that link" : "that file";
            EXPECT_EQ(said, "2 sulvo: file \"" + name + "\": a directory has been put in the place of the file since "
                            "the run checked it, and " + kind + " in place of the file the run wrote as it was "
                            "renamed: the file is not written, and its name keeps that directory; " + noun +
                            " lies under the temporary's name \"" + part + "\"");
            ASSERT_TRUE(fs::is_directory(name));
            EXPECT_EQ(names_in(name), std::set<std::string>{"notes.txt"});
            EXPECT_EQ(testenv::read_file(name + "/notes.txt"), " a physicist's notes\n");
            EXPECT_EQ(names_in(res), (std::set<std::string>{"eXC", fs::path(part).filename().string()}));
            EXPECT_EQ(kind_of(part), kind);
            if (what == link) EXPECT_EQ(fs::read_symlink(part), "../params.in");
            else EXPECT_EQ(testenv::read_file(part), " notes\n");
            EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
        }
}

namespace {

// Puts under `at` what a row names: another file (a user's notes moved
// there), a symbolic link to the input params.in, a directory holding a
// file, or nothing (what is there removed).
enum class Planted { file, link, directory, removed };
void plant(Planted what, const std::string& at, const std::string& scratch)
{
    switch (what) {
    case Planted::file:
        testenv::write_file(scratch + "/planted", " notes\n");
        fs::rename(scratch + "/planted", at);
        break;
    case Planted::link:
        fs::create_symlink("../params.in", scratch + "/planted");
        fs::rename(scratch + "/planted", at);
        break;
    case Planted::directory:
        fs::remove(at);
        fs::create_directory(at);
        testenv::write_file(at + "/notes.txt", " a physicist's notes\n");
        break;
    case Planted::removed: fs::remove(at); break;
    }
}

// True when `at` still holds what was put there as `plant` put it.
bool left_as_planted(Planted what, const std::string& at)
{
    switch (what) {
    case Planted::file: return kind_of(at).rfind("another file", 0) == 0 && testenv::read_file(at) == " notes\n";
    case Planted::link: return fs::is_symlink(at) && fs::read_symlink(at) == "../params.in";
    case Planted::directory:
        return fs::is_directory(fs::symlink_status(at)) && names_in(at) == std::set<std::string>{"notes.txt"} &&
               testenv::read_file(at + "/notes.txt") == " a physicist's notes\n";
    case Planted::removed: return !fs::exists(fs::symlink_status(at));
    }
    return false;
}

// Replaces "<p>", "<k>" and "<t>" in `message` with the temporary's path and
// the words for what lies under the output's and the temporary's names.
std::string filled(std::string message, const std::string& part, const std::string& at_name,
                   const std::string& at_part)
{
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<p>", part}, {"<k>", at_name},
                                   {"<t>", at_part}})
        for (std::size_t p = message.find(from); p != std::string::npos; p = message.find(from, p + to.size()))
            message.replace(p, from.size(), to);
    return message;
}

}  // namespace

// Things put under both names while a completed temporary waits for its
// renaming (in a run: while the field file is written, or held by the
// start-up): something under the output's name where it had no file, or in
// place of its earlier file, and something in place of the temporary, or the
// temporary removed. The renaming is refused (status 2), both names keep
// what was put there, and the refusal says what each holds as the look found
// it: the temporary's by its full name, the output's never "its earlier
// file" where that is gone or never was. It said "its name keeps its earlier
// file" for any regular file there, also where the name had none, and "its
// name keeps what it held" for a directory or a link put there.
TEST(Temporaries, ThingsPutUnderBothNamesBeforeTheRenamingAreSaidAsFound)
{
    struct Row {
        const char* what;
        bool earlier;
        Planted at_name, at_part;
        std::string message;  // <p>: the temporary's path; <k>: what the output's name holds
    };
    const std::string rest = " since the run wrote it: the file is not written, and its name holds <k>";
    const std::vector<Row> rows = {
        {"no earlier file: another file under the name and in place of the temporary", false, Planted::file,
         Planted::file, "another file has been put in place of its temporary \"<p>\"" + rest},
        {"no earlier file: a directory under the name, a link in place of the temporary", false,
         Planted::directory, Planted::link, "its temporary \"<p>\" has been made a symbolic link" + rest},
        {"another file in place of the earlier one, a directory in place of the temporary", true, Planted::file,
         Planted::directory, "a directory has been put in place of its temporary \"<p>\"" + rest},
        {"a link in place of the earlier file, the temporary removed", true, Planted::link, Planted::removed,
         "its temporary \"<p>\" has been removed" + rest},
    };
    for (const bool held : {false, true})
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (held ? ", held by the start-up" : ""));
            testenv::ScratchDir dir;
            const std::string res = dir.results(), name = dir.results() + "/eXC";
            testenv::write_file("params.in", " 1 ! ndimx\n");
            if (r.earlier) testenv::write_file(name, " old\n");
            textio::remember_checked(name);  // as the run's start-up does
            if (held) textio::hold_startup_outputs(res + "/results.out");
            std::string part, said, at_name;
            {
                textio::WholeFile w(name);
                part = w.temporary();
                w.out().line(" new");
                if (held) w.commit();
                else w.out().flush();
                plant(r.at_name, name, dir.path());
                plant(r.at_part, part, dir.path());
                at_name = kind_of(name);
                said = refusal([&] { held ? textio::release_startup_outputs() : w.commit(); });
            }
            textio::drop_startup_outputs();
            EXPECT_EQ(said, "2 sulvo: file \"" + name + "\": " + filled(r.message, part, at_name, ""));
            EXPECT_TRUE(left_as_planted(r.at_name, name)) << kind_of(name);
            EXPECT_TRUE(left_as_planted(r.at_part, part)) << kind_of(part);
            std::set<std::string> left = {"eXC"};
            if (r.at_part != Planted::removed) left.insert(fs::path(part).filename().string());
            EXPECT_EQ(names_in(res), left);
            EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
        }
}

// Things put under both names where the output had no file, after the
// run's last look: another file under the output's name, and a link or a
// directory in place of the temporary, either before the renaming (which
// then replaces nothing, and fails) or just after it (the file under the
// output's name then in place of the run's). No exchange brings either
// under the other name, and the temporary's is not the run's file: the
// refusal (status 2) says what each name holds, the temporary's by its full
// name, and both are left as they were put. It said what the output's name
// holds alone, and the link or directory lay unsaid under the hidden name.
TEST(Temporaries, ThingsPutUnderBothNamesWhereNoFileWasAreBothSaid)
{
    enum When { before_renaming, after_renaming };
    for (const When when : {before_renaming, after_renaming})
        for (const Planted at_part : {Planted::link, Planted::directory}) {
            SCOPED_TRACE(std::string(when == before_renaming ? "before the renaming: " : "after the renaming: ") +
                         (at_part == Planted::link ? "a link" : "a directory") + " in place of the temporary");
            testenv::ScratchDir dir;
            const std::string res = dir.results(), name = dir.results() + "/eXC";
            testenv::write_file("params.in", " 1 ! ndimx\n");
            textio::remember_checked(name);
            std::string part, said, at_name, at_temporary;
            {
                textio::WholeFile w(name);
                part = w.temporary();
                w.out().line(" new");
                const auto both = [&] {
                    plant(Planted::file, name, dir.path());
                    plant(at_part, part, dir.path());
                    at_name = kind_of(name);
                    at_temporary = kind_of(part);
                };
                if (when == before_renaming) textio::seam::before_renaming(both);
                else textio::seam::after_exchange(both);
                said = refusal([&] { w.commit(); });
                textio::seam::before_renaming({});
                textio::seam::after_exchange({});
            }
            const std::string message =
                when == before_renaming
                    ? "<k> has been put in the place of the file since the run checked it: the file is not written, "
                      "and its name keeps that file; <t> lies under the temporary's name \"<p>\""
                    : "<k> has been put in place of the file the run wrote as it was renamed: the file is not "
                      "written, and its name holds that file; <t> lies under the temporary's name \"<p>\"";
            EXPECT_EQ(said, "2 sulvo: file \"" + name + "\": " + filled(message, part, at_name, at_temporary));
            EXPECT_TRUE(left_as_planted(Planted::file, name)) << kind_of(name);
            EXPECT_TRUE(left_as_planted(at_part, part)) << kind_of(part);
            EXPECT_EQ(names_in(res), (std::set<std::string>{"eXC", fs::path(part).filename().string()}));
            EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
        }
}

namespace {

// Every renaming of a temporary with flags fails with `err` while it lives,
// as on a file system or a kernel that exchanges no names.
struct NoExchange {
    explicit NoExchange(int err) { textio::seam::fail_renaming_with_flags(err); }
    ~NoExchange() { textio::seam::fail_renaming_with_flags(0); }
    NoExchange(const NoExchange&) = delete;
    NoExchange& operator=(const NoExchange&) = delete;
};

}  // namespace

// Where names cannot be exchanged (renameat2 with flags fails EINVAL, or
// ENOSYS on a kernel without it), a completed temporary is renamed over its
// output plainly, over an earlier file or where there was none: the name
// holds the new file and no temporary is left. What the plain renaming can
// meet is still looked at after it and refused (status 2): a link to an
// input put in place of the temporary before it (renamed over the output,
// which then leads to it), a directory under the output's name (the renaming
// fails, the directory kept), and, after it, another file in place of the
// run's file with a link under the temporary's name (both said). Without the
// plain renaming every field file was refused there ("the renaming of its
// completed temporary failed: invalid argument").
TEST(Temporaries, WhereNamesCannotBeExchangedTheTemporaryIsRenamedPlainly)
{
    enum Hazard { none, link_for_temporary, directory_at_name, both_after };
    for (const int err : {EINVAL, ENOSYS})
        for (const bool earlier : {true, false})
            for (const Hazard h : {none, link_for_temporary, directory_at_name, both_after}) {
                SCOPED_TRACE(std::string(err == EINVAL ? "EINVAL" : "ENOSYS") +
                             (earlier ? ", over an earlier file" : ", no earlier file") + ", hazard " +
                             std::to_string(h));
                testenv::ScratchDir dir;
                const std::string res = dir.results(), name = dir.results() + "/eXC";
                testenv::write_file("params.in", " 1 ! ndimx\n");
                if (earlier) testenv::write_file(name, " old\n");
                std::string part, said, at_name;
                {
                    const NoExchange no_exchange(err);
                    textio::WholeFile w(name);
                    part = w.temporary();
                    w.out().line(" new");
                    if (h == link_for_temporary)
                        textio::seam::before_renaming([&] { plant(Planted::link, part, dir.path()); });
                    if (h == directory_at_name)
                        textio::seam::before_renaming([&] { plant(Planted::directory, name, dir.path()); });
                    if (h == both_after)
                        textio::seam::after_exchange([&] {
                            plant(Planted::file, name, dir.path());
                            plant(Planted::link, part, dir.path());
                            at_name = kind_of(name);
                        });
                    said = refusal([&] { w.commit(); });
                    textio::seam::before_renaming({});
                    textio::seam::after_exchange({});
                }
                const std::string file = "2 sulvo: file \"" + name + "\": ";
                const std::string replaced = "its temporary \"" + part + "\" was replaced by another file or a link "
                                             "as it was renamed: the name now leads to that, not to the file the run "
                                             "wrote";
                std::set<std::string> left = {"eXC"};
                switch (h) {
                case none:
                    EXPECT_EQ(said, "");
                    EXPECT_EQ(testenv::read_file(name), " new\n");
                    break;
                case link_for_temporary:
                    EXPECT_EQ(said, file + replaced);
                    EXPECT_TRUE(left_as_planted(Planted::link, name));
                    break;
                case directory_at_name:
                    EXPECT_EQ(said, file + "cannot be written (the renaming of its completed temporary failed: is a "
                                           "directory)");
                    EXPECT_TRUE(left_as_planted(Planted::directory, name));
                    break;
                case both_after:
                    EXPECT_EQ(said, file + replaced + "; a symbolic link lies under the temporary's name \"" + part +
                                        "\"");
                    EXPECT_TRUE(left_as_planted(Planted::file, name));
                    EXPECT_TRUE(left_as_planted(Planted::link, part));
                    left.insert(fs::path(part).filename().string());
                    break;
                }
                EXPECT_EQ(names_in(res), left);
                EXPECT_EQ(testenv::read_file("params.in"), " 1 ! ndimx\n");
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

// A second stop signal in the instant after the exchange of a completed
// temporary's name with the output's: the earlier file, or a directory made
// under the output's name before the exchange, is then under the
// temporary's name, which the handler leaves, not being the run's file. The
// stop signals wait until the names are sorted out (the earlier file
// removed, the directory put back under its name and the run's file back
// under the temporary's), so that the handler that ends the program leaves
// no temporary and hides nothing. Let in during the exchange, the handler
// left the earlier file, or the directory and its file, under the hidden
// name. Each case in a child that the second signal ends.
TEST(Temporaries, StopSignalsWaitWhileTheNamesAreExchangedAndSortedOut)
{
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a directory made under the output's name" : "the earlier file under it");
        testenv::ScratchDir dir;
        const std::string res = dir.results(), name = dir.results() + "/eXC";
        testenv::write_file(name, " old\n");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            stopsignal::install();
            try {
                textio::WholeFile w(name);
                w.out().line(" new");
                if (directory)
                    textio::seam::before_renaming([&] {
                        fs::remove(name);
                        fs::create_directory(name);
                        testenv::write_file(name + "/notes.txt", " notes\n");
                    });
                // A first stop, then a second of another kind: the second ends the program.
                textio::seam::after_exchange([] {
                    ::raise(SIGINT);
                    ::raise(SIGTERM);
                });
                w.commit();
            } catch (...) {
            }
            std::_Exit(0);  // not ended by the second signal
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the second signal did not end the program";
        EXPECT_EQ(names_in(res), std::set<std::string>{"eXC"}) << "a temporary left";
        if (directory) {
            ASSERT_TRUE(fs::is_directory(name));
            EXPECT_EQ(names_in(name), std::set<std::string>{"notes.txt"});
        } else {
            EXPECT_EQ(testenv::read_file(name), " new\n");
        }
    }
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
