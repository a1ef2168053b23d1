#include "driver/runfiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/kinds.hpp"
#include "interferometers/fulldetector_stages.hpp"
#include "interferometers/pemlotot.hpp"
#include "mirrors/mirrors.hpp"
#include "files/dirlock.hpp"
#include "files/lookahead.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/validate.hpp"
#include "files/outputs.hpp"
#include "beams/init.hpp"
#include "files/wholefile.hpp"

namespace sulvo::runfiles {

using textio::trim;

bool link_loop(const std::string& path) { return textio::resolve_links(path).loop; }

std::string not_writable_kind(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) return "";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    return "";
}

std::pair<std::size_t, std::size_t> shared_file(const std::vector<std::string>& paths, std::string_view stop_at)
{
    // textio::same_file, by lookup rather than by pairs: a name meets the
    // first earlier name of its path and the first earlier name of its file
    // (device and inode), and the earlier of the two is the first name it
    // shares a file with. A character device shares none, so it is neither
    // looked up nor kept.
    struct FileHash {
        std::size_t operator()(const std::pair<dev_t, ino_t>& f) const noexcept
        {
            return std::hash<unsigned long long>()(static_cast<unsigned long long>(f.second) * 1000003u ^
                                                   static_cast<unsigned long long>(f.first));
        }
    };
    std::unordered_map<std::string, std::size_t> by_path;
    std::unordered_map<std::pair<dev_t, ino_t>, std::size_t, FileHash> by_file;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        stopsignal::check(stop_at);
        const textio::FileId id = textio::file_id(paths[k]);
        if (id.device) continue;
        std::size_t first = k;
        if (!id.path.empty())
            if (const auto it = by_path.find(id.path); it != by_path.end()) first = it->second;
        if (id.exists)
            if (const auto it = by_file.find({id.dev, id.ino}); it != by_file.end()) first = std::min(first, it->second);
        if (first != k) return {first, k};
        if (!id.path.empty()) by_path.emplace(id.path, k);
        if (id.exists) by_file.emplace(std::pair{id.dev, id.ino}, k);
    }
    return {0, 0};
}

namespace {

using Written = std::vector<KindFile>;

// History files (written record by record), then field files (written whole).
void add_files(Written& v, std::initializer_list<std::string> history, const std::vector<std::string>& fields = {})
{
    for (const std::string& h : history) v.push_back({h, false});
    for (const std::string& f : fields) v.push_back({f, true});
}

Written full_detector_files()
{
    std::vector<std::string> fields;
    // The twelve field files of the carrier report.
    for (const propag::fulldet::ResultFile& f : propag::fulldet::result_files) fields.push_back(std::string(f.base) + "C");
    Written v;
    add_files(v, {"storypow", "storyarg", "storyerr"}, fields);
    return v;
}

Written video_sideband_files()
{
    Written v;
    add_files(v, {"storypowC", "storyargC", "storyerrC"});
    for (const propag::vsb::Component& c : propag::vsb::components()) {
        if (c.history && *c.history) add_files(v, {c.history});
        add_files(v, {}, propag::vsb::field_files(c));
    }
    return v;
}

Files g_files;

// Records of "paramfiles.in" that hold the three names (1, 2, 3 unless blank
// lines come between them).
long g_name_records[3] = {1, 2, 3};

// The roles of the inputs besides the two the file list gives
// (textio::run_parameter_file_role, textio::mirror_file_role).
constexpr const char* file_list_role = "the file list";
constexpr const char* beam_file_role = "the beam file";
constexpr const char* map_file_role = "the map file";

// An input in the words of the messages: its role and its name, "the mirror
// file \"mirrors.in\"". The check of the standard streams and the start-up's
// check of the outputs name the inputs so.
std::string input_words(const char* role, const std::string& path) { return std::string(role) + " \"" + path + "\""; }

void add(std::vector<File>& set, const std::string& path, const std::string& what, const std::string& named_in,
         long record, bool whole = false)
{
    set.push_back({path, what, named_in, record, textio::file_id(path), whole});
}

// An output of the run: where its name leads and the file there are kept by
// its record alone (textio::remember_checked), the one the run checks every
// opening against, so that no second copy can tell another story.
void add_output(std::vector<File>& set, const std::string& path, const std::string& what,
                const std::string& named_in, long record, bool whole)
{
    textio::remember_checked(path);
    set.push_back({path, what, named_in, record, {}, whole});
}

// The file a File denotes: an output's is its record's.
textio::FileId id_of(const File& f, bool output) { return output ? textio::checked_file(f.path) : f.id; }

// The files open when the run started (note_open_files), one File each.
std::vector<File> g_open;

// The descriptors open in this process, lowest first: the entries of
// /proc/self/fd (less the one that lists them), or, without /proc, every
// number up to the descriptor limit that fstat accepts.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(d);
        std::sort(fds.begin(), fds.end());
        return fds;
    }
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const long max = limit > 0 ? std::min(limit, 65536L) : 1024;
    struct stat st = {};
    for (int fd = 0; fd < max; ++fd)
        if (::fstat(fd, &st) == 0) fds.push_back(fd);
    return fds;
}

