// Stop requests from outside the run: SIGINT (an interrupt from the terminal)
// and SIGTERM (a batch system or a user ending the job). The handler only
// records the signal and gives the signal back its default action, so that a
// second one ends the process at once. The run looks at the record where it
// can stop cleanly: at every pass of every model (numguard::pass_error), at a
// terminal read, between the rounds of a field file and between the points
// of a parameter variation. There it throws `Stopped`, which unwinds the
// stack like any run-ending error: the history files are flushed and closed
// with every record up to the stop, a field file being written loses only
// its temporary, and main reports where the run stopped and exits with the
// status of a process ended by the signal (128 + signal: 130 for SIGINT, 143
// for SIGTERM).
//
// The outputs that stay open while a model runs (history files, field files
// in writing) enter a registry, so that the report can name the files the
// stop leaves incomplete.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/textio.hpp"

namespace stopsignal {

// The signal received (0: none). Lock-free, so the handler may store it.
extern std::atomic<int> g_signal;
static_assert(std::atomic<int>::is_always_lock_free);

// Installs the handler of SIGINT and SIGTERM (once, before the run writes
// anything). Blocking system calls are not restarted after the handler: a
// terminal read returns, and the reader asks pending() before it takes the
// end of its input.
void install();

// The signal received, 0 when none: a relaxed load, cheap enough for every pass.
inline int pending() { return g_signal.load(std::memory_order_relaxed); }

// "SIGINT", "SIGTERM" or "signal N".
std::string name(int sig);

// An output open at the stop.
struct Output {
    enum Kind { text, history, field };
    Kind kind;
    std::string path;
};

// The run-ending error of a stop request: status 128 + signal.
struct Stopped : textio::RunError {
    int signal;
    std::string at;                // where the run stopped ("pass 4000 of CITF, carrier", "a read of the terminal")
    bool in_pass = false;          // stopped between two passes of a model
    std::vector<Output> open;      // outputs open at the stop
    std::string stage;             // the part of the run (the first run, a point of the variation), set by the driver
    std::vector<std::string> notes;  // further incomplete outputs, set by the driver
    Stopped(int sig, std::string where);
};

// Throws Stopped for the pending signal (pending() must be non-zero).
[[noreturn]] void stop(std::string_view where);
[[noreturn]] void stop_pass(std::string_view model, std::string_view component, long pass);

// Stops when a signal is pending.
inline void check(std::string_view where)
{
    if (pending()) stop(where);
}

// Registry of the open outputs (an object's address names its entry).
void opened(const void* who, Output::Kind kind, const std::string& path);
void closed(const void* who);

}  // namespace stopsignal
