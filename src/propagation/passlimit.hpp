// How an iteration that ran out of passes ended (namespace propag): one
// record per report block, filled by its model as the iteration ends,
// printed by its report block, and gathered for the driver.
//
// A model iterates until its stop test is met: each error of the test (the
// relative change of a field from one pass to the next) below its threshold,
// and, in a model that locks, every lock settled and frozen. A run whose pass
// limit comes first keeps the fields of its last pass, which are then not
// the steady state. It says so in three places, all read from the one record
// below:
// - its report block, under the title: "No convergence at the pass limit
//   (pass N): <error> X, threshold Y; ...", with "locks not settled" when a
//   lock had not settled, and the report line of each such lock;
// - a first run, on standard error: "sulvo: the first run of DC did not
//   converge (...): <errors with their thresholds>";
// - a scan, at its end: each point that stopped, with its errors.
// An error is listed when it is not below its threshold (NaN included); a
// block that stopped is always said, whatever it lists.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace propag {

class LockSchedule;

// An error of a stop test against its threshold, as the messages name it
// ("recycling error", "LSB recycling error", "dark-fringe lock error").
struct StopError {
    std::string what;
    double error = 0;
    double threshold = 0;
    // The error is not below its threshold (NaN included).
    bool missed() const { return !(error < threshold); }
};

// Errors with their thresholds, as the messages name them:
// "recycling error 1.10E-04, threshold 1.00E-06; arm error ...".
std::string stop_errors_text(const std::vector<StopError>& errors);

// The end of one report block's iteration (a model, or one frequency
// component of it). Empty until the model calls stop(); a block whose stop
// test ended its iteration stays empty and prints nothing.
class PassLimit {
public:
    // The iteration stopped at its pass limit, on the pass numbered `pass` (as
    // the terminal's progress lines number them), without meeting its stop
    // test. `errors`: each error of the test against its threshold, as the
    // last pass left it; those not below their thresholds are kept. `locks`
    // (none: the model does not lock, or not in this block): when the
    // schedule is not frozen, each lock still above its tolerance is said on
    // the terminal (LockSchedule::say_unsettled) and kept after the fields'
    // errors, as "<lock> error", with its report line ("Dark-fringe lock not
    // settled"). The block then joins the record of the run (`unconverged`).
    void stop(int pass, std::initializer_list<StopError> errors, const LockSchedule* locks = nullptr);

    bool stopped() const { return stopped_; }
    int pass() const { return pass_; }
    // The errors kept: the fields', then the locks'.
    const std::vector<StopError>& errors() const { return errors_; }
    // The report lines of the locks that had not settled, in the schedule's order.
    const std::vector<std::string>& lock_lines() const { return lock_lines_; }

    // The line of the report block: "No convergence at the pass limit (pass
    // N): " and the fields' errors (stop_errors_text), then "locks not
    // settled" when a lock had not; "its stop test not met" when it names
    // neither. Empty when the block did not stop at its limit.
    std::string line() const;
    // That line, then the line of each lock that had not settled; none when
    // the block did not stop at its limit.
    std::vector<std::string> lines() const;
    // What the driver says of the block: every error kept, with its
    // threshold (the locks' included), or, when none is, "stop test not met
    // at the pass limit (pass N)".
    std::string summary() const;

private:
    bool stopped_ = false;
    int pass_ = 0;
    std::vector<StopError> errors_;
    std::size_t field_errors_ = 0;  // the first errors_, those of the fields
    std::vector<std::string> lock_lines_;
};

// The blocks of the last model run that stopped at their pass limit, in the
// order their iterations ended. The driver empties it before a run and reads
// it after, so that a first run and a scan name such runs where their
// results are kept; PassLimit::stop adds each block. Read as a list, it is
// the errors of all its blocks in that order.
class RunLimits {
public:
    void clear()
    {
        blocks_.clear();
        errors_.clear();
    }
    void add(const PassLimit& block);
    // No block of the run stopped at its limit: the run converged.
    bool empty() const { return blocks_.empty(); }
    const std::vector<PassLimit>& blocks() const { return blocks_; }
    // Every error kept, block after block.
    const std::vector<StopError>& errors() const { return errors_; }
    std::size_t size() const { return errors_.size(); }
    const StopError& operator[](std::size_t k) const { return errors_[k]; }
    std::vector<StopError>::const_iterator begin() const { return errors_.begin(); }
    std::vector<StopError>::const_iterator end() const { return errors_.end(); }
    // The blocks' summaries, "; " between them: the driver's text of the run.
    std::string summary() const;

private:
    std::vector<PassLimit> blocks_;
    std::vector<StopError> errors_;
};

inline RunLimits unconverged;

}  // namespace propag