// The file open on descriptor `fd`, when it is one an output could replace:
// a file with a name (a log, the answers of the dialogue, a file another
// program passed on). A terminal or /dev/null is a device; an anonymous pipe
// or a socket ("pipe:[...]" in /proc) has no name an output could reach, a
// directory is no output. Without /proc the file has no path: it is compared
// as the file itself (device and inode).
void add_open(std::vector<File>& set, int fd)
{
    const textio::FileId id = textio::descriptor_id(fd);
    if (!id.exists || id.device || (!id.path.empty() && id.path[0] != '/')) return;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return;
    const std::string name = fd == 0   ? "standard input"
                             : fd == 1 ? "standard output"
                             : fd == 2 ? "standard error"
                                       : "descriptor " + std::to_string(fd);
    File f{id.path, "the file open on " + name + (id.path.empty() ? "" : ", \"" + id.path + "\""), "", 0, id};
    f.fd = fd;
    set.push_back(std::move(f));
}

// What an output may not do to the file open on descriptor `fd`.
std::string open_file_rule(int fd)
{
    if (fd == 1 || fd == 2)
        return "an output of the run may not replace the log that standard output or standard error writes";
    if (fd == 0) return "an output of the run may not replace the file that standard input reads";
    return "an output of the run may not replace a file it holds open from its start (a descriptor inherited "
           "from the program that started it)";
}

// The results directory path of an output name.
std::string out_path(const std::string& name) { return std::string(trim(init::get_tmp_filename(name))); }

// The inputs of the run as far as their names are known: the file list; the
// run parameter and mirror files once the file list is read; when `all` (the
// run parameters read, the beam file's name not yet given its directory), the
// beam file and the maps the mirror file names, when it can be read.
std::vector<File> known_inputs(bool all)
{
    std::vector<File> in;
    const std::string param(trim(init::filene0)), mir(trim(init::filenmir));
    add(in, "paramfiles.in", input_words(file_list_role, "paramfiles.in"), "", 0);
    if (!param.empty())
        add(in, param, input_words(textio::run_parameter_file_role, param), "paramfiles.in", g_name_records[0]);
    if (mir.empty()) return in;
    add(in, mir, input_words(textio::mirror_file_role, mir), "paramfiles.in", g_name_records[1]);
    if (!all) return in;
    if (textio::same(init::base, "FM") && !textio::same(init::filene0_fm, "nomap")) {
        const std::string b(trim(init::get_map_filename(init::filene0_fm)));
        add(in, b, input_words(beam_file_role, b), param, 0);
    }
    // The map names come from the mirror file, read for them alone: its bad
    // records are reported when the start-up reads it for the mirrors, after
    // the input beam is built.
    for (const std::string& m : mirrors::map_files()) add(in, m, input_words(map_file_role, m), mir, 0);
    return in;
}


}  // namespace

std::vector<KindFile> kind_files(std::string_view kind)
{
    Written v;
    if (kind == "FP") add_files(v, {"FPconvCAR"});
    if (kind == "DC") add_files(v, {"DCstory1pow", "DCstory1arg", "DCstory1err"});
    if (kind == "CITF") add_files(v, {"story"}, {"erec", "esrec", "edf", "etr1", "etr2", "eRrec"});
    if (kind == "Main" || kind == "Main&ASB") v = full_detector_files();
    if (kind == "Main&VSB") v = video_sideband_files();
    if (kind == "Free") {
        // The scan's table, written record by record, before the detector's files.
        add_files(v, {free_scan_file});
        const Written d = full_detector_files();
        v.insert(v.end(), d.begin(), d.end());
    }
    return v;
}

const File* Files::clash(const std::string& path) const
{
    const textio::FileId id = textio::file_id(path);
    for (const std::vector<File>* set : {&inputs, &outputs, &open_files})
        for (const File& f : *set)
            if (textio::same_file(id, id_of(f, set == &outputs))) return &f;
    return nullptr;
}

const Files& current() { return g_files; }

