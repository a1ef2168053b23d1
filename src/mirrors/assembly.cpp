// Map assembly of every mirror: the thermal, deformation and compensation
// maps, the measured coating and substrate maps, the reflection and
// transmission maps of each face, the curvature fits of the built surfaces,
// the x-mirroring into the orientation in which the models apply the maps,
// and the double pass of the substrate reflection.
#include "mirrors/assembly.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace mirrors {

namespace {

bool has_map(const std::string& name) { return !textio::same(name, "nomap"); }

// The mirror being built, as a stop names it. The build takes a while on a
// large grid (at 1024 x 1024 on one thread 0.8 s for the thirteen mirrors):
// a stop is looked for between the steps of each mirror (each map read,
// surface, fit, mirroring and product), one relaxed load each.
std::string_view g_building;

void look()
{
    if (stopsignal::pending()) stopsignal::stop("the building of " + std::string(g_building));
}

// Starts the build of the mirror whose map code is `code`.
void begin(std::string_view code)
{
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"NE", "the mirror ETMx"},
        {"WE", "the mirror ETMy"},
        {"NI", "the mirror ITMx"},
        {"WI", "the mirror ITMy"},
        {"PR", "the single power-recycling mirror"},
        {"PRM1", "the mirror PR1"},
        {"PRM2", "the mirror PR2"},
        {"PRM3", "the mirror PR3"},
        {"BS", "the beam splitter BS"},
        {"SR", "the single signal-recycling mirror"},
        {"SRM1", "the mirror SR1"},
        {"SRM2", "the mirror SR2"},
        {"SRM3", "the mirror SR3"},
    };
    g_building = "the mirror maps";
    for (const auto& [c, name] : names)
        if (c == code) g_building = name;
    look();
}

// A measured coating map must be read with a known orientation; a substrate
// map with an unknown one is read as stored.
enum class MapKind { coating, substrate };

// Where a loaded map aligns: the mirror's code and translations, the radius
// variable the alignment uses (read after the map has set its own radius) and
// the curvature radius and length of the fit weight. `align` false: never
// aligned.
struct Align {
    bool align;
    const char* code;
    double tx, ty;
    const double* rad;
    double rc, lc;
};

// Reads a coating or substrate map into the table grid, sets the mirror's
// radius variable from the map's limits, and aligns the map on the input beam
// when automatic alignment is on and beam or mirror is off-centre: the tilt
// and offset are removed about the beam's position in the map's own frame,
// so that a mirror and its mirror image, or a mirror moved with the beam,
// are aligned alike.
void load_map(const std::string& name, const std::string& rot, MapKind kind, const char* message,
              double& radius, const Align& al)
{
    look();
    if (!has_map(name)) return;
    const std::string file(textio::trim(name));
    if (textio::same(rot, "pi")) interpol::takemaprot(file);
    else if (textio::same(rot, "0") || kind == MapKind::substrate) interpol::takemap(file);
    else
        textio::fatal(std::string(" ") + message + ": rotation \"" + std::string(textio::trim(rot)) +
                      "\" is neither \"0\" nor \"pi\"");

    // The aperture becomes the largest centred disc the map can cover.
    double r = std::abs(interpol::xinf);
    for (double v : {interpol::xsup, interpol::yinf, interpol::ysup})
        if (std::abs(v) < r) r = std::abs(v);
    radius = r;

    if (!al.align || !textio::same(init::autoalig, "Y")) return;
    if (init::txe0 == 0.0 && init::tye0 == 0.0 && al.tx == 0.0 && al.ty == 0.0) return;
    const mirutils::Point c = mirutils::beam_on_map(al.code, kind == MapKind::substrate);
    mirutils::alignment("curv", c.x, c.y, *al.rad, al.rc, al.lc);
}

// Curvature fit of a built surface or substrate path, weighted around the
// input beam's position on the mirror; the radius lands in `out`.
void fit(double& out, const char* kind, const rgrid& z, double tx, double ty, double rad, double rc,
         double lc)
{
    look();
    mirutils::mircurv(kind, z, init::txe0 - tx, init::tye0 - ty, rad, rc, lc);
    out = mirutils::rcfit;
}

void flip(field& e)
{
    look();
    e = hilbert::hflip(e);
}

