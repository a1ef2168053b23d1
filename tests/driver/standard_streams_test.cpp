// The two standard streams as the program writes them: no byte into an input
// of the run or into a file another run holds, whatever error comes first;
// every line of standard error prefixed and escaped; the first file the run
// needs named first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "files/dirlock.hpp"
#include "files/streams.hpp"
#include "support/deadline.hpp"
#include "support/otheruser.hpp"
#include "support/testenv.hpp"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const std::string kRule = streams::input_rule;

// A map of 9 x 9 flat samples over +/-0.2 m: counts, limits, samples.
std::string flat_map()
{
    std::string m = "9\n9\n-0.2\n0.2\n-0.2\n0.2\n";
    for (int k = 0; k < 81; ++k) m += "0.0000001\n";
    return m;
}

// The FP arm of 32 x 32 samples, its end mirror's surface the map
// CARTES/etm_surface.map (examples/fp-map); a beam file CARTES/beam.dat
// beside it; `par` and `mir` change records of params.in and mirrors.in.
void write_arm(std::map<std::string, std::string> par = {}, std::map<std::string, std::string> mir = {})
{
    par.emplace("ndimx", "32");
    par.emplace("ndimy", "32");
    mir.emplace("ndefich12", "etm_surface.map");
    testenv::write_example("fp", par, mir);
    fs::create_directories("CARTES");
    testenv::write_file("CARTES/etm_surface.map", flat_map());
    testenv::write_file("CARTES/beam.dat", flat_map());
}

}  // namespace

