// Helpers shared by the tests: a scratch working directory with a results
// directory, file writing/reading, and setting up a small simulation grid.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testenv {

// An environment variable set (or unset, for nullopt) for the life of the
// object, then restored.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvVar()
    {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Creates a fresh scratch directory, makes it the working directory and sets
// TMPDIR to its "RESULTS" subfolder (created). Restores both on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string results() const { return path_ + "/RESULTS"; }

private:
    std::string path_;
    std::string oldcwd_;
    std::string oldtmp_;
    bool had_tmp_ = false;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

// A character device for a test of outputs: "/dev/null", or "/dev/full"
// (`full`: every write fails, no space left on device). For the super-user,
// who could replace the machine's own node should the program under test go
// wrong, a node of the same numbers made in the working directory instead
// ("nulldev", "fulldev"); empty when it cannot make one.
std::string safe_device(bool full = false);

// True when `s` is valid UTF-8 (every sequence whole): a text cut to a
// storage never ends in half a character.
bool whole_utf8(std::string_view s);

// Names the results file (init::filenout) and creates it empty in the results
// directory, as the run parameter read does in a real run.
void use_results_file(const std::string& name);

// Sets ndimx, ndimy, fenx, feny and the grid steps as the driver does.
void set_grid(int nx, int ny, double fenx, double feny);

// A named pipe made at `path` (in place of what was there) and a child that
// writes `text` into it once, as soon as a reader opens it, then ends: an
// input the program can read only once. A child still waiting for its
// reader when the object goes is killed; it is reaped.
class FifoWriter {
public:
    FifoWriter(const std::string& path, const std::string& text);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    // True when the pipe is made and its writer started.
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Runs a shell command, feeding `input` on its standard input; returns the exit
// status and fills `output` with its standard output and error. A command
// that has not ended within deadline::kRun fails the test and is killed
// (status -1, as for a command ended by a signal).
int run(const std::string& command, const std::string& input, std::string& output);
// The same with standard output and standard error apart: `output` holds what
// the command writes on its standard output, `error` what it writes on its
// standard error.
int run(const std::string& command, const std::string& input, std::string& output, std::string& error);

}  // namespace testenv

#include <map>

namespace testenv {

// Writes "paramfiles.in", "params.in" and "mirrors.in" into the working
// directory from the shipped example `example` (a folder of examples/), the
// value of every record whose comment names a key ("! ndimx:", "! tr1:",
// "! pr1pr2 (m)", ...) replaced by the mapped value. An unknown key is an
// error.
void write_example(const std::string& example, const std::map<std::string, std::string>& params,
                   const std::map<std::string, std::string>& mirrors);

}  // namespace testenv
