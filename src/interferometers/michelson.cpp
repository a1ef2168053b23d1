// Michelson interferometer with two arm cavities.
//
// The beam splitter sends the input beam into the north arm by transmission
// (tmapn) and into the west arm by reflection on its coated face (rmapc,
// mirrored in x); the arm cavities are converged and locked by cav. The
// fields the arms reflect come back over kernels 4 and 5 and recombine:
//   dark port   the north field reflected through the substrate (rmapa,
//               mirrored) and the west field transmitted (tmapw);
//   laser side  the north field transmitted back (tmapn mirrored) and the
//               west field reflected on the coated face (mirrored).
// The west contribution is turned by the phase c = h/|h|, h = <dW, dN>, that
// brings it into phase with the north one at the dark port, so that
// subtracting it puts the output on the dark fringe.
#include "interferometers/michelson.hpp"

#include <cmath>
#include <cstddef>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/cavity.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace propag {

void michelson(const field& e)
{
    using mirrors::split;
    for (int k : {1, 2, 4, 5}) kernel(k);  // the arms and the ways to their input mirrors

    allocres(erefc);
    allocres(edfc);

    const std::size_t ns = e.size();
    {
        field in(ns);
        mul_into(split.tmapn, e, in);
        cav(1, "lock", in);
        flipmul(split.rmapc, e, in);
        cav(2, "lock", in);
    }

    // The reflected arm fields back at the beam splitter, and their
    // contributions to the dark port.
    field N = hilbert::newfield(), W = hilbert::newfield();
    diffract(4, enrefc, N);
    diffract(5, ewrefc, W);
    field dN = hilbert::newfield(), dW = hilbert::newfield();
    flipmul(split.rmapa, N, dN);
    mul_into(split.tmapw, W, dW);

    // Phase that puts the dark port on the dark fringe. Two contributions
    // that do not overlap (h = 0) have no such phase: every phase gives the
    // same dark power, and the west contribution is then taken as it is.
    const cplx h = hilbert::hprod(dW, dN);
    const double ah = std::abs(h);
    const cplx c = ah > 0 ? h / ah : cplx(1, 0);

    each_sample(ns, [&](std::size_t q) { edfc[q] = dN[q] - c * dW[q]; });
    {
        const field tflip = hilbert::hflip(split.tmapn);
        flipmul(split.rmapc, W, dW);  // dW is free from here on
        each_sample(ns, [&](std::size_t q) { erefc[q] = tflip[q] * N[q] - c * dW[q]; });
    }

    // Energy balance: the input power less what goes back to the laser, what
    // leaves at the dark port and what each arm does not reflect.
    const double pin = hilbert::power(e);
    const double pref = hilbert::power(erefc);
    const double pdf = hilbert::power(edfc);
    const double balance = pin - pref - pdf - (hilbert::power(etr1c) - hilbert::power(enrefc)) -
                           (hilbert::power(etr2c) - hilbert::power(ewrefc));

    init::write_report({
        textio::text_row(" "),
        textio::value_row("Power of the beam reflected to the laser  P(erefC)=", pref, "W"),
        textio::value_row("Dark fringe power  P(edfC)=", pdf, "W"),
        textio::value_row("Contrast defect  2*P(edfC)/P(ein)=", 2 * pdf / pin),
        textio::text_row(" "),
        textio::text_row("Energy losses"),
        textio::value_row("P(incoming beam)-P(eref)-P(etr)-Losses(north)-Losses(west)=", balance, "W"),
    });
}

}  // namespace propag
