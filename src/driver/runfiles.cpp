#include "driver/runfiles.hpp"

#include <filesystem>
#include <map>
#include <system_error>

#include <sys/stat.h>

#include "driver/kinds.hpp"
#include "interferometers/fulldetector_stages.hpp"
#include "interferometers/pemlotot.hpp"
#include "mirrors/mirrors.hpp"
#include "toolkit/init.hpp"
#include "toolkit/wholefile.hpp"

namespace sulvo::runfiles {

namespace fs = std::filesystem;
using textio::trim;

namespace {

// The absolute form of a path with "." and ".." resolved and every link along
// it followed, a link whose target does not exist yet included: the file the
// run would write through it. A loop of links keeps the lexical form (no file
// of the run can be reached through it; an output there is refused).
std::string key(const std::string& p)
{
    const textio::Resolved r = textio::resolve_links(p);
    return r.path.empty() ? fs::path(p).lexically_normal().string() : r.path;
}

// Two names of one existing file (hard links included).
bool same_existing(const std::string& a, const std::string& b)
{
    std::error_code e;
    return fs::exists(a, e) && fs::exists(b, e) && fs::equivalent(a, b, e) && !e;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) { return key(a) == key(b) || same_existing(a, b); }

bool link_loop(const std::string& path) { return textio::resolve_links(path).loop; }

std::string not_writable_kind(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) return "";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    return "";
}

std::pair<std::size_t, std::size_t> shared_file(const std::vector<std::string>& paths)
{
    // The first name of each resolved path and of each existing file.
    std::map<std::string, std::size_t> by_name;
    std::map<std::pair<dev_t, ino_t>, std::size_t> by_node;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        struct stat st = {};
        const bool exists = ::stat(paths[k].c_str(), &st) == 0;
        if (exists && S_ISCHR(st.st_mode)) continue;
        if (const auto [at, fresh] = by_name.emplace(key(paths[k]), k); !fresh) return {at->second, k};
        if (!exists) continue;
        if (const auto [at, fresh] = by_node.emplace(std::pair(st.st_dev, st.st_ino), k); !fresh)
            return {at->second, k};
    }
    return {0, 0};
}

namespace {

std::vector<std::string> full_detector_outputs()
{
    std::vector<std::string> v = {"storypow", "storyarg", "storyerr"};
    // The twelve field files of the carrier report.
    for (const propag::fulldet::ResultFile& f : propag::fulldet::result_files) v.push_back(std::string(f.base) + "C");
    return v;
}

std::vector<std::string> video_sideband_outputs()
{
    std::vector<std::string> v = {"storypowC", "storyargC", "storyerrC"};
    for (const propag::vsb::Component& c : propag::vsb::components()) {
        if (c.history) v.emplace_back(c.history);
        for (const std::string& f : propag::vsb::field_files(c)) v.push_back(f);
    }
    return v;
}

Files g_files;

// Records of "paramfiles.in" that hold the three names (1, 2, 3 unless blank
// lines come between them).
long g_name_records[3] = {1, 2, 3};

void add(std::vector<File>& set, const std::string& path, const std::string& what, const std::string& named_in,
         long record)
{
    set.push_back({path, what, named_in, record, key(path)});
}

// The results directory path of an output name.
std::string out_path(const std::string& name) { return std::string(trim(init::get_tmp_filename(name))); }

}  // namespace

std::vector<std::string> kind_outputs(std::string_view kind)
{
    if (kind == "FP") return {"FPconvCAR"};
    if (kind == "DC") return {"DCstory1pow", "DCstory1arg", "DCstory1err"};
    if (kind == "CITF") return {"story", "erec", "esrec", "edf", "etr1", "etr2", "eRrec"};
    if (kind == "Main" || kind == "Main&ASB") return full_detector_outputs();
    if (kind == "Main&VSB") return video_sideband_outputs();
    if (kind == "Free") {
        std::vector<std::string> v = full_detector_outputs();
        v.insert(v.begin(), free_scan_file);
        return v;
    }
    return {};
}

