// The power-recycled west arm: the west (Y) arm cavity (input mirror m21, end
// mirror m22, arm kernel 2) behind the single power-recycling mirror `recyc`,
// kernel 4 running from the recycling mirror to the west input mirror.
//
// The recycled field just inside the recycling mirror and the arm field at the
// west input mirror are iterated together. Two regimes:
//   plain        every field takes the plain fixed-point step; the locks act
//                every 100th pass;
//   accelerated  the arm field takes the minimal-residual step (armstep.hpp),
//                the recycled field the plain step; the locks act every 10th
//                pass. Chosen for a high-finesse arm (finesse above 150) while
//                the recycling error lies between 0.004 and 0.04, up to pass
//                5999; only these passes test the recycling error against
//                eps_rec.
// A high-finesse run that reaches pass 10000 ends there; in a locked run the
// recycling kernel is then set back to its state before the loop and turned by
// the mean of the total recycling lock phase over the records of passes 6000
// to 10000, which removes the jitter of the last lock steps. Any other run
// stops at pass 500000.
//
// Field operators, for a recycled field x (fixed within a pass) and the arm
// estimate E:
//   A(x)    = diffract(4, x)                         arriving at the west input mirror
//   T       = m21.tmap * A(x)                        injected into the arm
//   H(E)    = diffract(2, hflip(m22.rmapa * diffract(2, E)))   E after a trip to
//             the end mirror and back, just before the input mirror
//   RT2(E)  = hflip(m21.rmapc * H(E))                round trip
//   ewrefc  = hflip(m21.rmapa * A(x)) + hflip(m21.tmap) * H(E)   arm reflection
//   eret    = hflip(recyc.rmapc * diffract(4, ewrefc))           back inside the
//             recycling mirror
//   erecc   = etr + eret
// Every work field is allocated once before the loop; the passes reuse them.
#include <cmath>
#include <string>
#include <vector>

#include "interferometers/cavrec.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/cavity.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

const double pi = 3.141592653589793;

// Regime thresholds, single-precision constants: the finesse above which the
// arm is accelerated (exactly 150) and the recycling-error window of the
// accelerated regime (0.04f slightly below 0.04, 0.004f slightly above 0.004).
const double finesse_threshold = static_cast<double>(150.0f);
const double accel_high = static_cast<double>(0.04f);
const double accel_low = static_cast<double>(0.004f);
// Number of history steps (passes 6000, 6100, ..., 10000) whose total
// recycling lock phase is averaged at pass 10000.
const double average_count = static_cast<double>(41.0f);

constexpr int last_accel_pass = 5999;   // accelerated passes stop after this one
constexpr int average_from = 5999;      // history steps after this pass enter the average
constexpr int high_finesse_end = 10000;  // end of a high-finesse run
constexpr int pass_limit = 500000;       // end of any run

// Pass-count label of the report; its third character, e-acute, is written
// in UTF-8, the two bytes 0xC3 0xA9.
const char* const iteration_label = "it\xC3\xA9ration=";

// Kernels 2 and 4 are built only by a caller that selects the west arm; stop
// with a clear message before anything is allocated or opened.
void require_kernel(int k, const char* what)
{
    if (!propallocated(k) || kernels[k].size() != hilbert::gridsize()) {
        textio::Rec r;
        r << "error in the power-recycled west arm: propagation kernel" << k
          << ("(" + propname(k) + ", " + what + ") is not built");
        textio::fatal(r.str());
    }
}

// out = a + b * c, sample by sample.
void addmul(const field& a, const field& b, const field& c, field& out)
{
    each_sample(a.size(), [&](std::size_t q) { out[q] = a[q] + b[q] * c[q]; });
}