// A run that fails at its first steps, its standard error (or output)
// appended to an input: the message is written nowhere it must not, the
// input stays as it was, the run ends with status 2 and the other stream,
// when it writes no input, says why. The same for the usage on standard
// output and for both streams refused (then nothing is said anywhere).
TEST(StandardStreams, AnEarlyErrorNeverWritesIntoAnInput)
{
    struct Row {
        std::string what;
        std::map<std::string, std::string> par;  // records of params.in changed
        std::string command;                     // after the program's name
        std::string changed;                     // the input that must stay as it was
        std::string reason;                      // on the other stream ("" both refused)
        bool hold_results = false;               // the results directory held as by another run
        std::map<std::string, std::string> mir = {};  // records of mirrors.in changed
        std::string edit = {};                         // a shell command that edits the inputs
    };
    const std::string map_refused = "sulvo: standard error is the map file \"./CARTES/etm_surface.map\"" + kRule;
    const std::string beam_refused = "sulvo: standard error is the beam file \"./CARTES/beam.dat\"" + kRule;
    const std::map<std::string, std::string> flat_top = {{"base", "FM"}, {"filene0_fm", "beam.dat"}};
    // 70000 blank lines put before the records of the file list.
    const std::string blank_head =
        "{ head -c 70000 /dev/zero | tr '\\0' '\\n'; cat paramfiles.in; } > list && mv list paramfiles.in";
    std::vector<Row> rows = {
        {"a bad record in params.in, standard error appended to the map", {{"ndimx", "33"}},
         "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         "sulvo: standard error is the map file \"./CARTES/etm_surface.map\"" + kRule},
        {"a flat-top beam and a bad wavelength, standard error appended to the beam file",
         {{"base", "FM"}, {"filene0_fm", "beam.dat"}, {"lambda", "-1"}}, "2>> CARTES/beam.dat", "CARTES/beam.dat",
         "sulvo: standard error is the beam file \"./CARTES/beam.dat\"" + kRule},
        {"a bad SULVO_THREADS, standard error appended to params.in", {}, "2>> params.in", "params.in",
         "sulvo: standard error is the run parameter file \"params.in\"" + kRule},
        {"a missing TMPDIR folder, standard error appended to params.in", {}, "2>> params.in", "params.in",
         "sulvo: standard error is the run parameter file \"params.in\"" + kRule},
        {"the results directory held by another run, standard error appended to the mirror file", {},
         "2>> mirrors.in", "mirrors.in", "sulvo: standard error is the mirror file \"mirrors.in\"" + kRule, true},
        // The map names are read whatever else the mirror file holds: a bad
        // record before the map's (p12) or after it, in another block (t11),
        // hid the map, and the error line was appended to it.
        {"a bad record of the mirror file before the map's, standard error appended to the map", {},
         "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         "sulvo: standard error is the map file \"./CARTES/etm_surface.map\"" + kRule, false, {{"p12", "abc"}}},
        {"a bad record of the mirror file after the map's, standard error appended to the map", {},
         "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         "sulvo: standard error is the map file \"./CARTES/etm_surface.map\"" + kRule, false, {{"t11", "abc"}}},
        // A line longer than a record holds, before the map's record: the
        // reader stopped at it, and every later record, the map's among them,
        // was lost to the look-ahead.
        {"a line too long in the mirror file before the map's, standard error appended to the map", {},
         "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         "sulvo: standard error is the map file \"./CARTES/etm_surface.map\"" + kRule, false,
         {{"p12", std::string(5000, '3')}}},
        // The records before the beam file's, each bad in its own way: a
        // stray CR, a quote left open, a line too long. Each hid the beam
        // file, and the error line was appended to it.
        {"a stray CR before the beam file's record, standard error appended to the beam file",
         {{"base", "FM"}, {"filene0_fm", "beam.dat"}, {"w0", "0.008\rx"}}, "2>> CARTES/beam.dat", "CARTES/beam.dat",
         "sulvo: standard error is the beam file \"./CARTES/beam.dat\"" + kRule},
        {"a quote left open before the beam file's record, standard error appended to the beam file",
         {{"base", "FM"}, {"filene0_fm", "beam.dat"}, {"feny", "'abc"}}, "2>> CARTES/beam.dat", "CARTES/beam.dat",
         "sulvo: standard error is the beam file \"./CARTES/beam.dat\"" + kRule},
        {"a line too long before the beam file's record, standard error appended to the beam file",
         {{"base", "FM"}, {"filene0_fm", "beam.dat"}, {"fenx", std::string(5000, '4')}}, "2>> CARTES/beam.dat",
         "CARTES/beam.dat", "sulvo: standard error is the beam file \"./CARTES/beam.dat\"" + kRule},
        // A record missing or added above the name's, or a fault of the
        // name's own line: the look-ahead took a name only from the record
        // where the run expects it, and passed over a line at fault, so the
        // refusal was appended to the map or beam file.
        {"a record of the mirror file missing before the map's", {}, "2>> CARTES/etm_surface.map",
         "CARTES/etm_surface.map", map_refused, false, {}, "sed -i 6d mirrors.in"},
        {"three lines of notes added to the mirror file before the map's", {}, "2>> CARTES/etm_surface.map",
         "CARTES/etm_surface.map", map_refused, false, {},
         "sed -i -e '6i measured 2024' -e '6i by the coating group' -e '6i see the log book' mirrors.in"},
        {"a line of more than a megabyte before the map's", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         map_refused, false, {{"p12", std::string(3 << 20, '3')}}},
        {"a stray CR in the comment of the map's own line", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         map_refused, false, {{"ndefich12", "etm_surface.map ! the ETM's\r surface"}}},
        {"the map's own line longer than a record", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         map_refused, false, {{"ndefich12", "etm_surface.map ! " + std::string(5000, 'c')}}},
        {"the run parameter file's title missing, standard error appended to the beam file", flat_top,
         "2>> CARTES/beam.dat", "CARTES/beam.dat", beam_refused, false, {}, "sed -i 1d params.in"},
        {"the w0 line missing, standard error appended to the beam file", flat_top, "2>> CARTES/beam.dat",
         "CARTES/beam.dat", beam_refused, false, {}, "sed -i '/! w0:/d' params.in"},
        // A line added at the top of the file list (the mirror file's name):
        // the run reads the mirror file as its run parameter file, and takes
        // the run parameter file for its mirror file; the map the mirror
        // file names is read where a run parameter file names its beam file.
        {"a line added at the top of the file list, standard error appended to the file read as the mirror file", {},
         "2>> params.in", "params.in", "sulvo: standard error is the mirror file \"params.in\"" + kRule, false, {},
         "sed -i '1i mirrors.in' paramfiles.in"},
        {"a line added at the top of the file list, standard error appended to the map", {},
         "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         "sulvo: standard error is the beam file \"./CARTES/etm_surface.map\"" + kRule, false, {},
         "sed -i '1i mirrors.in' paramfiles.in"},
        // Control bytes before the map's name on its own line: the reader
        // refuses the record, and the look ahead took the control bytes for
        // part of the name, so the refusal was appended to the map.
        {"a form feed before the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map", map_refused,
         false, {{"ndefich12", "\fetm_surface.map"}}},
        {"a vertical tab before the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         map_refused, false, {{"ndefich12", "\vetm_surface.map"}}},
        {"an ESC before the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map", map_refused,
         false, {{"ndefich12", "\x1B" "etm_surface.map"}}},
        // Control bytes right after the name, or a byte-order mark before it
        // (files joined into one): the run reads them into the name, which
        // then names no file, and says so; the look ahead took them for part
        // of the name too, so that message was appended to the map, or to
        // the mirror file the file list names.
        {"a form feed after the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map", map_refused,
         false, {{"ndefich12", "etm_surface.map\f ! the ETM"}}},
        {"an ESC sequence after the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         map_refused, false, {{"ndefich12", "etm_surface.map\x1B[0m"}}},
        {"a DEL after the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map", map_refused,
         false, {{"ndefich12", "etm_surface.map\x7F"}}},
        {"a byte-order mark before the map's name", {}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map",
         map_refused, false, {{"ndefich12", "\xEF\xBB\xBF" "etm_surface.map"}}},
        {"a byte-order mark and a blank before the map's name", {}, "2>> CARTES/etm_surface.map",
         "CARTES/etm_surface.map", map_refused, false, {{"ndefich12", "\xEF\xBB\xBF etm_surface.map"}}},
        {"a form feed after the mirror file's name in the file list", {}, "2>> mirrors.in", "mirrors.in",
         "sulvo: standard error is the file \"mirrors.in\" named by \"paramfiles.in\"" + kRule, false, {},
         "printf 'params.in\\nmirrors.in\\f\\nresults.out\\n' > paramfiles.in"},
        // A map named on the mirror file's last map record (152 of 154,
        // SR3's coating map): within the look ahead's bound of records.
        {"a map named on the mirror file's last map record", {{"lambda", "-1"}}, "2>> CARTES/etm_surface.map",
         "CARTES/etm_surface.map", map_refused, false, {{"ndefich12", "nomap"}, {"ndefichcsrm3", "etm_surface.map"}}},
        // A map whose name reads as a number: the look ahead passed over
        // such words, and the refusal of the wavelength was appended to it.
        {"a map named \"001\"", {{"lambda", "-1"}}, "2>> CARTES/001", "CARTES/001",
         "sulvo: standard error is the map file \"./CARTES/001\"" + kRule, false, {{"ndefich12", "001"}},
         "mv CARTES/etm_surface.map CARTES/001"},
        // The file list's names after 64 KiB of blank lines, beyond the head
        // the first look reads: the run parameter file, and the map its
        // mirror file names, were unknown until the start-up's second look,
        // and the refusal of the wavelength, met before it, was appended to
        // either.
        {"the file list's names after its head, a bad wavelength, standard error appended to params.in",
         {{"lambda", "-1"}}, "2>> params.in", "params.in",
         "sulvo: standard error is the run parameter file \"params.in\"" + kRule, false, {}, blank_head},
        {"the file list's names after its head, a bad wavelength, standard error appended to the map",
         {{"lambda", "-1"}}, "2>> CARTES/etm_surface.map", "CARTES/etm_surface.map", map_refused, false, {},
         blank_head},
        {"a bad argument, standard error appended to params.in", {}, "-x 2>> params.in", "params.in",
         "sulvo: standard error is the run parameter file \"params.in\"" + kRule},
        {"the usage appended to the file list", {}, "--help >> paramfiles.in", "paramfiles.in",
         "sulvo: standard output is the file list \"paramfiles.in\"" + kRule},
        {"a bad record, both streams into inputs", {{"ndimx", "33"}}, "> params.in.log 2>> CARTES/etm_surface.map",
         "CARTES/etm_surface.map", ""},
    };
    // The file list's records after 70000 blank lines, which the first look
    // read no further than its first 64 KiB: every error met before the run
    // had read the file list went into the input under "2>>" (the usage under
    // ">>"), and so did the refusal of a faulty name record there. Record 1
    // before the blank lines and record 2 after them too.
    struct Target {
        std::string file, refused;
        std::map<std::string, std::string> par;
    };
    const Target targets[] = {
        {"params.in", "sulvo: standard error is the run parameter file \"params.in\"" + kRule, {}},
        {"mirrors.in", "sulvo: standard error is the mirror file \"mirrors.in\"" + kRule, {}},
        {"CARTES/etm_surface.map", map_refused, {}},
        {"CARTES/beam.dat", beam_refused, flat_top},
    };
    struct Early {
        std::string what, option;
        bool hold_results = false;
    };
    const Early early[] = {
        {"a bad argument", "-x "},
        {"a bad SULVO_THREADS", ""},
        {"a missing TMPDIR folder", ""},
        {"the results directory held by another run", "", true},
    };
    for (const Early& e : early)
        for (const Target& t : targets)
            rows.push_back({"the file list's records after 70000 blank lines, " + e.what +
                                ", standard error appended to " + t.file,
                            t.par, e.option + "2>> " + t.file, t.file, t.refused, e.hold_results, {}, blank_head});
    const std::string blank_gap = "{ head -1 paramfiles.in; head -c 70000 /dev/zero | tr '\\0' '\\n'; tail -n +2 "
                                  "paramfiles.in; } > list && mv list paramfiles.in";
    for (const Target& t : targets) {
        std::map<std::string, std::string> par = t.par;
        par["lambda"] = "-1";
        rows.push_back({"70000 blank lines between the file list's records 1 and 2, a bad wavelength, standard error"
                        " appended to " + t.file, par, "2>> " + t.file, t.file, t.refused, false, {}, blank_gap});
    }
    rows.push_back({"the file list's records after 70000 blank lines, the usage appended to params.in", {},
                    "--help >> params.in", "params.in",
                    "sulvo: standard output is the run parameter file \"params.in\"" + kRule, false, {}, blank_head});
    const std::string named = "sulvo: standard error is the file \"mirrors.in\" named by \"paramfiles.in\"" + kRule;
    for (const auto& [what, record] : std::vector<std::pair<std::string, std::string>>{
             {"a form feed after the name", "mirrors.in\\f"},
             {"its quote left open", "\\047mirrors.in"},
             {"a byte-order mark before the name", "\\357\\273\\277mirrors.in"},
             {"a stray CR after the name", "mirrors.in\\r ! the mirrors"}})
        rows.push_back({"the file list's records after 70000 blank lines, its mirror file record with " + what +
                            ", standard error appended to mirrors.in",
                        {}, "2>> mirrors.in", "mirrors.in", named, false, {},
                        "{ head -c 70000 /dev/zero | tr '\\0' '\\n'; printf 'params.in\\n" + record +
                            "\\nresults.out\\n'; } > paramfiles.in"});
    for (const Row& c : rows) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_arm(c.par, c.mir);
        if (!c.edit.empty()) {
            std::string out;
            ASSERT_EQ(testenv::run(c.edit, "", out), 0) << out;
        }
        std::string env;
        if (contains(c.what, "SULVO_THREADS")) env = "SULVO_THREADS=abc ";
        if (contains(c.what, "TMPDIR")) env = "TMPDIR=" + dir.path() + "/no-such-folder ";
        std::string command = c.command;
        if (c.reason.empty()) {
            // Standard output into params.in too, through a link: a second name of the input.
            ASSERT_EQ(symlink("params.in", "params.in.log"), 0);
            command.replace(0, 1, ">>");
        }
        textio::DirLock other;
        if (c.hold_results) {
            other = textio::lock_directory(dir.results());
            ASSERT_EQ(other.state, textio::DirLock::held);
        }
        const std::string before = testenv::read_file(c.changed), params = testenv::read_file("params.in");
        std::string out, err;
        const int status =
            testenv::run("{ " + env + "timeout 300 " + std::string(SULVO_BINARY) + " " + command + " < /dev/null; }", "",
                         out, err);
        if (other.fd >= 0) close(other.fd);
        EXPECT_EQ(status, 2) << out << err;
        EXPECT_EQ(testenv::read_file(c.changed), before) << c.changed << " changed";
        EXPECT_EQ(testenv::read_file("params.in"), params) << "params.in changed";
        const bool on_output = contains(c.command, "2>>");
        const std::string& said = on_output ? out : err;
        if (c.reason.empty()) {
            EXPECT_EQ(out + err, "");
        } else {
            EXPECT_TRUE(contains(said, c.reason + "\n")) << said;
            EXPECT_EQ(on_output ? err : out, "");
        }
    }
}

namespace {

// Runs a command in a mount namespace of its own where `unmount` ("/proc") is
// gone or `cover` ("/dev") is an empty folder: the prefix of a shell command
// ("" when the test cannot make one: no privilege).
std::string in_a_namespace_without(const std::string& unmount, const std::string& cover = "")
{
    const std::string step = !unmount.empty() ? "umount -l " + unmount : "mount -t tmpfs none " + cover;
    std::string out;
    if (testenv::run("unshare -m sh -c '" + step + "' 2>&1", "", out) != 0) return "";
    return "unshare -m sh -c '" + step + " && exec \"$0\" \"$@\"' ";
}

// The address sanitizer's runtime reads /proc (the program's own path, its
// stack's bounds) and, without it, writes warnings and errors of its own into
// the run's streams: a build with it runs nothing without /proc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

// A run's log appended to another run's results file: a file that another
// run holds (an open-file-description write lock, as a run holds its
// results, history and field files) is refused as standard output or
// standard error, status 2, nothing written into it; the other stream says
// why. Also in a mount namespace without /proc: the look at the other run's
// hold went through a path read from /proc, and without it the run appended
// its log to the other run's results file (status 0).
TEST(StandardStreams, AFileAnotherRunHoldsIsNoStreamOfThisRun)
{
    const std::string without_proc = kSanitized ? "" : in_a_namespace_without("/proc");
    for (const bool proc : {true, false})
    for (const std::string redirect : {">>", "2>>"}) {
        SCOPED_TRACE(redirect + (proc ? "" : ", without /proc"));
        if (!proc && without_proc.empty()) {
            std::cout << "case skipped: " << (kSanitized ? "the sanitizers' runtime needs /proc" :
                                              "no mount namespace without /proc can be made here") << "\n";
            continue;
        }
        testenv::ScratchDir dir;
        write_arm();
        fs::create_directories("A/RESULTS");
        const std::string held = dir.path() + "/A/RESULTS/results.out";
        testenv::write_file(held, " results of run A\n");
        const int fd = open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock wr = {};
        wr.l_type = F_WRLCK;
        wr.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &wr), 0);
        std::string out, err;
        const int status = testenv::run("{ " + (proc ? std::string() : without_proc) + "timeout 300 " +
                                            std::string(SULVO_BINARY) + " " + redirect + " " + held + " < /dev/null; }",
                                        "", out, err);
        close(fd);
        EXPECT_EQ(status, 2) << out << err;
        EXPECT_EQ(testenv::read_file(held), " results of run A\n");
        const std::string stream = redirect == ">>" ? "standard output" : "standard error";
        // Without /proc the file has no path to name.
        const std::string file = proc ? "the file \"" + fs::canonical(held).string() + "\", which" : "a file that";
        const std::string reason = "sulvo: " + stream + " is " + file + " another run holds as its output: " +
                                   textio::another_run_rule + "\n";
        EXPECT_TRUE(contains(redirect == ">>" ? err : out, reason)) << out << err;
        EXPECT_EQ(std::distance(fs::directory_iterator("RESULTS"), fs::directory_iterator()), 0);
    }
}

// A map name holding C1 controls, raw (CSI, 0x9B) and in UTF-8 (U+009B, the
// bytes C2 9B), and a valid UTF-8 letter: the message of the missing map
// shows the controls escaped and the letter as it is; every line of standard
// error begins with the program's name.
TEST(StandardStreams, EveryLineOfStandardErrorIsPrefixedWithItsControlsEscaped)
{
    testenv::ScratchDir dir;
    testenv::write_example("fp", {{"ndimx", "32"}, {"ndimy", "32"}}, {{"ndefich12", "\"é\xC2\x9B" "2J\x9B" "0m.map\""}});
    std::string out, err;
    const int status = testenv::run("timeout 300 " + std::string(SULVO_BINARY) + " < /dev/null", "", out, err);
    EXPECT_EQ(status, 2) << err;
    EXPECT_TRUE(contains(err, "é\\xC2\\x9B2J\\x9B0m.map")) << err;
    EXPECT_EQ(streams::visible(err), err) << "a control byte written as it is";
    ASSERT_FALSE(err.empty());
    for (std::size_t a = 0; a < err.size();) {
        EXPECT_EQ(err.compare(a, 7, "sulvo: "), 0) << err.substr(a);
        const std::size_t b = err.find('\n', a);
        a = b == std::string::npos ? err.size() : b + 1;
    }
}

// Started in a folder that holds neither "paramfiles.in" nor a results
// directory (the repository's root, say): the first thing the run needs is
// the file list, and that is what it names, with the folder and where a run
// starts (not as a record of a file the user never meant).
TEST(StandardStreams, AFolderWithoutTheFileListIsToldSoFirst)
{
    testenv::ScratchDir dir;
    fs::remove_all(dir.results());
    std::string out, err;
    const int status =
        testenv::run("env -u TMPDIR timeout 300 " + std::string(SULVO_BINARY) + " < /dev/null", "", out, err);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "sulvo: the working folder \"" + fs::current_path().string() +
                       "\" holds no file list \"paramfiles.in\": a run starts in a folder that holds one, naming its"
                       " run parameter, mirror and results files (an example's folder, e.g. examples/fp)\n");
    EXPECT_EQ(out, "");
}

