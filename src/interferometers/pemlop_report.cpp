// The full-detector carrier after its iteration: the fields the iteration does
// not form, the report block and the field files.
#include <string>
#include <vector>

#include "interferometers/pemlop.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "mirrors/omc.hpp"
#include "files/textio.hpp"

namespace propag::fulldet {

namespace {

using textio::Quotients;

// The figures of one arm for the report, with the amplitude reflectivities of
// its input and end mirrors (left out of its round-trip loss).
struct ArmFigures {
    // Powers of one arm: before the input mirror, intracavity, reflected, transmitted by the end
    // mirror, the estimate after one round trip (prt) and the estimate itself (pest).
    double pin, pc, pref, ptr, prt, pest;
    // Only passed to roundtrip_divisor, so that the round-trip loss leaves the mirror
    // reflectivities out.
    double rin, rend;
};

}  // namespace

// Called after the carrier iteration, with the arm estimates s.en and s.ew still in the state: it
// fills the end-mirror and laser-side result fields, gathers the arm and recycling powers, writes
// the report rows, then warns about undefined quotients and saves the field files.
void finish(BandState& s, const Maps& m, const field& ein, int it, const PassLimit& stop)
{
    using hilbert::power;
    using textio::text_row;
    using textio::value_row;
    using namespace resloc;

    // Fields through the end mirrors, from the arm estimates.
    const std::size_t nq = ein.size();
    field& entrc = s.res(ntr);
    field& ewtrc = s.res(wtr);
    // s.s1 is scratch for both arms: each arm is carried to its end mirror, then multiplied by
    // that mirror's transmission map into the result field.
    diffract(s.k(1), s.en, s.s1);
    mul_into(mirrors::m12.tmap, s.s1, entrc);
    diffract(s.k(2), s.ew, s.s1);
    mul_into(mirrors::m22.tmap, s.s1, ewtrc);

    // Toward the laser: the field the beam splitter sends to PR3, carried to
    // PR1 and transmitted, plus the input beam's reflection on PR1's substrate
    // side.
    field& errecc = s.res(rrec);
    walk(power_recycling, Way::from_splitter, s.res(ref), s.s3, s.s1, s.s2, &s.band->path);
    // errecc first holds the input beam reflected on PR1; the next line adds, sample by sample,
    // the PR1 transmission of the walked field.
    flipmul(mirrors::prm1.rmapa, ein, errecc);
    each_sample(nq, [&](std::size_t q) { errecc[q] = m.tpr1flip[q] * s.s3[q] + errecc[q]; });

    // Round trips of the arm estimates, for the round-trip losses.
    rt_into(s.k(1), mirrors::m11.rmapc, mirrors::m12.rmapa, s.en, s.s3, s.s1, s.s2);
    // x must be built before the Y round trip, because both round trips write s.s3 and prt reads
    // it.
    const ArmFigures x{power(s.res(tr1)), power(s.res(n)), power(s.res(nref)), power(entrc), power(s.s3),
                       power(s.en),       mirrors::r11c,      mirrors::r12};
    rt_into(s.k(2), mirrors::m21.rmapc, mirrors::m22.rmapa, s.ew, s.s3, s.s1, s.s2);
    const ArmFigures y{power(s.res(tr2)), power(s.res(w)), power(s.res(wref)), power(ewtrc), power(s.s3),
                       power(s.ew),       mirrors::r21c,      mirrors::r22};

    const double pin = power(ein);
    const double prec = power(s.res(rec)), pref = power(s.res(ref)), pdf = power(s.res(df));
    const double prr = power(errecc), pe0 = power(s.e0tr);
    // The dark-fringe power that passes the output mode cleaner's reference mode.
    const double pomc = utilities::omc_power(s.res(df), utilities::omc_reference());

    const std::string& C = s.band->suffix;
    // Each quotient goes through div with its own label, so that div.warn can report the rows
    // whose quotient could not be formed once the report is written.
    Quotients div;
    // One arm's block: its names and its figures.
    auto arm_rows = [&](const char* title, const std::string& tr, const std::string& a, const char* q,
                        const std::string& losses, const ArmFigures& f, std::vector<textio::Row>& rows) {
        const std::string rtl = "Losses during a round trip (mirror losses not included)=";
        const std::string bal = "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=";
        const std::string gain = std::string("Power enhancement ") + q + "=";
        rows.push_back(text_row(title));
        rows.push_back(value_row("Power of the beam before input mirror  P(" + tr + C + ")=", f.pin, "W", 13, 6));
        rows.push_back(value_row("Intracavity beam power  P(" + a + C + ")=", f.pc, "W", 13, 6));
        rows.push_back(value_row(gain, div(gain, f.pc, f.pin), "", 13, 6));
        // This row uses the 16.9 format where the other power rows use 13.6.
        rows.push_back(value_row("Reflected beam power  P(" + a + "ref" + C + ")=", f.pref, "W", 16, 9));
        rows.push_back(value_row("Power of the beam transmitted by end mirror  P(" + a + "tr" + C + ")=", f.ptr, "W", 13, 6));
        rows.push_back(value_row(losses, f.pin - f.pref, "W", 13, 6));
        // One minus the ratio of the estimate's power after a round trip to the divisor built from
        // its power and the two reflectivities.
        rows.push_back(value_row(rtl, 1 - div(rtl, f.prt, roundtrip_divisor(f.pest, f.rin, f.rend)), "", 13, 6));
        // Energy balance of the arm, normalised to the intracavity power: the input power less
        // what is reflected and transmitted.
        rows.push_back(value_row(bal, div(bal, f.pin - (f.pref + f.ptr), f.pc), "", 13, 6));
    };

    std::vector<textio::Row> rows = {
        text_row(" "), text_row(" "), text_row(" "),
        text_row("***************************************"),
        text_row("*************** RESULTS ***************"),
        text_row("***************************************"),
        text_row(" "),
        text_row(s.band->title),
    };
    // Under the title go the lines of a run stopped at its pass limit, taken from `stop`.
    for (const std::string& l : stop.lines()) rows.push_back(text_row(l));
    rows.push_back(text_row(" "));
    arm_rows("***** X arm *****", "etr1", "eX", "Qx", "Losses Lx=(P(etr1" + C + ")-P(eXref" + C + ")))=", x, rows);
    rows.push_back(text_row(" "));
    arm_rows("***** Y arm *****", "etr2", "eY", "Qy", "Losses Ly=(P(etr2" + C + ")-P(eYref" + C + "))=", y, rows);

    const std::string cd = "Contrast defect  2P(edf" + C + ")/P(erec" + C + ")=";
    const std::string cdomc = "Contrast defect(after OMC)=";
    const std::string gain = "Recycling gain  P(erec" + C + ")/P(ein)=";
    const std::string coup = "1-Coupling(erec" + C + ",e0tr)=";
    const std::string mich = "Michelson reflectivity P(eref" + C + ")/P(erec" + C + ")=";
    const std::string itf = "Interferometer reflectivity P(eRrec" + C + ")/P(ein)=";
    const double coupling = hilbert::coupl(s.res(rec), s.e0tr);
    // The coupling is not a quotient of div, so a zero recycled or e0tr power is recorded as
    // undefined by hand.
    if (prec * pe0 == 0) div.undefined.push_back(coup);
    // Record 43: every term of the balance, summed from left to right.
    const double balance = prec - pref - pdf - x.pin + x.pref - y.pin + y.pref;
    const std::vector<textio::Row> tail = {
        text_row(" "),
        value_row("Dark fringe power  P(edf" + C + ")=", pdf, "W", 13, 6),
        value_row(cd, div(cd, 2 * pdf, prec), "", 13, 6),
        value_row("Dark fringe power(after OMC)=", pomc, "W", 13, 6),
        value_row(cdomc, div(cdomc, 2 * pomc, prec), "", 13, 6),
        value_row("Power of the beam reflected to the recycling mirror  P(eref" + C + ")=", pref, "W", 13, 6),
        value_row("Recycled beam power  P(erec" + C + ")=", prec, "W", 13, 6),
        value_row(gain, div(gain, prec, pin), "", 13, 6),
        value_row(coup, 1 - coupling, "", 13, 6),
        value_row("Power of the beam reflected to the laser  P(eRrec" + C + ")=", prr, "W", 13, 6),
        value_row(mich, div(mich, pref, prec), "", 13, 6),
        value_row(itf, div(itf, prr, pin), "", 13, 6),
        text_row(" "),
        text_row("Energy losses"),
        value_row("P(erec" + C + ")-P(eref" + C + ")-P(edf" + C + ")-Lx-Ly=", balance, "W", 13, 6),
        textio::count_row("Number of iteration=", it),
        text_row(" "),
    };
    rows.insert(rows.end(), tail.begin(), tail.end());
    init::write_report(rows);
    // Warnings are written only after the whole block, so they do not split the report.
    div.warn();

    // One field file per entry of result_files, named from its base and the band's suffix.
    for (const ResultFile& f : result_files) interpol::savebeamcmplx(s.res(f.loc), init::get_tmp_filename(f.base + C));
}

}  // namespace propag::fulldet
