// The full-detector carrier: started with the arm build-ups, iterated with its
// locks (see fulldetector_stages.hpp), then its report and field files.
#include "interferometers/pemlop.hpp"

#include "propagation/propag.hpp"
#include "files/textio.hpp"

namespace propag {

void pemlop(const field& ein, const std::string& mode, int last_pass)
{
    fulldet::Maps maps;
    maps.make();
    // Every path of the detector must be built before anything is allocated.
    for (int k = 1; k <= (maps.sr ? 10 : 7); ++k) kernel(k);

    const fulldet::Band band = fulldet::carrier_band();
    fulldet::BandState s;
    argn = argw = argdf = argrec = 0;
    fulldet::start(s, band, ein);

    const fulldet::CarrierTexts texts{{"storypow", "storyarg", "storyerr"},
                                      "No convergence. Recycling Error=",
                                      "No convergence. Recycling Error=",
                                      "Main"};
    const fulldet::CarrierEnd end = fulldet::iterate_carrier(s, maps, ein, textio::is_lock(mode), texts, last_pass);
    fulldet::finish(s, maps, ein, end.it, end.stop);
}

}  // namespace propag