// A run started without some of its standard descriptors (closed by the
// shell: `<&-`, `>&-`, `2>&-`). Unguarded, the program's own reader of
// params.in took descriptor 1 or 2 and the check found "standard error" (or
// output) to be the run parameter file: status 2 for a good run. Standard
// input closed reads as the end of input, standard error closed lets the run
// go on (its messages go nowhere), standard output closed is refused as
// closed. Also as the user nobody in a results directory that cannot be
// locked (mode -wx: the directory's opening for the lock fails, and the next
// file the run opens took descriptor 2).
TEST(StandardStreams, AClosedStandardDescriptorIsNoFileOfTheRun)
{
    struct Row {
        const char* what;
        std::string redirect;  // after the program's name
        int status;
        std::string log;    // a line of the log file "log" ("": none written)
        std::string err;    // the whole of "err" ("": none written)
        bool nobody = false;
        bool no_dev_null = false;  // run where /dev/null cannot be opened (an empty /dev)
    };
    const std::string exit_line = " End of terminal input: no Parameter Variation -> Exit\n";
    const Row rows[] = {
        {"standard input and error closed", "<&- > log 2>&-", 0, exit_line, ""},
        {"standard input and output closed", "<&- >&- 2> err", 2, "",
         "sulvo: standard output is closed" + std::string(streams::closed_rule) + "\n"},
        {"standard error closed, as nobody in a results directory that cannot be locked", "< /dev/null > log 2>&-", 0,
         exit_line, "", true},
        // Without /dev/null the descriptors stayed closed, and the run was
        // refused: "standard error is the run parameter file".
        {"standard input and error closed, no /dev/null to open", "<&- > log 2>&-", 0, exit_line, "", false, true},
        {"standard input and output closed, no /dev/null to open", "<&- >&- 2> err", 2, "",
         "sulvo: standard output is closed" + std::string(streams::closed_rule) + "\n", false, true},
        // Standard error's pipe end closed again, the next file the run
        // opened took descriptor 2, the results directory's lock failing:
        // "standard error is the run parameter file", status 2.
        {"standard error closed, as nobody in a results directory that cannot be locked, no /dev/null to open",
         "< /dev/null > log 2>&-", 0, exit_line, "", true, true},
    };
    const bool root = geteuid() == 0;
    const std::string without_dev = in_a_namespace_without("", "/dev");
    for (const Row& c : rows) {
        SCOPED_TRACE(c.what);
        if (c.nobody && !root) continue;
        if (c.no_dev_null && without_dev.empty()) {
            std::cout << "case skipped: no mount namespace with an empty /dev can be made here\n";
            continue;
        }
        testenv::ScratchDir dir;
        write_arm();
        std::string program = SULVO_BINARY;
        if (c.nobody) {
            for (const std::string& d : {dir.path(), dir.results()}) fs::permissions(d, fs::perms::all);
            if (const std::string why = otheruser::cannot_run_in(dir.path()); !why.empty()) {
                std::cout << "case skipped: " << why << "\n";
                continue;
            }
            program = otheruser::kPrefix + otheruser::program();
            fs::permissions(dir.results(), fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                               fs::perms::group_exec | fs::perms::others_write |
                                               fs::perms::others_exec);
        }
        const std::string params = testenv::read_file("params.in");
        std::string out, err;
        const int status = testenv::run("{ " + (c.no_dev_null ? without_dev : std::string()) + "timeout 300 " +
                                            program + " " + c.redirect + "; }",
                                        "", out, err);
        fs::permissions(dir.results(), fs::perms::owner_all);
        EXPECT_EQ(status, c.status) << testenv::read_file("log") << testenv::read_file("err");
        EXPECT_EQ(out + err, "");
        EXPECT_EQ(testenv::read_file("params.in"), params);
        EXPECT_EQ(testenv::read_file("err"), c.err);
        const std::string log = testenv::read_file("log");
        EXPECT_TRUE(contains(log, c.log)) << log;
        if (c.nobody) {
            EXPECT_TRUE(contains(log, "it cannot be locked (this user may not read it)")) << log;
        }
        if (c.status == 0) {
            EXPECT_TRUE(fs::exists(dir.results() + "/results.out"));
        }
    }
}

