// The full detector with audio sidebands (namespace operators): the carrier and
// the two sidebands at +nug and -nug that a differential modulation of the arm
// lengths at the signal frequency nug produces, carried through both arms, the
// beam splitter and the folded recycling cavities.
//
// The model first converges the carrier alone (carrier passes: odd passes
// advance the two arm fields by the minimal-residual step, even passes carry
// every field once through the detector and measure the recycling error),
// then carrier and sidebands together (joint passes). One loop with one
// counter and one pass limit of 20000 serves both: before every pass the
// recycling error chooses a carrier pass while it exceeds 5e-8 (single
// precision), a joint pass otherwise.
//
// Every working field is a three-component field. Its carrier component is a
// field of the carrier stages of the full detector (propag::fulldet::BandState with
// the carrier band), which the carrier passes run unchanged; its two sideband
// components are held beside it and change only in joint passes. Nothing is
// copied when the loop changes from one kind of pass to the other.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interferometers/fulldetector_stages.hpp"
#include "interferometers/pemlop.hpp"
#include "sidebands/asfield.hpp"
#include "sidebands/ope.hpp"
#include "files/textio.hpp"

namespace operators {

// Steady state of the carrier and the audio sidebands of the full detector fed
// by `ein`. Kernels 1..7 must be built, and 8..10 too with signal recycling;
// the 13 carrier result fields and slots 11..50 must be unallocated. Both
// strains are set to 1 on entry and hold, on return, the shot-noise strains
// (Hz^-1/2) before and after the output mode cleaner of the last joint pass
// (1 when nug is 0 or no joint pass ran). In "lock" mode kernels 1, 2, 5 and
// 6 stay turned as the lock schedule and the DC offset left them. The 13
// carrier result fields are filled and stay allocated; the report is
// appended to the results file and twelve of them are written as field files.
// Returns whether the stop test ended the loop (false: the pass limit did,
// which the report says under the carrier's title and, for the sidebands'
// error, under the title of each strain block). `last_pass`: the last pass a
// run with a signal frequency may make (a short one makes a run whose locks
// cannot settle in time); a run without one stops at
// propag::carrier_pass_limit.
namespace asdetector {
inline constexpr int pass_limit = 20000;  // a run with a signal frequency
}
bool pemlop_as(const field& ein, const std::string& mode, double& strain1, double& strain2,
               int last_pass = asdetector::pass_limit);

namespace asdetector {

// The single-precision threshold of the recycling error above which a pass is
// a carrier pass.
inline const double handover_threshold = static_cast<double>(5e-8f);

// Differential detuning (rad) that the freeze of the locks in a run with a signal
// frequency adds to the arms (kernel 1 by +d, kernel 2 by -d): it moves the
// dark port off the exact dark fringe, so that a little carrier leaks there as
// the local oscillator that the audio sidebands beat with. A detector without
// coating maps and without signal recycling needs the least; signal
// recycling, and more so coating maps, leak carrier of their own.
double dc_offset();

enum class Pass { carrier, joint };
// The kind of the next pass from the recycling error: a carrier pass when it
// exceeds the threshold; otherwise (also when it is not a number) a joint pass.
Pass next_pass(double recerr);

// Working fields, by what they hold.
enum Wf : int {
    e0tr,        // injection through PR1 (constant)
    rec,         // stored recycled field, just inside PR1
    srec,        // stored signal-recycling field, just after SR1
    north,       // stored north arm field at its input mirror
    west,        // stored west arm field
    bs_pr,       // beam-splitter input from PR3
    bs_sr,       // beam-splitter input from SR3
    tr1, tr2,    // fields arriving at the north / west input mirror
    n_new, w_new,  // new north / west arm fields
    nref, wref,  // fields reflected by the north / west arm
    dfn, dfw,    // arm returns sent toward the dark port
    retn, retw,  // arm returns sent toward PR3
    sr1,         // dark-port difference carried to SR1
    df,          // dark-port field
    toward_pr3,  // recombined field leaving the beam splitter toward PR3
    returned,    // field back just inside PR1, after its reflection
    rec_new,     // new recycled field
    srec_new,    // new signal-recycling field
    nwf
};

// Mirror maps of a joint pass, copied once in the set-up.
enum Mp : int {
    m11_rmapa, m11_rmapc, m11_tmap, m12_rmapa, m12_tmap,
    m21_rmapa, m21_rmapc, m21_tmap, m22_rmapa, m22_tmap,
    split_tmapn, split_tmapw, split_rmapc, split_rmapa,
    prm1_tmap, prm1_rmapc, prm1_rmapa, prm2_rmapa, prm3_rmapc,
    srm1_tmap, srm1_rmapc, srm2_rmapa, srm3_rmapc,
    nmp
};

// The transmission maps a joint pass applies mirrored, flipped once in the
// set-up (the maps do not change during a run). The transmission map of an
// input mirror acts on both beams of the sweep crossing it, on one of them
// mirrored, which that sweep reads from the map itself.
enum Fm : int { f_split_tmapn, f_split_tmapw, f_srm1_tmap, nfm };

// How the loop ended.
enum class End {
    running,        // not ended yet
    carrier_limit,  // nug = 0 and pass 10000 a carrier pass (message printed)
    passes_spent,   // the last pass a run may make was a carrier pass
    joint,          // a joint pass is due (its kernels built) and stop_at_handover is set
    converged,      // the stop test of a joint pass was met
    joint_limit,    // a joint pass at pass 10000 (nug = 0) or 20000 (message printed)
};

// Thresholds of the stop test of a joint pass with a signal frequency: the
// recycling error below this fraction of eps_rec and the +nug north arm
// error below the sideband threshold (single-precision values).
inline const double carrier_fraction = static_cast<double>(0.35f);
inline const double sideband_threshold = static_cast<double>(1e-4f);
// 2 h c (J m), the energy-wavelength product of two photons' worth of shot
// noise in the strain formula.
inline constexpr double two_hc = 3.972891456115552e-25;

// Signal of the audio sidebands against the carrier of a field:
// N(E) = <E1, E2> + <E3, E1>.
cplx strain_numerator(operators::casref e);
// Dark-fringe signal-to-noise ratio (|N|/p0) / sqrt(P1/p0) and the shot-noise
// strain sqrt(K/(p0 lambda)) sqrt(P1/p0) / (|N|/p0) of a field.
double snr(operators::casref e);
double strain(operators::casref e);
// What the output mode cleaner passes of a dark-port field: each component k
// replaced by its projection onto the reference mode's component k,
// (<ref_k, edf_k> / P(ref_k)) ref_k: the mode's shape with the component's
// complex amplitude in it, so the power the field holds in that mode,
// coupl_as(edf, k, ref, k) power_as(k, edf), and the relative phases of
// carrier and sidebands in the mode.
void omc_output(operators::casref edf, operators::casref ref, operators::asref out);

// State of one run of the model, from its set-up to the end of its loop.
class Model {
public:
    // Set-up and first pass: the 13 carrier result fields, slots 11..50
    // (zero), the working fields, the three-component mirror maps, the
    // output-mode-cleaner reference, the start fields and the three history
    // files "storypow", "storyarg", "storyerr".
    Model(const field& ein, const std::string& mode);
    // Releases slots 11..50; the result fields stay for the caller.
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // One pass of the loop and the step to the next; false once the loop has
    // ended (then end() tells how and `it` is the counter it ended with).
    bool step();
    // Passes until the loop ends.
    End run();
    End end() const { return end_; }
    // The locks are on and not yet frozen.
    bool locking() const;

