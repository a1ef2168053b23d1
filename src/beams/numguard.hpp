// Guards of the numerics against results that are not numbers.
//
// amplitude: the amplitude of a power fraction. A mirror whose transmission
// and losses add up to 1 leaves 1 - p - t*t a rounding error away from 0, on
// either side; a rounding below 0 is taken as an exact 0 (the mirror then
// reflects nothing) instead of the square root of a negative number. Every
// other value keeps its bits.
//
// pass_error: the check every iteration makes on the relative change of each
// field it measures, pass after pass. A change that is not finite ends the run
// at once (fatal, status 1) with one line naming the model, the component, the
// field and the pass, before any report is formed from it:
//   - +Inf with the new field of finite, non-zero power: the old field was
//     exactly zero (a start from an empty field); the change is meaningful
//     from the next pass on and the iteration goes on;
//   - NaN with the new field at zero power: the field stayed exactly zero, no
//     light reaches it. For a field the stop test reads, the iteration could
//     never end: the run stops, saying that no light enters. A field carried
//     beside it (an arm of a lit detector behind a mirror that transmits
//     nothing) is at its exact value, zero: the iteration goes on and the
//     report warns on the ratios it cannot form;
//   - anything else: the field is no longer finite.
// A field whose light is made inside the cavity it is measured in (the audio
// sidebands of an arm, converted from the carrier on the arm's round trips)
// stays at zero power for another cause: a mirror of that cavity reflects
// nothing. The model that knows it words it, and the line names it in place
// of the guess at the input path.
// A pass boundary is also where a run asked to stop (SIGINT, SIGTERM) ends:
// pass_error looks at the pending signal first, one relaxed load a call.
#pragma once

#include <cmath>
#include <string_view>

#include "beams/field.hpp"
#include "files/stopsignal.hpp"

namespace numguard {

// Whether the stop test of the iteration reads the change of the field.
enum class Role { stop_test, carried };

inline double amplitude(double fraction) { return fraction < 0.0 ? 0.0 : std::sqrt(fraction); }

// Ends the run with the line that words the cause (called by pass_error).
[[noreturn]] void stop_pass(std::string_view model, std::string_view component, long pass,
                            std::string_view field_name, double err, double pnext);

// Ends the run with the line of a field at zero power that `cause` words.
[[noreturn]] void stop_dark(std::string_view model, std::string_view component, long pass,
                            std::string_view field_name, std::string_view cause);

// The start of a model's passes before its first: on a large grid it takes a
// while (at 1024 x 1024 on one thread, the work fields of the full detector
// allocated and its injection carried into the arms take 0.7 s), so a stop is
// looked for between its steps, as between two passes: the run stops "at the
// start of the passes of <model>", its report not written. One relaxed load.
[[noreturn]] void stop_start(std::string_view model);
inline void pass_start(std::string_view model)
{
    if (stopsignal::pending()) stop_start(model);
}

// `next` is the field the pass produced; its power is formed only when err is
// not finite, to word the cause.
inline void pass_error(std::string_view model, std::string_view component, long pass, std::string_view field_name,
                       double err, const field& next, Role role = Role::stop_test)
{
    if (stopsignal::pending()) stopsignal::stop_pass(model, component, pass);
    if (std::isfinite(err)) return;
    const double pnext = hilbert::power(next);
    if (err == HUGE_VAL && std::isfinite(pnext) && pnext > 0.0) return;
    if (role == Role::carried && std::isnan(err) && pnext == 0.0) return;
    stop_pass(model, component, pass, field_name, err, pnext);
}

// The same for a field made inside its own cavity: `dark`, when not empty,
// words what keeps that cavity from holding light (formed by the caller only
// when err is NaN, so that the passes allocate nothing).
inline void pass_error(std::string_view model, std::string_view component, long pass, std::string_view field_name,
                       double err, const field& next, Role role, std::string_view dark)
{
    if (std::isnan(err) && role == Role::stop_test && !dark.empty() && hilbert::power(next) == 0.0)
        stop_dark(model, component, pass, field_name, dark);
    pass_error(model, component, pass, field_name, err, next, role);
}

}  // namespace numguard