// The passes of the recycled field and the arm field from the start field
// erecold, in the work fields w (T, R, D1, D2 and propagation scratch);
// returns the pass count.
int iterate_west(bool lock_arm, bool lock_rec, const field& e, double& phacc, const field& etr, field erecold,
                 ArmWork& w)
{
    using mirrors::m21;
    using mirrors::m22;
    using mirrors::recyc;

    // Work fields of the whole run.
    field ewarm = hilbert::newfield();  // arm estimate E at the west input mirror
    field farm = hilbert::newfield();   // F = T + RT2(E) of the minimal-residual step
    field arrive = hilbert::newfield(); // A(erecold)
    field half = hilbert::newfield();   // H(ewarm)
    field eret = hilbert::newfield();
    const field tflip_arm = hilbert::hflip(m21.tmap);   // transmission out of the arm
    field ein_rec = hilbert::newfield();                 // the input beam through recyc
    mul_into(recyc.tmap, e, ein_rec);

    // Start of the arm field: the injection of the start recycled field scaled
    // by the arm's resonant build-up.
    diffract(4, erecold, arrive);
    each_sample(ewarm.size(), [&](std::size_t q) { ewarm[q] = mirrors::sic2 * m21.tmap[q] * arrive[q]; });

    const double rho = mirrors::r22 * mirrors::r21c;
    const double finw = pi * std::sqrt(rho) / (1 - rho);
    const field propsave = kernel(4);

    textio::HistoryFile story(init::get_tmp_filename("story2"));

    const bool high_finesse = finw > finesse_threshold;
    double sumrecw = 0;
    int nsummed = 0;
    double phrec = 0;
    double recerr = 1.0;
    double armerr = 0.0;
    const double pin = hilbert::power(e);

    // ewrefc from the arriving field and H(ewarm).
    auto arm_reflection = [&] {
        flipmul(m21.rmapa, arrive, ewrefc);
        each_sample(ewrefc.size(), [&](std::size_t q) { ewrefc[q] = ewrefc[q] + tflip_arm[q] * half[q]; });
    };
    // eret from ewrefc over kernel 4 as it stands.
    auto returned = [&] {
        diffract(4, ewrefc, w.s1);
        flipmul(recyc.rmapc, w.s1, eret);
    };
    // Recycling lock: turn kernel 4 so that the returned field comes back in
    // phase with the input beam through the recycling mirror. The step is the
    // round-trip phase error over the square root of the arm finesse: the arm's
    // reflection phase varies steeply near resonance, so the recycling
    // correction is taken in damped steps. eret is then formed again.
    auto recycling_lock = [&] {
        const double phase = hilbert::argument(hilbert::hprod(eret, ein_rec));
        const double step = 2 * phase / std::sqrt(finw);
        phrec += step;
        correct_prop(4, step);
        returned();
    };
    auto arm_lock = [&] {
        tunecav_wav(2, ewarm);
        phacc += argw;
    };
    auto errors = [&](int it, const field& arm_new) {
        add_into(etr, eret, erecc);
        recerr = relerr(erecold, erecc, hilbert::power(erecold));
        armerr = relerr(ewarm, arm_new, hilbert::power(ewarm));
        numguard::pass_error("DC west", "carrier", it, "recycled field", recerr, erecc);
        numguard::pass_error("DC west", "carrier", it, "west arm field", armerr, arm_new,
                             numguard::Role::carried);
    };
    auto history = [&](int it) {
        const double prec = hilbert::power(erecc);
        textio::Rec r;
        r << it << recerr << armerr << prec / pin << hilbert::power(ewc) / prec << phrec;
        story.line(r.str());
    };

    int it = 0;
    for (;; ++it) {
        if (it == pass_limit) {
            textio::say((textio::Rec() << "pas de convergence" << recerr << armerr).str());
            break;
        }
        const bool accel = high_finesse && accel_low < recerr && recerr < accel_high && it <= last_accel_pass;
        if (!accel) {
            if (lock_arm && it % 100 == 0) arm_lock();
            // Plain step of the arm on the kernel as just turned.
            diffract(4, erecold, arrive);
            mul_into(m21.tmap, arrive, w.T);
            diffract(2, ewarm, w.s1);
            flipmul(m22.rmapa, w.s1, w.s2);
            diffract(2, w.s2, half);
            flipmul(m21.rmapc, half, ewc, &w.T);
            arm_reflection();
            returned();
            if (lock_rec && it % 100 == 0) recycling_lock();
            errors(it, ewc);
            if (it % 100 == 0) {
                history(it);
                if (it > average_from) {
                    sumrecw += phrec;
                    ++nsummed;
                }
            }
            copy_samples(erecc, erecold);
            copy_samples(ewc, ewarm);
            if (it == high_finesse_end && high_finesse) {
                // Passes 6000..10000 are all plain, so nsummed is 41 here.
                if (lock_rec && nsummed > 0) {
                    kernel(4) = propsave;
                    correct_prop(4, sumrecw / average_count);
                    returned();
                    add_into(etr, eret, erecc);
                }
                break;
            }
        } else {
            if (lock_arm && it % 10 == 0) arm_lock();
            diffract(4, erecold, arrive);
            mul_into(m21.tmap, arrive, w.T);
            cplx x1, x2;
            mr_step(2, m21.rmapc, m22.rmapa, ewarm, w, farm, x1, x2);
            copy_samples(farm, ewc);
            // The reflection needs H of the estimate before its update.
            diffract(2, ewarm, w.s1);
            flipmul(m22.rmapa, w.s1, w.s2);
            diffract(2, w.s2, half);
            arm_reflection();
            returned();
            if (lock_rec && it % 10 == 0) recycling_lock();
            errors(it, farm);
            if (it % 100 == 0) history(it);
            if (recerr < init::eps_rec) break;
            combine(ewarm, x1, x2, farm);
            copy_samples(erecc, erecold);
        }
    }
    story.close();
    return it;
}

