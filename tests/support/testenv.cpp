/*
 * Supports the tests with a scratch working folder whose RESULTS subfolder becomes TMPDIR, a
 * one-shot named-pipe writer, whole-file reads and writes, a UTF-8 completeness check, a null or
 * full device fit for the super-user, and shell runs bounded by the deadline helpers. Constructors
 * set process state (working folder, TMPDIR, a forked child) that the destructors restore or reap.
 * Example inputs are written by copying a shipped example and replacing the value of each record
 * whose comment names a given key.
 */
#include "support/testenv.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "support/deadline.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace testenv {

ScratchDir::ScratchDir()
{
    oldcwd_ = fs::current_path().string();
    // Remembered so the destructor can restore TMPDIR, or unset it if it was absent.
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
    // The old folder is made current again before the scratch folder is removed, and the
    // error_code form keeps a failed removal from throwing out of the destructor.
    fs::current_path(oldcwd_);
    if (had_tmp_) setenv("TMPDIR", oldtmp_.c_str(), 1); else unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(path_, ec);
}

FifoWriter::FifoWriter(const std::string& path, const std::string& text)
{
    std::error_code ec;
    fs::remove(path, ec);
    // On failure pid_ stays -1, so started() is false and the destructor does nothing.
    if (mkfifo(path.c_str(), 0644) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // Opening for writing blocks until a reader opens the pipe; a short or failed write exits
        // with 1.
        const int fd = open(path.c_str(), O_WRONLY);
        const bool sent = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(sent ? 0 : 1);
    }
}

FifoWriter::~FifoWriter()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    deadline::wait_child(pid_, deadline::kEnd, "the writer of a named pipe");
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

bool whole_utf8(std::string_view s)
{
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
        // The length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4, anything else is 0. For C3 A9, C3>>5 is 6, so n is 2, and A9&0xC0 is
        // 0x80, so the pair is accepted.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || k + n > s.size()) return false;
        for (std::size_t j = 1; j < n; ++j)
            if ((static_cast<unsigned char>(s[k + j]) & 0xC0) != 0x80) return false;
        k += n;
    }
    return true;
}

std::string safe_device(bool full)
{
    if (geteuid() != 0) return full ? "/dev/full" : "/dev/null";
    const std::string name = fs::absolute(full ? "fulldev" : "nulldev").string();
    if (fs::is_character_file(name)) return name;
    // Major 1 with minor 3 or 7 are the Linux numbers of /dev/null and /dev/full.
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
// returns the exit status (-1 for a command ended by a signal, or not ended
// within its deadline, which fails the test) and fills `output` with what
// reaches the pipe. The shell and what it starts form a process group of
// their own, killed whole at the deadline. SIGPIPE and SIGXFSZ start at their
// default action, whatever the test runner set, so that a program that
// leaves them so is seen to die by them.
int run_redirected(const std::string& command, const std::string& input, const std::string& redirect,
                   std::string& output)
{
    // The input file goes to /tmp, not to TMPDIR: tests point TMPDIR at the
    // results directory they inspect.
    std::string inpath = "/tmp/sulvo-in-" + std::to_string(getpid());
    write_file(inpath, input);
    std::string cmd = command + " < " + inpath + " " + redirect;
    output.clear();
    int fd[2];
    // Close-on-exec keeps both ends out of the shell except fd 1, which dup2 gives a copy without
    // the flag.
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGXFSZ);
    posix_spawnattr_setsigdefault(&at, &dfl);
    // Group 0 makes the shell lead a group whose id is its pid, so kill(-pid, ...) reaches every
    // process it starts.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::string sh = "/bin/sh", dash_c = "-c";
    char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // The parent's write end is closed so that the read sees end of file once the shell and its
    // children close theirs.
    close(fd[1]);
    if (r != 0) {
        close(fd[0]);
        fs::remove(inpath);
        throw std::runtime_error("the shell could not be started");
    }
    const std::string what = "the end of the output of: " + command;
    if (!deadline::read_until(fd[0], output, "", deadline::kRun, what)) kill(-pid, SIGKILL);
    close(fd[0]);
    const std::optional<int> st = deadline::wait_child(pid, deadline::kEnd, "the end of: " + command, true);
    fs::remove(inpath);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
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
        // For "1e-3   ! w0: waist" the tag is w0; for "! pr1pr2 (m)" it stops at the blank, giving
        // pr1pr2; with no colon or blank the tag runs to the line's end.
        const std::string tag =
            bang == std::string::npos ? "" : l.substr(bang + 2, l.find_first_of(": ", bang + 2) - (bang + 2));
        for (const auto& [name, v] : values)
            if (tag == name) {
                // The replaced line keeps the comment from its first '!', after the new value and
                // three blanks; a key matching several lines replaces each of them.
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
    // paramfiles.in names the three files the run reads and writes, in that order.
    write_file("paramfiles.in", "params.in\nmirrors.in\nresults.out\n");
    write_file("params.in", with_values(read_file(dir + "params.in"), params));
    write_file("mirrors.in", with_values(read_file(dir + "mirrors.in"), mirrors));
}

}  // namespace testenv
