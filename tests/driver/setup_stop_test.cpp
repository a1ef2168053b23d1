// A stop during the set-up of a run. On a large grid the set-up takes
// seconds before the first pass (at 1024 x 1024: the mirror build, the map
// assembly, the input beam, ten kernels, the start of the model's passes), so
// each phase looks for a pending stop between its steps. The stop is planted
// at every field-sized allocation of each phase in turn, the stop record set
// from the allocator as the signal handler sets it: the moment is exact,
// whatever the speed of the machine. The phase must end there with the stop,
// naming itself, having allocated at most a step's fields more. This program
// replaces the global operator new, so it holds no other test.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "interferometers/citf.hpp"
#include "interferometers/fulldetector_stages.hpp"
#include "interferometers/pemlotot.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/results.hpp"
#include "sidebands/ope.hpp"
#include "sidebands/pemlop_as.hpp"
#include "support/alloc_count.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/stopsignal.hpp"

namespace {

namespace fd = sulvo::fulldetector;
namespace fdet = propag::fulldet;

// The allocation at which the stop is planted (0: none).
long g_plant_at = 0;
void plant()
{
    if (alloc_count::big_allocs == g_plant_at) stopsignal::g_signal = SIGTERM;
}

// Counting of the grid's real and complex arrays, the stop planted at the
// g_plant_at-th; off again on destruction.
struct Planted {
    explicit Planted(long at)
    {
        g_plant_at = at;
        alloc_count::big_allocs = 0;
        alloc_count::big_size = hilbert::gridsize() * sizeof(double);
        alloc_count::on_big = plant;
    }
    ~Planted()
    {
        alloc_count::on_big = nullptr;
        alloc_count::big_size = ~std::size_t(0);
        stopsignal::g_signal = 0;
    }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;
};

// Where a stop may be said to be (the start of the text), and whether it is
// one in the model (its report then not written).
struct Where {
    std::string text;
    bool in_pass;
};
const Where* find(const std::vector<Where>& where, const std::string& at)
{
    for (const Where& w : where)
        if (at.rfind(w.text, 0) == 0) return &w;
    return nullptr;
}

// A phase of the set-up: what puts back the state it starts from, the phase
// itself, and where a stop in it may be said to be.
struct Phase {
    const char* name;
    std::function<void()> reset;
    std::function<void()> run;
    std::vector<Where> where;
    bool last_step;  // its last step follows its last look (a kernel's build, a mirroring)
};

// The most arrays a phase allocates between a stop and its look for it: a
// step allocates five at most (the real work maps of the mirror build, the
// work fields of an arm's minimal-residual step), a few hundredths of a
// second at 1024 x 1024.
constexpr long kMostAfterThePlant = 5;

field g_erec, g_edf;
void run_citf()
{
    double x = 0;
    propag::citf(init::e0, "lock", x, g_erec, g_edf);
}

class SetupStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv::Detector d;
        d.load();
    }
    void TearDown() override
    {
        testenv::Detector::release();
        g_erec.clear();
        g_edf.clear();
    }
    testenv::ScratchDir dir;

    // Plants the stop at each array the phase allocates (counted by a run
    // without a stop): the phase stops there, saying where, promptly. Each
    // phase looks before each of its steps; a stop planted in its last step
    // is seen by what follows it, here a look at the end of the phase. Then
    // runs the phase whole, for the phases after it.
    static void plant_everywhere(const Phase& p)
    {
        SCOPED_TRACE(p.name);
        long arrays = 0;
        // Once before it is counted: the scratch of the transforms is
        // allocated by their first use.
        p.reset();
        p.run();
        p.reset();
        {
            const Planted none(0);
            p.run();
            arrays = alloc_count::big_allocs;
        }
        ASSERT_GT(arrays, 0);
        for (long k = 1; k <= arrays; ++k) {
            // The first plant that fails says enough.
            if (HasFailure()) return;
            SCOPED_TRACE("the stop planted at array " + std::to_string(k) + " of " + std::to_string(arrays));
            p.reset();
            const Planted at(k);
            try {
                p.run();
                stopsignal::check("the end of the phase");
                ADD_FAILURE() << "the phase ran to its end";
            } catch (const stopsignal::Stopped& s) {
                EXPECT_EQ(s.signal, SIGTERM);
                EXPECT_LE(alloc_count::big_allocs - k, kMostAfterThePlant) << s.at;
                if (p.last_step && s.at == "the end of the phase") continue;
                const Where* w = find(p.where, s.at);
                EXPECT_TRUE(w) << s.at;
                if (w) {
                    EXPECT_EQ(s.in_pass, w->in_pass) << s.at;
                }
            }
        }
        p.reset();
        p.run();
    }

    // For a model run whole (its start, passes and report): plants the stop
    // at each array in turn, from the first, as long as it is seen at the
    // start (`where`), promptly; the first planted after the start's last
    // look is seen at a pass, in the report or not at all. Returns how many
    // were seen at the start.
    static long plant_until(const std::function<void()>& reset, const std::function<void()>& run,
                            const std::vector<Where>& where)
    {
        long seen = 0;
        for (long k = 1;; ++k) {
            reset();
            const Planted at(k);
            try {
                run();
                return seen;
            } catch (const stopsignal::Stopped& s) {
                const Where* w = find(where, s.at);
                if (!w) return seen;
                EXPECT_EQ(s.in_pass, w->in_pass) << s.at;
                EXPECT_LE(alloc_count::big_allocs - k, kMostAfterThePlant) << s.at;
                seen = k;
            }
        }
    }
};