// Transmitted by the end mirror, and reflected toward the laser: the input
// beam on the substrate side of the recycling mirror plus the arm's
// reflection carried back over kernel 4 and out through the mirror.
void west_ending(const field& e, ArmWork& w)
{
    using mirrors::recyc;
    diffract(2, ewc, w.s1);
    mul_into(mirrors::m22.tmap, w.s1, ewtrc);
    diffract(4, ewrefc, w.s1);
    {
        const field tflip_rec = hilbert::hflip(recyc.tmap);
        flipmul(recyc.rmapa, e, errecc);
        addmul(errecc, tflip_rec, w.s1, errecc);
    }
}

// The "West cavity" report after `it` passes, appended to the results file.
void west_report(bool lock_arm, bool lock_rec, const field& e, int it)
{
    const double pin = hilbert::power(e);
    const double p_w = hilbert::power(ewc);
    const double p_rec = hilbert::power(erecc);
    const double p_ref = hilbert::power(ewrefc);
    using textio::value_row;
    const std::vector<textio::Row> report = {
        textio::text_row(" "),
        textio::text_row("West cavity"),
        textio::text_row(lock_arm ? "Long arm locked" : "Long arm free"),
        textio::text_row(lock_rec ? "Recycling cavity locked" : "Recycling cavity free"),
        value_row("Intracavity beam power  P(eWC)=", p_w, "W"),
        value_row("Power enhancement Q=", p_w / p_rec),
        value_row("Power of the beam transmitted by end mirror=", hilbert::power(ewtrc), "W"),
        value_row("Power of the beam reflected by the cavity  P(eWrefC)=", p_ref, "W"),
        value_row("Arm reflection  P(eWrefC)/P(erecC)=", p_ref / p_rec),
        value_row("Recycled beam power  P(erecC)=", p_rec, "W"),
        value_row("Recycling gain  P(erecC)/P(e)=", p_rec / pin),
        value_row("Power of the beam reflected to the laser=", hilbert::power(errecc), "W"),
        value_row("Coupling (e,eWC)=", hilbert::coupl(e, ewc)),
        value_row("Coupling (e,erecC)=", hilbert::coupl(e, erecc)),
        textio::count_row(iteration_label, it),
    };
    init::write_report(report);
}

}  // namespace

void cavrec_west(const std::string& lockarm, const std::string& lockrec, const field& e, double& phacc,
                 const field& etr, field erecold)
{
    require_kernel(2, "west arm");
    require_kernel(4, "recycling mirror to west input mirror");

    const bool lock_arm = textio::is_lock(lockarm);
    const bool lock_rec = textio::is_lock(lockrec);

    for (field* f : {&ewc, &ewrefc, &ewtrc, &erecc, &errecc}) allocres(*f);

    ArmWork w;
    w.alloc();
    const int it = iterate_west(lock_arm, lock_rec, e, phacc, etr, std::move(erecold), w);
    west_ending(e, w);
    west_report(lock_arm, lock_rec, e, it);
}

}  // namespace propag
