#include "mirrors/mirrors.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "mirrors/assembly.hpp"
#include "mirrors/mirutils.hpp"
#include "toolkit/beamparam.hpp"
#include "toolkit/init.hpp"
#include "toolkit/numguard.hpp"
#include "toolkit/textio.hpp"
#include "toolkit/validate.hpp"

namespace mirrors {

namespace {

constexpr double pi = std::numbers::pi;

// Set by readmirror, consumed by defmir: the build converts transmissions to
// amplitudes in place, so it must always start from freshly read values.
bool g_fresh = false;

// Reader of one mirror block: passes over the block's two title records, then
// one value per record, each checked against the domain its use requires as
// soon as it is read.
struct BlockReader {
    textio::RecordReader& r;
    void start() { r.skip(2); }
    void name(std::string& s) { r.read(s, 80); }
    void rot(std::string& s) { r.read(s, 8); }
    // Tilts, their orientations, translations and angles of incidence: any finite real.
    void real(double& v, const char* n) { validate::read(r, v, n, validate::finite()); }
    // Power transmissions, reflections and losses.
    void frac(double& v, const char* n) { validate::read(r, v, n, validate::fraction()); }
    // Curvature radii: the surface height r^2 / (2 R) divides by them; the sign
    // says concave or convex.
    void curv(double& v, const char* n) { validate::read(r, v, n, validate::nonzero()); }
    // Mirror radii (apertures).
    void aperture(double& v, const char* n) { validate::read(r, v, n, validate::positive()); }
    // Substrate refractive indices.
    void index(double& v, const char* n) { validate::read(r, v, n, validate::at_least(1.0)); }
    // Transmission plus losses of the mirror just read.
    void sum(const char* terms, double v) { validate::require_sum(r, terms, v); }
};

// --- summary line forms --------------------------------------------------
// exponent: ES12.5; fixed: F12.5; texts at full length; no blank between the
// label, the value and the unit.
std::string ex(const std::string& label, double v, const char* unit = "")
{
    return label + textio::ES(v, 12, 5) + unit;
}
std::string fx(const std::string& label, double v, const char* unit = "")
{
    return label + textio::F(v, 12, 5) + unit;
}
std::string tx(const std::string& label, const std::string& s) { return label + s; }
// A free-format record holding one text (a blank record is the text " ").
std::string rec(const char* text)
{
    textio::Rec r;
    r << text;
    return r.str();
}

// Lines of an arm end mirror (ETMx "12"/"1", ETMy "22"/"2").
void end_mirror_lines(textio::OutFile& out, const std::string& s, const std::string& rc, double p,
                      double t, double rayc, double tet, double phi, double txv, double tyv,
                      const std::string& nmap, const std::string& ncdef, const std::string& ntcs,
                      double rm, const std::string& rot)
{
    out.line(ex("HR coating losses  p" + s + "=", p));
    out.line(ex("Transmission (T+R+L=1)  t" + s + "=", t));
    out.line(fx("Curvature radius  rayc" + rc + "=", rayc, "m"));
    out.line(ex("Tilt  tet" + s + "=", tet, "rad"));
    out.line(ex("Tilt rotation  phi" + s + "=", phi, "rad"));
    out.line(ex("Horizontal translation (x)  tx" + s + "=", txv, "m"));
    out.line(ex("Vertical translation (y)  ty" + s + "=", tyv, "m"));
    out.line(tx("Filename of the HR coating map  ndefich" + s + "=", nmap));
    out.line(tx("Filename of the HR coating deformation map  ndefichCdef" + s + "=", ncdef));
    out.line(tx("Filename of the TCS map  ndefichTCS" + s + "=", ntcs));
    out.line(fx("Mirror radius  rm" + s + "=", rm, "m"));
    out.line(tx("Mirror rotation  rotm" + s + "=", rot));
}

// Lines of an arm input mirror (ITMx "11", ITMy "21").
void input_mirror_lines(textio::OutFile& out, const std::string& s, double pc, double pa, double t,
                        double rayc, double tet, double phi, double txv, double tyv,
                        const std::string& nc, const std::string& ncdef, const std::string& nt,
                        const std::string& ntl, const std::string& ntcs, double rm,
                        const std::string& rot, double nidx)
{
    out.line(ex("HR coating losses  p" + s + "c=", pc));
    out.line(ex("AR coating losses  p" + s + "a=", pa));
    out.line(ex("Transmission (T+R+L=1)  t" + s + "=", t));
    out.line(fx("HR Curvature radius  rayc" + s + "=", rayc, "m"));
    out.line(ex("Tilt  tet" + s + "=", tet, "rad"));
    out.line(ex("Tilt rotation  phi" + s + "=", phi, "rad"));
    out.line(ex("Horizontal translation (x)  tx" + s + "=", txv, "m"));
    out.line(ex("Vertical translation (y)  ty" + s + "=", tyv, "m"));
    out.line(tx("Filename of the HR coating map  ndefichC" + s + "=", nc));
    out.line(tx("Filename of the HR coating deformation map  ndefichCdef" + s + "=", ncdef));
    out.line(tx("Filename of the transmission map  ndefichT" + s + "=", nt));
    out.line(tx("Filename of the thermal lens map  ndefichTL" + s + "=", ntl));
    out.line(tx("Filename of the TCS map  ndefichTCS" + s + "=", ntcs));
    out.line(fx("Mirror radius  rm" + s + "=", rm, "m"));
    out.line(tx("Mirror rotation  rotm" + s + "=", rot));
    out.line(fx("Silica index=", nidx));
}

// Lines of a recycling input mirror (PR1: "r","prm1"; SR1: "d","srm1").
void recycling_input_lines(textio::OutFile& out, const std::string& c, const std::string& m,
                           double p, double t, double rayc, double tet, double phi, double txv,
                           double tyv, const std::string& nc, const std::string& nt, double rm,
                           const std::string& rot)
{
    const std::string lc = c == "r" ? "pr1" : "pd1";
    out.line(ex("HR coating losses  " + lc + "=", p));
    out.line(ex("Transmission (T+R+L=1)  t" + c + "1=", t));
    out.line(ex("Curvature radius  rayc" + m + "=", rayc, "m"));
    out.line(ex("Tilt  tet" + c + "1=", tet, "rad"));
    out.line(ex("Tilt rotation  phi" + c + "1=", phi, "rad"));
    out.line(ex("Horizontal translation (x)  tx" + c + "1=", txv, "m"));
    out.line(ex("Vertical translation (y)  ty" + c + "1=", tyv, "m"));
    out.line(tx("Filename of the HR coating map  ndefichC" + m + "=", nc));
    // This program's summary labels the substrate (transmission) map name as
    // an "HR coating map" line; the printed name is the substrate map's.
    out.line(tx("Filename of the HR coating map  ndefichT" + m + "=", nt));
    out.line(fx("Mirror radius  rm" + m + "=", rm, "m"));
    out.line(tx("Mirror rotation  rot" + m + "=", rot));
}

// Lines of a folding mirror (PR2: "r","2","prm2"; PR3; SR2: "d","2","srm2"; SR3).
void folding_lines(textio::OutFile& out, const std::string& c, const std::string& k,
                   const std::string& m, double p, double t, double rayc, double tet, double phi,
                   double txv, double tyv, const std::string& nc, double rm,
                   const std::string& rot)
{
    out.line(ex("HR coating losses  p" + c + k + "=", p));
    out.line(ex("Transmission (T+R+L=1)  t" + c + k + "=", t));
    out.line(ex("Curvature radius  rayc" + m + "=", rayc, "m"));
    out.line(ex("Tilt  tet" + c + k + "=", tet, "rad"));
    out.line(ex("Tilt rotation  phi" + c + k + "=", phi, "rad"));
    out.line(ex("Horizontal translation (x)  tx" + c + k + "=", txv, "m"));
    out.line(ex("Vertical translation (y)  ty" + c + k + "=", tyv, "m"));
    out.line(tx("Filename of the HR coating map  ndefichC" + m + "=", nc));
    out.line(fx("Mirror radius  rm" + m + "=", rm, "m"));
    out.line(tx("Mirror rotation  rot" + m + "=", rot));
}

void write_mirror_summary()
{
    init::Results out;
    out.line(rec(" "));
    out.line(rec(" "));
    out.line(rec("*************** Mirrors parameters ***************"));

    out.line(rec("***** ETMx *****"));
    end_mirror_lines(out, "12", "1", p12, t12, rayc1, tet12, phi12, tx12, ty12, ndefich12,
                     mirutils::ndefichcdef12, mirutils::ndefichtcs12, rm12, rotm12);
    out.line(rec(" "));
    out.line(rec("***** ETMy *****"));
    end_mirror_lines(out, "22", "2", p22, t22, rayc2, tet22, phi22, tx22, ty22, ndefich22,
                     mirutils::ndefichcdef22, mirutils::ndefichtcs22, rm22, rotm22);
    out.line(rec(" "));
    out.line(rec("***** ITMx *****"));
    input_mirror_lines(out, "11", p11c, p11a, t11, rayc11, tet11, phi11, tx11, ty11, ndefichc11,
                       mirutils::ndefichcdef11, ndeficht11, mirutils::ndefichtl11,
                       mirutils::ndefichtcs11, rm11, rotm11, nni);
    out.line(rec(" "));
    out.line(rec("***** ITMy *****"));
    input_mirror_lines(out, "21", p21c, p21a, t21, rayc21, tet21, phi21, tx21, ty21, ndefichc21,
                       mirutils::ndefichcdef21, ndeficht21, mirutils::ndefichtl21,
                       mirutils::ndefichtcs21, rm21, rotm21, nwi);
    out.line(rec(" "));
    out.line(rec("***** Power Recycling mirror1 *****"));
    recycling_input_lines(out, "r", "prm1", pr1, tr1, raycprm1, tetr1, phir1, txr1, tyr1,
                          ndefichcprm1, ndefichtprm1, rmprm1, rotprm1);
    out.line(rec(" "));
    out.line(rec("***** Power Recycling mirror2 *****"));
    folding_lines(out, "r", "2", "prm2", pr2, tr2, raycprm2, tetr2, phir2, txr2, tyr2,
                  ndefichcprm2, rmprm2, rotprm2);
    out.line(rec(" "));
    out.line(rec("***** Power Recycling mirror3 *****"));
    folding_lines(out, "r", "3", "prm3", pr3, tr3, raycprm3, tetr3, phir3, txr3, tyr3,
                  ndefichcprm3, rmprm3, rotprm3);
    out.line(rec(" "));
    out.line(rec("***** Beam Splitter *****"));
    out.line(ex("HR coating losses  psc=", psc));
    out.line(ex("AR coating losses  psa=", psa));
    out.line(ex("HR coating Reflection  rsc=", rsc));
    out.line(tx("Filename of the HR coating map  ndefichCsplit=", ndefichcsplit));
    out.line(tx("Filename of the transmission map  ndefichTsplitN=", ndefichtsplitn));
    out.line(tx("Filename of the transmission map  ndefichTsplitW=", ndefichtsplitw));
    out.line(fx("Mirror radius  rms=", rms, "m"));
    out.line(tx("Mirror rotation  rotsplit=", rotsplit));
    out.line(rec(" "));
    out.line(rec("***** Signal Recycling mirror1 *****"));
    recycling_input_lines(out, "d", "srm1", pd1, td1, raycsrm1, tetd1, phid1, txd1, tyd1,
                          ndefichcsrm1, ndefichtsrm1, rmsrm1, rotsrm1);
    out.line(rec(" "));
    out.line(rec("***** Signal Recycling mirror2 *****"));
    folding_lines(out, "d", "2", "srm2", pd2, td2, raycsrm2, tetd2, phid2, txd2, tyd2,
                  ndefichcsrm2, rmsrm2, rotsrm2);
    out.line(rec(" "));
    out.line(rec("***** Signal Recycling mirror3 *****"));
    folding_lines(out, "d", "3", "srm3", pd3, td3, raycsrm3, tetd3, phid3, txd3, tyd3,
                  ndefichcsrm3, rmsrm3, rotsrm3);
    out.flush();
}

// The map names that lie in the map directory: every name but "nomap" gets
// the directory prefix, once per read.
std::array<std::string*, 31> map_names()
{
    return {
        &ndefich12, &mirutils::ndefichcdef12, &mirutils::ndefichtcs12,
        &ndefich22, &mirutils::ndefichcdef22, &mirutils::ndefichtcs22,
        &ndefichc11, &mirutils::ndefichcdef11, &ndeficht11, &mirutils::ndefichtl11, &mirutils::ndefichtcs11,
        &ndefichc21, &mirutils::ndefichcdef21, &ndeficht21, &mirutils::ndefichtl21, &mirutils::ndefichtcs21,
        &ndefichcprm1, &ndefichtprm1, &ndefichcprm2, &ndefichcprm3,
        &ndefichcsplit, &ndefichtsplitn, &ndefichtsplitw,
        &ndefichcsrm1, &ndefichtsrm1, &ndefichcsrm2, &ndefichcsrm3,
        &ndefichcrec, &ndefichtrec, &ndefichcsrec, &ndefichtsrec,
    };
}

void prefix_map_names()
{
    const std::string nomap = textio::fixed("nomap", 80);
    for (std::string* s : map_names()) {
        if (*s != nomap) *s = init::get_map_filename(*s);
    }
}

// Equivalent length of the beam-size weight of a map fit, (A - L) L / (A + B - 2 L):
// the waist distance from the mirror of curvature radius B in a two-mirror
// cavity of length L whose other mirror has radius A.
double fitlength(double a, double b, double l) { return (a - l) * l / (a + b - 2.0 * l); }

// Every mirror array of a build (52 complex maps).
template <class F>
void for_each_map(F f)
{
    for (mirtype* m : {&m11, &m11ar, &m21, &m21ar, &m12, &m22, &mi, &mf, &recyc, &prm1, &prm2,
                       &prm3, &srecyc, &srm1, &srm2, &srm3}) {
        f(m->tmap);
        f(m->rmapa);
        f(m->rmapc);
    }
    f(split.tmapn);
    f(split.tmapw);
    f(split.rmapc);
    f(split.rmapa);
}

bool any_allocated()
{
    bool any = false;
    for_each_map([&](field& e) { any = any || !e.empty(); });
    for (const rgrid* w : {&mirutils::lens, &mirutils::trans, &mirutils::cdef, &mirutils::thermcs,
                           &mirutils::cfinal}) {
        any = any || !w->empty();
    }
    return any;
}

void fill(field& e, cplx v)
{
    for (cplx& s : e) s = v;
}

void fill(mirtype& m, cplx t, cplx ra, cplx rc)
{
    fill(m.tmap, t);
    fill(m.rmapa, ra);
    fill(m.rmapc, rc);
}

void zero_fitted_radii()
{
    for (double* r : {&rccdefne, &rccdefwe, &rccdefni, &rccdefwi, &rctcsne, &rctcswe, &rctcsni,
                      &rctcswi, &rctln, &rctlw, &rcne, &rcwe, &rccn, &rctn, &rccw, &rctw, &rccr,
                      &rctr, &rccr1, &rctr1, &rcr2, &rcr3, &rccd, &rctd, &rccd1, &rctd1, &rcd2,
                      &rcd3, &rccnar, &rctnar, &rccwar, &rctwar}) {
        *r = 0.0;
    }
}

// Block of power reflectivities and arm finesses appended to the results file.
void write_reflectivity_block(double fx_arm, double fy_arm)
{
    auto es = [](const char* label, double amp) { return std::string(label) + textio::ES(amp * amp, 13, 6); };
    init::Results out;
    out.line(rec(" "));
    out.line(rec(" "));
    out.line(rec("*************** Mirror reflectivities and cavity finesses ***************"));
    out.line(es("ITMx HR coating front face reflectivity  R11c=", r11c));
    out.line(es("ITMx HR coating back face reflectivity  R11a=", r11a));
    out.line(es("ETMx HR coating reflectivity  R12=", r12));
    out.line(es("ITMy HR coating front face reflectivity  R21c=", r21c));
    out.line(es("ITMy HR coating back face reflectivity  R21a=", r21a));
    out.line(es("ETMy HR coating reflectivity  R22=", r22));
    out.line(es("Power Recycling mirror1 HR coating reflectivity  Rprm1=", rprm1));
    out.line(es("Power Recycling mirror2 HR coating reflectivity  Rprm2=", rprm2));
    out.line(es("Power Recycling mirror3 HR coating reflectivity  Rprm3=", rprm3));
    out.line(es("Beam splitter transmission  Ts=", ts));
    out.line(es("Beam splitter back reflection  Rsa=", rsa));
    out.line(es("Signal Recycling mirror1 HR coating reflectivity  Rsrm1=", rsrm1));
    out.line(es("Signal Recycling mirror2 HR coating reflectivity  Rsrm2=", rsrm2));
    out.line(es("Signal Recycling mirror3 HR coating reflectivity  Rsrm3=", rsrm3));
    out.line("X arm cavity reflective finesse=" + textio::F(fx_arm, 12, 5));
    out.line("Y arm cavity reflective finesse=" + textio::F(fy_arm, 12, 5));
    out.line(rec("These finesses are with a precision of 2%"));
    out.flush();
}

}  // namespace

bool fresh_read() { return g_fresh; }

namespace {

// The records of the mirror file, the fixed values and the map directory
// prefixes, with nothing written.
void read_records()
{
    {
        textio::RecordReader r(std::string(textio::trim(init::filenmir)));
        BlockReader b{r};

        // 1: ETMx
        b.start();
        b.frac(p12, "p12"); b.frac(t12, "t12"); b.sum("t12 + p12", t12 + p12);
        b.curv(rayc1, "rayc1"); b.real(tet12, "tet12"); b.real(phi12, "phi12");
        b.real(tx12, "tx12"); b.real(ty12, "ty12");
        b.name(ndefich12); b.name(mirutils::ndefichcdef12); b.name(mirutils::ndefichtcs12);
        b.aperture(rm12, "rm12"); b.rot(rotm12);
        // 2: ETMy
        b.start();
        b.frac(p22, "p22"); b.frac(t22, "t22"); b.sum("t22 + p22", t22 + p22);
        b.curv(rayc2, "rayc2"); b.real(tet22, "tet22"); b.real(phi22, "phi22");
        b.real(tx22, "tx22"); b.real(ty22, "ty22");
        b.name(ndefich22); b.name(mirutils::ndefichcdef22); b.name(mirutils::ndefichtcs22);
        b.aperture(rm22, "rm22"); b.rot(rotm22);
        // 3: ITMx; the AR face is taken as flat (1e8 m)
        b.start();
        b.frac(p11c, "p11c"); b.frac(p11a, "p11a"); b.frac(t11, "t11"); b.sum("t11 + p11c", t11 + p11c);
        b.curv(rayc11, "rayc11");
        rayc11ar = 1e8;
        b.real(tet11, "tet11"); b.real(phi11, "phi11"); b.real(tx11, "tx11"); b.real(ty11, "ty11");
        b.name(ndefichc11); b.name(mirutils::ndefichcdef11); b.name(ndeficht11);
        b.name(mirutils::ndefichtl11); b.name(mirutils::ndefichtcs11);
        b.aperture(rm11, "rm11"); b.rot(rotm11); b.index(nni, "nni");
        // 4: ITMy; its through-substrate reflectivity takes the AR loss twice
        b.start();
        b.frac(p21c, "p21c"); b.frac(p21a, "p21a");
        b.frac(t21, "t21"); b.sum("t21 + p21c + 2 p21a", t21 + p21c + 2.0 * p21a);
        b.curv(rayc21, "rayc21");
        rayc21ar = 1e8;
        b.real(tet21, "tet21"); b.real(phi21, "phi21"); b.real(tx21, "tx21"); b.real(ty21, "ty21");
        b.name(ndefichc21); b.name(mirutils::ndefichcdef21); b.name(ndeficht21);
        b.name(mirutils::ndefichtl21); b.name(mirutils::ndefichtcs21);
        b.aperture(rm21, "rm21"); b.rot(rotm21); b.index(nwi, "nwi");
        // 5: PR1
        b.start();
        b.frac(pr1, "pr1"); b.frac(tr1, "tr1"); b.sum("tr1 + pr1", tr1 + pr1);
        b.curv(raycprm1, "raycprm1"); b.real(tetr1, "tetr1"); b.real(phir1, "phir1");
        b.real(txr1, "txr1"); b.real(tyr1, "tyr1");
        b.name(ndefichcprm1); b.name(ndefichtprm1); b.aperture(rmprm1, "rmprm1"); b.rot(rotprm1);
        b.index(nprm1, "nprm1");
        // 6: PR2
        b.start();
        b.frac(pr2, "pr2"); b.frac(tr2, "tr2"); b.sum("tr2 + pr2", tr2 + pr2);
        b.curv(raycprm2, "raycprm2"); b.real(tetr2, "tetr2"); b.real(phir2, "phir2"); b.real(astr2, "astr2");
        b.real(txr2, "txr2"); b.real(tyr2, "tyr2"); b.name(ndefichcprm2); b.aperture(rmprm2, "rmprm2");
        b.rot(rotprm2);
        // 7: PR3
        b.start();
        b.frac(pr3, "pr3"); b.frac(tr3, "tr3"); b.sum("tr3 + pr3", tr3 + pr3);
        b.curv(raycprm3, "raycprm3"); b.real(tetr3, "tetr3"); b.real(phir3, "phir3"); b.real(astr3, "astr3");
        b.real(txr3, "txr3"); b.real(tyr3, "tyr3"); b.name(ndefichcprm3); b.aperture(rmprm3, "rmprm3");
        b.rot(rotprm3);
        // 8: beam splitter; its AR face reflects nothing
        b.start();
        b.frac(psc, "psc"); b.frac(psa, "psa"); b.frac(rsc, "rsc"); b.sum("rsc + psc", rsc + psc);
        rsar = 0.0;
        b.name(ndefichcsplit); b.name(ndefichtsplitn); b.name(ndefichtsplitw);
        b.aperture(rms, "rms"); b.rot(rotsplit);
        // 9: SR1
        b.start();
        b.frac(pd1, "pd1"); b.frac(td1, "td1"); b.sum("td1 + pd1", td1 + pd1);
        b.curv(raycsrm1, "raycsrm1"); b.real(tetd1, "tetd1"); b.real(phid1, "phid1");
        b.real(txd1, "txd1"); b.real(tyd1, "tyd1");
        b.name(ndefichcsrm1); b.name(ndefichtsrm1); b.aperture(rmsrm1, "rmsrm1"); b.rot(rotsrm1);
        b.index(nsrm1, "nsrm1");
        // 10: SR2
        b.start();
        b.frac(pd2, "pd2"); b.frac(td2, "td2"); b.sum("td2 + pd2", td2 + pd2);
        b.curv(raycsrm2, "raycsrm2"); b.real(tetd2, "tetd2"); b.real(phid2, "phid2"); b.real(asts2, "asts2");
        b.real(txd2, "txd2"); b.real(tyd2, "tyd2"); b.name(ndefichcsrm2); b.aperture(rmsrm2, "rmsrm2");
        b.rot(rotsrm2);
        // 11: SR3
        b.start();
        b.frac(pd3, "pd3"); b.frac(td3, "td3"); b.sum("td3 + pd3", td3 + pd3);
        b.curv(raycsrm3, "raycsrm3"); b.real(tetd3, "tetd3"); b.real(phid3, "phid3"); b.real(asts3, "asts3");
        b.real(txd3, "txd3"); b.real(tyd3, "tyd3"); b.name(ndefichcsrm3); b.aperture(rmsrm3, "rmsrm3");
        b.rot(rotsrm3);
    }

    // Single recycling mirrors of the earlier one-mirror layout: lossless,
    // untilted, centred, no maps, PR1's and SR1's transmissions as read.
    const double rsingle = static_cast<double>(0.175f);
    const std::string nomap = textio::fixed("nomap", 80);
    const std::string rot0 = textio::fixed("0", 8);
    pr = 0.0; tr = tr1; raycr = 1357.0; tetr = 0.0; phir = 0.0; txr = 0.0; tyr = 0.0;
    rmrec = rsingle; rotrecyc = rot0; ndefichcrec = nomap; ndefichtrec = nomap;
    pd = 0.0; td = td1; raycd = 1955.0; tetd = 0.0; phid = 0.0; txd = 0.0; tyd = 0.0;
    rmsrec = rsingle; rotsrecyc = rot0; ndefichcsrec = nomap; ndefichtsrec = nomap;

    prefix_map_names();
}

}  // namespace

void readmirror()
{
    read_records();
    write_mirror_summary();
    g_fresh = true;
}

std::vector<std::string> map_files()
{
    read_records();
    std::vector<std::string> files;
    const std::string nomap = textio::fixed("nomap", 80);
    for (const std::string* s : map_names())
        if (*s != nomap) files.emplace_back(textio::trim(*s));
    return files;
}

void release_maps()
{
    for_each_map([](field& e) { hilbert::release(e); });
    mirutils::release_workmaps();
}

void defmir()
{
    if (!g_fresh) {
        textio::fatal(" The mirrors cannot be built twice from one reading of the mirror file:"
                      " read the mirror file again before rebuilding them");
    }
    if (any_allocated()) {
        textio::fatal(" The mirror maps of the previous build are still allocated:"
                      " release them before rebuilding the mirrors");
    }
    g_fresh = false;

    // 1. Allocation: 52 complex maps, then the 5 real work maps.
    for_each_map([](field& e) { e = hilbert::newfield(); });
    mirutils::alloc_workmaps();

    // 2. Fitted radii of the map assembly.
    zero_fitted_radii();

    // 3. Power transmissions (and the beam splitter's power reflection) become
    //    amplitudes in place; then the amplitude reflectivities.
    for (double* v : {&t11, &rsc, &t12, &tr1, &t21, &tr2, &t22, &tr3, &tr, &td, &td1, &td2, &td3,
                      &r11ar, &r21ar}) {
        *v = std::sqrt(*v);
    }
    r11c = numguard::amplitude(1.0 - p11c - t11 * t11);
    r11a = (1.0 - p11a) * r11c;
    t11ar = numguard::amplitude(1.0 - r11ar * r11ar);
    r12 = numguard::amplitude(1.0 - p12 - t12 * t12);
    t21ar = numguard::amplitude(1.0 - r21ar * r21ar);
    r21c = numguard::amplitude(1.0 - p21c - t21 * t21);
    // The west input mirror's through-substrate reflectivity takes the AR loss
    // twice inside the root; the north one multiplies by (1 - p11a). This
    // program keeps the two forms as they are.
    r21a = numguard::amplitude(1.0 - 2.0 * p21a - p21c - t21 * t21);
    r22 = numguard::amplitude(1.0 - p22 - t22 * t22);
    rr = numguard::amplitude(1.0 - pr - tr * tr);
    rprm1 = numguard::amplitude(1.0 - pr1 - tr1 * tr1);
    rprm2 = numguard::amplitude(1.0 - pr2 - tr2 * tr2);
    rprm3 = numguard::amplitude(1.0 - pr3 - tr3 * tr3);
    rd = numguard::amplitude(1.0 - pd - td * td);
    rsrm1 = numguard::amplitude(1.0 - pd1 - td1 * td1);
    rsrm2 = numguard::amplitude(1.0 - pd2 - td2 * td2);
    rsrm3 = numguard::amplitude(1.0 - pd3 - td3 * td3);
    rsar = std::sqrt(rsar);

    // 4. Beam parameters. North arm eigenmode at the input mirror: waist at x1
    //    inside the arm, x2 from the end mirror, Rayleigh range smb.
    const double brasn = init::brasn;
    const double den = rayc1 + rayc11 - 2.0 * brasn;
    x1 = (rayc1 - brasn) * brasn / den;
    x2 = brasn * (rayc11 - brasn) / den;
    smb = std::sqrt((rayc1 - x2) * x2);
    q0 = cplx(x1, -smb);
    // The arm mode leaves through the input mirror's substrate (a lens of focal
    // length -rayc/(n-1)) and is carried along the folded recycling cavities.
    q0r = hilbert::qref(q0, -2.0 * rayc11 / (nni - 1.0));
    q1r = q0r + init::pr3bs + init::bsni;
    q2r = hilbert::qref(q1r, raycprm3);
    q3r = q2r + init::pr2pr3;
    q4r = hilbert::qref(q3r, raycprm2);
    q5r = q4r + init::pr1pr2;
    q6r = hilbert::qref(q5r, -2.0 * raycprm1 / (nprm1 - 1.0));
    // The signal-recycling chain also starts from the north arm mode, through
    // the west input mirror's substrate.
    q0s = hilbert::qref(q0, -2.0 * rayc21 / (nwi - 1.0));
    q1s = q0s + init::sr3bs + init::bswi;
    q2s = hilbert::qref(q1s, raycsrm3);
    q3s = q2s + init::sr2sr3;
    q4s = hilbert::qref(q3s, raycsrm2);
    q5s = q4s + init::sr1sr2;
    q6s = hilbert::qref(q5s, -2.0 * raycsrm1 / (nsrm1 - 1.0));
    alphar = hilbert::qwid(q3r) / hilbert::qwid(q2r);
    betar = hilbert::qwid(q5r) / hilbert::qwid(q4r);
    alphas = hilbert::qwid(q3s) / hilbert::qwid(q2s);
    betas = hilbert::qwid(q5s) / hilbert::qwid(q4s);
    z0r = init::pr2pr3 / (alphar - 1.0);
    z1r = init::pr1pr2 / (alphar * alphar * (betar - 1.0));
    z0s = init::sr2sr3 / (alphas - 1.0);
    z1s = init::sr1sr2 / (alphas * alphas * (betas - 1.0));

    // 5. Lengths of the beam-size weight of the map fits.
    lray11 = fitlength(rayc1, rayc11, brasn);
    lray12 = fitlength(rayc11, rayc1, brasn);
    lray21 = fitlength(rayc2, rayc21, init::brasw);
    lray22 = fitlength(rayc21, rayc2, init::brasw);
    const double ar2 = alphar * alphar, br2 = betar * betar;
    const double as2 = alphas * alphas, bs2 = betas * betas;
    double a = std::fabs(raycprm1) / (ar2 * br2);
    lraypr1 = fitlength(a, a, init::pr1pr2 / (ar2 * betar));
    a = std::fabs(raycprm2) / ar2;
    lraypr2 = fitlength(a, a, init::pr2pr3 / alphar);
    a = std::fabs(raycprm3);
    lraypr3 = fitlength(a, a, init::pr3bs);
    a = std::fabs(raycsrm1) / (as2 * bs2);
    lraysr1 = fitlength(a, a, init::sr1sr2 / (as2 * betas));
    a = std::fabs(raycsrm2) / as2;
    lraysr2 = fitlength(a, a, init::sr2sr3 / alphas);
    a = std::fabs(raycsrm3);
    lraysr3 = fitlength(a, a, init::sr3bs);
    lrayr = 0.0;
    lrayd = 0.0;

    // 6. Beam splitter and arm finesses.
    rsa = rsc * (1.0 - psa);
    ts = numguard::amplitude(1.0 - psa) * numguard::amplitude(1.0 - rsc * rsc - psc);
    tsar = numguard::amplitude(1.0 - rsar * rsar);
    const double rx = r12 * r11c, ry = r22 * r21c;
    const double finx = pi * std::sqrt(rx) / (1.0 - rx);
    const double finy = pi * std::sqrt(ry) / (1.0 - ry);

    // 7. Reflectivity and finesse block.
    write_reflectivity_block(finx, finy);

    // 8. Uniform default maps (reflections carry the factor i), start factors.
    const cplx I(0.0, 1.0);
    fill(m11, t11, I * r11a, I * r11c);
    fill(m11ar, t11ar, I * r11ar, I * r11ar);
    fill(m21, t21, I * r21a, I * r21c);
    fill(m21ar, t21ar, I * r21ar, I * r21ar);
    fill(m12.rmapa, I * r12);
    fill(m12.tmap, t12);
    fill(m22.rmapa, I * r22);
    fill(m22.tmap, t22);
    fill(split.tmapn, ts);
    fill(split.tmapw, ts);
    fill(split.rmapc, I * rsc);
    fill(split.rmapa, I * rsa);
    fill(recyc, tr, I * rr, I * rr);
    fill(srecyc, td, I * rd, I * rd);
    fill(prm1, tr1, I * rprm1, I * rprm1);
    fill(prm2, tr2, I * rprm2, I * rprm2);
    fill(prm3, tr3, I * rprm3, I * rprm3);
    fill(srm1, td1, I * rsrm1, I * rsrm1);
    fill(srm2, td2, I * rsrm2, I * rsrm2);
    fill(srm3, td3, I * rsrm3, I * rsrm3);
    surt = tr1 / (1.0 - rprm1 * r12);
    sic1 = t11 / (1.0 - r12 * r11c);
    sic2 = t21 / (1.0 - r22 * r21c);
    mirutils::clear_workmaps();

    // 9. Maps of every mirror.
    assemble_maps();
}

}  // namespace mirrors