// Without /dev/null to open (an empty /dev), a closed standard descriptor
// is put on an end of a pipe of the run's own and stays there: standard
// output closed and standard error open (the pipe's ends are descriptors 1
// and 3, the end kept is 3, put on 1), standard error closed and standard
// output open. The descriptor is looked at while the run waits at the
// opening of its run parameter file, a named pipe, after the check of its
// streams and the hold of its results directory. Closed in place of the
// pipe's other end, the descriptor went to the next file the run opened (its
// results directory, opened for its lock): bytes of the stream would go into
// a file of the run, and the check of the streams takes such a file for the
// stream (as nobody, where that lock fails: "standard error is the run
// parameter file").
TEST(StandardStreams, AClosedStandardDescriptorStaysOnAPipeWithoutDevNull)
{
    struct Row {
        const char* what;
        int fd;  // the descriptor closed
        std::string redirect;
        int status;
        std::string err;  // the whole of "err"
    };
    const Row rows[] = {
        {"standard output closed, standard error open", 1, ">&- 2> err", 2,
         "sulvo: standard output is closed" + std::string(streams::closed_rule) + "\n"},
        {"standard error closed, standard output open", 2, "> log 2>&-", 0, ""},
    };
    const std::string without_dev = in_a_namespace_without("", "/dev");
    if (without_dev.empty()) GTEST_SKIP() << "no mount namespace with an empty /dev can be made here";
    for (const Row& c : rows) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_arm();
        const std::string params = testenv::read_file("params.in");
        fs::remove("params.in");
        ASSERT_EQ(mkfifo("params.in", 0644), 0);
        // The run's process id, written by the shell that becomes the run.
        const std::string command = "{ " + without_dev + "timeout 300 sh -c 'echo $$ > run.pid && exec \"$0\"' " +
                                    SULVO_BINARY + " " + c.redirect + "; }";
        std::atomic<bool> ended{false};
        int status = -1;
        std::string out, err;
        std::thread run([&] {
            status = testenv::run(command, "", out, err);
            ended = true;
        });
        int writer = -1;
        deadline::wait_for(
            [&] { return (writer = open("params.in", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, deadline::kRun,
            "the run's opening of params.in", [&] { return ended.load(); });
        std::string held = "nothing (no run seen)";
        if (writer >= 0) {
            const std::string pid = testenv::read_file("run.pid");
            char link[PATH_MAX] = {};
            const ssize_t n = readlink(("/proc/" + pid.substr(0, pid.find('\n')) + "/fd/" + std::to_string(c.fd)).c_str(),
                                       link, sizeof link - 1);
            held = n > 0 ? std::string(link, n) : "closed";
            fcntl(writer, F_SETFL, 0);
            EXPECT_EQ(write(writer, params.data(), params.size()), static_cast<ssize_t>(params.size()));
            close(writer);
        }
        run.join();
        EXPECT_TRUE(held.rfind("pipe:", 0) == 0) << "descriptor " << c.fd << " of the run holds " << held;
        EXPECT_EQ(status, c.status) << out << err << testenv::read_file("log");
        EXPECT_EQ(out + err, "");
        EXPECT_EQ(testenv::read_file("err"), c.err);
    }
}

// The run reads the file list, the run parameter file and the mirror file no
// further than the check of the streams looks into them (4 MiB, 4096 lines
// that hold more than blanks): a record beyond is refused, naming the bound,
// and the file it would name is never read. The run read 256 MiB of line
// ends before the file list's records for 22 s and went on; it read a map
// named below 4.2 MB of blank lines of the mirror file, with which the
// streams had never been compared. Read without its bound, the run parameter
// file gave the run a beam file named below 5 MB of line ends, which the
// check had never seen, and its bad wavelength was refused, a message that
// "2>>" appended to that beam file.
TEST(StandardStreams, TheRunReadsNoRecordBeyondTheLook)
{
    struct Row {
        const char* what;
        std::string edit;     // a shell command that puts the blank lines in
        std::string refusal;  // the start of the message
        std::map<std::string, std::string> par = {};  // records of params.in changed
    };
    const std::string beyond = ": lies beyond the first 4194304 bytes (4 MiB) of the file";
    const Row rows[] = {
        {"the file list's records after 5 MB of line ends",
         "{ head -c 5000000 /dev/zero | tr '\\0' '\\n'; cat paramfiles.in; } > list && mv list paramfiles.in",
         "sulvo: file \"paramfiles.in\", record 4194305 (filene0)" + beyond},
        {"the mirror file's map record after 4.2 MB of line ends",
         "sed -n '/ndefich12/=' mirrors.in > at && { head -n $(( $(cat at) - 1 )) mirrors.in; head -c 4200000 "
         "/dev/zero | tr '\\0' '\\n'; tail -n +$(cat at) mirrors.in; } > m && mv m mirrors.in",
         "sulvo: file \"mirrors.in\", record "},
        {"the run parameter file's records after its title and 5 MB of line ends, a flat-top beam, a bad wavelength",
         "{ head -n 1 params.in; head -c 5000000 /dev/zero | tr '\\0' '\\n'; tail -n +2 params.in; } > p && "
         "mv p params.in",
         "sulvo: file \"params.in\", record ", {{"base", "FM"}, {"filene0_fm", "beam.dat"}, {"lambda", "-1"}}},
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(c.what);
        testenv::ScratchDir dir;
        write_arm(c.par);
        std::string out, err;
        ASSERT_EQ(testenv::run(c.edit, "", out), 0) << out;
        const int status =
            testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) + " < /dev/null; }", "", out, err);
        EXPECT_EQ(status, 2) << out << err;
        EXPECT_TRUE(contains(err, c.refusal)) << err;
        EXPECT_TRUE(contains(err, beyond)) << err;
        EXPECT_FALSE(fs::exists(dir.results() + "/e0")) << "the run went on";
    }
}

