// The single-recycling-mirror detector after a converged iteration: the report
// of a component, its TEM00 analysis and the modal analysis of its fields with
// the text dumps. Each is one table for the three components; a label that
// differs between them is a visible entry of the table ('%' stands for the
// component's suffix, '&' for its name in words).
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "interferometers/pemlolock.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "beams/cavparam.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "mirrors/omc.hpp"
#include "beams/refmodes.hpp"

namespace pemlo {

using namespace propag;

namespace {

// The text with every '%' replaced by `suffix` and every '&' by `words`.
std::string expand(const char* text, const std::string& suffix, const std::string& words = "")
{
    std::string s;
    for (const char* p = text; *p; ++p) {
        if (*p == '%') s += suffix;
        else if (*p == '&') s += words;
        else s += *p;
    }
    return s;
}

// Label of column `col`; an empty entry repeats the column to its left.
template <std::size_t N>
const char* column(const std::array<const char*, N>& labels, int col)
{
    for (int k = col; k >= 0; --k)
        if (labels[static_cast<std::size_t>(k)]) return labels[static_cast<std::size_t>(k)];
    return "";
}

// Lines appended to the results file, flushed before the next writer (the
// reference-mode utilities append on their own) gets the file.
void append(const std::vector<std::string>& lines)
{
    init::Results out;
    for (const std::string& l : lines) out.line(l);
    out.flush();
}

// One warning line for a value that could not be formed (a zero or undefined
// power divides, or an undefined reference mode enters it); the value itself
// is written as it comes out.
void warn_undefined(const std::string& label, double v)
{
    if (!std::isfinite(v))
        textio::say((textio::Rec() << "warning: undefined value (zero or undefined power) in the row " + label).str());
}

// The reference modes at distance z from the waist w0. Only e00 and the
// Hermite-Gauss modes are read here; a Laguerre-Gauss mode that vanishes in
// the run's azimuthal form ("sin" with l = 0) is left undefined, not fatal.
void reference_modes(double z)
{
    const hilbert::VanishingModesAllowed allow;
    utilities::defmode(init::w0, z, 0.0, 0.0);
}

std::string free_text(const std::string& s) { return (textio::Rec() << s).str(); }
std::string free_value(const std::string& label, double v) { return (textio::Rec() << label << v).str(); }
std::string es_value(const std::string& label, double v, const char* unit = "")
{
    return label + textio::ES(v, 13, 6) + unit;
}

// --- report -------------------------------------------------------------------------

// What a report value reads: the component's fields and figures and the input.
struct View {
    int comp;
    const field& ein;
    const field& omcref;  // reference mode of the output mode cleaner
    const field& f(int loc) const { return resfields[loc][comp]; }
    double P(int loc) const { return hilbert::power(f(loc)); }
    double fig(int fam) const { return armfig[fam][comp]; }
    // Power through the output mode cleaner.
    double omc(int loc) const { return utilities::omc_power(f(loc), omcref); }
};

// Reference mode of the output mode cleaner, built once per report. It is a
// mode of the current basis, which the reference-mode build leaves at "LG":
// with the "sin" form the fundamental mode vanishes, and the cleaner's values
// are undefined.
field omc_reference()
{
    const hilbert::VanishingModesAllowed allow;
    return utilities::omc_reference();
}

// Forms of the report records: separator (" "), free-format title, the value
// in ES13.6 followed by the unit "W", the value alone.
enum class Form { sep, text, watts, plain };

struct ReportRow {
    Form form;
    std::array<const char*, 3> label;  // carrier, lower sideband, upper sideband
    double (*value)(const View&);
};

double none(const View&) { return 0; }

// The body of the report, the same records for the three components from the
// arm title on (carrier records 10 to 59, sideband records 5 to 54).
const ReportRow body[] = {
    {Form::text, {"***** X arm *****", "***** North arm *****"}, none},
    {Form::watts, {"Power of the beam before input mirror  P(etr1%)="}, [](const View& v) { return v.P(resloc::tr1); }},
    {Form::watts, {"Intracavity beam power  P(eN%)="}, [](const View& v) { return v.P(resloc::n); }},
    {Form::plain, {"Power enhancement Qn="}, [](const View& v) { return v.P(resloc::n) / v.P(resloc::tr1); }},
    {Form::watts, {"Reflected beam power  P(eNref%)="}, [](const View& v) { return v.P(resloc::nref); }},
    {Form::watts, {"Power of the beam transmitted by end mirror  P(eNtr%)="}, [](const View& v) { return v.P(resloc::ntr); }},
    {Form::watts, {"Losses Ln=(P(etr1%)-P(eNref%))="}, [](const View& v) { return v.P(resloc::tr1) - v.P(resloc::nref); }},
    {Form::plain, {"Losses during a round trip (mirror losses not included)  LNrd%=",
                   "Losses during a round trip (mirror losses not included) LNrd%="},
     [](const View& v) { return v.fig(armfam::lnrd); }},
    {Form::plain, {"screening ScNE%="}, [](const View& v) { return v.fig(armfam::scne); }},
    {Form::plain, {"screening ScNI%="}, [](const View& v) { return v.fig(armfam::scni); }},
    {Form::plain, {"1-Coupling(e(n),e(n+1)) 1-CNrd%="}, [](const View& v) { return 1 - v.fig(armfam::cnrd); }},
    {Form::plain, {"1-Coupling(eN%,etr1%)="}, [](const View& v) { return 1 - hilbert::coupl(v.f(resloc::n), v.f(resloc::tr1)); }},
    {Form::plain, {"coupling defect (NE) defcoupNE%="}, [](const View& v) { return v.fig(armfam::defcoupne); }},
    {Form::plain, {"coupling defect (NI) defcoupNI%="}, [](const View& v) { return v.fig(armfam::defcoupni); }},
    {Form::plain, {"other method of round trip losses p11c+p12+ScNE%+ScNI%+t12**2+defcoupNE%+defcoupNI%="},
     [](const View& v) {
         return mirrors::p12 + mirrors::p11c + v.fig(armfam::scne) + v.fig(armfam::scni) + mirrors::t12 * mirrors::t12 +
                v.fig(armfam::defcoupne) + v.fig(armfam::defcoupni);
     }},
    {Form::plain, {"Arm reflectivity P(eNref%)/P(etr1%)="}, [](const View& v) { return v.P(resloc::nref) / v.P(resloc::tr1); }},
    {Form::sep, {}, none},
    {Form::text, {"***** Y arm *****", "***** West arm *****"}, none},
    {Form::watts, {"Power of the beam before input mirror  P(etr2%)="}, [](const View& v) { return v.P(resloc::tr2); }},
    {Form::watts, {"Intracavity beam power  P(eW%)="}, [](const View& v) { return v.P(resloc::w); }},
    {Form::plain, {"Power enhancement Qw="}, [](const View& v) { return v.P(resloc::w) / v.P(resloc::tr2); }},
    {Form::watts, {"Reflected beam power  P(eWref%)="}, [](const View& v) { return v.P(resloc::wref); }},
    {Form::watts, {"Power of the beam transmitted by end mirror  P(eWtr%)="}, [](const View& v) { return v.P(resloc::wtr); }},
    {Form::watts, {"Losses Lw(P(etr2%)-P(eWref%)))=", "Losses Lw=(P(etr2%)-P(eWref%))="},
     [](const View& v) { return v.P(resloc::tr2) - v.P(resloc::wref); }},
    {Form::plain, {"Losses during a round trip (mirror losses not included)  LWrd%=",
                   "Losses during a round trip (mirror losses not included)LWrd%=",
                   "Losses during a round trip (mirror losses not included) LWrd%="},
     [](const View& v) { return v.fig(armfam::lwrd); }},
    {Form::plain, {"screening ScWE%="}, [](const View& v) { return v.fig(armfam::scwe); }},
    {Form::plain, {"screening ScWI%="}, [](const View& v) { return v.fig(armfam::scwi); }},
    {Form::plain, {"1-Coupling(e(n),e(n+1)) 1-CWrd%="}, [](const View& v) { return 1 - v.fig(armfam::cwrd); }},
    {Form::plain, {"1-Coupling(eW%,etr2%)="}, [](const View& v) { return 1 - hilbert::coupl(v.f(resloc::w), v.f(resloc::tr2)); }},
    {Form::plain, {"coupling defect (WE) defcoupWE%="}, [](const View& v) { return v.fig(armfam::defcoupwe); }},
    {Form::plain, {"coupling defect (WI) defcoupWI%="}, [](const View& v) { return v.fig(armfam::defcoupwi); }},
    {Form::plain, {"other method of round trip losses p21c+p22+ScWE%+ScWI%+t22**2+defcoupWE%+defcoupWI%="},
     [](const View& v) {
         return mirrors::p22 + mirrors::p21c + v.fig(armfam::scwe) + v.fig(armfam::scwi) + mirrors::t22 * mirrors::t22 +
                v.fig(armfam::defcoupwe) + v.fig(armfam::defcoupwi);
     }},
    {Form::plain, {"Arm reflectivity P(eWref%)/P(etr2%)="}, [](const View& v) { return v.P(resloc::wref) / v.P(resloc::tr2); }},
    {Form::sep, {}, none},
    {Form::watts, {"Dark fringe power  P(edf%)="}, [](const View& v) { return v.P(resloc::df); }},
    {Form::plain, {"Contrast defect  2P(edf%)/P(erec%)="}, [](const View& v) { return 2 * v.P(resloc::df) / v.P(resloc::rec); }},
    {Form::watts, {"Dark fringe power(after OMC)="}, [](const View& v) { return v.omc(resloc::df); }},
    {Form::plain, {"Contrast defect(after OMC)="}, [](const View& v) { return 2 * v.omc(resloc::df) / v.P(resloc::rec); }},
    {Form::watts, {"Power of the beam reflected to the recycling mirror  P(eref%)="}, [](const View& v) { return v.P(resloc::ref); }},
    {Form::watts, {"Recycled beam power  P(erec%)="}, [](const View& v) { return v.P(resloc::rec); }},
    {Form::plain, {"Recycling gain  P(erec%)/P(ein)="}, [](const View& v) { return v.P(resloc::rec) / hilbert::power(v.ein); }},
    {Form::plain, {"1-Coupling(erec%,ein)="}, [](const View& v) { return 1 - hilbert::coupl(v.f(resloc::rec), v.ein); }},
    {Form::watts, {"Power of the beam reflected to the laser  P(eRrec%)="}, [](const View& v) { return v.P(resloc::rrec); }},
    {Form::plain, {"Michelson reflectivity P(eref%)/P(erec%)="}, [](const View& v) { return v.P(resloc::ref) / v.P(resloc::rec); }},
    {Form::plain, {"Interferometer reflectivity P(eRrec)/P(ein)=", "Interferometer reflectivity P(eRrec%)/P(ein)="},
     [](const View& v) { return v.P(resloc::rrec) / hilbert::power(v.ein); }},
    {Form::sep, {}, none},
    {Form::text, {"Energy losses"}, none},
    // Recycled power minus the Michelson's return, the dark port and the two
    // arm losses, summed from left to right.
    {Form::watts, {"P(erec%)-P(eref%)-P(edf%)-Ln-Lw="},
     [](const View& v) {
         return v.P(resloc::rec) - v.P(resloc::ref) - v.P(resloc::df) - v.P(resloc::tr1) + v.P(resloc::nref) -
                v.P(resloc::tr2) + v.P(resloc::wref);
     }},
    {Form::sep, {}, none},
    {Form::sep, {}, none},
};

// --- field analysis ------------------------------------------------------------------

// Analysis blocks: title (carrier, sideband) and field.
struct Block {
    std::array<const char*, 2> title;
    int loc;
};
const Block blocks[] = {
    {{"***** Dark fringe before OMC : edf% *****"}, resloc::df},
    {{"***** Recycled field : erec% *****"}, resloc::rec},
    {{"***** Recycled field on the X Input Mirror : etr1% *****",
      "***** Recycled field on the North Input Mirror : etr1% *****"}, resloc::tr1},
    {{"***** Recycled field on the Y Input Mirror : etr2% *****",
      "***** Recycled field on the West Input Mirror : etr2% *****"}, resloc::tr2},
    {{"***** Field reflected to the laser : eRrec% *****"}, resloc::rrec},
    {{"***** X arm intracavity field : eX% *****", "***** North intracavity field : eN% *****"}, resloc::n},
    {{"***** Y arm intracavity field : eY% *****", "***** West intracavity field : eW% *****"}, resloc::w},
    {{"***** Field reflected by the north arm : eXref% *****", "***** Field reflected by the north arm : eNref% *****"},
     resloc::nref},
    {{"***** Field reflected by the west arm : eYref% *****", "***** Field reflected by the west arm : eWref% *****"},
     resloc::wref},
};
// The arm fields carried once more along their arms (kernel, field).
struct FarBlock {
    std::array<const char*, 2> title;
    int kern, loc;
};
const FarBlock far_blocks[] = {
    {{"***** X arm intracavity field at 3km : diffract(1,eX%) *****",
      "***** North intracavity field at 3km : diffract(1,eN%) *****"}, 1, resloc::n},
    {{"***** Y arm intracavity field at 3km : diffract(2,eY%) *****",
      "***** West intracavity field at 3km : diffract(2,eW%) *****"}, 2, resloc::w},
};
struct Coupling {
    const char* label;
    int a, b;
};
const Coupling couplings[] = {
    {"1-Coupling(North intracavity &,& before north input)=", resloc::n, resloc::tr1},
    {"1-Couplin(West intracavity &,& before west input)=", resloc::w, resloc::tr2},
    {"1-Coupling(North intracavity &,West intracavity &)=", resloc::n, resloc::w},
};
// Text dumps, in this order (N/W names for the arms).
struct Dump {
    const char* name;
    int loc;
};
const Dump dumps[] = {
    {"erec", resloc::rec},  {"etr1", resloc::tr1},  {"etr2", resloc::tr2},  {"eRrec", resloc::rrec},
    {"eN", resloc::n},      {"eW", resloc::w},      {"eNtr", resloc::ntr},  {"eWtr", resloc::wtr},
    {"eNref", resloc::nref}, {"eWref", resloc::wref}, {"edf", resloc::df},
};

// Reference-mode distance of the far analysis, single precision.
const double far_distance = static_cast<double>(2999.9f);

// TEM00 power of x: the power x carries in the unit-power mode e00.
double p00(const field& x) { return hilbert::power(x) * hilbert::coupl(x, utilities::e00); }

}  // namespace

void report(const Component& c, const field& ein)
{
    const std::string S = c.suffix;
    std::vector<std::string> lines;
    const std::string sep = free_text(" ");
    if (c.banner) {
        for (int k = 0; k < 3; ++k) lines.push_back(sep);
        lines.push_back(free_text("***************************************"));
        lines.push_back(free_text("*************** RESULTS ***************"));
        lines.push_back(free_text("***************************************"));
        lines.push_back(sep);
    } else {
        lines.push_back(sep);
        lines.push_back(sep);
    }
    lines.push_back(free_text(c.title));
    lines.push_back(sep);
    const field omcref = omc_reference();
    const View v{c.comp, ein, omcref};
    std::vector<std::pair<std::string, double>> values;
    for (const ReportRow& r : body) {
        const std::string label = expand(column(r.label, c.column), S);
        switch (r.form) {
        case Form::sep: lines.push_back(sep); break;
        case Form::text: lines.push_back(free_text(label)); break;
        case Form::watts:
        case Form::plain: {
            const double x = r.value(v);
            lines.push_back(es_value(label, x, r.form == Form::watts ? "W" : ""));
            values.emplace_back(label, x);
            break;
        }
        }
    }
    append(lines);
    for (const auto& [label, x] : values) warn_undefined(label, x);
}

void tem00(const Component& c)
{
    const auto F = [&](int loc) -> const field& { return resfields[loc][c.comp]; };
    reference_modes(0.0);
    std::vector<std::string> lines = {free_text(c.tem_title), free_text(" "), free_text(c.tem_heading)};
    // The TEM00 ratios, each written with its label and kept for the warnings.
    std::vector<std::pair<std::string, double>> ratios;
    auto ratio = [&](const char* label, double v) {
        lines.push_back(free_value(label, v));
        ratios.emplace_back(label, v);
    };

    // One arm: TEM00 reflectivity and gain, then the ideal cavity that shows
    // them (start: the input mirror's transmission, an end loss of 0.01).
    auto arm = [&](int tr, int e, int eref, double t, double& r, double& g, double& ti, double& te,
                   const char* rname, const char* gname, const char* tiname, const char* tename,
                   const char* which, const char* arm_name) {
        r = p00(F(eref)) / p00(F(tr));
        g = p00(F(e)) / p00(F(tr));
        ratio(rname, r);
        ratio(gname, g);
        if (c.arm_search_guard && !(g + r > 1.0)) {
            lines.push_back(free_text(std::string("no possible automatic calculations of ") + which));
            return;
        }
        utilities::effmirror(g, r, c.arm_phase, t * t, 0.01, 0.0, ti, te, testeur);
        if (testeur == 1) {
            lines.push_back(free_text(std::string("no convergence for the ") + arm_name + " arm calculations"));
        } else {
            lines.push_back(free_value(tiname, ti));
            lines.push_back(free_value(tename, te));
        }
    };
    arm(resloc::tr1, resloc::n, resloc::nref, mirrors::t11, rnord, gnord, tni00, tne00, "Rnord00=", "Gnord00=", "TNI00=", "TNE00=",
        "TNI00 and TNE00", "north");
    arm(resloc::tr2, resloc::w, resloc::wref, mirrors::t21, rwest, gwest, twi00, twe00, "Rwest00=", "Gwest00=", "TWI00=", "TWE00=",
        "TWI00 and TWE00", "west");

    // Recycling cavity, normalised to the component's input power.
    if (c.recycling_ratios) {
        grec = p00(F(resloc::rec)) / *c.pnorm;
        rrec = p00(F(resloc::rrec)) / *c.pnorm;
        rfin = p00(F(resloc::ref)) / p00(F(resloc::rec));
        ratio("Rrec00=", rrec);
        ratio("Grec00=", grec);
        ratio("Rmich00=", rfin);
        invc = 2 * p00(F(resloc::df)) / p00(F(resloc::rec));
        ratio("1-C(TEM00)=", invc);
    } else {
        invc = 2 * p00(F(resloc::df)) / p00(F(resloc::rec));
        ratio("1-C(TEM00)=", invc);
        grec = p00(F(resloc::rec)) / *c.pnorm;
        rrec = p00(F(resloc::rrec)) / *c.pnorm;
    }
    utilities::effmirror(grec, rrec, 0.0, 0.0515, 0.0, 0.0, tpr00, tmich00, testeur);
    if (testeur == 1) {
        lines.push_back(free_text("no convergence for the recycling cavity calculations"));
    } else {
        lines.push_back(free_value("TPR00=", tpr00));
        lines.push_back(free_value("Tmich00=", tmich00));
    }
    append(lines);
    for (const auto& [label, v] : ratios) warn_undefined(label, v);
}

void field_analysis(const Component& c, Work& w, bool ends)
{
    const std::string S = c.suffix;
    const std::string sep = free_text(" ");
    const auto F = [&](int loc) -> const field& { return resfields[loc][c.comp]; };
    const auto title = [&](const std::array<const char*, 2>& t) { return free_text(expand(column(t, c.titles), S)); };

    append({sep});
    for (const Block& b : blocks) {
        append({title(b.title)});
        utilities::analyzbeam(F(b.loc));
        append({sep, sep});
    }
    reference_modes(far_distance);
    append({sep});
    bool first = true;
    for (const FarBlock& b : far_blocks) {
        if (!first) append({sep, sep});
        first = false;
        append({title(b.title)});
        diffract(b.kern, F(b.loc), w.tmp);
        utilities::analyzbeam(w.tmp);
    }
    std::vector<std::string> lines = {sep, sep};
    for (const Coupling& k : couplings)
        lines.push_back(es_value(expand(k.label, S, c.words), 1 - hilbert::coupl(F(k.a), F(k.b))));
    init::write_report_lines(lines, S, ends);
    for (const Dump& d : dumps) interpol::outchcomp(F(d.loc), init::get_tmp_filename(d.name + S));
}

}  // namespace pemlo
