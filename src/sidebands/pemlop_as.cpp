// The full detector with audio sidebands: set-up, first pass and the loop of
// carrier passes up to the hand-over to the joint passes.
#include "sidebands/pemlop_as.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"
#include "mirrors/omc.hpp"

namespace operators {

// The model is written in the propagation's own vocabulary: its result fields,
// kernels and full-detector stages.
using namespace propag;

namespace asdetector {

Pass next_pass(double recerr) { return recerr > handover_threshold ? Pass::carrier : Pass::joint; }

double dc_offset()
{
    for (const std::string* name : {&mirrors::ndefich12, &mirrors::ndefich22, &mirrors::ndefichc11,
                                    &mirrors::ndefichc21, &mirrors::ndefichcrec, &mirrors::ndefichcsplit,
                                    &mirrors::ndefichcsrec})
        if (!textio::same(*name, "nomap")) return 2e-5;
    return mirrors::td1 == 1.0 ? 1e-6 : 1e-5;
}

namespace {

// Source of each mirror map of the joint passes.
std::array<const field*, nmp> map_sources()
{
    using namespace mirrors;
    return {&m11.rmapa,  &m11.rmapc,  &m11.tmap,   &m12.rmapa,  &m12.tmap,  &m21.rmapa, &m21.rmapc, &m21.tmap,
            &m22.rmapa,  &m22.tmap,   &split.tmapn, &split.tmapw, &split.rmapc, &split.rmapa, &prm1.tmap,
            &prm1.rmapc, &prm1.rmapa, &prm2.rmapa, &prm3.rmapc, &srm1.tmap, &srm1.rmapc, &srm2.rmapa,
            &srm3.rmapc};
}

}  // namespace

Model::Model(const field& ein, const std::string& mode) : band_(fulldet::carrier_band())
{
    fdmaps_.make();
    // Every path the carrier uses must be built before anything is allocated.
    for (int k = 1; k <= (fdmaps_.sr ? 10 : 7); ++k) kernel(k);
    lock_ = textio::is_lock(mode);
    argn = argw = argdf = argrec = 0;

    // The 13 carrier result fields, the carrier working fields and the first
    // pass: the injection carried to the beam splitter and into both arms,
    // scaled by each arm's resonant build-up.
    fulldet::start(car, band_, ein);
    car.recerr = car.errn = car.errw = 1.0;
    // With a signal, the freeze of the locks ends with the differential DC offset of the
    // arms that makes the dark port carry the carrier the sidebands beat with.
    std::vector<std::pair<int, double>> offset;
    if (!(init::nug == 0)) {
        const double d = dc_offset();
        offset = {{1, d}, {2, -d}};
    }
    locks_.emplace(fulldet::carrier_locks(car, phn, phw, std::move(offset)));

    operators::alloc_askernels();
    try {
        for (auto& comp : side_)
            for (field& f : comp) {
                numguard::pass_start("Main&ASB");
                f = hilbert::newfield();
            }
        numguard::pass_start("Main&ASB");
        input_ = operators::newasfield();
        numguard::pass_start("Main&ASB");
        omcout_ = operators::newasfield();
        numguard::pass_start("Main&ASB");
        input_.comp(1) = ein;
        const auto src = map_sources();
        // The one mode of the output mode cleaner, the report's as well as
        // the strain's, for the carrier and both sidebands.
        const field ref = utilities::omc_reference();
        for (int k = 1; k <= operators::ncomp; ++k) {
            numguard::pass_start("Main&ASB");
            omcref_.comp(k) = ref;
        }
        omcref_shared_ = true;
        for (int k = 2; k <= operators::ncomp; ++k)
            omcref_shared_ = omcref_shared_ && omcref_.comp(k).size() == omcref_.comp(1).size() &&
                             std::memcmp(omcref_.comp(k).data(), omcref_.comp(1).data(),
                                         omcref_.comp(1).size() * sizeof(cplx)) == 0;
        for (std::size_t m = 0; m < nmp; ++m) {
            numguard::pass_start("Main&ASB");
            maps_[m] = *src[m];
        }
        const Mp flipped_maps[nfm] = {split_tmapn, split_tmapw, srm1_tmap};
        for (std::size_t f = 0; f < nfm; ++f) {
            numguard::pass_start("Main&ASB");
            flips_[f] = operators::hflip_as(map(flipped_maps[f])).comp(1);
        }
        cover_map_copies();
        pein_ = operators::power_as(1, input_);
        for (int k = 1; k <= operators::ncomp; ++k)
            omcref_power_[static_cast<std::size_t>(k - 1)] = operators::power_as(k, omcref_);
        hpow_ = std::make_unique<textio::HistoryFile>(init::get_tmp_filename("storypow"));
        harg_ = std::make_unique<textio::HistoryFile>(init::get_tmp_filename("storyarg"));
        herr_ = std::make_unique<textio::HistoryFile>(init::get_tmp_filename("storyerr"));
    } catch (...) {
        operators::release_askernels();
        throw;
    }
}

Model::~Model() { operators::release_askernels(); }

field& Model::carrier(Wf w)
{
    using namespace resloc;
    switch (w) {
    case Wf::e0tr: return car.e0tr;
    case Wf::rec: return car.erecold;
    case Wf::srec: return car.esrecold;
    case Wf::north: return car.en;
    case Wf::west: return car.ew;
    case Wf::bs_pr: return car.ebs;
    case Wf::bs_sr: return car.esbs;
    case Wf::tr1: return car.res(resloc::tr1);
    case Wf::tr2: return car.res(resloc::tr2);
    case Wf::n_new: return car.res(resloc::n);
    case Wf::w_new: return car.res(resloc::w);
    case Wf::nref: return car.res(resloc::nref);
    case Wf::wref: return car.res(resloc::wref);
    case Wf::dfn: return car.edfn;
    case Wf::dfw: return car.edfw;
    case Wf::retn: return car.erefn;
    case Wf::retw: return car.erefw;
    case Wf::sr1: return car.esr1;
    case Wf::df: return car.res(resloc::df);
    case Wf::toward_pr3: return car.res(resloc::ref);
    case Wf::returned: return car.eret;
    case Wf::rec_new: return car.res(resloc::rec);
    case Wf::srec_new: return car.res(resloc::srec);
    case Wf::nwf: break;
    }
    textio::Rec r;
    r << "error in pemlop_as: working field" << static_cast<int>(w) << "does not exist";
    textio::fatal(r.str());
}

operators::asref Model::as(Wf w)
{
    const auto k = static_cast<std::size_t>(w);
    return {carrier(w), side_[0][k], side_[1][k]};
}

void Model::flush_history()
{
    for (auto* h : {hpow_.get(), harg_.get(), herr_.get()})
        if (h) h->flush();
}

bool Model::step()
{
    if (end_ != End::running) return false;
    // The carrier passes go on while its locks have not settled: the joint
    // passes run on the frozen kernels.
    if (next_pass(car.recerr) == Pass::carrier || locking()) {
        carrier_pass();
        if (carrier_limit()) {
            end_ = End::carrier_limit;
            return false;
        }
    } else {
        // A joint pass starts from sideband kernels built from kernels 1..10
        // as the carrier passes left them. Only a carrier pass turns those
        // kernels (its locks), so they are built again at the first joint
        // pass after one and stand as they are between joint passes.
        if (init::nug != 0 && !askernels_current_) operators::build_askernels();
        askernels_current_ = true;
        if (stop_at_handover) {
            end_ = End::joint;
            return false;
        }
        ++joint_passes;
        joint_pass();
        finite_errors("joint pass");
        if (end_ != End::running) return false;
    }
    ++it;
    if (it > last_pass) {
        end_ = End::passes_spent;
        return false;
    }
    return true;
}

End Model::run()
{
    while (step()) {
    }
    return end_;
}

void Model::carrier_pass()
{
    askernels_current_ = false;
    // The fields arriving at both input mirrors (formed again only when the
    // recycled or signal-recycling field or a kernel of their path changed).
    fulldet::loop_head(car, fdmaps_);
    const bool odd = it % 2 != 0;
    // Odd: the minimal-residual step of both arms. Even: every field once,
    // the recycling error, and the new recycled fields become the starting
    // ones (the locks do not read those); the split arm returns are kept
    // only for a lock step.
    if (odd) fulldet::arm_steps(car, fdmaps_);
    else if (lock_step_due()) fulldet::lock_pass(car, fdmaps_);
    else fulldet::advancing_pass(car, fdmaps_);
    lock_stage();
    if (odd) fulldet::arm_update(car);
    finite_errors("carrier");
    if (it % 100 == 0) carrier_history();
}

void Model::finite_errors(const char* loop)
{
    using resloc::rec, resloc::n, resloc::w;
    const auto carried = numguard::Role::carried;
    numguard::pass_error("Main&ASB", loop, it, "carrier recycled field", car.recerr, car.res(rec));
    numguard::pass_error("Main&ASB", loop, it, "carrier north arm field", car.errn, car.res(n), carried);
    numguard::pass_error("Main&ASB", loop, it, "carrier west arm field", car.errw, car.res(w), carried);
    if (init::nug == 0 || std::string_view(loop) == "carrier") return;
    const auto up = [this](Wf f) -> const field& { return side_[0][static_cast<std::size_t>(f)]; };
    const auto down = [this](Wf f) -> const field& { return side_[1][static_cast<std::size_t>(f)]; };
    // The sidebands are made on the round trips of the arms: a north arm that
    // is no cavity holds none at the first joint pass.
    const std::string mirror = std::isnan(sberr[0]) ? mirrors::nonreflecting_arm_mirror(1) : std::string();
    const std::string dark = mirror.empty() ? mirror : mirror + ": the north arm is no cavity and makes no sidebands";
    numguard::pass_error("Main&ASB", loop, it, "+nug sideband north arm field", sberr[0], up(Wf::n_new),
                         numguard::Role::stop_test, dark);
    numguard::pass_error("Main&ASB", loop, it, "+nug sideband west arm field", sberr[1], up(Wf::w_new), carried);
    numguard::pass_error("Main&ASB", loop, it, "-nug sideband north arm field", sberr[2], down(Wf::n_new), carried);
    numguard::pass_error("Main&ASB", loop, it, "-nug sideband west arm field", sberr[3], down(Wf::w_new), carried);
}

bool Model::lock_step_due() const { return lock_ && locks_->step_due(it); }

bool Model::locking() const { return lock_ && !locks_->frozen(); }

void Model::lock_stage()
{
    if (!lock_) return;
    // Every fourth pass (always an even pass, after the whole detector was
    // traversed) until the locks are frozen: both arms onto resonance,
    // kernels 5 and 4 onto the dark fringe, kernel 6 onto the recycling
    // resonance. Frozen once settled on a carrier ready to hand over to the
    // joint passes; then the DC offset.
    if (lock_step_due()) {
        locks_->step(it);
        car.kernels_turned();
        // The offset turns arm kernels 1, 2 alone, unread by the head.
        if (locks_->freeze_when_settled(car.recerr <= handover_threshold)) car.kernels_turned();
    }
}

double Model::carrier_pass_threshold() const
{
    const double stop_test = init::nug == 0 ? init::eps_rec : carrier_fraction * init::eps_rec;
    return std::min(handover_threshold, stop_test);
}

void Model::stop_in_carrier_pass(int pass, const std::string& what)
{
    carrier_stop.stop(pass, {{what, car.recerr, carrier_pass_threshold()}}, lock_schedule());
}

void Model::carrier_history()
{
    using operators::power_as;
    const double prec = power_as(1, as(Wf::rec_new)) / pein_;
    const double pn = power_as(1, as(Wf::n_new)) / power_as(1, as(Wf::tr1));
    const double pw = power_as(1, as(Wf::w_new)) / power_as(1, as(Wf::tr2));
    hpow_->line((textio::Rec() << it << prec << pn << pw << power_as(1, as(Wf::df))).str());
    harg_->line((textio::Rec() << it << argrec << phn << phw << argdf).str());
    herr_->line((textio::Rec() << it << car.recerr << car.errn << car.errw).str());
    textio::say((textio::Rec() << "Iteration=" << it << ", CAR Recycling Error=" << car.recerr).str());
}

bool Model::carrier_limit()
{
    if (!(init::nug == 0 && it == carrier_pass_limit)) return false;
    textio::say((textio::Rec() << "No convergence. Recycling Error=" << car.recerr << "Arm Error=" << car.errn).str());
    stop_in_carrier_pass(it, "carrier recycling error");
    textio::say("");
    return true;
}

}  // namespace asdetector

bool pemlop_as(const field& ein, const std::string& mode, double& strain1, double& strain2, int last_pass)
{
    strain1 = strain2 = 1.0;
    asdetector::Model model(ein, mode);
    model.last_pass = last_pass;
    model.run();
    model.flush_history();
    // The last pass a carrier pass (a joint pass that meets the limit says
    // so itself): the joint stop test was not reached on it, and without an
    // earlier joint pass no strain was formed.
    if (model.end() == asdetector::End::passes_spent) {
        const bool none = model.joint_passes == 0;
        textio::Rec r;
        r << "No convergence for the CAR (carrier passes). Recycling Error=" << model.car.recerr
          << "X Arm Error=" << model.car.errn << "Y Arm Error=" << model.car.errw;
        if (none) r << "(no joint pass ran: the strains are not formed)";
        textio::say(r.str());
        model.stop_in_carrier_pass(model.last_pass, none ? "carrier recycling error (no joint pass: no strains formed)"
                                                         : "carrier recycling error");
        textio::say("");
    }
    // The count line only when the stop test ended the loop before the limit
    // of its kind of run.
    if (init::nug == 0) {
        if (model.it <= carrier_pass_limit - 1) {
            textio::say((textio::Rec() << "Number of iteration for the convergence of the Carrier=" << model.it).str());
            textio::say("");
        }
    } else if (model.it <= last_pass - 1) {
        textio::say(
            (textio::Rec() << "Number of iteration for the convergence of the Audio SideBands=" << model.it).str());
        textio::say("");
    }
    model.final_pass();
    strain1 = model.strain1;
    strain2 = model.strain2;
    asdetector::report(model, ein);
    return model.end() == asdetector::End::converged;
}

}  // namespace operators
