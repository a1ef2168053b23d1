// Mirror state of the detector (namespace mirrors): the mirror records with
// their complex transmission and reflection maps, every mirror scalar read from
// the mirror file, the amplitudes, reflectivities, start factors and beam
// parameters of the folded recycling cavities that the mirror build derives,
// the reader of the mirror file and the mirror build itself.
//
// Life cycle: readmirror() reads fresh power fractions from the mirror file;
// defmir() converts transmissions in place to amplitudes and allocates and
// fills every map; release_maps() frees the 57 arrays of a build before the
// next one. defmir() refuses to run twice on the same read (the in-place square
// roots would turn into fourth roots) and refuses to run over maps that are
// still allocated.
//
// The coating-deformation, thermal-compensation and thermal-lens map names and
// the five real work maps (cfinal, trans, lens, cdef, thermcs) live with the
// map routines in namespace mirutils (mirrors/mirutils.hpp).
#pragma once

#include <string>
#include <vector>

#include "beams/field.hpp"

namespace mirrors {

// ---------------------------------------------------------------------------
// Record types
// ---------------------------------------------------------------------------

// A mirror: amplitude transmission map and two reflection maps. For the input
// mirrors (ITMs, PR1, SR1, the single recycling mirrors) rmapc is the coated
// face seen from inside the cavity and rmapa the reflection through the
// substrate; the end mirrors, PR2 and SR2 carry their coated face in rmapa
// (rmapc zero); PR3 and SR3 carry it in rmapc (rmapa zero). SR1's rmapa is
// read only as the surface of the output mode cleaner's reference mode; when
// SR1 reflects nothing it holds that surface with unit modulus.
struct mirtype {
    field tmap;
    field rmapa;
    field rmapc;
};

// The beam splitter: transmissions PR side <-> north arm (tmapn) and west arm
// <-> SR side (tmapw); reflection on the coated side (PR side <-> west arm,
// rmapc) and through the substrate (north arm <-> SR side, rmapa).
struct bstype {
    field tmapn;
    field tmapw;
    field rmapc;
    field rmapa;
};

// ---------------------------------------------------------------------------
// Mirror records (allocated and filled by defmir)
// ---------------------------------------------------------------------------

inline mirtype m12;     // north (X) arm end mirror, "NE"
inline mirtype m22;     // west (Y) arm end mirror, "WE"
inline mirtype m11;     // north arm input mirror, "NI"
inline mirtype m21;     // west arm input mirror, "WI"
inline mirtype m11ar;   // anti-reflective face of the north input mirror (uniform)
inline mirtype m21ar;   // anti-reflective face of the west input mirror (uniform)
inline mirtype mi, mf;  // input and end mirror of the arm being tuned (allocated only)
inline mirtype recyc;   // single power-recycling mirror, "PR"
inline mirtype prm1, prm2, prm3;  // folded power-recycling cavity, "PRM1".."PRM3"
inline bstype split;    // beam splitter, "BS"
inline mirtype srecyc;  // single signal-recycling mirror, "SR"
inline mirtype srm1, srm2, srm3;  // folded signal-recycling cavity, "SRM1".."SRM3"

// Input-mode-cleaner mirrors and their scalars, built by the mode-cleaner
// mirror builder (nothing here reads or writes them).
inline mirtype mcin, mcout, mcend;                    // "MCin", "MCout", "MCend"
inline double rmmcin = 0, rmmcout = 0, rmmcend = 0;   // mirror radii (m)
inline double tmcin = 0, tmcout = 0, tmcend = 0;      // transmissions
inline double pmcin = 0, pmcout = 0, pmcend = 0;      // coating losses
inline double rmcin = 0, rmcout = 0, rmcend = 0;      // amplitude reflectivities
inline double raycmcend = 0;                          // end-mirror curvature radius (m)
inline std::string ndefichcmcin(80, ' '), ndefichcmcout(80, ' '), ndefichcmcend(80, ' ');

// ---------------------------------------------------------------------------
// Mirror scalars: one record a mirror, holding what the mirror file gives and
// what the mirror build derives from it. Losses are power fractions;
// transmissions (and the beam splitter's rc) are power fractions as read and
// amplitudes after defmir. Lengths in m, angles in rad. Map names are texts of
// 80 characters ("nomap" or a path in "./CARTES/"), rotation codes texts of 8
// ("0" or "pi"). A field a mirror does not have stays 0.
// ---------------------------------------------------------------------------

struct mirscalars {
    double p = 0;           // HR coating loss
    double pa = 0;          // AR coating loss (arm input mirrors)
    double t = 0;           // transmission
    double rayc = 0;        // curvature radius of the coated face
    double raycar = 0;      // curvature radius of the AR face (arm input mirrors: 1e8, not in the file)
    double tet = 0, phi = 0;  // tilt and its orientation
    double ast = 0;         // angle of incidence (folding mirrors)
    double tx = 0, ty = 0;  // horizontal and vertical translation
    double rm = 0;          // mirror radius
    double n = 0;           // substrate index (arm input mirrors, PR1, SR1)
    std::string ndefichc = std::string(80, ' ');  // coating map
    std::string ndeficht = std::string(80, ' ');  // substrate (transmission) map
    std::string rot = std::string(8, ' ');        // rotation of the maps
    // Derived by defmir (amplitudes).
    double r = 0;           // reflection of the coated face
    double ra = 0;          // reflection through the substrate (arm input mirrors)
    double rar = 0, tar = 0;  // reflection and transmission of the AR face (arm input mirrors)
    double lray = 0;        // length of the beam-size weight of the map fits
    double rmt = 0;         // substrate-map radius, set when the map assembly loads a substrate map
};

// The beam splitter: rc is the power (then amplitude) reflection of the
// coated face, rar that of the AR face (always 0).
struct bsscalars {
    double pc = 0, pa = 0, rc = 0, rar = 0, rm = 0;
    std::string ndefichc = std::string(80, ' ');   // coating map
    std::string ndefichtn = std::string(80, ' ');  // transmission map toward the north arm
    std::string ndefichtw = std::string(80, ' ');  // transmission map toward the west arm
    std::string rot = std::string(8, ' ');
    // Derived by defmir (amplitudes): reflection through the substrate,
    // transmission, AR transmission.
    double ra = 0, t = 0, tar = 0;
    double rmt = 0;  // substrate-map radius
};

// The records, in the order of the mirror file's blocks; the single recycling
// mirrors have no block (fixed values set by readmirror).
inline mirscalars m12par, m22par, m11par, m21par;          // ETMx, ETMy, ITMx, ITMy
inline mirscalars prm1par, prm2par, prm3par;               // PR1..PR3
inline bsscalars splitpar;                                 // beam splitter
inline mirscalars srm1par, srm2par, srm3par;               // SR1..SR3
inline mirscalars recycpar, srecycpar;                     // single PR and SR mirrors

// The names the models use: references to the record fields.
// ETMx, ETMy
inline double &p12 = m12par.p, &t12 = m12par.t, &rayc1 = m12par.rayc, &tet12 = m12par.tet, &phi12 = m12par.phi,
              &tx12 = m12par.tx, &ty12 = m12par.ty, &rm12 = m12par.rm, &r12 = m12par.r, &lray12 = m12par.lray;
inline double &p22 = m22par.p, &t22 = m22par.t, &rayc2 = m22par.rayc, &tet22 = m22par.tet, &phi22 = m22par.phi,
              &tx22 = m22par.tx, &ty22 = m22par.ty, &rm22 = m22par.rm, &r22 = m22par.r, &lray22 = m22par.lray;
inline std::string &ndefich12 = m12par.ndefichc, &rotm12 = m12par.rot, &ndefich22 = m22par.ndefichc,
                   &rotm22 = m22par.rot;
// ITMx, ITMy: p11c, p11a the HR and AR losses; r11c, r11a the coated-face and
// through-substrate reflections; r11ar, t11ar the AR face
inline double &p11c = m11par.p, &p11a = m11par.pa, &t11 = m11par.t, &rayc11 = m11par.rayc,
              &rayc11ar = m11par.raycar, &tet11 = m11par.tet, &phi11 = m11par.phi, &tx11 = m11par.tx,
              &ty11 = m11par.ty, &rm11 = m11par.rm, &nni = m11par.n, &r11c = m11par.r, &r11a = m11par.ra,
              &r11ar = m11par.rar, &t11ar = m11par.tar, &lray11 = m11par.lray, &rm11t = m11par.rmt;
inline double &p21c = m21par.p, &p21a = m21par.pa, &t21 = m21par.t, &rayc21 = m21par.rayc,
              &rayc21ar = m21par.raycar, &tet21 = m21par.tet, &phi21 = m21par.phi, &tx21 = m21par.tx,
              &ty21 = m21par.ty, &rm21 = m21par.rm, &nwi = m21par.n, &r21c = m21par.r, &r21a = m21par.ra,
              &r21ar = m21par.rar, &t21ar = m21par.tar, &lray21 = m21par.lray, &rm21t = m21par.rmt;
inline std::string &ndefichc11 = m11par.ndefichc, &ndeficht11 = m11par.ndeficht, &rotm11 = m11par.rot,
                   &ndefichc21 = m21par.ndefichc, &ndeficht21 = m21par.ndeficht, &rotm21 = m21par.rot;
// PR1..PR3 (astr2, astr3: angles of incidence)
inline double &pr1 = prm1par.p, &tr1 = prm1par.t, &raycprm1 = prm1par.rayc, &tetr1 = prm1par.tet,
              &phir1 = prm1par.phi, &txr1 = prm1par.tx, &tyr1 = prm1par.ty, &rmprm1 = prm1par.rm,
              &nprm1 = prm1par.n, &rprm1 = prm1par.r, &lraypr1 = prm1par.lray, &rmprm1t = prm1par.rmt;
inline double &pr2 = prm2par.p, &tr2 = prm2par.t, &raycprm2 = prm2par.rayc, &tetr2 = prm2par.tet,
              &phir2 = prm2par.phi, &astr2 = prm2par.ast, &txr2 = prm2par.tx, &tyr2 = prm2par.ty,
              &rmprm2 = prm2par.rm, &rprm2 = prm2par.r, &lraypr2 = prm2par.lray,
              &pr3 = prm3par.p, &tr3 = prm3par.t, &raycprm3 = prm3par.rayc, &tetr3 = prm3par.tet,
              &phir3 = prm3par.phi, &astr3 = prm3par.ast, &txr3 = prm3par.tx, &tyr3 = prm3par.ty,
              &rmprm3 = prm3par.rm, &rprm3 = prm3par.r, &lraypr3 = prm3par.lray;
inline std::string &ndefichcprm1 = prm1par.ndefichc, &ndefichtprm1 = prm1par.ndeficht, &rotprm1 = prm1par.rot,
                   &ndefichcprm2 = prm2par.ndefichc, &rotprm2 = prm2par.rot,
                   &ndefichcprm3 = prm3par.ndefichc, &rotprm3 = prm3par.rot;
// Beam splitter: psc, psa the HR and AR losses; rsc, rsa the reflections of
// the coated face and through the substrate; ts, tsar the transmissions
inline double &psc = splitpar.pc, &psa = splitpar.pa, &rsc = splitpar.rc, &rsar = splitpar.rar,
              &rms = splitpar.rm, &rsa = splitpar.ra, &ts = splitpar.t, &tsar = splitpar.tar, &rmst = splitpar.rmt;
inline std::string &ndefichcsplit = splitpar.ndefichc, &ndefichtsplitn = splitpar.ndefichtn,
                   &ndefichtsplitw = splitpar.ndefichtw, &rotsplit = splitpar.rot;
// SR1..SR3 (asts2, asts3: angles of incidence)
inline double &pd1 = srm1par.p, &td1 = srm1par.t, &raycsrm1 = srm1par.rayc, &tetd1 = srm1par.tet,
              &phid1 = srm1par.phi, &txd1 = srm1par.tx, &tyd1 = srm1par.ty, &rmsrm1 = srm1par.rm,
              &nsrm1 = srm1par.n, &rsrm1 = srm1par.r, &lraysr1 = srm1par.lray, &rmsrm1t = srm1par.rmt;
inline double &pd2 = srm2par.p, &td2 = srm2par.t, &raycsrm2 = srm2par.rayc, &tetd2 = srm2par.tet,
              &phid2 = srm2par.phi, &asts2 = srm2par.ast, &txd2 = srm2par.tx, &tyd2 = srm2par.ty,
              &rmsrm2 = srm2par.rm, &rsrm2 = srm2par.r, &lraysr2 = srm2par.lray,
              &pd3 = srm3par.p, &td3 = srm3par.t, &raycsrm3 = srm3par.rayc, &tetd3 = srm3par.tet,
              &phid3 = srm3par.phi, &asts3 = srm3par.ast, &txd3 = srm3par.tx, &tyd3 = srm3par.ty,
              &rmsrm3 = srm3par.rm, &rsrm3 = srm3par.r, &lraysr3 = srm3par.lray;
inline std::string &ndefichcsrm1 = srm1par.ndefichc, &ndefichtsrm1 = srm1par.ndeficht, &rotsrm1 = srm1par.rot,
                   &ndefichcsrm2 = srm2par.ndefichc, &rotsrm2 = srm2par.rot,
                   &ndefichcsrm3 = srm3par.ndefichc, &rotsrm3 = srm3par.rot;
// Single recycling mirrors (tr, td: copies of tr1, td1 as read)
inline double &pr = recycpar.p, &tr = recycpar.t, &raycr = recycpar.rayc, &tetr = recycpar.tet,
              &phir = recycpar.phi, &txr = recycpar.tx, &tyr = recycpar.ty, &rmrec = recycpar.rm, &rr = recycpar.r,
              &lrayr = recycpar.lray, &rmrect = recycpar.rmt;
inline double &pd = srecycpar.p, &td = srecycpar.t, &raycd = srecycpar.rayc, &tetd = srecycpar.tet,
              &phid = srecycpar.phi, &txd = srecycpar.tx, &tyd = srecycpar.ty, &rmsrec = srecycpar.rm,
              &rd = srecycpar.r, &lrayd = srecycpar.lray, &rmsrect = srecycpar.rmt;
inline std::string &rotrecyc = recycpar.rot, &ndefichcrec = recycpar.ndefichc, &ndefichtrec = recycpar.ndeficht,
                   &rotsrecyc = srecycpar.rot, &ndefichcsrec = srecycpar.ndefichc,
                   &ndefichtsrec = srecycpar.ndeficht;

// Beam-splitter substrate geometry read by the central interferometer; no
// record sets them, so they are 0 for the whole run.
inline double nbs = 0, epbs = 0, tetas = 0, phis = 0;

// ---------------------------------------------------------------------------
// Values derived by defmir (amplitudes unless stated)
// ---------------------------------------------------------------------------

inline double sic1 = 0, sic2 = 0, surt = 0;       // start factors of the arm and recycled fields

// North arm eigenmode: waist distances from the input (x1) and end (x2)
// mirror, Rayleigh range smb, beam parameter q0 at the input mirror (m).
inline double x1 = 0, x2 = 0, smb = 0;
inline cplx q0{0, 0};
// Beam parameters along the power- (r) and signal-recycling (s) chains (m).
inline cplx q0r{0, 0}, q1r{0, 0}, q2r{0, 0}, q3r{0, 0}, q4r{0, 0}, q5r{0, 0}, q6r{0, 0};
inline cplx q0s{0, 0}, q1s{0, 0}, q2s{0, 0}, q3s{0, 0}, q4s{0, 0}, q5s{0, 0}, q6s{0, 0};
// Beam-width ratios of the folded cavities and their apex distances (m).
inline double alphar = 0, betar = 0, alphas = 0, betas = 0;
inline double z0r = 0, z1r = 0, z0s = 0, z1s = 0;

// Fitted curvature radii of the map assembly (m); every build first zeroes them.
inline double rccdefne = 0, rccdefwe = 0, rccdefni = 0, rccdefwi = 0;
inline double rctcsne = 0, rctcswe = 0, rctcsni = 0, rctcswi = 0;
inline double rctln = 0, rctlw = 0;
inline double rcne = 0, rcwe = 0, rccn = 0, rctn = 0, rccw = 0, rctw = 0;
inline double rccr = 0, rctr = 0, rccr1 = 0, rctr1 = 0, rcr2 = 0, rcr3 = 0;
inline double rccd = 0, rctd = 0, rccd1 = 0, rctd1 = 0, rcd2 = 0, rcd3 = 0;
inline double rccnar = 0, rctnar = 0, rccwar = 0, rctwar = 0;

// ---------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------

// Reads the mirror file init::filenmir into the mirror scalars, sets the fixed
// values, prefixes map names with "./CARTES/" and appends the mirror summary
// to the results file.
void readmirror();

// The map files that the mirror file init::filenmir names, as their paths in
// the map directory ("nomap" left out), for the checks of the run's files:
// the records taken as readmirror takes them, but for their map names alone,
// whatever else the file holds (a value that is no number, a line at fault,
// a record missing are passed over); a file that cannot be opened names
// none. Nothing is written; a stop signal pending ends it (Stopped). The
// mirror scalars are left as they were; a build needs a readmirror.
std::vector<std::string> map_files();

// Builds every mirror: allocates the 52 complex and 5 real maps, converts the
// transmissions to amplitudes, derives reflectivities and the recycling-cavity
// beam parameters, appends the reflectivity and finesse block, fills the
// uniform default maps and the start factors, then runs the map assembly.
// Fatal when not preceded by a fresh readmirror or when maps are still allocated.
void defmir();

// Releases the 57 arrays of the last build (the 52 maps of the records and the
// work maps lens, trans, cdef, thermcs, cfinal). Safe to call at any time.
void release_maps();

// The mirror of arm 1 (north, X) or 2 (west, Y) that reflects nothing inside
// the arm after the last build, its transmission and HR loss adding up to 1
// (the end mirror first, then the input mirror's coated face), in words that
// name it and its records in the mirror file; "" when both reflect. Such an
// arm is no cavity: no light makes a round trip in it.
std::string nonreflecting_arm_mirror(int arm);

// True between a readmirror and the defmir that consumes its values.
bool fresh_read();

// Stability of a two-mirror cavity of length l between mirrors of curvature
// radii r1 and r2 (positive: concave toward the cavity, as the mirror file
// gives the coated faces): g1 = 1 - l/r1, g2 = 1 - l/r2. A flat mirror is one
// of huge radius, g = 1.
struct Stability {
    double g1 = 0, g2 = 0;
    double g1g2() const { return g1 * g2; }
    // Stable or on the edge of stability, 0 <= g1 g2 <= 1: a ray stays near
    // the axis (false for NaN).
    bool stable() const;
    // Strictly inside, 0 < g1 g2 < 1: the cavity has a Gaussian eigenmode of
    // finite, nonzero size on both mirrors. On the edge (plane-parallel,
    // confocal, concentric, a mirror of radius l) that mode is degenerate.
    bool has_eigenmode() const;
};
Stability stability(double l, double r1, double r2);
// The north (X) arm as read: l = brasn, r1 = rayc11 (ITMx), r2 = rayc1 (ETMx).
Stability north_arm_stability();

}  // namespace mirrors
