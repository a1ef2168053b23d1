/*
 * Records how an iteration that hit its pass limit ended and turns that record into report text.
 * PassLimit::stop fills one block's record, keeping the missed field errors followed by the errors
 * of any unsettled locks, and appends a copy to the global unconverged list. line, lines and
 * summary format the record. RunLimits joins the blocks and flattens their errors in the order the
 * blocks were added.
 */
#include "propagation/passlimit.hpp"

#include <algorithm>

#include "propagation/lockschedule.hpp"
#include "files/textio.hpp"

namespace propag {

std::string stop_errors_text(const std::vector<StopError>& errors)
{
    std::string text;
    for (const StopError& e : errors) {
        // Errors are joined with "; ", with nothing before the first.
        if (!text.empty()) text += "; ";
        text += e.what + " " + textio::brief_es(e.error) + ", threshold " + textio::brief_es(e.threshold);
    }
    return text;
}

void PassLimit::stop(int pass, std::initializer_list<StopError> errors, const LockSchedule* locks)
{
    stopped_ = true;
    pass_ = pass;
    // All state is cleared first, so a second stop on the same block replaces the earlier record
    // rather than adding to it.
    errors_.clear();
    lock_lines_.clear();
    for (const StopError& e : errors)
        if (e.missed()) errors_.push_back(e);
    // Counted before the lock errors are appended, so line() can print the fields' errors alone
    // while summary() prints them all.
    field_errors_ = errors_.size();
    // A frozen schedule adds nothing, even when locks is given.
    if (locks && !locks->frozen()) {
        locks->say_unsettled();
        for (const StopError& e : locks->unsettled_errors()) errors_.push_back(e);
        lock_lines_ = locks->unsettled_lines();
    }
    // blocks_ holds PassLimit by value, so the run's record is a copy taken now. Later stop calls
    // on this block do not change it.
    unconverged.add(*this);
}

std::string PassLimit::line() const
{
    if (!stopped()) return {};
    const std::vector<StopError> fields(errors_.begin(), errors_.begin() + static_cast<long>(field_errors_));
    std::string text = stop_errors_text(fields);
    if (!lock_lines_.empty()) text += text.empty() ? "locks not settled" : "; locks not settled";
    // Example: with no field error missed and no lock lines, the line ends in ": its stop test not
    // met".
    if (text.empty()) text = "its stop test not met";
    return "No convergence at the pass limit (pass " + textio::I(pass_) + "): " + text;
}

std::vector<std::string> PassLimit::lines() const
{
    if (!stopped()) return {};
    std::vector<std::string> v{line()};
    v.insert(v.end(), lock_lines_.begin(), lock_lines_.end());
    return v;
}

std::string PassLimit::summary() const
{
    if (!stopped()) return {};
    if (errors_.empty()) return "stop test not met at the pass limit (pass " + textio::I(pass_) + ")";
    return stop_errors_text(errors_);
}

void RunLimits::add(const PassLimit& block)
{
    blocks_.push_back(block);
    errors_.insert(errors_.end(), block.errors().begin(), block.errors().end());
}

std::string RunLimits::summary() const
{
    std::string text;
    for (const PassLimit& b : blocks_) {
        if (!text.empty()) text += "; ";
        text += b.summary();
    }
    return text;
}

}  // namespace propag