Identities::Identities(const Files& files)
{
    std::size_t order = 0;
    for (const std::vector<File>* set : {&files.inputs, &files.outputs, &files.open_files})
        for (const File& f : *set) {
            const textio::FileId id = id_of(f, set == &files.outputs);
            ++order;
            if (id.device) continue;
            if (!id.path.empty()) by_path_.emplace(id.path, std::pair{order, &f});
            if (id.exists) by_file_.emplace(std::pair{id.dev, id.ino}, std::pair{order, &f});
        }
}

const File* Identities::of(const textio::FileId& id) const
{
    if (id.device) return nullptr;
    const std::pair<std::size_t, const File*>* first = nullptr;
    if (const auto p = by_path_.find(id.path); !id.path.empty() && p != by_path_.end()) first = &p->second;
    if (const auto f = by_file_.find({id.dev, id.ino}); id.exists && f != by_file_.end())
        if (!first || f->second.first < first->first) first = &f->second;
    return first ? first->second : nullptr;
}

void note_open_files()
{
    std::vector<File> open;
    for (const int fd : open_descriptors()) add_open(open, fd);
    g_open = std::move(open);
}

namespace {

// The file list must be in the working folder: a run started elsewhere (the
// project's root, say) is told where it is and where a run starts, rather
// than that a record of a file it never meant cannot be read.
void need_file_list_here()
{
    struct stat st = {};
    if (::lstat("paramfiles.in", &st) == 0 || errno != ENOENT) return;
    std::error_code ec;
    const std::filesystem::path wd = std::filesystem::current_path(ec);
    const std::string where = ec ? "the working folder" : "the working folder \"" + wd.string() + "\"";
    throw textio::RunError(2, "sulvo: " + where + " holds no file list \"paramfiles.in\": a run starts in a folder"
                              " that holds one, naming its run parameter, mirror and results files (an example's"
                              " folder, e.g. examples/fp)");
}

// An input file that the file list names and that cannot be read is named
// with the record that named it, not as a record of its own.
void need_named_input(const std::string& path, long record, const char* record_name)
{
    if (::access(path.c_str(), R_OK) == 0) return;
    const int err = errno;
    throw textio::RunError(2, "sulvo: file \"" + path + "\", named by record " + std::to_string(record) + " (" +
                                  record_name + ") of \"paramfiles.in\": cannot be opened for reading (" +
                                  textio::why_failed(err) + ")");
}

// A file the look may read: a regular file. A pipe or a device is never
// opened there: the run reads it once, and what the look took would be
// lost to it.
bool plain_file(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One input of the look, looked up (textio::file_id) into `in`. A stop is
// looked for first, for a name may lead through thousands of folders.
void note_input(std::vector<textio::NamedFile>& in, const std::string& path, const std::string& what)
{
    stopsignal::check_in_look(stopsignal::stream_check);
    in.push_back({textio::file_id(path), what});
}

// `file` and the files it names, into `in`: every file of the map directory
// (or at an absolute path) that the first word of one of its lines names,
// whatever record it is (a record missing or added above the name's moves
// it) and whatever its line holds (a line at fault is refused by the run,
// its message written on standard error). A pipe is read by the run alone.
template <class Named>
void look_into(std::vector<textio::NamedFile>& in, const std::string& file, const std::string& what,
               const Named& named_what)
{
    note_input(in, file, what);
    for (const std::string& f : init::files_named_in(file)) note_input(in, f, named_what(f));
}

// The input that record `k` (0 or 1) of the file list names, `file`, and
// the files it names: the beam file of the run parameter file, the maps of
// the mirror file.
void look_into_input(std::vector<textio::NamedFile>& in, int k, const std::string& file)
{
    if (k == 0)
        look_into(in, file, input_words(textio::run_parameter_file_role, file),
                  [](const std::string& b) { return input_words(beam_file_role, b); });
    else
        look_into(in, file, input_words(textio::mirror_file_role, file),
                  [](const std::string& m) { return input_words(map_file_role, m); });
}

}  // namespace

void read_file_list()
{
    need_file_list_here();
    textio::RecordReader r("paramfiles.in");
    // No further than the check of the standard streams looked: every name
    // the run takes from it was compared with the streams.
    r.within_look();
    // The records keep their names for the start-up's checks of the files
    // they name.
    r.keep_names();
    std::string* names[3] = {&init::filene0, &init::filenmir, &init::filenout};
    const char* const record_names[3] = {"filene0", "filenmir", "filenout"};
    // The two input files are opened by their names as they stand (an
    // absolute path included); the results file lies in the results directory.
    const validate::NameUse uses[3] = {validate::plain_name(textio::run_parameter_file_role, 80),
                                       validate::plain_name(textio::mirror_file_role, 80),
                                       init::output_name("the results file", 80)};
    // A file list that the check's look could not read (a pipe, read by the
    // run alone) named none of its files to that check: each input it names
    // is looked into as soon as its name is read, before the run opens it,
    // and the streams compared with what that look finds, so that no error
    // met later is written into one.
    const bool unlooked = !plain_file("paramfiles.in");
    for (int k = 0; k < 3; ++k) {
        validate::read_name(r, *names[k], record_names[k], uses[k]);
        g_name_records[k] = r.record();
        if (unlooked && k < 2)
            streams::look_further(
                [k, file = std::string(trim(*names[k]))](std::vector<textio::NamedFile>& in) {
                    look_into_input(in, k, file);
                },
                k == 1);
    }
    // The roles of the two inputs, which their readers name in the refusals
    // that a file read in the role of the other (the names swapped) meets.
    textio::note_role(textio::run_parameter_file_role, *names[0], "paramfiles.in",
                      {g_name_records[0], record_names[0]});
    textio::note_role(textio::mirror_file_role, *names[1], "paramfiles.in", {g_name_records[1], record_names[1]});
    const std::string param(trim(init::filene0));
    const std::string mir(trim(init::filenmir));
    need_named_input(param, g_name_records[0], record_names[0]);
    // The mirror file is read at every build of the mirrors (the start-up's,
    // each point of a variation), and for its map names before: a pipe gives
    // its text once, and its next reading would wait for ever.
    struct stat st = {};
    if (::stat(mir.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        textio::input_error("paramfiles.in", g_name_records[1],
                            "the mirror file \"" + mir + "\" is a FIFO (named pipe): the run reads the mirror file"
                            " again for every build of the mirrors, which a pipe cannot give (give it a regular file)");
    // The name and the comment as standard error shows them: a control
    // byte of the record is no command to the terminal.
    if (!r.comment().empty())
        textio::say(streams::visible(
            (textio::Rec() << "warning: file \"paramfiles.in\", " + textio::record_words({r.last()}) +
                                  ": the results file is \"" + init::results_path() + "\"; the rest of the record, \"" +
                                  r.comment() + "\", is read as a comment (a name with blanks is written in quotes)")
                .str()));
}

void stream_inputs(std::vector<textio::NamedFile>& in)
{
    note_input(in, "paramfiles.in", input_words(file_list_role, "paramfiles.in"));
    // The file list's two input names, read as read_file_list reads them and
    // as far (within_look); a file list that cannot be read names nothing
    // (the run says so when it reads it).
    std::string param, mir;
    if (textio::LookInput list("paramfiles.in", textio::look_ahead_bytes); list.good()) {
        try {
            textio::RecordReader r(list, "paramfiles.in");
            r.within_look();
            validate::read_name(r, param, "filene0", validate::plain_name(textio::run_parameter_file_role, 80));
            param = std::string(trim(param));
            validate::read_name(r, mir, "filenmir", validate::plain_name(textio::mirror_file_role, 80));
            mir = std::string(trim(mir));
        } catch (const stopsignal::Stopped&) {
            throw;
        } catch (const textio::RunError&) {
        }
    }
    // Each input and the files it names (look_into).
    std::vector<std::string> looked_at;
    for (const int k : {0, 1})
        if (const std::string& file = k == 0 ? param : mir; !file.empty()) {
            looked_at.push_back(file);
            look_into_input(in, k, file);
        }
    // Every other file that the file list's first two records name, the two
    // the run opens as files whatever they hold: the name a line at fault was
    // meant to give (a record the reader refuses, the run ends there), with
    // the files it names. The third record names an output in the results
    // directory, and a line after it is never read as a file.
    textio::first_words(
        "paramfiles.in",
        [&](std::string_view word) {
            const std::string f(word);
            if (std::find(looked_at.begin(), looked_at.end(), f) != looked_at.end()) return;
            stopsignal::check_in_look(stopsignal::stream_check);
            if (!plain_file(f)) return;
            look_into(in, f, "the file \"" + f + "\" named by \"paramfiles.in\"",
                      [&f](const std::string& b) { return "the file \"" + b + "\" named by \"" + f + "\""; });
        },
        2, textio::look_ahead_bytes);
}

void require_mirror_file()
{
    need_named_input(std::string(trim(init::filenmir)), g_name_records[1], "filenmir");
}

void require_file_list()
{
    // Opened as the file list is read, so that a missing or unreadable one
    // is named as it will be; a pipe is left for the reading itself.
    need_file_list_here();
    struct stat st = {};
    if (::stat("paramfiles.in", &st) != 0 || ::access("paramfiles.in", R_OK) != 0) textio::RecordReader r("paramfiles.in");
}

void check_startup()
{
    Files f;
    f.inputs = known_inputs(true);
    // The log must not be written into an input: the streams, checked with
    // what could be known before the run read its inputs, are compared with
    // the inputs as it has read them, before a line of the run is written
    // (the lines of start-up are held until here).
    // They are kept, with the file standard input reads, for the openings of
    // outputs during the run: no output is written into one, whatever name
    // it has come to reach it by.
    std::vector<textio::NamedFile> named;
    for (const File& i : f.inputs) named.push_back({i.id, i.what});
    streams::confirm(std::move(named));

    const std::string results = init::results_path();
    // Every output where start-up found it: written there or not at all, so
    // that a link or a pipe put in its place during the run is refused at its
    // opening.
    add_output(f.outputs, results, "the results file \"" + results + "\"", "paramfiles.in", g_name_records[2], false);
    add_output(f.outputs, out_path("e0"), "the field file \"" + out_path("e0") + "\" of the input beam", "", 0, true);
    const std::string kind(trim(init::simu));
    for (const KindFile& k : kind_files(kind))
        add_output(f.outputs, out_path(k.name), "the file \"" + out_path(k.name) + "\" that the kind " + kind + " writes",
            "", 0, k.whole);
    // Every file the run was started with open (standard input, output and
    // error, any other descriptor it inherited): an output that leads to one
    // (through /proc/self/fd/N, or the file's own name) would be renamed over
    // it or mixed into it, a log or the answers the dialogue reads.
    f.open_files = g_open;

    // Every output against every input and against every other output. The
    // message is given at the record that named the file, when one did (the
    // results file's); otherwise at the first of the two names.
    auto refuse = [](const File& named, const File& other) {
        const File& at = named.named_in.empty() ? other : named;
        const File& by = &at == &named ? other : named;
        const std::string rule = ": an output of the run may not replace an input or another output";
        if (at.named_in.empty()) textio::input_error(at.path, 0, "is " + by.what + rule);
        textio::input_error(at.named_in, at.record, at.what + " is " + by.what + rule);
    };
    // A loop, a pipe or a socket is refused where it is found.
    auto refuse_kind = [](const File& o, const std::string& kind, const std::string& rule) {
        textio::input_error(o.named_in.empty() ? o.path : o.named_in, o.record,
                            (o.named_in.empty() ? std::string() : o.what + " ") + kind +
                                (rule.empty() ? "" : ": " + rule));
    };
    for (const File& o : f.outputs) {
        if (link_loop(o.path))
            refuse_kind(o, "is a symbolic link that leads round in a loop",
                        "an output of the run must name a file it can write");
        if (const std::string kind = not_writable_kind(o.path); !kind.empty()) refuse_kind(o, kind, output_kind_rule);
    }
    std::vector<textio::FileId> out_ids;
    for (const File& o : f.outputs) out_ids.push_back(id_of(o, true));
    for (std::size_t k = 0; k < f.outputs.size(); ++k)
        for (const File& i : f.inputs)
            if (textio::same_file(out_ids[k], i.id)) refuse(f.outputs[k], i);
    for (std::size_t k = 0; k < f.outputs.size(); ++k)
        for (std::size_t j = 0; j < k; ++j)
            if (textio::same_file(out_ids[j], out_ids[k])) refuse(f.outputs[k], f.outputs[j]);
    for (std::size_t k = 0; k < f.outputs.size(); ++k)
        for (const File& l : f.open_files)
            if (textio::same_file(out_ids[k], l.id)) refuse_kind(f.outputs[k], "is " + l.what, open_file_rule(l.fd));
    // A file another run writes (reached through a name in a folder of that
    // run's, or a hard link): the two runs would mix their records in it.
    for (const File& o : f.outputs)
        if (textio::held_by_another_run(o.path))
            refuse_kind(o, "is held by another run that writes it", textio::another_run_rule);
    // The final target of every output, as the names are checked: found now,
    // not when the run comes to write it (after the whole computation, for
    // the last field files).
    for (const File& o : f.outputs)
        if (const std::string problem = textio::target_problem(o.path, o.whole); !problem.empty())
            refuse_kind(o, problem, "");
    g_files = std::move(f);
}

}  // namespace sulvo::runfiles