    // Working field w as a three-component field.
    operators::asref as(Wf w);
    // A mirror map as a three-component map: the same map acts on the
    // carrier and both sidebands, so one copy serves the three components
    // (and a sweep over them finds it in cache).
    operators::casref map(Mp m) const { return same3(maps_[static_cast<std::size_t>(m)]); }
    // Mirror image of a transmission map (hflip_as of its map).
    operators::casref flipped(Fm m) const { return same3(flips_[static_cast<std::size_t>(m)]); }
    const operators::asfield& omc_ref() const { return omcref_; }
    const operators::asfield& input() const { return input_; }
    const operators::asfield& omc_out() const { return omcout_; }
    // The fields of the final pass: the end-mirror transmissions and the
    // field reflected toward the laser (carrier only), then the 13 carrier
    // result fields.
    void final_pass();
    double recerr() const { return car.recerr; }
    void flush_history();
    // The lock schedule of a run in "lock" mode (none otherwise), for the
    // end of a run at its pass limit (PassLimit::stop).
    const propag::LockSchedule* lock_schedule() const { return lock_ ? &*locks_ : nullptr; }
    // The threshold the recycling error of a carrier pass stands against:
    // the carrier passes go on while the error exceeds the hand-over
    // threshold, and the stop test asks for eps_rec (a signal frequency of 0)
    // or its carrier_fraction; the lower of the two.
    double carrier_pass_threshold() const;
    // Ends the carrier's block of a run whose last pass, `pass`, was a carrier
    // pass: its recycling error against carrier_pass_threshold, then its
    // locks (said on the terminal).
    void stop_in_carrier_pass(int pass, const std::string& what);