// In a case folder, the log written to "results.out", the name that the
// file list's third record gives the results file, which lies in the
// results directory: the run never reads a file of that name. The look
// ahead took every name of the file list for an input, and refused the log
// (status 2, "standard output is the file "results.out" named by
// "paramfiles.in"").
TEST(StandardStreams, ALogNamedLikeTheResultsFileIsNoInput)
{
    testenv::ScratchDir dir;
    write_arm();
    std::string out, err;
    const int status =
        testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) + " > results.out < /dev/null; }", "", out, err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out + err, "");
    const std::string log = testenv::read_file("results.out");
    EXPECT_TRUE(contains(log, " End of terminal input: no Parameter Variation -> Exit\n")) << log;
    EXPECT_TRUE(fs::exists(dir.results() + "/results.out"));
}

// A map named where the look ahead must still find it, and a bad record
// (ndimx) that ends the run before it reads the mirror file: by its absolute
// path, or a named pipe in the map directory, standard error opened on it
// (read and write, which never waits). Each is refused as the map file,
// status 2, and nothing is written into it; the pipe, held open by the test,
// has no byte to give.
TEST(StandardStreams, AMapByItsAbsolutePathOrAPipeIsNoStream)
{
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a named pipe in the map directory" : "a map named by its absolute path");
        testenv::ScratchDir dir;
        const std::string map = pipe ? "./CARTES/pipe.map" : dir.path() + "/CARTES/etm_surface.map";
        write_arm({{"ndimx", "33"}}, {{"ndefich12", pipe ? "pipe.map" : map}});
        int held = -1;
        if (pipe) {
            ASSERT_EQ(mkfifo("CARTES/pipe.map", 0600), 0);
            held = open("CARTES/pipe.map", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(held, 0);
        }
        const std::string before = pipe ? "" : testenv::read_file(map);
        std::string out, err;
        const int status = testenv::run("{ timeout 300 " + std::string(SULVO_BINARY) + (pipe ? " 2<> " : " 2>> ") +
                                            map + " < /dev/null; }",
                                        "", out, err);
        EXPECT_EQ(status, 2) << out << err;
        EXPECT_TRUE(contains(out, "sulvo: standard error is the map file \"" + map + "\"" + kRule + "\n")) << out;
        if (pipe) {
            char b[256];
            const ssize_t n = read(held, b, sizeof b);
            EXPECT_EQ(n, -1) << std::string(b, n > 0 ? std::size_t(n) : 0);
            close(held);
        } else {
            EXPECT_EQ(testenv::read_file(map), before);
        }
    }
}