// The reflection through the substrate crosses it twice; the transmission
// takes the mirror's amplitude.
void substrate_products(mirtype& m, double t)
{
    look();
    for (std::size_t k = 0; k < m.rmapa.size(); ++k) m.rmapa[k] = m.rmapa[k] * m.tmap[k] * m.tmap[k];
    for (cplx& z : m.tmap) z = t * z;
}

using mirutils::cfinal;
using mirutils::trans;

// Thermal steps: only when the map is named; the fitted radius of the aligned
// map is kept. The loader samples the map about the mirror's centre, so the
// map's origin lies under that centre: the tilt is removed about it.
using Loader = void (*)(std::string_view, double, double, double, double, double);
void thermal_step(Loader f, const std::string& name, const char* code, double rad, double rc, double lc,
                  double& out)
{
    look();
    if (!has_map(name)) return;
    f(code, 0.0, 0.0, rad, rc, lc);
    out = mirutils::rcfit;
}

// An end mirror: coated face in rmapa, uniform transmission.
void end_mirror(mirtype& m, const char* code, const std::string& cdefname,
                const std::string& tcsname, const std::string& coat, const std::string& rot,
                const char* message, double& rm, double tx, double ty, double rayc, double lray,
                double& rccdef, double& rctcs, double& rc)
{
    begin(code);
    thermal_step(mirutils::cthdef, cdefname, code, rm, rayc, lray, rccdef);
    thermal_step(mirutils::tcomps, tcsname, code, rm, rayc, lray, rctcs);
    load_map(coat, rot, MapKind::coating, message, rm, {true, code, tx, ty, &rm, rayc, lray});
    mirutils::coating(code, coat, m.rmapa, m.rmapc);
    fit(rc, "curv", cfinal, tx, ty, rm, rayc, lray);
    flip(m.rmapa);
    flip(m.tmap);
}

// An arm input mirror: coated face (cavity side) in rmapc, the reflection
// through the substrate in rmapa, the substrate's lens in tmap.
void input_mirror(mirtype& m, const char* code, const std::string& cdefname,
                  const std::string& coat, const std::string& tlname, const std::string& tcsname,
                  const std::string& subst, const std::string& rot, const char* message, double& rm,
                  double& rmt, double tx, double ty, double rayc, double lray, double bras, double t,
                  double& rccdef, double& rccoat, double& rctl, double& rctcs, double& rctrans)
{
    begin(code);
    thermal_step(mirutils::cthdef, cdefname, code, rm, rayc, lray, rccdef);
    load_map(coat, rot, MapKind::coating, message, rm, {true, code, tx, ty, &rm, rayc, lray});
    mirutils::coating(code, coat, m.rmapa, m.rmapc);
    fit(rccoat, "curv", cfinal, tx, ty, rm, rayc, lray);
    flip(m.rmapc);
    thermal_step(mirutils::thermalens, tlname, code, rm, rayc, lray, rctl);
    thermal_step(mirutils::tcomps, tcsname, code, rm, rayc, lray, rctcs);
    load_map(subst, rot, MapKind::substrate, message, rmt, {true, code, tx, ty, &rmt, rayc, lray});
    mirutils::transmission(code, subst, m.tmap);
    fit(rctrans, "flat", trans, tx, ty, rm, 1e8, bras);
    flip(m.tmap);
    substrate_products(m, t);
}

// The input mirror of a folded recycling cavity (PR1, SR1).
void rm1_mirror(mirtype& m, const char* code, const std::string& coat, const std::string& subst,
                const std::string& rot, const char* message, double& rm, double& rmt, double tx,
                double ty, double a1, double lray, double t, double& rccoat, double& rctrans)
{
    begin(code);
    load_map(coat, rot, MapKind::coating, message, rm, {true, code, tx, ty, &rm, a1, lray});
    mirutils::coating(code, coat, m.rmapa, m.rmapc);
    fit(rccoat, "curv", cfinal, tx, ty, rm, a1, lray);
    flip(m.rmapc);
    // The substrate map aligns within the coating radius.
    load_map(subst, rot, MapKind::substrate, message, rmt, {true, code, tx, ty, &rm, a1, lray});
    mirutils::transmission(code, subst, m.tmap);
    fit(rctrans, "curv", trans, tx, ty, rm, a1, lray);
    flip(m.tmap);
    substrate_products(m, t);
}

