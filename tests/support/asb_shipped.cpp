#include "support/asb_shipped.hpp"

#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>

#include "beams/init.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemlop_as.hpp"
#include "support/detector.hpp"

namespace planewave {

Shipped shipped(int grid, const std::string& raycsrm1)
{
    testenv::Detector d;
    const std::string g = std::to_string(grid);
    // examples/main-asb on the files of examples/fp: its input beam, PR1 and
    // output mode cleaner; no map.
    d.param("ndimx", g).param("ndimy", g);
    d.param("w0", "0.00149716").param("posit", "8.586042").param("distomc", "3.5").param("womc", "0.00049");
    d.mirror("raycprm1", "-19.85");
    if (!raycsrm1.empty()) d.mirror("raycsrm1", raycsrm1);
    d.load();
    d.recycling_beam();
    init::nug = 0;  // the carrier alone
    testenv::Detector::fulldetector_kernels();
    const field k4 = propag::kernel(4), k5 = propag::kernel(5);
    Shipped s;
    double s1 = 0, s2 = 0;
    // The model's terminal lines are not wanted here.
    std::streambuf* out = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    operators::pemlop_as(init::e0, "lock", s1, s2);
    std::cout.rdbuf(out);
    s.gain = hilbert::power(propag::erecc) / hilbert::power(init::e0);
    s.argdf = propag::argdf;
    s.tuning = sr_tuning(propag::enc, propag::ewc, k4, k5);
    s.lengths = length_tuning();
    s.layout = Layout::from_program();
    s.layout.srx = s.tuning.srx;
    s.layout.sry = s.tuning.sry;
    s.layout.dc = operators::asdetector::dc_offset();
    testenv::Detector::release();
    return s;
}

Layout arm_mode_layout(const Shipped& s)
{
    Layout d = s.layout;
    d.rsrm1 *= s.tuning.couplex;
    return d;
}

LengthTuning length_tuning()
{
    using std::atan;
    const double pi = std::numbers::pi, lambda = init::lambda, L = init::brasn;
    const double r1 = mirrors::rayc11, r2 = mirrors::rayc1;
    // The arm mode at the input mirror, leaving it toward the beam splitter:
    // q = z - i z_R, 1 / q = 1 / R + i lambda / (pi w^2).
    const double den = r2 + r1 - 2 * L;
    const double x1 = (r2 - L) * L / den, x2 = L * (r1 - L) / den;
    cplx q(x1, -std::sqrt((r2 - x2) * x2));
    auto lens = [](cplx q, double f) { return 1.0 / (1.0 / q - 1.0 / f); };
    auto width = [&](cplx q) { return std::sqrt(lambda / (pi * (1.0 / q).imag())); };
    double psi = 0;
    auto go = [&](cplx& q, double d) {
        const double zr = -q.imag();
        psi += atan((q.real() + d) / zr) - atan(q.real() / zr);
        q += d;
    };
    // The input mirror's substrate, thinner at its centre: a lens of focal
    // length -R / (n - 1); a mirror of curvature radius R focuses by R / 2.
    q = lens(q, -mirrors::rayc21 / (mirrors::nwi - 1));
    go(q, init::bswi + init::sr3bs);
    q = lens(q, mirrors::raycsrm3 / 2);
    const double w3 = width(q);
    go(q, init::sr2sr3);
    const double w2 = width(q);
    q = lens(q, mirrors::raycsrm2 / 2);
    go(q, init::sr1sr2);
    const double w1 = width(q);
    const double alphas = w2 / w3, betas = w1 / w2;
    const double R_mode = 1.0 / (1.0 / q).real();
    const double a = pi * w1 * w1 / lambda * (1.0 / mirrors::raycsrm1 - 1.0 / R_mode);
    const double zr = pi * init::w0 * init::w0 / lambda;
    LengthTuning t;
    for (double d : {init::bsni, init::sr3bs, init::sr2sr3 / alphas, init::sr1sr2 / (alphas * alphas * betas)})
        t.kernels += 2 * atan(d / zr);
    t.gouy = psi;
    t.mismatch = -atan(a);
    t.coupling = 1 / std::sqrt(1 + a * a);
    t.srx = std::remainder(t.kernels - 2 * t.gouy + t.mismatch, 2 * pi);
    return t;
}

namespace {

constexpr double c_light = 299792458.0;

// The sideband amplitude at the dark port, up to a constant, at Omega (rad/s;
// negative: the lower sideband).
cplx dark_amplitude(const SignalCavity& s, double omega)
{
    const Layout& d = s.layout;
    const cplx I(0, 1);
    const double L = d.length[1];
    const cplx e = std::polar(1.0, 2 * omega * L / c_light);
    const cplx build = 1.0 / (1.0 - d.r11c * d.r12 * e);
    const cplx ra = I * d.r11a - I * d.r12 * d.t11 * d.t11 * e * build;
    const cplx kappa = -I * d.rsrm1 * d.rsrm2 * d.rsrm2 * d.rsrm3 * d.rsrm3 * (d.rsa * d.rsa + d.ts * d.ts) *
                       std::polar(1.0, s.phi);
    // What one crossing of the arm converts, less its phase (common to the
    // two sidebands' terms of the beat): sinc(x) cos(x / 2), x = Omega L / c.
    const double x = omega * L / c_light;
    const double source = x == 0 ? 1.0 : std::sin(x) / x * std::cos(x / 2);
    return source * build / (1.0 - kappa * ra);
}

double strain_at(const SignalCavity& s, double f)
{
    const double w = 2 * std::numbers::pi * f;
    const cplx a0 = dark_amplitude(s, 0), ap = dark_amplitude(s, w), am = dark_amplitude(s, -w);
    return std::abs(a0) / std::abs(std::conj(a0) * ap + std::conj(am) * a0);
}

}  // namespace

double SignalCavity::strain_ratio(double f, double f0) const { return strain_at(*this, f) / strain_at(*this, f0); }

SignalCavity signal_cavity(const Layout& d, double dark_turn)
{
    SignalCavity s;
    s.layout = d;
    s.phi = std::remainder(d.srx - dark_turn, 2 * std::numbers::pi);
    const cplx I(0, 1);
    const double L = d.length[1];
    const cplx ra0 = I * d.r11a - I * d.r12 * d.t11 * d.t11 / (1.0 - d.r11c * d.r12);
    const cplx kappa = -I * d.rsrm1 * d.rsrm2 * d.rsrm2 * d.rsrm3 * d.rsrm3 * (d.rsa * d.rsa + d.ts * d.ts) *
                       std::polar(1.0, s.phi);
    s.rho = kappa * ra0;
    const double gamma = c_light / (2 * L) * std::log(1 / (d.r11c * d.r12));
    s.arm_pole = gamma / (2 * std::numbers::pi);
    const cplx pole = -I * gamma * (1.0 - s.rho) / (1.0 + s.rho);
    s.frequency = pole.real() / (2 * std::numbers::pi);
    s.half_width = -pole.imag() / (2 * std::numbers::pi);
    return s;
}

}  // namespace planewave
