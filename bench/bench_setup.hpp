// What the model benchmarks share: a scratch working directory holding a
// shipped example's input files (grid counts optionally changed) with a
// results directory, read through the program's own readers (run parameters,
// mirrors, the input beam scaled for the recycling cavity); and the time of
// one propagation on the same grid, against which each benchmark states the
// share of its pass spent outside the transforms.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/kinds.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace benchsetup {

namespace fs = std::filesystem;

// The scratch base, chosen before any run points TMPDIR at its own results.
inline const fs::path& scratch_base()
{
    static const fs::path base = fs::temp_directory_path();
    return base;
}

// The example's run parameter file with the grid counts set to n (n <= 0:
// unchanged).
inline std::string with_grid(const std::string& path, int n)
{
    std::ifstream in(path);
    std::ostringstream out;
    for (std::string l; std::getline(in, l);) {
        if (n > 0 && (l.find("! ndimx:") != std::string::npos || l.find("! ndimy:") != std::string::npos))
            l = std::to_string(n) + "   " + l.substr(l.find('!'));
        out << l << '\n';
    }
    return out.str();
}

// A scratch working directory holding the example's input files (grid counts
// set to n when n > 0) and a results directory, made the working directory
// with TMPDIR at its results and the three file names set; nothing read yet.
struct Scratch {
    std::string dir;
    // example: a folder of examples/ ("fp", "dc", "main", ...); n: grid counts.
    explicit Scratch(const std::string& example, int n = 0)
    {
        std::string t = (scratch_base() / "sulvo-bench-XXXXXX").string();
        dir = mkdtemp(t.data());
        fs::create_directory(dir + "/RESULTS");
        const std::string ex = std::string(SULVO_SOURCE_DIR) + "/examples/" + example + "/";
        std::ofstream(dir + "/params.in") << with_grid(ex + "params.in", n);
        fs::copy_file(ex + "mirrors.in", dir + "/mirrors.in");
        if (fs::exists(ex + "CARTES")) fs::copy(ex + "CARTES", dir + "/CARTES");
        fs::current_path(dir);
        setenv("TMPDIR", (dir + "/RESULTS").c_str(), 1);
        init::filene0 = textio::fixed("params.in", 80);
        init::filenmir = textio::fixed("mirrors.in", 80);
        init::filenout = textio::fixed("results.out", 80);
    }
    ~Scratch()
    {
        fs::current_path(scratch_base());
        fs::remove_all(dir);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// The scratch directory with the run parameters and mirrors read, the
// mirrors built and the input beam scaled for the recycling cavity.
struct Setup : Scratch {
    explicit Setup(const std::string& example, int n = 0) : Scratch(example, n)
    {
        init::readparam();
        init::setgrid();
        mirrors::readmirror();
        mirrors::defmir();
        const double s = mirrors::alphar * mirrors::betar;
        sulvo::build_beam(init::w0 / s, init::posit / (s * s));
    }
};

// Mean time (s) of one propagation of the input beam over kernel k.
inline double diffract_seconds(int k, int reps = 200)
{
    field out;
    propag::diffract(k, init::e0, out);
    const auto d0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) propag::diffract(k, init::e0, out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count() / reps;
}

}  // namespace benchsetup