// Which face of a folding mirror carries its coating: rmapa next to the
// recycling mirror (PR2, SR2), rmapc next to the beam splitter (PR3, SR3).
enum class Face { a, c };

// A folding mirror of a recycling cavity: the coated face named by `face`.
void folding_mirror(mirtype& m, Face face, const char* code, const std::string& coat,
                    const std::string& rot, const char* message, double& rm, double tx, double ty,
                    double rc_fit, double lray, double& rc)
{
    begin(code);
    load_map(coat, rot, MapKind::coating, message, rm, {true, code, tx, ty, &rm, rc_fit, lray});
    mirutils::coating(code, coat, m.rmapa, m.rmapc);
    fit(rc, "curv", cfinal, tx, ty, rm, rc_fit, lray);
    flip(face == Face::a ? m.rmapa : m.rmapc);
    flip(m.tmap);
}

// A folded recycling cavity ("power" or "signal", map codes "PRM1".. or
// "SRM1"..): its input mirror and the folding mirrors next to it and next to
// the beam splitter, with the beam-size-scaled curvature radii a1, a2 of the
// first two; fitted radii of the input mirror's coating and substrate and of
// the two folding mirrors into `rc`.
void folded_cavity(const std::string& which, const std::string& code, std::array<mirtype*, 3> m,
                   std::array<mirscalars*, 3> s, double a1, double a2, std::array<double*, 4> rc)
{
    const std::string message = "problem in the rotation of the " + which + " recycling mirror";
    mirscalars& s1 = *s[0];
    mirscalars& s2 = *s[1];
    mirscalars& s3 = *s[2];
    rm1_mirror(*m[0], (code + "1").c_str(), s1.ndefichc, s1.ndeficht, s1.rot, (message + "1").c_str(), s1.rm,
               s1.rmt, s1.tx, s1.ty, a1, s1.lray, s1.t, *rc[0], *rc[1]);
    mirutils::clear_workmaps();
    folding_mirror(*m[1], Face::a, (code + "2").c_str(), s2.ndefichc, s2.rot, (message + "2").c_str(), s2.rm,
                   s2.tx, s2.ty, a2, s2.lray, *rc[2]);
    mirutils::clear_workmaps();
    folding_mirror(*m[2], Face::c, (code + "3").c_str(), s3.ndefichc, s3.rot, (message + "3").c_str(), s3.rm,
                   s3.tx, s3.ty, s3.rayc, s3.lray, *rc[3]);
}

// A single recycling mirror (PR or SR): both faces reflect, one substrate pass.
void single_mirror(mirtype& m, const char* code, const std::string& coat, const std::string& subst,
                   const std::string& rot, double& rm, double& rmt, double tx, double ty,
                   double rayc, double lray, const char* tkind, double tr_rc, double tr_lc,
                   double t, double& rccoat, double& rctrans)
{
    begin(code);
    const char* message = "problem in the rotation of the recycling mirror";
    load_map(coat, rot, MapKind::coating, message, rm, {true, code, tx, ty, &rm, rayc, lray});
    mirutils::coating(code, coat, m.rmapa, m.rmapc);
    fit(rccoat, "curv", cfinal, tx, ty, rm, rayc, lray);
    load_map(subst, rot, MapKind::substrate, message, rmt, {true, code, tx, ty, &rm, rayc, lray});
    mirutils::transmission(code, subst, m.tmap);
    // This fit takes the coating height, not the substrate path.
    fit(rctrans, tkind, cfinal, tx, ty, rm, tr_rc, tr_lc);
    // As for the arm input mirrors: the coated face and the transmission are
    // mirrored; the reflection through the substrate stays as computed, in the
    // frame of the laser beam it meets, the frame the transmission lets that
    // beam into the cavity in.
    flip(m.rmapc);
    flip(m.tmap);
    substrate_products(m, t);
}

