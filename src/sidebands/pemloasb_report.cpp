// The end of a run of the full detector with audio sidebands: the carrier
// fields the loop does not form, the report (carrier figures, energy balance,
// signal-to-noise figures and strains before and after signal recycling) and
// the text dumps of the twelve carrier fields.
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "sidebands/carrier_rows.hpp"
#include "sidebands/pemloasb.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "mirrors/omc.hpp"

namespace operators::asb {

namespace {

// The dumps, in the order written: field and file name.
struct Dump {
    const field* f;
    const char* name;
};

}  // namespace

void results(Run& r, const field& ein, int it)
{
    using namespace propag;
    using hilbert::power;
    using textio::text_row;
    using textio::value_row;
    const std::size_t n = ein.size();
    field& a = r.a;
    field& b = r.b;

    // Through the end mirrors, from the arm fields the last pass started from.
    diffract(1, r.s.en, a);
    mul_into(mirrors::m12.tmap, a, entrc);
    diffract(2, r.s.ew, a);
    mul_into(mirrors::m22.tmap, a, ewtrc);
    // Toward the laser: the field sent to PR3 carried back to PR1 and
    // transmitted, plus the input beam reflected by PR1's substrate side.
    propag::walk(propag::power_recycling, propag::Way::from_splitter, erefc, r.c, a, b);
    flipmul(mirrors::prm1.rmapa, ein, errecc);
    each_sample(n, [&](std::size_t i) { errecc[i] = r.maps.tpr1flip[i] * r.c[i] + errecc[i]; });

    rt_into(1, mirrors::m11.rmapc, mirrors::m12.rmapa, r.s.en, r.c, a, b);
    const operators::ArmFigures x{power(etr1c), power(enc), power(enrefc), power(entrc), power(r.c), power(r.s.en)};
    rt_into(2, mirrors::m21.rmapc, mirrors::m22.rmapa, r.s.ew, r.c, a, b);
    const operators::ArmFigures y{power(etr2c), power(ewc), power(ewrefc), power(ewtrc), power(r.c), power(r.s.ew)};

    const double pomc = utilities::omc_power(edfc, utilities::omc_reference());
    const double pin = power(ein), prec = power(erecc), pref = power(erefc), pdf = power(edfc);
    const double prr = power(errecc);

    std::vector<textio::Row> rows = operators::carrier_arm_rows(x, y, operators::LossDivisor::power_first);
    // Row 43: the terms of the energy balance summed from left to right.
    const double balance = prec - pref - pdf - (x.pin - x.pref) - (y.pin - y.pref);
    const std::vector<textio::Row> tail = {
        text_row(" "),
        value_row("Dark fringe power  P(edfC)=", pdf, "W", 13, 6),
        value_row("Contrast defect  2P(edfC)/P(erecC)=", 2 * pdf / prec, "", 13, 6),
        value_row("Dark fringe power(after OMC)=", pomc, "W", 13, 6),
        value_row("Contrast defect(after OMC)=", 2 * pomc / prec, "", 13, 6),
        value_row("Power of the beam reflected to the recycling mirror  P(erefC)=", pref, "W", 13, 6),
        value_row("Recycled beam power  P(erecC)=", prec, "W", 13, 6),
        value_row("Recycling gain  P(erecC)/P(ein)=", prec / pin, "", 13, 6),
        value_row("1-Coupling(erecC,e0tr)=", 1 - hilbert::coupl(erecc, r.s.e0tr), "", 13, 6),
        value_row("Power of the beam reflected to the laser  P(eRrecC)=", prr, "W", 13, 6),
        value_row("Michelson reflectivity P(erefC)/P(erecC)=", pref / prec, "", 13, 6),
        value_row("Interferometer reflectivity P(eRrecC)/P(ein)=", prr / pin, "", 13, 6),
        text_row(" "),
        text_row("Energy losses"),
        value_row("P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", balance, "W", 13, 6),
        textio::count_row("Number of iteration=", it),
        text_row(" "),
        text_row("*************** SNR before SR ***************"),
        value_row("Dark Fringe SNR#", snr(r.edfarm, r.up.edfarm, r.lo.edfarm), "", 12, 5),
        value_row("Shot Noise Strain h(nug)=", r.hs2, "Hz^-1/2", 12, 5),
        text_row(" "),
        text_row("*************** SNR after SR ***************"),
        value_row("Dark Fringe SNR#", snr(edfc, r.up.edf, r.lo.edf), "", 12, 5),
        value_row("Shot Noise Strain h(nug)=", r.hs1, "Hz^-1/2", 12, 5),
        text_row(" "),
        text_row(" "),
    };
    rows.insert(rows.end(), tail.begin(), tail.end());
    init::write_report(rows);

    const Dump dumps[] = {{&erecc, "erecC"}, {&esrecc, "esrecC"}, {&edfc, "edfC"},   {&etr1c, "etr1C"},
                          {&etr2c, "etr2C"}, {&errecc, "eRrecC"}, {&enc, "eXC"},     {&ewc, "eYC"},
                          {&entrc, "eXtrC"}, {&ewtrc, "eYtrC"},   {&enrefc, "eXrefC"}, {&ewrefc, "eYrefC"}};
    const bool line_grid = init::ndimx == 1 || init::ndimy == 1;
    for (const Dump& d : dumps) {
        const std::string path = init::get_tmp_filename(d.name);
        if (line_grid) interpol::savebeampow(*d.f, path);
        else interpol::outchcomp(*d.f, path);
    }
    release_kernels();
}

}  // namespace operators::asb