const File* Files::clash(const std::string& path) const
{
    // A character device (/dev/null) takes any number of outputs.
    if (struct stat st = {}; ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return nullptr;
    const std::string k = key(path);
    for (const std::vector<File>* set : {&inputs, &outputs})
        for (const File& f : *set)
            if (k == f.key || same_existing(path, f.path)) return &f;
    return nullptr;
}

const Files& current() { return g_files; }

void read_file_list()
{
    textio::RecordReader r("paramfiles.in");
    std::string* names[3] = {&init::filene0, &init::filenmir, &init::filenout};
    // The two input files are opened by their names as they stand (an
    // absolute path included); the results file lies in the results directory.
    const validate::NameUse uses[3] = {validate::plain_name("the run parameter file", 80),
                                       validate::plain_name("the mirror file", 80),
                                       init::output_name("the results file", 80)};
    for (int k = 0; k < 3; ++k) {
        validate::read_name(r, *names[k], uses[k]);
        g_name_records[k] = r.record();
    }
    if (!r.comment().empty())
        textio::say((textio::Rec() << "warning: file \"paramfiles.in\", record " + std::to_string(r.record()) +
                                          ": the results file is \"" + init::results_path() +
                                          "\"; the rest of the record, \"" + r.comment() +
                                          "\", is read as a comment (a name with blanks is written in quotes)")
                        .str());
}

void check_startup()
{
    Files f;
    const std::string param(trim(init::filene0)), mir(trim(init::filenmir));
    add(f.inputs, "paramfiles.in", "the file list \"paramfiles.in\"", "", 0);
    add(f.inputs, param, "the run parameter file \"" + param + "\"", "paramfiles.in", g_name_records[0]);
    add(f.inputs, mir, "the mirror file \"" + mir + "\"", "paramfiles.in", g_name_records[1]);
    if (textio::same(init::base, "FM") && !textio::same(init::filene0_fm, "nomap")) {
        const std::string beam(trim(init::get_map_filename(init::filene0_fm)));
        add(f.inputs, beam, "the beam file \"" + beam + "\"", param, 0);
    }
    // The map names come from the mirror file, which start-up reads only after
    // the input beam is saved: a mirror file that cannot be read is reported
    // then, so here it just names no map.
    try {
        for (const std::string& m : mirrors::map_files())
            add(f.inputs, m, "the map file \"" + m + "\"", mir, 0);
    } catch (const textio::RunError&) {
    }

    const std::string results = init::results_path();
    add(f.outputs, results, "the results file \"" + results + "\"", "paramfiles.in", g_name_records[2]);
    add(f.outputs, out_path("e0"), "the field file \"" + out_path("e0") + "\" of the input beam", "", 0);
    const std::string kind(trim(init::simu));
    for (const std::string& n : kind_outputs(kind))
        add(f.outputs, out_path(n), "the file \"" + out_path(n) + "\" that the kind " + kind + " writes", "", 0);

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
                            (o.named_in.empty() ? std::string() : o.what + " ") + kind + ": " + rule);
    };
    for (const File& o : f.outputs) {
        if (link_loop(o.path))
            refuse_kind(o, "is a symbolic link that leads round in a loop",
                        "an output of the run must name a file it can write");
        if (const std::string kind = not_writable_kind(o.path); !kind.empty()) refuse_kind(o, kind, output_kind_rule);
    }
    for (const File& o : f.outputs)
        for (const File& i : f.inputs)
            if (same_file(o.path, i.path)) refuse(o, i);
    std::vector<std::string> paths;
    for (const File& o : f.outputs) paths.push_back(o.path);
    if (const auto [first, second] = shared_file(paths); first != second) refuse(f.outputs[second], f.outputs[first]);
    g_files = std::move(f);
}

}  // namespace sulvo::runfiles
