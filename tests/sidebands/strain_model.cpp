// The plane-wave model's shot-noise strain of examples/main-asb at the
// signal frequencies given, for scripts/pictures.py to draw beside the
// program's points (built with the tests, not installed):
//
//   build/tests/strain_model [--matched] [grid] [f1 f2 ...]
//
// (grid: a power of two, given before the frequencies; a bad argument is
// refused with the usage line, status 2)
// (--matched: SR1 of curvature -8.8358 m, the arm mode's wavefront there,
// instead of the shipped -5.69 m)
// It locks the carrier of the shipped detector (without the ETMx map) on a
// grid x grid copy (default 64), measures the signal-recycling tuning its
// kernels give the arm modes, and prints, after lines beginning with "#"
// (the tuning, the closed-form resonance of the signal-recycled arms), one
// line per frequency: the frequency (Hz), the model's strain with SR1 as its
// record gives it, and with SR1 returning only the part of the arm mode that
// the cavity gives back to it (Hz^-1/2).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numbers>
#include <string>
#include <vector>

#include "support/asb_shipped.hpp"
#include "support/testenv.hpp"

namespace {

const char* const usage =
    "usage: strain_model [--matched] [GRID [F1 F2 ...]]\n"
    "  GRID: samples a side, a power of two from 1 to 65536 (default 64);\n"
    "  F1 F2 ...: signal frequencies in Hz, after the grid (default 25, 50, ..., 500)\n";

// Ends the tool on a bad argument: the cause, then the usage line.
[[noreturn]] void refuse(const std::string& why)
{
    std::fprintf(stderr, "strain_model: %s\n%s", why.c_str(), usage);
    std::exit(2);
}

// The whole argument read as a finite number, or nothing.
bool number(const char* text, double& v)
{
    char* end = nullptr;
    errno = 0;
    v = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(v);
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    const bool matched = argc > 1 && std::string(argv[1]) == "--matched";
    if (matched) ++first;
    int grid = 64;
    if (argc > first) {
        double g = 0;
        if (!number(argv[first], g) || g < 1 || g > 65536 || g != std::floor(g) ||
            (static_cast<long>(g) & (static_cast<long>(g) - 1)) != 0)
            refuse(std::string("the grid \"") + argv[first] +
                   "\" is not a power of two from 1 to 65536 (the grid comes first, the frequencies after it)");
        grid = static_cast<int>(g);
    }
    std::vector<double> f;
    for (int k = first + 1; k < argc; ++k) {
        double v = 0;
        if (!number(argv[k], v) || v <= 0) refuse(std::string("the frequency \"") + argv[k] + "\" is not a number of Hz above 0");
        f.push_back(v);
    }
    if (f.empty())
        for (int k = 1; k <= 20; ++k) f.push_back(25.0 * k);
    planewave::Shipped s;
    try {
        testenv::ScratchDir dir;
        s = planewave::shipped(grid, matched ? "-8.8358" : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "strain_model: the shipped detector on a %d x %d grid: %s\n", grid, grid, e.what());
        return 2;
    }
    const double deg = 180 / std::numbers::pi;
    std::printf("# grid %d; program: recycling gain %.4f, dark-fringe turn %.6f rad\n", grid, s.gain, s.argdf);
    std::printf("# signal-recycling tuning on the arm modes: srx %.6f rad (%.2f deg), sry %.6f rad, "
                "returned into the mode %.4f, %.4f of the amplitude\n",
                s.tuning.srx, s.tuning.srx * deg, s.tuning.sry, s.tuning.couplex, s.tuning.coupley);
    std::printf("# the same in closed form from the lengths: kernels %.6f rad, arm mode's Gouy phase to SR1 %.6f rad, "
                "SR1 mismatch %.6f rad: srx %.6f rad (%.2f deg); returned %.4f\n",
                s.lengths.kernels, s.lengths.gouy, s.lengths.mismatch, s.lengths.srx, s.lengths.srx * deg,
                s.lengths.coupling);
    const planewave::Layout full = s.layout, arm = planewave::arm_mode_layout(s);
    for (const auto* d : {&full, &arm}) {
        const planewave::Solution m = planewave::solve(*d);
        const planewave::SignalCavity c = planewave::signal_cavity(*d, m.dark_turn);
        std::printf("# %s: recycling gain %.4f, dark-fringe turn %.6f rad; round-trip tuning Phi %.6f rad "
                    "(%.2f deg); rho %.4f at %.2f deg; arm pole %.2f Hz; resonance %.2f Hz, half width %.2f Hz\n",
                    d == &full ? "SR1 as recorded" : "SR1 times the mode's return", m.recycling_gain, m.dark_turn,
                    c.phi, c.phi * deg, std::abs(c.rho), std::arg(c.rho) * deg, c.arm_pole, c.frequency,
                    c.half_width);
    }
    std::printf("# f (Hz)  strain, SR1 as recorded  strain, SR1 times the mode's return (Hz^-1/2)\n");
    for (double x : f) {
        planewave::Layout a = full, b = arm;
        a.nug = b.nug = x;
        std::printf("%g %.6e %.6e\n", x, planewave::solve(a).strain, planewave::solve(b).strain);
    }
    return 0;
}
