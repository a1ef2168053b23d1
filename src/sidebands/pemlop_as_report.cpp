// The full detector with audio sidebands: the results report, the strain
// blocks and the carrier field files.
#include <cmath>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/results.hpp"
#include "sidebands/carrier_rows.hpp"
#include "sidebands/pemlop_as.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "mirrors/omc.hpp"

namespace operators::asdetector {

// The model is written in the propagation's own vocabulary: its result fields,
// kernels and full-detector stages.
using namespace propag;

void report(Model& m, const field& ein)
{
    using operators::power_as;
    using textio::text_row;
    using textio::value_row;
    const auto P1 = [&m](Wf w) { return power_as(1, m.as(w)); };

    // Round trips of the stored arm fields with the kernels as the run left them.
    const operators::ArmFigures x{P1(Wf::tr1), P1(Wf::n_new), P1(Wf::nref), hilbert::power(entrc),
                       hilbert::power(roundtrip(1, m.car.en)), hilbert::power(m.car.en)};
    const operators::ArmFigures y{P1(Wf::tr2), P1(Wf::w_new), P1(Wf::wref), hilbert::power(ewtrc),
                       hilbert::power(roundtrip(2, m.car.ew)), hilbert::power(m.car.ew)};

    // The output mode cleaner of the strain after it: the model's reference mode.
    const double pomc = utilities::omc_power(edfc, m.omc_ref().comp(1));
    const double prec = P1(Wf::rec_new), pref = P1(Wf::toward_pr3), pdf = P1(Wf::df);
    const double pin = power_as(1, m.input());

    // Under the carrier's title, for a run that stopped at its pass limit:
    // the line that says so, then the locks that did not settle.
    std::vector<textio::Row> rows =
        operators::carrier_arm_rows(x, y, operators::LossDivisor::mirrors_first, m.carrier_stop.lines());

    operators::asfield tin = operators::newasfield();
    operators::mul(m.map(Mp::prm1_tmap), m.input(), tin);
    // Energy balance: the terms summed from left to right.
    const double balance = ((((prec - pref) - pdf) - x.pin) + x.pref) - y.pin + y.pref;
    const std::vector<textio::Row> tail = {
        text_row(" "),
        value_row("Dark fringe power  P(edfC)=", pdf, "W", 13, 6),
        value_row("Contrast defect  2P(edfC)/P(erecC)=", (pdf + pdf) / prec, "", 13, 6),
        value_row("Dark fringe power (after OMC)=", pomc, "W", 13, 6),
        value_row("Contrast defect(after OMC)=", (pomc + pomc) / hilbert::power(erecc), "", 13, 6),
        value_row("Power of the beam reflected to the recycling mirror  P(erefC)=", pref, "W", 13, 6),
        value_row("Recycled beam power  P(erecC)=", prec, "W", 13, 6),
        value_row("Recycling gain  P(erecC)/P(ein)=", prec / pin, "", 13, 6),
        value_row("1-Coupling(erecC,ein)=", 1 - operators::coupl_as(m.as(Wf::rec_new), 1, m.input(), 1), "", 13, 6),
        value_row("1-Coupling(erecC,ein_tr_prm1)=", 1 - operators::coupl_as(m.as(Wf::rec_new), 1, tin, 1), "", 13,
                  6),
        value_row("Power of the beam reflected to the laser  P(eRrecC)=", hilbert::power(errecc), "W", 13, 6),
        value_row("Michelson reflectivity P(erefC)/P(erecC)=", hilbert::power(erefc) / hilbert::power(erecc), "", 13,
                  6),
        value_row("Interferometer reflectivity P(eRrecC)/P(ein)=", hilbert::power(errecc) / hilbert::power(ein), "",
                  13, 6),
        text_row(" "),
        text_row("Energy losses"),
        value_row("P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", balance, "W", 13, 6),
        textio::count_row("Number of iteration=", m.it),
        text_row(" "),
    };
    rows.insert(rows.end(), tail.begin(), tail.end());
    if (!(init::nug == 0)) {
        // Without a joint pass the strains keep their start value 1 and the
        // sidebands are zero: each block says so under its title. The
        // sidebands' error at the pass limit is said there too.
        const bool formed = m.joint_passes > 0;
        const char* none = "Strain not formed (no joint pass)";
        const std::string sidebands_stopped = m.sideband_stop.line();
        const std::vector<textio::Row> before = {
            text_row("*************** SNR before OMC ***************"),
            value_row("Dark Fringe SNR#", snr(m.as(Wf::df)), "", 12, 5),
            value_row("Shot Noise Strain h(nug)=", m.strain1, "Hz^-1/2", 12, 5),
            text_row(" "),
        };
        const std::vector<textio::Row> after = {
            text_row("*************** SNR after OMC ***************"),
            value_row("Dark Fringe SNR#", snr(m.omc_out()), "", 12, 5),
            value_row("Shot Noise Strain h(nug)=", m.strain2, "Hz^-1/2", 12, 5),
            text_row(" "),
            text_row(" "),
        };
        for (const auto* block : {&before, &after}) {
            rows.push_back(block->front());
            if (!sidebands_stopped.empty()) rows.push_back(text_row(sidebands_stopped));
            if (!formed) rows.push_back(text_row(none));
            rows.insert(rows.end(), block->begin() + 1, block->end());
        }
    }
    init::write_report(rows);
    // A ratio that cannot be formed (a zero denominator: no light where the
    // row divides) is written as the division gives it, and named here.
    for (const textio::Row& r : rows)
        if (r.kind == textio::Row::value && !std::isfinite(r.v))
            textio::say((textio::Rec() << "warning: zero denominator in the report value " + r.label).str());

    const std::pair<const char*, const field*> files[] = {
        {"erecC", &erecc}, {"esrecC", &esrecc}, {"edfC", &edfc},   {"etr1C", &etr1c},
        {"etr2C", &etr2c}, {"eRrecC", &errecc}, {"eXC", &enc},     {"eYC", &ewc},
        {"eXtrC", &entrc}, {"eYtrC", &ewtrc},   {"eXrefC", &enrefc}, {"eYrefC", &ewrefc},
    };
    for (const auto& [name, f] : files) interpol::savebeamcmplx(*f, init::get_tmp_filename(name));
}

}  // namespace operators::asdetector
