#include "support/testenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace fs = std::filesystem;

namespace testenv {

ScratchDir::ScratchDir()
{
    oldcwd_ = fs::current_path().string();
    if (const char* t = std::getenv("TMPDIR")) { had_tmp_ = true; oldtmp_ = t; }
    std::string tmpl = (fs::temp_directory_path() / "sulvo-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::create_directory(path_ + "/RESULTS");
    fs::create_directory(path_ + "/CARTES");
    fs::current_path(path_);
    setenv("TMPDIR", results().c_str(), 1);
}

ScratchDir::~ScratchDir()
{
    fs::current_path(oldcwd_);
    if (had_tmp_) setenv("TMPDIR", oldtmp_.c_str(), 1); else unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary);
    f << content;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream f(path);
    std::vector<std::string> v;
    std::string l;
    while (std::getline(f, l)) v.push_back(l);
    return v;
}

std::string safe_device(bool full)
{
    if (geteuid() != 0) return full ? "/dev/full" : "/dev/null";
    const std::string name = fs::absolute(full ? "fulldev" : "nulldev").string();
    if (fs::is_character_file(name)) return name;
    if (mknod(name.c_str(), S_IFCHR | 0666, makedev(1, full ? 7 : 3)) != 0) return "";
    // A device policy may forbid opening the node made.
    const int fd = open(name.c_str(), O_WRONLY);
    if (fd < 0) {
        fs::remove(name);
        return "";
    }
    close(fd);
    return name;
}

void use_results_file(const std::string& name)
{
    init::filenout = textio::fixed(name, 80);
    write_file(init::results_path(), "");
}

void set_grid(int nx, int ny, double fenx, double feny)
{
    init::ndimx = nx;
    init::ndimy = ny;
    init::fenx = fenx;
    init::feny = feny;
    init::setgrid();
}

namespace {

// `command` run with `input` on its standard input and `redirect` after it;
// returns the exit status and fills `output` with what reaches the pipe.
int run_redirected(const std::string& command, const std::string& input, const std::string& redirect,
                   std::string& output)
{
    // The input file goes to /tmp, not to TMPDIR: tests point TMPDIR at the
    // results directory they inspect.
    std::string inpath = "/tmp/sulvo-in-" + std::to_string(getpid());
    write_file(inpath, input);
    std::string cmd = command + " < " + inpath + " " + redirect;
    FILE* p = popen(cmd.c_str(), "r");
    output.clear();
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, k);
    int st = pclose(p);
    fs::remove(inpath);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int run(const std::string& command, const std::string& input, std::string& output)
{
    return run_redirected(command, input, "2>&1", output);
}

int run(const std::string& command, const std::string& input, std::string& output, std::string& error)
{
    const std::string errpath = "/tmp/sulvo-err-" + std::to_string(getpid());
    const int st = run_redirected(command, input, "2> " + errpath, output);
    error = read_file(errpath);
    fs::remove(errpath);
    return st;
}

}  // namespace testenv

namespace testenv {

namespace {

std::string with_values(const std::string& text, const std::map<std::string, std::string>& values)
{
    std::istringstream in(text);
    std::string out, l;
    std::map<std::string, bool> used;
    while (std::getline(in, l)) {
        // The record's name: the comment's first word, up to a colon or blank
        // ("! w0: waist ...", "! pr1pr2 (m)").
        const auto bang = l.find("! ");
        const std::string tag =
            bang == std::string::npos ? "" : l.substr(bang + 2, l.find_first_of(": ", bang + 2) - (bang + 2));
        for (const auto& [name, v] : values)
            if (tag == name) {
                l = v + "   " + l.substr(l.find('!'));
                used[name] = true;
            }
        out += l + "\n";
    }
    for (const auto& [name, v] : values)
        if (!used[name]) throw std::runtime_error("no record named " + name);
    return out;
}

}  // namespace

void write_example(const std::string& example, const std::map<std::string, std::string>& params,
                   const std::map<std::string, std::string>& mirrors)
{
    const std::string dir = std::string(SULVO_SOURCE_DIR) + "/examples/" + example + "/";
    write_file("paramfiles.in", "params.in\nmirrors.in\nresults.out\n");
    write_file("params.in", with_values(read_file(dir + "params.in"), params));
    write_file("mirrors.in", with_values(read_file(dir + "mirrors.in"), mirrors));
}

}  // namespace testenv
