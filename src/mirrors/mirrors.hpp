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

#include "toolkit/field.hpp"

namespace mirrors {

// ---------------------------------------------------------------------------
// Record types
// ---------------------------------------------------------------------------

// A mirror: amplitude transmission map and two reflection maps. For the input
// mirrors (ITMs, PR1, SR1, the single recycling mirrors) rmapc is the coated
// face seen from inside the cavity and rmapa the reflection through the
// substrate; the end mirrors, PR2 and SR2 carry their coated face in rmapa
// (rmapc zero); PR3 and SR3 carry it in rmapc (rmapa zero).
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
// Mirror scalars of the mirror file. Losses are power fractions; transmissions
// and rsc are power fractions as read and amplitudes after defmir. Lengths in
// m, angles in rad. Map names are texts of 80 characters ("nomap" or a path
// in "./CARTES/"), rotation codes texts of 8 ("0" or "pi").
// ---------------------------------------------------------------------------

// ETMx (block 1)
inline double p12 = 0, t12 = 0, rayc1 = 0, tet12 = 0, phi12 = 0, tx12 = 0, ty12 = 0, rm12 = 0;
inline std::string ndefich12(80, ' '), rotm12(8, ' ');
// ETMy (block 2)
inline double p22 = 0, t22 = 0, rayc2 = 0, tet22 = 0, phi22 = 0, tx22 = 0, ty22 = 0, rm22 = 0;
inline std::string ndefich22(80, ' '), rotm22(8, ' ');
// ITMx (block 3); rayc11ar: curvature radius of the AR face (1e8, not in the file)
inline double p11c = 0, p11a = 0, t11 = 0, rayc11 = 0, rayc11ar = 0, tet11 = 0, phi11 = 0;
inline double tx11 = 0, ty11 = 0, rm11 = 0, nni = 0;
inline std::string ndefichc11(80, ' '), ndeficht11(80, ' '), rotm11(8, ' ');
// ITMy (block 4)
inline double p21c = 0, p21a = 0, t21 = 0, rayc21 = 0, rayc21ar = 0, tet21 = 0, phi21 = 0;
inline double tx21 = 0, ty21 = 0, rm21 = 0, nwi = 0;
inline std::string ndefichc21(80, ' '), ndeficht21(80, ' '), rotm21(8, ' ');
// PR1 (block 5)
inline double pr1 = 0, tr1 = 0, raycprm1 = 0, tetr1 = 0, phir1 = 0, txr1 = 0, tyr1 = 0;
inline double rmprm1 = 0, nprm1 = 0;
inline std::string ndefichcprm1(80, ' '), ndefichtprm1(80, ' '), rotprm1(8, ' ');
// PR2 (block 6); astr2: angle of incidence
inline double pr2 = 0, tr2 = 0, raycprm2 = 0, tetr2 = 0, phir2 = 0, astr2 = 0, txr2 = 0, tyr2 = 0;
inline double rmprm2 = 0;
inline std::string ndefichcprm2(80, ' '), rotprm2(8, ' ');
// PR3 (block 7)
inline double pr3 = 0, tr3 = 0, raycprm3 = 0, tetr3 = 0, phir3 = 0, astr3 = 0, txr3 = 0, tyr3 = 0;
inline double rmprm3 = 0;
inline std::string ndefichcprm3(80, ' '), rotprm3(8, ' ');
// Beam splitter (block 8); rsar: power (then amplitude) reflection of the AR face, always 0
inline double psc = 0, psa = 0, rsc = 0, rsar = 0, rms = 0;
inline std::string ndefichcsplit(80, ' '), ndefichtsplitn(80, ' '), ndefichtsplitw(80, ' ');
inline std::string rotsplit(8, ' ');
// SR1 (block 9)
inline double pd1 = 0, td1 = 0, raycsrm1 = 0, tetd1 = 0, phid1 = 0, txd1 = 0, tyd1 = 0;
inline double rmsrm1 = 0, nsrm1 = 0;
inline std::string ndefichcsrm1(80, ' '), ndefichtsrm1(80, ' '), rotsrm1(8, ' ');
// SR2 (block 10)
inline double pd2 = 0, td2 = 0, raycsrm2 = 0, tetd2 = 0, phid2 = 0, asts2 = 0, txd2 = 0, tyd2 = 0;
inline double rmsrm2 = 0;
inline std::string ndefichcsrm2(80, ' '), rotsrm2(8, ' ');
// SR3 (block 11)
inline double pd3 = 0, td3 = 0, raycsrm3 = 0, tetd3 = 0, phid3 = 0, asts3 = 0, txd3 = 0, tyd3 = 0;
inline double rmsrm3 = 0;
inline std::string ndefichcsrm3(80, ' '), rotsrm3(8, ' ');

// Single recycling mirrors (no block: fixed values set by readmirror; tr, td
// are copies of tr1, td1 as read)
inline double pr = 0, tr = 0, raycr = 0, tetr = 0, phir = 0, txr = 0, tyr = 0, rmrec = 0;
inline std::string rotrecyc(8, ' '), ndefichcrec(80, ' '), ndefichtrec(80, ' ');
inline double pd = 0, td = 0, raycd = 0, tetd = 0, phid = 0, txd = 0, tyd = 0, rmsrec = 0;
inline std::string rotsrecyc(8, ' '), ndefichcsrec(80, ' '), ndefichtsrec(80, ' ');

// Substrate-map radii (m): set by the map assembly when it loads a substrate map.
inline double rm11t = 0, rm21t = 0, rmrect = 0, rmprm1t = 0, rmst = 0, rmsrect = 0, rmsrm1t = 0;

// Beam-splitter substrate geometry read by the central interferometer; no
// record sets them, so they are 0 for the whole run.
inline double nbs = 0, epbs = 0, tetas = 0, phis = 0;

// ---------------------------------------------------------------------------
// Values derived by defmir (amplitudes unless stated)
// ---------------------------------------------------------------------------

inline double r11c = 0, r11a = 0, r12 = 0;        // ITMx coated face, ITMx through substrate, ETMx
inline double r21c = 0, r21a = 0, r22 = 0;        // ITMy, ITMy through substrate, ETMy
inline double rr = 0, rprm1 = 0, rprm2 = 0, rprm3 = 0;   // single PR mirror, PR1..PR3
inline double rd = 0, rsrm1 = 0, rsrm2 = 0, rsrm3 = 0;   // single SR mirror, SR1..SR3
inline double r11ar = 0, r21ar = 0;               // AR-face reflections of the ITMs (0)
inline double t11ar = 0, t21ar = 0;               // AR-face transmissions of the ITMs (1)
inline double rsa = 0, ts = 0, tsar = 0;          // BS: through-substrate reflection, transmission, AR transmission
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
// Lengths of the beam-size weight of the map fits (m).
inline double lray11 = 0, lray12 = 0, lray21 = 0, lray22 = 0;
inline double lraypr1 = 0, lraypr2 = 0, lraypr3 = 0, lraysr1 = 0, lraysr2 = 0, lraysr3 = 0;
inline double lrayr = 0, lrayd = 0;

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
// the map directory ("nomap" left out): the records read as readmirror reads
// them (a file that cannot be read ends the run the same way), with nothing
// written. The mirror scalars are left as read; a build needs a readmirror.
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

// True between a readmirror and the defmir that consumes its values.
bool fresh_read();

}  // namespace mirrors
