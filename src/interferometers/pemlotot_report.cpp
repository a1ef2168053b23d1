// Figures, report block and field files of one frequency component of the
// full detector with video sidebands.
//
// The arm figures are taken on the arm estimates the iteration carries: the
// round-trip loss beyond the two mirrors' reflectivities, the clipping
// (screening) at each mirror, the coupling of the estimate with its own round
// trip and the coupling defects on each mirror. The report's powers, gains and
// couplings are those of the component's result fields.
#include "interferometers/pemlotot_report.hpp"

#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/fieldfiles.hpp"
#include "mirrors/omc.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace propag::vsb {

namespace {

using hilbert::power;

// One arm: its mirrors, kernel, figure families and the values of its report
// lines (11..26 for X, 29..44 for Y).
struct Arm {
    int k;
    const mirrors::mirtype& itm;
    const mirrors::mirtype& etm;
    double rin, rend, pin_loss, pend_loss, tend;
    int tr, c, ref, ntr;                 // result locations: arriving, intracavity, returned, transmitted
    int lrd, sce, sci, crd, dce, dci;    // arm-figure families
    const char* end_code;
    const char* in_code;
    int first_line;
};

// The arm figures of the estimate x, its field through the end mirror, and
// the values of its 16 report lines into v[first_line ...].
void arm_figures(fulldet::BandState& s, const Arm& a, const field& x, bool coupling_map, std::vector<double>& v)
{
    const int comp = s.band->comp;
    field& d = s.s1;         // x at the end mirror
    field& p = s.s2;         // reflected there (and mirrored)
    field& b = s.s3;         // back at the input mirror
    field& rt = s.armn.R;    // the round trip of x
    diffract(a.k, x, d);
    field& tr = s.res(a.ntr);
    mul_into(a.etm.tmap, d, tr);
    flipmul(a.etm.rmapa, d, p);
    diffract(a.k, p, b);
    flipmul(a.itm.rmapc, b, rt);

    const double prt = power(rt);
    auto& fig = armfig;
    fig[a.lrd][comp] = roundtrip_loss(prt, power(x), a.rin, a.rend);
    fig[a.sce][comp] = 1 - power(p) / (power(d) * (a.rend * a.rend));
    fig[a.sci][comp] = 1 - prt / (power(b) * (a.rin * a.rin));
    fig[a.crd][comp] = hilbert::coupl(rt, x);
    fig[a.dce][comp] = utilities::defcoup(d, a.end_code);
    fig[a.dci][comp] = utilities::defcoup(b, a.in_code);

    // The coupling of the intracavity field with what enters the arm.
    const field& etr = s.res(a.tr);
    const field& ec = s.res(a.c);
    field& entering = s.s2;
    if (coupling_map) {
        mul_into(a.itm.tmap, etr, entering);
    } else {
        copy_samples(etr, entering);
    }

    const double pin = power(etr), pc = power(ec), pref = power(s.res(a.ref)), ptr = power(tr);
    const double sce = fig[a.sce][comp], sci = fig[a.sci][comp];
    const double dce = fig[a.dce][comp], dci = fig[a.dci][comp];
    double* l = v.data() + a.first_line;
    l[0] = pin;                                   // power before the input mirror
    l[1] = pc;                                    // intracavity power
    l[2] = pc / pin;                              // power enhancement
    l[3] = pref;                                  // reflected power
    l[4] = ptr;                                   // transmitted by the end mirror
    l[5] = pin - pref;                            // losses
    l[6] = fig[a.lrd][comp];                      // round-trip loss
    l[7] = (pin - (pref + ptr)) / pc;             // RTL
    l[8] = sce;
    l[9] = sci;
    l[10] = 1 - fig[a.crd][comp];                 // successive round trips
    l[11] = 1 - hilbert::coupl(ec, entering);
    l[12] = dce;
    l[13] = dci;
    l[14] = a.pin_loss + a.pend_loss + sce + sci + a.tend * a.tend + dce + dci;  // other method
    l[15] = pref / pin;                           // arm reflectivity
}

// Kind of each report line 10..62: text, power (unit W), ratio, count.
enum Kind { T, P, R, N };
constexpr Kind kinds[63] = {
    T, T, T, T, T, T, T, T, T, T,              //  0..9 (the banner and title lines)
    T, P, P, R, P, P, P, R, R, R,              // 10..19
    R, R, R, R, R, R, R, T, T, P,              // 20..29
    P, R, P, P, P, R, R, R, R, R,              // 30..39
    R, R, R, R, R, T, P, R, P, R,              // 40..49
    P, P, R, R, P, R, R, T, T, P,              // 50..59
    T, N, T,                                   // 60..62
};

}  // namespace

