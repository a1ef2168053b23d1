// Kind "Free": a fixed scan of the differential arm detuning (darm offset) of
// the full detector with audio sidebands, with no terminal dialogue. The
// detector is locked once at the run parameters' signal frequency; then, at
// 20 points, the arms are detuned in opposite directions from their locked
// state (kernel 1 by +offset, kernel 2 by -offset), the model runs unlocked at
// a signal frequency of 100 Hz, and one record per point gives the offset,
// the frequency, the shot-noise strains before and after the output mode
// cleaner, the carrier power at the dark port and the recycling gain.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "driver/dialogue.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "driver/sulvo.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemlop_as.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace sulvo {

namespace {

namespace fd = fulldetector;

// The ten kernels in their slot order: the scan builds, copies and restores
// all of them.
constexpr std::array<int, 10> kAllKernels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The darm offset grows by 3e-6 rad a point, the step taken in single
// precision (3.000000106112566e-06); i times it is exact in double precision.
const double kDarmStep = static_cast<double>(3e-6f);
constexpr int kPoints = 20;
constexpr double kSignalFrequency = 100.0;  // Hz, at every point of the scan

}  // namespace

int kind_free()
{
    fd::allocate_kernels();
    recycling_beam();
    fd::build_kernels();
    // A stop names the part of the scan it came in: the locked run, or the
    // offset point with its offset; and the detector's files that part has
    // not written (the table, until it is made anew, among them: open, it is
    // said as the open file it is).
    const std::vector<runfiles::KindFile> files = model_files();
    // The checks are done: the outputs of start-up, and the locked run
    // begins with them (until a run of the model has made its report whole,
    // the results file holds the summaries of the start-up, or of the point,
    // alone); then the scan's table (an existing file of this name is
    // overwritten).
    begin_outputs("the locked run", [&files](Progress& p) {
        p.summary_written = true;
        p.outputs = files;
    });
    textio::OutFile out(std::string(textio::trim(init::get_tmp_filename(free_scan_file))),
                        textio::OutFile::create);

    double hs1 = 1.0, hs2 = 1.0;
    // Locked once at the signal frequency of the run parameter file. Its
    // report is replaced by the points' (each reads the run parameters
    // again), so a lock that did not converge is said on standard error.
    propag::unconverged.clear();
    operators::pemlop_as(init::e0, "lock", hs1, hs2);
    say_unconverged_run("the locked run of Free",
                        "the points start from the kernels it left; its report is replaced by theirs");
    fd::keep_kernels(kAllKernels);
    fulldetector::release_results(1);

    std::vector<UnconvergedPoint> unconverged;
    for (int i = 1; i <= kPoints; ++i) {
        const double darm = i * kDarmStep;
        begin_part("offset point " + std::to_string(i) + " of " + std::to_string(kPoints) + " (darm offset " +
                       textio::free_real(darm) + " rad)",
                   [&files](Progress& p) { p.outputs = files; });
        init::readparam(
            [](const textio::RecordReader&) { change_progress([](Progress& p) { p.summary_written = true; }); });
        init::nug = kSignalFrequency;
        rebuild_mirrors([] {});
        recycling_beam();
        // Each offset is applied to the kernels as the lock left them, so the
        // offsets do not accumulate from point to point.
        fd::restore_kernels(kAllKernels);
        textio::say((textio::Rec() << "Point number=" << i).str());
        propag::correct_prop(1, darm);
        propag::correct_prop(2, -darm);
        propag::unconverged.clear();
        if (!operators::pemlop_as(init::e0, "unlock", hs1, hs2)) {
            textio::say((textio::Rec() << "Point number=" << i
                                       << "did not converge: its record holds the last pass's figures")
                            .str());
            unconverged.push_back({darm, propag::unconverged});
        }
        // Recycling gain: recycled power over the power of the beam just
        // rebuilt (not p0, which a coarse grid does not reproduce exactly).
        const double gain = hilbert::power(propag::erecc) / hilbert::power(init::e0);
        out.line((textio::Rec() << darm << init::nug << hs1 << hs2 << hilbert::power(propag::edfc) << gain).str());
        out.flush();
        fulldetector::release_results(1);
    }
    end_part();
    say_unconverged("darm offset (rad)", kPoints, unconverged, out.path());
    fd::release_kernels();
    mirrors::release_maps();
    return 0;
}

}  // namespace sulvo
