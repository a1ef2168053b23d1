/*
 * Builds a detector for tests from the files in examples/fp. Values set through param() and
 * mirror() are put into copies of those files written to the working directory. load() reads the
 * copies into the program's globals and builds the grid, the beam and the mirrors. The kernel
 * helpers then build the propagation kernels for one configuration, scaling folded-cavity
 * distances by the telescope ratios. release() frees each allocated kernel slot, the kernel copy,
 * the results and the maps. param and mirror come before load, and load before the beam and kernel
 * calls.
 */
#include "support/detector.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace testenv {

namespace {

// The template text with the first value of each named record replaced.
std::string substitute(const std::string& text, const std::map<std::string, std::string>& values)
{
    std::istringstream in(text);
    std::string out, l;
    std::map<std::string, bool> used;
    while (std::getline(in, l)) {
        for (const auto& [name, v] : values) {
            // Each line holding "! name:" keeps its label from the '!' on and takes the new value
            // before it, followed by three spaces.
            if (l.find("! " + name + ":") != std::string::npos) {
                l = v + "   " + l.substr(l.find('!'));
                used[name] = true;
            }
        }
        out += l + "\n";
    }
    // A name that matched no line throws, so a misspelt override fails instead of leaving the
    // template's value in place.
    for (const auto& [name, v] : values)
        if (!used[name]) throw std::runtime_error("no record named " + name);
    return out;
}

}  // namespace

void lopsided(field& f, double scale, double seed)
{
    const int nx = init::ndimx, ny = init::ndimy;
    f = hilbert::newfield();
    for (int i = 1; i <= nx; ++i)
        for (int j = 1; j <= ny; ++j) {
            // The field is centred off the grid's middle, with unequal x and y terms. For nx = 32
            // and i = 1, x = -11.84.
            const double x = i - 1 - 0.37 * nx, y = j - 1 - 0.61 * ny;
            // The amplitude swings by ±15% with the sine, plus a small linear tilt in x; scale
            // sets its mean.
            const double m = scale * (1.0 + 0.15 * std::sin(seed + 0.9 * i + 0.4 * j * j) + 0.05 * x / nx);
            const double ph = seed + 0.31 * x - 0.17 * y + 0.05 * (x * x + 2 * y * y) + 0.02 * x * y;
            f[hilbert::idx(i, j)] = std::polar(m, ph);
        }
}

Detector::Detector()
{
    param("ndimx", "32").param("ndimy", "32");
}

Detector& Detector::param(const std::string& name, const std::string& value)
{
    params_[name] = value;
    return *this;
}

Detector& Detector::mirror(const std::string& name, const std::string& value)
{
    mirrors_[name] = value;
    return *this;
}

void Detector::load()
{
    // The copies go to the working directory, overwriting any params.in or mirrors.in already
    // there.
    const std::string dir = std::string(SULVO_SOURCE_DIR) + "/examples/fp/";
    write_file("params.in", substitute(read_file(dir + "params.in"), params_));
    write_file("mirrors.in", substitute(read_file(dir + "mirrors.in"), mirrors_));
    init::filene0 = textio::fixed("params.in", 80);
    init::filenmir = textio::fixed("mirrors.in", 80);
    init::filenout = textio::fixed("results.out", 80);
    // The parameters are read first, because the grid and the beam are built from them; the
    // mirrors are defined only after they are read.
    init::readparam();
    init::setgrid();
    sulvo::build_beam(init::w0, init::posit);
    mirrors::readmirror();
    mirrors::defmir();
    propag::reset_results();
}

void Detector::recycling_beam()
{
    // The beam is taken through the telescope, with the waist scaled by s and the position by s².
    // For s = 2, w0 halves and posit falls to a quarter.
    const double s = mirrors::alphar * mirrors::betar;
    sulvo::build_beam(init::w0 / s, init::posit / (s * s));
}

void Detector::kernel(int k, double d) { sulvo::build_kernel(k, d); }

void Detector::dc_kernels()
{
    const double ar = mirrors::alphar, br = mirrors::betar;
    kernel(1, init::brasn);
    // The folded distances are shortened by the telescope ratios. With ar = 2 and br = 1.5, pr1pr2
    // is divided by 6.
    kernel(6, init::pr1pr2 / (ar * ar * br));
    kernel(7, init::pr2pr3 / ar);
    // Here kernel 3 runs from PR3 through the beam splitter to the north input mirror. In the
    // other helpers it stops at the splitter.
    kernel(3, init::pr3bs + init::bsni);
}

void Detector::west_kernels()
{
    kernel(2, init::brasw);
    kernel(4, init::bsni);
}

void Detector::citf_kernels()
{
    const double ar = mirrors::alphar, br = mirrors::betar;
    const double as = mirrors::alphas, bs = mirrors::betas;
    kernel(3, init::pr3bs);
    kernel(4, init::bsni);
    kernel(5, init::bswi);
    kernel(6, init::pr1pr2 / (ar * ar * br));
    kernel(7, init::pr2pr3 / ar);
    kernel(8, init::sr1sr2 / (as * as * bs));
    kernel(9, init::sr2sr3 / as);
    kernel(10, init::sr3bs);
}

void Detector::single_mirror_kernels(double d3)
{
    kernel(1, init::brasn);
    kernel(2, init::brasw);
    kernel(3, d3);
    kernel(4, init::bsni);
    kernel(5, init::bswi);
}

void Detector::fulldetector_kernels()
{
    sulvo::fulldetector::allocate_kernels();
    sulvo::fulldetector::build_kernels();
}

void Detector::recycled_kernels(bool sr)
{
    const double ar = mirrors::alphar, br = mirrors::betar;
    const double as = mirrors::alphas, bs = mirrors::betas;
    kernel(1, init::brasn);
    kernel(2, init::brasw);
    kernel(3, init::pr3bs);
    kernel(4, init::bsni);
    kernel(5, init::bswi);
    kernel(6, init::pr1pr2 / (ar * ar * br));
    kernel(7, init::pr2pr3 / ar);
    // Without signal recycling, slots 8 to 10 are left as they were.
    if (!sr) return;
    kernel(8, init::sr1sr2 / (as * as * bs));
    kernel(9, init::sr2sr3 / as);
    kernel(10, init::sr3bs);
}

void Detector::release()
{
    for (int k = 0; k < propag::nslots; ++k)
        if (propag::propallocated(k)) propag::releaseprop(k);
    propag::releasekerncopy();
    propag::reset_results();
    mirrors::release_maps();
}

}  // namespace testenv