// A stop pending at the start: a launcher blocks SIGTERM, sends it to
// itself, points standard error at an input (appending) and executes the
// program, which lets the signal in at its installation. The stop cut the
// look-ahead for the inputs short and passed for an unreadable file list, so
// its report was appended to params.in. It waits for the check: standard
// error is refused, the report goes to standard output, status 143. The same
// with the file list's records after 70000 blank lines, beyond the part of it
// the first look read: the report went into the run parameter file, the
// mirror file or the map; and with the map's record of the mirror file after
// a megabyte of line ends. The stop waits for the look's own work, not for
// the clock: waiting 0.1 s by the clock, the look behind the blank lines was
// cut short on a busy machine (302 of 600 runs of this test, 30 side by side
// at a load of 26 to 34), both streams refused and the stop said nowhere.
TEST(StandardStreams, AStopPendingAtTheStartWritesNoInput)
{
    enum class Blank { none, list, mirror };
    struct Row {
        const char* input;  // standard error appended to it
        const char* words;  // the input, in the words of the refusal
        Blank blank;        // the file list's records after 70000 blank lines, or the map's record after 1 MB of them
    };
    const Row rows[] = {
        {"params.in", "the run parameter file \"params.in\"", Blank::none},
        {"params.in", "the run parameter file \"params.in\"", Blank::list},
        {"mirrors.in", "the mirror file \"mirrors.in\"", Blank::list},
        {"CARTES/etm_surface.map", "the map file \"./CARTES/etm_surface.map\"", Blank::list},
        {"CARTES/etm_surface.map", "the map file \"./CARTES/etm_surface.map\"", Blank::mirror},
    };
    for (const Row& c : rows) {
        const char* blank = c.blank == Blank::list     ? ", the file list's records after 70000 blank lines"
                            : c.blank == Blank::mirror ? ", the map's record after 1 MB of blank lines"
                                                       : "";
        SCOPED_TRACE(std::string(c.input) + blank);
        testenv::ScratchDir dir;
        write_arm();
        if (c.blank == Blank::list)
            testenv::write_file("paramfiles.in", std::string(70000, '\n') + testenv::read_file("paramfiles.in"));
        if (c.blank == Blank::mirror) {
            const std::string m = testenv::read_file("mirrors.in");
            const std::size_t at = m.find("etm_surface.map");
            ASSERT_NE(at, std::string::npos);
            testenv::write_file("mirrors.in", m.substr(0, at) + std::string(1000000, '\n') + m.substr(at));
        }
        const std::string before = testenv::read_file(c.input);
        const pid_t pid = fork();
        if (pid == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
            kill(getpid(), SIGTERM);
            const int in = open("/dev/null", O_RDONLY), out = open("out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(c.input, O_WRONLY | O_APPEND);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(99);
            char* const argv[] = {const_cast<char*>(SULVO_BINARY), nullptr};
            execv(argv[0], argv);
            _exit(98);
        }
        ASSERT_GT(pid, 0);
        const std::optional<int> st =
            deadline::wait_child(pid, deadline::kRun, "the program started with SIGTERM pending");
        ASSERT_TRUE(st.has_value());
        const std::string out = testenv::read_file("out.log");
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 143) << *st << ": " << out;
        EXPECT_EQ(testenv::read_file(c.input), before) << c.input << " changed";
        EXPECT_TRUE(contains(out, "sulvo: standard error is " + std::string(c.words) + kRule +
                                      "\nsulvo: stopped by SIGTERM, the start-up, at the check of the standard"
                                      " streams"))
            << out;
    }
}

