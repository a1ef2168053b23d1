// The cavity of the single recycling mirror and one arm's input mirror.
//
// A field x just inside the recycling mirror travels to the beam splitter
// (kernel 3) and on to the input mirror of arm n (kernel n + 3), is reflected
// through that mirror's substrate (mi.rmapa, then mirrored in x), comes back
// over kernels n + 3 and 3 and is reflected by the recycling mirror's coated
// face (recyc.rmapc, mirrored in x). The steady field solves E = T + R(E),
// T being the input beam through the recycling mirror; it is found by the
// plain fixed-point iteration, which converges like a geometric series of
// ratio rr * r_input per round trip.
//
// The lock turns kernel 3 by half the phase between the returned field R(E)
// and E: kernel 3 lies twice in each round trip, so the round trip of E comes
// back in phase with E afterwards.
#include "interferometers/ecavpp.hpp"

#include <cmath>
#include <cstddef>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

constexpr int last_pass = 100000;
constexpr int lock_period = 100;

}  // namespace

field ecavpp(int n, const std::string& mode, const field& e)
{
    if (n != 1 && n != 2) textio::fatal(" error: the cavity does not exist");
    const int karm = n + 3;  // beam splitter to the input mirror of arm n
    kernel(3);
    kernel(karm);
    const bool lock = textio::is_lock(mode);

    // The input mirror of arm n into the work record; its reflectivity seen
    // through the substrate sets the resonant build-up f of the start field.
    mirrors::mi = n == 1 ? mirrors::m11 : mirrors::m21;
    const double r = n == 1 ? mirrors::r11a : mirrors::r21a;
    const double f = mirrors::tr / (1 - r * mirrors::rr);

    // The injected field: the beam through the recycling mirror, whose
    // transmission map enters mirrored in x. It is the same in every pass.
    const std::size_t ns = e.size();
    field inj = hilbert::hflip(mirrors::recyc.tmap);
    mul_into(inj, e, inj);

    field E(ns), next(ns);
    field R = hilbert::newfield(), s1 = hilbert::newfield(), s2 = hilbert::newfield();
    each_sample(ns, [&](std::size_t q) { E[q] = f * e[q]; });

    const field& rin = mirrors::mi.rmapa;
    const field& rrec = mirrors::recyc.rmapc;
    for (int it = 1; it <= last_pass; ++it) {
        // Round trip to the input mirror and back, then the coated face.
        diffract(3, E, s1);
        diffract(karm, s1, s2);
        flipmul(rin, s2, s1);
        diffract(karm, s1, s2);
        diffract(3, s2, s1);
        flipmul(rrec, s1, R);
        add_into(inj, R, next);

        const double err = relerr(E, next, hilbert::power(E));
        numguard::pass_error("recycling-mirror cavity", "carrier", it, "cavity field", err, next);
        if (lock && it % lock_period == 0) {
            const cplx h = hilbert::hprod(R, E);
            correct_prop(3, 0.5 * std::atan2(h.imag(), h.real()));
        }
        if (err < init::eps_cav) break;
        if (it < last_pass) E.swap(next);
    }
    return next;
}

}  // namespace propag