const Where full_detector{"the start of the passes of the full detector", true};

// The phases of a run of the full detector, in the order a run makes them,
// as the driver makes them (a variation point rebuilds the mirrors so).
TEST_F(SetupStop, AStopAnywhereInTheSetUpOfTheFullDetectorEndsItThere)
{
    fdet::Maps maps;
    fdet::BandState state;
    const fdet::Band band = fdet::carrier_band();
    const Phase phases[] = {
        {"mirror build",
         mirrors::release_maps,
         [] {
             mirrors::readmirror();
             mirrors::defmir();
         },
         {{"the allocation of the mirror maps", false},
          {"the filling of the uniform mirror maps", false},
          {"the building of the mirror ", false},
          {"the building of the beam splitter BS", false},
          {"the building of the single ", false}},
         true},
        {"kernels",
         fd::release_kernels,
         [] {
             fd::allocate_kernels();
             fd::build_kernels();
         },
         {{"the allocation of the propagation kernel of path ", false},
          {"the building of the propagation kernel of path ", false}},
         true},
        // One array, then its samples column by column.
        {"input beam", [] {}, sulvo::recycling_beam, {{"the building of the input beam carried to PR1", false}}, false},
        {"start of the passes",
         propag::reset_results,
         [&] {
             maps = fdet::Maps();
             state = fdet::BandState();
             maps.make();
             fdet::start(state, band, init::e0);
         },
         {full_detector},
         false},
        // With the audio sidebands: their kernels allocated, their work
        // fields, the reference mode of the output mode cleaner, the copies
        // of the maps.
        {"start of the passes with audio sidebands",
         [] {
             propag::reset_results();
             operators::release_askernels();
         },
         [] { const operators::asdetector::Model m(init::e0, "lock"); },
         {full_detector,
          {"the start of the passes of Main&ASB", true},
          {"the allocation of the propagation kernel prop_", false},
          {"the building of the output mode-cleaner reference", false}},
         true},
    };
    for (const Phase& p : phases) {
        plant_everywhere(p);
        if (HasFailure()) return;
    }
}

// A stop in the build of an arm's end mirror names that mirror ("kind Main,
// the start-up, at the building of the mirror ETMx"). The north arm's end
// mirror (ETMx, maps mirrors::m12) is built before the west arm's (ETMy,
// m22), each writing its coated face first (nothing outside the mirror's
// radius, where the uniform map filled before the builds reflects): a stop
// named after ETMx comes
// before ETMy's face is written, one named after ETMy after ETMx's is, and
// each is named within its own build, its face written.
TEST_F(SetupStop, AStopInAnEndMirrorsBuildNamesThatMirror)
{
    // The coated face as the build writes it: zero outside the mirror's
    // radius, which the uniform maps filled before the builds are not.
    const auto written = [](const field& f) {
        return !f.empty() && std::any_of(f.begin(), f.end(), [](const std::complex<double>& z) { return z == 0.0; });
    };
    const auto build = [] {
        mirrors::readmirror();
        mirrors::defmir();
    };
    mirrors::release_maps();
    build();
    long arrays = 0;
    {
        mirrors::release_maps();
        const Planted none(0);
        build();
        arrays = alloc_count::big_allocs;
    }
    int within_etmx = 0, within_etmy = 0;
    for (long k = 1; k <= arrays; ++k) {
        SCOPED_TRACE("the stop planted at array " + std::to_string(k) + " of " + std::to_string(arrays));
        mirrors::release_maps();
        const Planted at(k);
        try {
            build();
        } catch (const stopsignal::Stopped& s) {
            const bool etmx_face = written(mirrors::m12.rmapa), etmy_face = written(mirrors::m22.rmapa);
            if (s.at == "the building of the mirror ETMx") {
                EXPECT_FALSE(etmy_face);
                within_etmx += etmx_face;
            }
            if (s.at == "the building of the mirror ETMy") {
                EXPECT_TRUE(etmx_face);
                within_etmy += etmy_face;
            }
        }
    }
    EXPECT_GT(within_etmx, 0);
    EXPECT_GT(within_etmy, 0);
    mirrors::release_maps();
    build();
}

// The central interferometer and the full detector with video sidebands,
// run whole: a stop planted at the start of their passes (their work and
// result fields, the first pass) is not left to the first pass.
TEST_F(SetupStop, AStopAtTheStartOfAModelsPassesEndsItThere)
{
    testenv::Detector::citf_kernels();
    // The work fields of CITF, some thirty.
    EXPECT_GE(plant_until([] {}, run_citf, {{"the start of the passes of CITF", true}}), 30);
    fd::release_kernels();
    testenv::Detector::fulldetector_kernels();
    // The 91 result fields of its seven components and the work fields.
    EXPECT_GE(plant_until(propag::reset_results, [] { propag::pemlotot(init::e0, "lock"); },
                          {full_detector, {"the start of the passes of Main&VSB", true}}),
              91);
}

}  // namespace