// The start-up's second look at the streams, with the inputs the run has
// read: a run parameter file that is a named pipe is read by the run alone,
// so the first look could not learn the beam file it names. Standard error
// appended to that beam file and an error after the run parameters (a map
// that is missing): refused at the second look, the beam file untouched.
// Without that look the error line went into the beam file.
TEST(StandardStreams, TheStartUpLooksAgainWithTheInputsItHasRead)
{
    testenv::ScratchDir dir;
    write_arm({{"base", "FM"}, {"filene0_fm", "beam.dat"}});
    fs::remove("CARTES/etm_surface.map");
    const std::string params = testenv::read_file("params.in"), beam = testenv::read_file("CARTES/beam.dat");
    const testenv::FifoWriter writer("params.in", params);
    ASSERT_TRUE(writer.started());
    std::string out, err;
    const int status = testenv::run(
        "{ timeout 300 " + std::string(SULVO_BINARY) + " 2>> CARTES/beam.dat < /dev/null; }", "", out, err);
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(testenv::read_file("CARTES/beam.dat"), beam) << "the beam file changed";
    EXPECT_TRUE(contains(out, "sulvo: standard error is the beam file \"./CARTES/beam.dat\"" + kRule + "\n")) << out;
}

// The file list given as a pipe, which the check's look never reads (the
// run reads it once): a named pipe, a link to one, or /dev/fd/3 open on a
// pipe. Standard error appended to an input the file list names (the run
// parameter file, the mirror file) or that those name (the map, the beam
// file), and an error of the run parameter file that comes before the
// start-up's comparison (a bad wavelength, a grid count that is no power of
// two): the streams are compared with each input as soon as the file list
// has named it, so the refusal is said on standard output, status 2, and no
// input changes. Without that comparison the error was appended to the input.
TEST(StandardStreams, AFileListGivenAsAPipeLetsNoErrorIntoAnInput)
{
    enum class Pipe { fifo, link, descriptor };
    const std::pair<Pipe, const char*> pipes[] = {
        {Pipe::fifo, "a named pipe"},
        {Pipe::link, "a link to a named pipe"},
        {Pipe::descriptor, "/dev/fd/3 of a pipe"}};
    struct Target {
        std::string file, refused;
        std::map<std::string, std::string> par;
    };
    const std::map<std::string, std::string> flat_top = {{"base", "FM"}, {"filene0_fm", "beam.dat"}};
    const Target targets[] = {
        {"params.in", "the run parameter file \"params.in\"", {}},
        {"mirrors.in", "the mirror file \"mirrors.in\"", {}},
        {"CARTES/etm_surface.map", "the map file \"./CARTES/etm_surface.map\"", {}},
        {"CARTES/beam.dat", "the beam file \"./CARTES/beam.dat\"", flat_top},
    };
    const std::pair<const char*, const char*> errors[] = {{"lambda", "-1"}, {"ndimx", "33"}};
    const char* const inputs[] = {"params.in", "mirrors.in", "CARTES/etm_surface.map", "CARTES/beam.dat"};
    for (const auto& [pipe, pipe_words] : pipes)
        for (const Target& t : targets)
            for (const auto& [record, value] : errors) {
                SCOPED_TRACE(std::string(pipe_words) + ", " + record + " " + value + ", standard error appended to " +
                             t.file);
                testenv::ScratchDir dir;
                std::map<std::string, std::string> par = t.par;
                par[record] = value;
                write_arm(par);
                std::map<std::string, std::string> before;
                for (const char* f : inputs) before[f] = testenv::read_file(f);
                const std::string list = testenv::read_file("paramfiles.in");
                fs::remove("paramfiles.in");
                std::optional<testenv::FifoWriter> writer;
                // Standard input /dev/null, the dialogue's end, after the
                // descriptor 3 that /dev/fd/3 reads (a pipe of its own).
                std::string command = "timeout 300 " + std::string(SULVO_BINARY) + " 2>> " + t.file;
                std::string input = " < /dev/null";
                if (pipe == Pipe::fifo) writer.emplace("paramfiles.in", list);
                if (pipe == Pipe::link) {
                    writer.emplace("list.fifo", list);
                    ASSERT_EQ(symlink("list.fifo", "paramfiles.in"), 0);
                }
                if (pipe == Pipe::descriptor) {
                    testenv::write_file("list.txt", list);
                    ASSERT_EQ(symlink("/dev/fd/3", "paramfiles.in"), 0);
                    command = "cat list.txt | " + command;
                    input = " 3<&0" + input;
                }
                if (writer) {
                    ASSERT_TRUE(writer->started());
                }
                std::string out, err;
                const int status = testenv::run("{ " + command + input + "; }", "", out, err);
                EXPECT_EQ(status, 2) << out << err;
                EXPECT_TRUE(contains(out, "sulvo: standard error is " + t.refused + kRule + "\n")) << out;
                EXPECT_EQ(err, "");
                for (const char* f : inputs) EXPECT_EQ(testenv::read_file(f), before[f]) << f << " changed";
            }
}