std::vector<std::string> field_files(const Component& c)
{
    std::vector<std::string> names;
    for (const auto& f : fulldet::result_files) names.push_back(std::string(f.base) + c.suffix);
    return names;
}

void finish(fulldet::BandState& s, const fulldet::Maps& m, const Component& c, const field& ein, int it,
            const PassLimit& stop, bool last)
{
    using namespace resloc;
    namespace af = armfam;
    const std::size_t nq = ein.size();

    // Toward the laser: the field sent to PR3, carried back to PR1 and
    // transmitted, plus the input beam's reflection on PR1's substrate side.
    field& errec = s.res(rrec);
    walk(power_recycling, Way::from_splitter, s.res(ref), s.s3, s.s1, s.s2, &s.band->path);
    flipmul(mirrors::prm1.rmapa, ein, errec);
    each_sample(nq, [&](std::size_t q) { errec[q] = m.tpr1flip[q] * s.s3[q] + errec[q]; });

    std::vector<double> v(63, 0.0);
    const Arm x{1,   mirrors::m11, mirrors::m12, mirrors::r11c, mirrors::r12, mirrors::p11c, mirrors::p12,
                mirrors::t12, tr1, n, nref, ntr, af::lnrd, af::scne, af::scni, af::cnrd, af::defcoupne,
                af::defcoupni, "NE", "NI", 11};
    const Arm y{2,   mirrors::m21, mirrors::m22, mirrors::r21c, mirrors::r22, mirrors::p21c, mirrors::p22,
                mirrors::t22, tr2, w, wref, wtr, af::lwrd, af::scwe, af::scwi, af::cwrd, af::defcoupwe,
                af::defcoupwi, "WE", "WI", 29};
    arm_figures(s, x, s.en, c.arm_coupling_map, v);
    arm_figures(s, y, s.ew, c.arm_coupling_map, v);

    const double pin = power(ein);
    const double prec = power(s.res(rec)), pref = power(s.res(ref)), pdf = power(s.res(df));
    const double pomc = utilities::omc_power(s.res(df), utilities::omc_reference());
    const double coupling = hilbert::coupl(s.res(rec), c.rec_coupling_map ? s.e0tr : ein);
    const double prr = power(errec);
    v[46] = pdf;
    v[47] = 2 * pdf / prec;
    v[48] = pomc;
    v[49] = 2 * pomc / prec;
    v[50] = pref;
    v[51] = prec;
    v[52] = prec / pin;
    v[53] = 1 - coupling;
    v[54] = prr;
    v[55] = pref / prec;
    v[56] = prr / pin;
    v[59] = prec - pref - pdf - v[16] - v[34];  // the arm losses Lx, Ly

    std::vector<textio::Row> rows;
    if (c.comp == rescomp::c) {
        for (const char* t : {" ", " ", " ", "***************************************",
                              "*************** RESULTS ***************", "***************************************",
                              " "})
            rows.push_back(textio::text_row(t));
    } else {
        rows.push_back(textio::text_row(" "));
        rows.push_back(textio::text_row(" "));
    }
    rows.push_back(textio::text_row(c.title));
    for (const std::string& l : stop.lines()) rows.push_back(textio::text_row(l));
    rows.push_back(textio::text_row(" "));
    for (int line = 10; line <= 62; ++line) {
        const std::string l = label(c, line);
        switch (kinds[line]) {
        case T: rows.push_back(textio::text_row(l)); break;
        case P: rows.push_back(textio::value_row(l, v[static_cast<std::size_t>(line)], "W", 13, 6)); break;
        case R: rows.push_back(textio::value_row(l, v[static_cast<std::size_t>(line)], "", 13, 6)); break;
        case N: rows.push_back(textio::count_row(l, it)); break;
        }
    }
    // Each block appends through its own opening of the results file, so
    // that a results file removed during the run ends it (status 2).
    init::write_report(rows, c.name, last);

    for (const auto& f : fulldet::result_files)
        interpol::savebeamcmplx(s.res(f.loc), init::get_tmp_filename(std::string(f.base) + c.suffix));
}

void finish_idle(const Component& c)
{
    {
        const std::string history = init::get_tmp_filename(c.history);
        // A stop is looked for before the emptying, as in each field file's
        // writing: one that came after the last writing ends the run here.
        stopsignal::check("the emptying of the history file \"" + std::string(textio::trim(history)) + "\"");
        textio::HistoryFile hist(history);
        hist.clear();
        hist.close();
    }
    for (const auto& f : fulldet::result_files)
        interpol::savebeamcmplx(resfields[static_cast<std::size_t>(f.loc)][static_cast<std::size_t>(c.comp)],
                                init::get_tmp_filename(std::string(f.base) + c.suffix));
}

}  // namespace propag::vsb
