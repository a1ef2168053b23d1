// The plane-wave model's shot-noise strain of examples/main-asb at the
// signal frequencies given, for scripts/pictures.py to draw beside the
// program's points (built with the tests, not installed):
//
//   build/tests/strain_model [--matched] [grid] [f1 f2 ...]
//
// (--matched: SR1 of curvature -8.8358 m, the arm mode's wavefront there,
// instead of the shipped -5.69 m)
// It locks the carrier of the shipped detector (without the ETMx map) on a
// grid x grid copy (default 64), measures the signal-recycling tuning its
// kernels give the arm modes, and prints, after lines beginning with "#"
// (the tuning, the closed-form resonance of the signal-recycled arms), one
// line per frequency: the frequency (Hz), the model's strain with SR1 as its
// record gives it, and with SR1 returning only the part of the arm mode that
// the cavity gives back to it (Hz^-1/2).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "support/asb_shipped.hpp"
#include "support/testenv.hpp"

int main(int argc, char** argv)
{
    int first = 1;
    const bool matched = argc > 1 && std::string(argv[1]) == "--matched";
    if (matched) ++first;
    const int grid = argc > first ? std::atoi(argv[first]) : 64;
    std::vector<double> f;
    for (int k = first + 1; k < argc; ++k) f.push_back(std::atof(argv[k]));
    if (f.empty())
        for (int k = 1; k <= 20; ++k) f.push_back(25.0 * k);
    planewave::Shipped s;
    {
        testenv::ScratchDir dir;
        s = planewave::shipped(grid, matched ? "-8.8358" : "");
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
