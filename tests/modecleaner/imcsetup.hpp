// Set-up of the input mode cleaner for the tests, doing what a caller of the
// mode-cleaner procedures must: run parameters and results file (through the
// Detector of the test support), the mode-cleaner scalars and the length limc,
// the mirror build, kernel slot 0 for the leg from the flat mirrors to the end
// mirror, the eleven reference modes, and the start factor sic1 and the
// transmission t11 that the models read.
//
// Reference geometry: a flat-curved equivalent cavity of leg length d = 1 m
// and end-mirror radius R = 3 m (round-trip Gouy phase 1.23 rad per mode
// order: no higher-order mode resonates with the fundamental), lambda =
// 1.064 um, 64 x 64 samples over 9.6 mm; the mirrors (radius 20 mm) and the
// diaphragms (17.5 mm) clip nothing. The eigenmode has its waist on the flat
// mirrors, w_c^2 = (lambda/pi) sqrt(d (R - d)), and the run parameter w0 is w_c.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "modecleaner/imc.hpp"
#include "modecleaner/mcmirrors.hpp"
#include "propagation/propag.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/refmodes.hpp"
#include "files/textio.hpp"

namespace imctest {

struct Geometry {
    int n = 64;
    double fen = 9.6e-3;
    double lambda = 1.064e-6;
    double d = 1.0;           // leg from the flat mirrors to the end mirror (m)
    double R = 3.0;           // end-mirror curvature radius (m)
    double limc = 100.0;      // sets the end mirror's angle of incidence
    double tin = 0.1, tout = 0.1, tend = 0.0;
    double pin = 0.0, pout = 0.0, pend = 0.0;
    double rmin = 0.02, rmout = 0.02, rmend = 0.02;
    std::string mapin = "nomap", mapout = "nomap", mapend = "nomap";
    double eps = 1e-9;
    double sic1 = 1.0;
    double t11 = 0.1;         // power transmission whose square root the fit starts from
    double kphase = 0.0;      // constant phase of kernel slot 0
    bool second = false;      // defmirimc2 instead of defmirimc
    double w0 = 0.0;          // run parameter w0 when not 0 (else the eigenmode waist)

    double waist() const
    {
        return std::sqrt(lambda / std::numbers::pi * std::sqrt(d * (R - d)));
    }
};

inline std::string num(double v) { return textio::free_real(v); }

// Run parameters, mirrors and slot 0 as a caller sets them up. The working
// directory must be a testenv::ScratchDir.
inline void setup(const Geometry& g)
{
    testenv::Detector det;
    det.param("ndimx", std::to_string(g.n)).param("ndimy", std::to_string(g.n));
    det.param("fenx", num(g.fen)).param("feny", num(g.fen));
    // A threshold of 1 or more (one pass) is set after the read, which refuses it.
    det.param("eps_cav", num(g.eps < 1.0 ? g.eps : 0.5)).param("lambda", num(g.lambda));
    det.param("w0", num(g.w0 != 0.0 ? g.w0 : g.waist())).param("posit", "0.0");
    det.load();
    init::eps_cav = g.eps;
    // The arm-mirror build leaves its height map allocated: a caller releases it.
    hilbert::release(mirutils::cfinal);
    init::limc = g.limc;
    mirrors::setimc({g.tin, g.pin, g.rmin, g.mapin}, {g.tout, g.pout, g.rmout, g.mapout},
                    {g.tend, g.pend, g.rmend, g.mapend}, g.R);
    if (g.second) mirrors::defmirimc2();
    else mirrors::defmirimc();
    propag::buildprop(0, g.d, g.kphase);
    for (field* f : {&utilities::e00, &utilities::e01hg, &utilities::e10hg, &utilities::e02hg,
                     &utilities::e20hg, &utilities::e11hg, &utilities::e01lg, &utilities::e10lg,
                     &utilities::e02lg, &utilities::e20lg, &utilities::e11lg})
        *f = hilbert::newfield();
    mirrors::sic1 = g.sic1;
    mirrors::t11 = std::sqrt(g.t11);
    init::base = "HG";
}

inline void teardown()
{
    testenv::Detector::release();
    mirrors::release_imc();
    for (field* f : {&utilities::e00, &utilities::e01hg, &utilities::e10hg, &utilities::e02hg,
                     &utilities::e20hg, &utilities::e11hg, &utilities::e01lg, &utilities::e10lg,
                     &utilities::e02lg, &utilities::e20lg, &utilities::e11lg})
        hilbert::release(*f);
}

// The fields of one model run and what it printed.
struct Run {
    field eimc, etr, eref;
    std::string out;
    long pass = -1;  // the counter of the terminal line
};

enum class Model { imc, imctemp, imctrans };

// Runs a model; an error that ends the run is rethrown after stdout is
// restored, with the fields as the model left them in `r`.
inline void run(Run& r, Model m, const field& e, const std::string& mode, double dtrans = 0.0)
{
    ::testing::internal::CaptureStdout();
    try {
        switch (m) {
        case Model::imc: propag::imc(e, mode, r.eimc, r.etr, r.eref); break;
        case Model::imctemp: propag::imctemp(e, mode, r.eimc, r.etr, r.eref); break;
        case Model::imctrans: propag::imctrans(e, mode, r.eimc, r.etr, r.eref, dtrans); break;
        }
    } catch (...) {
        r.out = ::testing::internal::GetCapturedStdout();
        throw;
    }
    r.out = ::testing::internal::GetCapturedStdout();
    const std::size_t p = r.out.find(" i= ");
    if (p != std::string::npos) r.pass = std::stol(r.out.substr(p + 4));
}

inline Run run(Model m, const field& e, const std::string& mode, double dtrans = 0.0)
{
    Run r;
    run(r, m, e, mode, dtrans);
    return r;
}

// Value after the label `label` in the results file lines (the last such line).
inline double reported(const std::vector<std::string>& lines, const std::string& label)
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind(label, 0) != 0 && it->rfind(" " + label, 0) != 0) continue;
        std::string rest = it->substr(it->find(label) + label.size());
        if (!rest.empty() && rest.back() == 'W') rest.pop_back();
        std::istringstream in(rest);
        std::string tok;
        in >> tok;
        double v = 0;
        EXPECT_TRUE(textio::parse_real(tok, v)) << *it;
        return v;
    }
    ADD_FAILURE() << "no line " << label;
    return 0;
}

inline std::vector<std::string> results() { return testenv::read_lines(init::results_path()); }

}  // namespace imctest
