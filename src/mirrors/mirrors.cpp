#include "mirrors/mirrors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "mirrors/assembly.hpp"
#include "mirrors/mirutils.hpp"
#include "beams/beamparam.hpp"
#include "beams/init.hpp"
#include "beams/numguard.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"
#include "files/validate.hpp"

namespace mirrors {

namespace {

constexpr double pi = std::numbers::pi;

// Set by readmirror, consumed by defmir: the build converts transmissions to
// amplitudes in place, so it must always start from freshly read values.
bool g_fresh = false;

// Reader of one mirror block: passes over the block's two title records, then
// one value per record, each checked against the domain its use requires as
// soon as it is read. Every record is named by its mirror and its name in the
// records reference ("ITMx t11"); the reader keeps those names, so a check of
// several records of the block finds each by its name.
struct BlockReader {
    textio::RecordReader& r;
    std::string mirror;
    // A reading for the map names alone (map_files): every value is taken as
    // a text and left unchecked, and a record that cannot be read is passed
    // over, so that no bad record hides the maps named after it. A stop
    // still ends the reading.
    bool names_only = false;
    template <class Read>
    void take(Read read)
    {
        if (!names_only) return read();
        stopsignal::passing_over_bad_records(read);
    }
    void text(const std::string& n)
    {
        std::string t;
        take([&] { r.read(t, 80, named(n)); });
    }
    void start(const char* m)
    {
        mirror = m;
        take([&] { r.skip(2); });
    }
    // The name of this block's record `n` ("ITMx t11").
    std::string named(const std::string& n) const { return mirror + " " + n; }
    // The record of this block named `n` (read already), for a message.
    textio::NamedRecord record(const std::string& n) const { return textio::named_record(r.name(), named(n)); }
    // Map names lie in the map directory (or are "nomap").
    void name(std::string& s, const std::string& n)
    {
        if (!names_only) return validate::read_name(r, s, named(n), init::map_name("the map file"));
        s = textio::fixed("nomap", 80);
        take([&] { s = textio::fixed(r.read_text(named(n)), 80); });
    }
    // Rotation codes: "0" reads a mirror's maps as written, "pi" turned by 180
    // degrees; any other code is refused here, whether the mirror has a map or
    // not.
    void rot(std::string& s, const std::string& n)
    {
        if (names_only) return text(n);
        r.read_keyword(s, 8, named(n));
        if (!textio::same(s, "0") && !textio::same(s, "pi"))
            validate::refuse(r, n, "\"" + std::string(textio::trim(s)) + "\"", "\"0\" or \"pi\"");
    }
    void checked(double& v, const std::string& n, const validate::Domain& d)
    {
        if (names_only) return text(n);
        r.read(v, named(n));
        validate::require(r, n, v, d);
    }
    // Tilts, their orientations, translations and angles of incidence: any finite real.
    void real(double& v, const std::string& n) { checked(v, n, validate::finite()); }
    // Power transmissions, reflections and losses.
    void frac(double& v, const std::string& n) { checked(v, n, validate::fraction()); }
    // Curvature radii: the surface height r^2 / (2 R) divides by them; the sign
    // says concave or convex.
    void curv(double& v, const std::string& n) { checked(v, n, validate::nonzero()); }
    // Mirror radii (apertures).
    void aperture(double& v, const std::string& n) { checked(v, n, validate::positive()); }
    // Substrate refractive indices.
    void index(double& v, const std::string& n) { checked(v, n, validate::at_least(1.0)); }
    // Transmission (or reflection) plus losses of the mirror, the records
    // `names` of this block: a check of those records.
    void sum(const std::vector<std::string>& names, const std::string& terms, double v,
             const char* power = "a transmission")
    {
        if (names_only) return;
        std::vector<textio::NamedRecord> records;
        for (const std::string& n : names) records.push_back(record(n));
        validate::require_sum(r, records, terms, v, power);
    }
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

// The blocks of the mirror file, in file order, with the names of their
// scalars: the scalar suffix s ("12", "11", "r1", "d2": p12, t11, tetr1,
// phid2), the curvature suffix ("1": rayc1; "prm1": raycprm1) and the map
// suffix ("12": rm12, ndefich12; "prm1": rmprm1, ndefichCprm1).
enum class Kind { end, input, recycling, folding, splitter };
struct Block {
    Kind kind;
    const char* title;       // summary heading
    const char* mirror;      // the mirror's name in the mirror file's title records and the records reference
    mirscalars* m;
    const char* s;
    const char* rc;
    const char* mp;
    const char* extra;       // name of the substrate index or of the angle of incidence
    double ar_weight;        // weight of the AR loss in the sum check (ITMy: 2, through the AR face twice)
    // Map names of the thermal loaders (end and arm input mirrors).
    std::string* cdef;
    std::string* tl;
    std::string* tcs;
};

const Block blocks[] = {
    {Kind::end, "ETMx", "ETMx", &m12par, "12", "1", "12", "", 0, &mirutils::ndefichcdef12, nullptr, &mirutils::ndefichtcs12},
    {Kind::end, "ETMy", "ETMy", &m22par, "22", "2", "22", "", 0, &mirutils::ndefichcdef22, nullptr, &mirutils::ndefichtcs22},
    {Kind::input, "ITMx", "ITMx", &m11par, "11", "11", "11", "nni", 0, &mirutils::ndefichcdef11, &mirutils::ndefichtl11,
     &mirutils::ndefichtcs11},
    {Kind::input, "ITMy", "ITMy", &m21par, "21", "21", "21", "nwi", 2, &mirutils::ndefichcdef21, &mirutils::ndefichtl21,
     &mirutils::ndefichtcs21},
    {Kind::recycling, "Power Recycling mirror1", "PR1", &prm1par, "r1", "prm1", "prm1", "nprm1", 0, nullptr, nullptr, nullptr},
    {Kind::folding, "Power Recycling mirror2", "PR2", &prm2par, "r2", "prm2", "prm2", "astr2", 0, nullptr, nullptr, nullptr},
    {Kind::folding, "Power Recycling mirror3", "PR3", &prm3par, "r3", "prm3", "prm3", "astr3", 0, nullptr, nullptr, nullptr},
    {Kind::splitter, "Beam Splitter", "BS", nullptr, "", "", "", "", 0, nullptr, nullptr, nullptr},
    {Kind::recycling, "Signal Recycling mirror1", "SR1", &srm1par, "d1", "srm1", "srm1", "nsrm1", 0, nullptr, nullptr,
     nullptr},
    {Kind::folding, "Signal Recycling mirror2", "SR2", &srm2par, "d2", "srm2", "srm2", "asts2", 0, nullptr, nullptr, nullptr},
    {Kind::folding, "Signal Recycling mirror3", "SR3", &srm3par, "d3", "srm3", "srm3", "asts3", 0, nullptr, nullptr, nullptr},
};

// The map names of a block in file order, with the label of their summary
// line before the map suffix.
struct MapName {
    const char* label;
    std::string* name;
};
std::vector<MapName> map_names(const Block& k)
{
    const char* coat = "Filename of the HR coating map  ndefichC";
    const char* cdef = "Filename of the HR coating deformation map  ndefichCdef";
    const char* tcs = "Filename of the TCS map  ndefichTCS";
    switch (k.kind) {
    case Kind::end: return {{"Filename of the HR coating map  ndefich", &k.m->ndefichc}, {cdef, k.cdef}, {tcs, k.tcs}};
    case Kind::input:
        return {{coat, &k.m->ndefichc}, {cdef, k.cdef}, {"Filename of the transmission map  ndefichT", &k.m->ndeficht},
                {"Filename of the thermal lens map  ndefichTL", k.tl}, {tcs, k.tcs}};
    // This program's summary labels the substrate (transmission) map name of
    // PR1 and SR1 as an "HR coating map" line.
    case Kind::recycling: return {{coat, &k.m->ndefichc}, {"Filename of the HR coating map  ndefichT", &k.m->ndeficht}};
    case Kind::folding: return {{coat, &k.m->ndefichc}};
    case Kind::splitter: break;
    }
    return {{"Filename of the HR coating map  ndefichCsplit", &splitpar.ndefichc},
            {"Filename of the transmission map  ndefichTsplitN", &splitpar.ndefichtn},
            {"Filename of the transmission map  ndefichTsplitW", &splitpar.ndefichtw}};
}

// Where the mirror file names each map: the record, its name ("ndefich12",
// "ndefichtsplitn": the summary label's last word and the map suffix) and the
// name as written, for the messages of the map check.
struct NamedAt {
    long record;
    std::string record_name;
    std::string written;
    const std::string* name;
};
std::vector<NamedAt> g_named_at;

void read_map_name(BlockReader& b, const MapName& n, const char* mp)
{
    const std::string label = n.label;
    std::string record_name = label.substr(label.rfind(' ') + 1) + mp;
    for (char& c : record_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    b.name(*n.name, record_name);
    g_named_at.push_back({b.r.record(), record_name, std::string(textio::trim(*n.name)), n.name});
}

void read_block(BlockReader& b, const Block& k)
{
    b.start(k.mirror);
    if (k.kind == Kind::splitter) {
        // The beam splitter's AR face reflects nothing.
        bsscalars& bs = splitpar;
        b.frac(bs.pc, "psc"); b.frac(bs.pa, "psa"); b.frac(bs.rc, "rsc");
        b.sum({"psc", "rsc"}, "rsc + psc", bs.rc + bs.pc, "a reflection");
        bs.rar = 0.0;
        for (const MapName& n : map_names(k)) read_map_name(b, n, k.mp);
        b.aperture(bs.rm, "rms"); b.rot(bs.rot, "rotsplit");
        return;
    }
    mirscalars& m = *k.m;
    const std::string s = k.s;
    if (k.kind == Kind::input) {
        // The arm input mirrors: HR and AR losses (ITMy's through-substrate
        // reflectivity takes the AR loss twice); the AR face is flat (1e8 m).
        b.frac(m.p, "p" + s + "c"); b.frac(m.pa, "p" + s + "a"); b.frac(m.t, "t" + s);
        if (k.ar_weight == 0) b.sum({"p" + s + "c", "t" + s}, "t" + s + " + p" + s + "c", m.t + m.p);
        else
            b.sum({"p" + s + "c", "p" + s + "a", "t" + s}, "t" + s + " + p" + s + "c + 2 p" + s + "a",
                  m.t + m.p + k.ar_weight * m.pa);
    } else {
        b.frac(m.p, "p" + s); b.frac(m.t, "t" + s); b.sum({"p" + s, "t" + s}, "t" + s + " + p" + s, m.t + m.p);
    }
    b.curv(m.rayc, "rayc" + std::string(k.rc));
    if (k.kind == Kind::input) m.raycar = 1e8;
    b.real(m.tet, "tet" + s); b.real(m.phi, "phi" + s);
    if (k.kind == Kind::folding) b.real(m.ast, k.extra);
    b.real(m.tx, "tx" + s); b.real(m.ty, "ty" + s);
    for (const MapName& n : map_names(k)) read_map_name(b, n, k.mp);
    const bool arm = k.kind == Kind::end || k.kind == Kind::input;
    b.aperture(m.rm, "rm" + std::string(k.mp)); b.rot(m.rot, (arm ? "rotm" : "rot") + std::string(k.mp));
    if (k.kind == Kind::input || k.kind == Kind::recycling) b.index(m.n, k.extra);
}

// Summary lines of a block.
void summary_lines(textio::OutFile& out, const Block& k)
{
    if (k.kind == Kind::splitter) {
        const bsscalars& bs = splitpar;
        out.line(ex("HR coating losses  psc=", bs.pc));
        out.line(ex("AR coating losses  psa=", bs.pa));
        out.line(ex("HR coating Reflection  rsc=", bs.rc));
        for (const MapName& n : map_names(k)) out.line(tx(std::string(n.label) + "=", *n.name));
        out.line(fx("Mirror radius  rms=", bs.rm, "m"));
        out.line(tx("Mirror rotation  rotsplit=", bs.rot));
        return;
    }
    const mirscalars& m = *k.m;
    const std::string s = k.s, rc = k.rc, mp = k.mp;
    const bool arm = k.kind == Kind::end || k.kind == Kind::input;
    switch (k.kind) {
    case Kind::input:
        out.line(ex("HR coating losses  p" + s + "c=", m.p));
        out.line(ex("AR coating losses  p" + s + "a=", m.pa));
        break;
    default: out.line(ex("HR coating losses  p" + s + "=", m.p));
    }
    out.line(ex("Transmission (T+R+L=1)  t" + s + "=", m.t));
    // The arm mirrors print their curvature radius in fixed form.
    if (k.kind == Kind::input) out.line(fx("HR Curvature radius  rayc" + rc + "=", m.rayc, "m"));
    else if (arm) out.line(fx("Curvature radius  rayc" + rc + "=", m.rayc, "m"));
    else out.line(ex("Curvature radius  rayc" + rc + "=", m.rayc, "m"));
    out.line(ex("Tilt  tet" + s + "=", m.tet, "rad"));
    out.line(ex("Tilt rotation  phi" + s + "=", m.phi, "rad"));
    out.line(ex("Horizontal translation (x)  tx" + s + "=", m.tx, "m"));
    out.line(ex("Vertical translation (y)  ty" + s + "=", m.ty, "m"));
    for (const MapName& n : map_names(k)) out.line(tx(n.label + mp + "=", *n.name));
    out.line(fx("Mirror radius  rm" + mp + "=", m.rm, "m"));
    out.line(tx(std::string("Mirror rotation  ") + (arm ? "rotm" : "rot") + mp + "=", m.rot));
    if (k.kind == Kind::input) out.line(fx("Silica index=", m.n));
}

void write_mirror_summary()
{
    init::Results out;
    out.line(rec(" "));
    out.line(rec(" "));
    out.line(rec("*************** Mirrors parameters ***************"));
    bool first = true;
    for (const Block& k : blocks) {
        if (!first) out.line(rec(" "));
        first = false;
        out.line(rec(("***** " + std::string(k.title) + " *****").c_str()));
        summary_lines(out, k);
    }
    out.flush();
}

// The map names that lie in the map directory: every name but "nomap" gets
// the directory prefix, once per read.
std::vector<std::string*> map_names()
{
    std::vector<std::string*> names;
    for (const Block& k : blocks) {
        for (const MapName& n : map_names(k)) names.push_back(n.name);
    }
    names.insert(names.end(), {&ndefichcrec, &ndefichtrec, &ndefichcsrec, &ndefichtsrec});
    return names;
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

// A stop is looked for before each map is filled, as before each is
// allocated: on a large grid each takes a while (16 MB at 1024 x 1024).
void fill(field& e, cplx v)
{
    stopsignal::check("the filling of the uniform mirror maps");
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

bool Stability::stable() const { return g1g2() >= 0.0 && g1g2() <= 1.0; }
bool Stability::has_eigenmode() const { return g1g2() > 0.0 && g1g2() < 1.0; }

Stability stability(double l, double r1, double r2) { return {1.0 - l / r1, 1.0 - l / r2}; }

Stability north_arm_stability() { return stability(init::brasn, rayc11, rayc1); }

std::string nonreflecting_arm_mirror(int arm)
{
    struct ArmMirror {
        const char* role;
        const char* name;
        const double* r;  // amplitude reflection inside the arm
        const char* t;    // records of the power transmission and the HR loss
        const char* p;
    };
    const ArmMirror north[] = {{"end", "ETMx", &r12, "t12", "p12"}, {"input", "ITMx", &r11c, "t11", "p11c"}};
    const ArmMirror west[] = {{"end", "ETMy", &r22, "t22", "p22"}, {"input", "ITMy", &r21c, "t21", "p21c"}};
    for (const ArmMirror& m : arm == 1 ? north : west)
        if (*m.r == 0.0)
            return "the " + std::string(m.role) + " mirror " + m.name + " reflects nothing (its transmission " + m.t +
                   " and HR loss " + m.p + " in " +
                   textio::cite_records(textio::trim(init::filenmir),
                                        {std::string(m.name) + " " + m.t, std::string(m.name) + " " + m.p}) +
                   ", add up to 1)";
    return "";
}

namespace {

// The records of the mirror file (`names_only`: its map names alone), the
// fixed values and the map directory prefixes, with nothing written.
void read_records(bool names_only = false)
{
    {
        textio::RecordReader r(std::string(textio::trim(init::filenmir)));
        r.read_as(textio::mirror_file_role);
        // No further than the check of the standard streams looked.
        r.within_look();
        // The records' names are kept for the checks made once the file is
        // read: the map files, the arm's stability.
        if (!names_only) r.keep_names();
        // The map names alone: no line too long hides the records after it.
        if (names_only) r.pass_over_long_lines();
        BlockReader b{r, "", names_only};
        g_named_at.clear();

        for (const Block& k : blocks) read_block(b, k);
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
    try {
        read_records(true);
    } catch (const stopsignal::Stopped&) {
        throw;
    } catch (const textio::RunError&) {
        // A mirror file that cannot be opened names no map.
        return {};
    }
    std::vector<std::string> files;
    const std::string nomap = textio::fixed("nomap", 80);
    for (const std::string* s : map_names())
        if (*s != nomap) files.emplace_back(textio::trim(*s));
    return files;
}

namespace {

// Why the file at `path` cannot be read, in words; "" when it can. A regular
// file is opened and closed, reading nothing. A pipe or a device is only
// looked at: opening a pipe here, even without waiting, would let its writer
// in and take the data the map reader waits for, which then never comes.
std::string why_unreadable(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "is a directory, not a file that can be read";
        if (!S_ISREG(st.st_mode))
            return ::access(path.c_str(), R_OK) == 0
                       ? ""
                       : "cannot be opened for reading (" + textio::why_failed(errno) + ")";
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return err == ENOENT ? "does not exist" : "cannot be opened for reading (" + textio::why_failed(err) + ")";
    }
    ::close(fd);
    return "";
}

// Every map the mirror file names can be opened, checked before the build
// reads any: one that cannot ends the run at the record of the mirror file
// that names it, whether or not the kind uses its mirror.
void check_map_files()
{
    const std::string nomap = textio::fixed("nomap", 80);
    for (const NamedAt& n : g_named_at) {
        if (*n.name == nomap) continue;
        const std::string path(textio::trim(*n.name));
        const std::string why = why_unreadable(path);
        if (!why.empty())
            textio::input_error(std::string(textio::trim(init::filenmir)), n.record,
                                n.record_name + "= \"" + n.written + "\" names the map file \"" + path + "\", which " +
                                    why);
    }
}

}  // namespace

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
    check_map_files();
    g_fresh = false;

    // 1. Allocation: 52 complex maps, then the 5 real work maps.
    for_each_map([](field& e) {
        stopsignal::check("the allocation of the mirror maps");
        e = hilbert::newfield();
    });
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