    // Pass counter (from 1), and the last pass a run with a signal frequency
    // may make.
    int it = 1;
    int last_pass = pass_limit;
    // A run that stopped at its pass limit: the errors of its stop test left
    // at or above their thresholds there, the carrier's (with its locks) and
    // the sidebands' (their north arm's), each said in its own report block.
    propag::PassLimit carrier_stop, sideband_stop;
    // Carrier stages: the carrier component of every working field.
    propag::fulldet::BandState car;
    // Sideband arm errors (+nug north, west; -nug north, west), set by joint passes.
    std::array<double, 4> sberr{1.0, 1.0, 1.0, 1.0};
    // Strains of the last joint pass (1 until one runs).
    double strain1 = 1.0, strain2 = 1.0;
    // Joint passes run: with nug not 0, the first forms the strains.
    int joint_passes = 0;
    // Total lock turns of the arm kernels (storyarg).
    double phn = 0, phw = 0;
    // When set, the loop ends (End::joint) where the first joint pass is due,
    // after building its sideband kernels: the carrier as the carrier passes
    // leave it, for inspection.
    bool stop_at_handover = false;

private:
    field& carrier(Wf w);
    void carrier_pass();
    // The copies of the mirror maps the joint pass reads through the
    // apertures of the carrier's maps, each made known to its aperture.
    void cover_map_copies();
    void joint_pass();
    void fold(const propag::FoldedPath& path, propag::Way way, operators::casref x, operators::asref out,
              operators::asref s1, operators::asref s2);
    // Relative change of each component of a field replaced in a joint pass.
    using Change = std::array<double, operators::ncomp>;
    void joint_update(const Change& erec, const Change& en, const Change& ew);
    void joint_strains();
    void joint_history();
    bool joint_stop();
    void lock_stage();
    // A lock step follows the carrier pass now running.
    bool lock_step_due() const;
    void carrier_history();
    bool carrier_limit();
    // Ends the run (fatal) on an error of this pass that is not finite.
    void finite_errors(const char* loop);

    propag::fulldet::Band band_;
    propag::fulldet::Maps fdmaps_;
    bool lock_ = false;
    std::optional<propag::LockSchedule> locks_;
    double pein_ = 0;
    operators::asfield input_;
    operators::asfield omcref_;
    operators::asfield omcout_;
    std::array<double, operators::ncomp> omcref_power_{};  // power_as(k, omcref_)
    // The three components of omcref_ hold the same samples (one mode for
    // the carrier and both sidebands), so the sweeps of a joint pass read
    // one of them for all three.
    bool omcref_shared_ = false;
    // The sideband kernels (slots 11..50) stand as built from kernels 1..10
    // after the last carrier pass.
    bool askernels_current_ = false;
    static operators::casref same3(const field& f) { return {f, f, f}; }
    std::array<field, nmp> maps_;
    std::array<field, nfm> flips_;
    // Intermediate three-component fields of a joint pass, allocated with
    // the model so that the passes themselves allocate nothing: two
    // general-purpose fields, the two arm returns at the beam splitter, and
    // the scratch spectrum of ope.
    struct JointWork {
        JointWork();
        operators::asfield a, b, bsn, bsw;
        operators::OpeWork ow;
    };
    JointWork jw_;
    // Components 2 and 3 of every working field.
    std::array<std::array<field, nwf>, 2> side_;
    std::unique_ptr<textio::HistoryFile> hpow_, harg_, herr_;
    End end_ = End::running;
};

// The report of a run appended to the results file (with the two strain
// blocks when nug is not 0) and the twelve carrier field files.
void report(Model& m, const field& ein);

}  // namespace asdetector

}  // namespace operators