void beam_splitter()
{
    begin("BS");
    bstype& b = split;
    const char* message = "problem in the rotation of the beam splitter";
    const Align none{false, "BS", 0, 0, nullptr, 0, 0};
    load_map(ndefichcsplit, rotsplit, MapKind::coating, message, rms, none);
    // The coated side is the first map of the beam splitter's coating.
    mirutils::coating("BS", ndefichcsplit, b.rmapc, b.rmapa);
    std::fill(mirutils::lens.begin(), mirutils::lens.end(), 0.0);
    std::fill(trans.begin(), trans.end(), 0.0);
    load_map(ndefichtsplitn, rotsplit, MapKind::substrate, message, rmst, none);
    mirutils::transmission("BS", ndefichtsplitn, b.tmapn);
    std::fill(mirutils::lens.begin(), mirutils::lens.end(), 0.0);
    std::fill(trans.begin(), trans.end(), 0.0);
    load_map(ndefichtsplitw, rotsplit, MapKind::substrate, message, rmst, none);
    mirutils::transmission("BS", ndefichtsplitw, b.tmapw);
    flip(b.rmapc);
    flip(b.rmapa);
    flip(b.tmapn);
    flip(b.tmapw);
    // The substrate reflection crosses the substrate along both paths.
    for (std::size_t k = 0; k < b.rmapa.size(); ++k) b.rmapa[k] = b.rmapa[k] * b.tmapw[k] * b.tmapn[k];
    for (cplx& z : b.tmapn) z = ts * z;
    for (cplx& z : b.tmapw) z = ts * z;
}

}  // namespace

void assemble_maps()
{
    using namespace mirutils;
    // Beam-size-scaled curvature radii of the folded cavities' outer mirrors.
    const double a1 = std::abs(raycprm1) / (alphar * alphar * betar * betar);
    const double a2 = std::abs(raycprm2) / (alphar * alphar);
    const double s1 = std::abs(raycsrm1) / (alphas * alphas * betas * betas);
    const double s2 = std::abs(raycsrm2) / (alphas * alphas);

    end_mirror(m12, "NE", ndefichcdef12, ndefichtcs12, ndefich12, rotm12,
               "problem in the rotation of the north end mirror", rm12, tx12, ty12, rayc1, lray12,
               rccdefne, rctcsne, rcne);
    clear_workmaps();
    end_mirror(m22, "WE", ndefichcdef22, ndefichtcs22, ndefich22, rotm22,
               "problem in the rotation of the west end mirror", rm22, tx22, ty22, rayc2, lray22,
               rccdefwe, rctcswe, rcwe);
    clear_workmaps();
    input_mirror(m11, "NI", ndefichcdef11, ndefichc11, ndefichtl11, ndefichtcs11, ndeficht11, rotm11,
                 "problem in the rotation of the north input mirror", rm11, rm11t, tx11, ty11, rayc11,
                 lray11, init::brasn, t11, rccdefni, rccn, rctln, rctcsni, rctn);
    clear_workmaps();
    input_mirror(m21, "WI", ndefichcdef21, ndefichc21, ndefichtl21, ndefichtcs21, ndeficht21, rotm21,
                 "problem in the rotation of the west input mirror", rm21, rm21t, tx21, ty21, rayc21,
                 lray21, init::brasw, t21, rccdefwi, rccw, rctlw, rctcswi, rctw);
    clear_workmaps();
    single_mirror(recyc, "PR", ndefichcrec, ndefichtrec, rotrecyc, rmrec, rmrect, txr, tyr, raycr,
                  lrayr, "flat", 1e8, init::brasw, tr, rccr, rctr);
    clear_workmaps();
    folded_cavity("power", "PRM", {&prm1, &prm2, &prm3}, {&prm1par, &prm2par, &prm3par}, a1, a2,
                  {&rccr1, &rctr1, &rcr2, &rcr3});
    clear_workmaps();
    beam_splitter();
    clear_workmaps();
    single_mirror(srecyc, "SR", ndefichcsrec, ndefichtsrec, rotsrecyc, rmsrec, rmsrect, txd, tyd, raycd,
                  lrayd, "curv", raycd, lrayd, td, rccd, rctd);
    clear_workmaps();
    folded_cavity("signal", "SRM", {&srm1, &srm2, &srm3}, {&srm1par, &srm2par, &srm3par}, s1, s2,
                  {&rccd1, &rctd1, &rcd2, &rcd3});
}

}  // namespace mirrors
