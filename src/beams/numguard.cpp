/*
 * Builds the one-line messages that end a run during an iteration and passes them to
 * textio::fatal. stop_start instead throws a stopsignal::Stopped object when a stop signal arrives
 * during the start of a model's passes.
 */
#include "beams/numguard.hpp"

#include <string>

#include "files/textio.hpp"

namespace numguard {

void stop_start(std::string_view model)
{
    // in_pass is set, as for a stop between two passes.
    stopsignal::Stopped s(stopsignal::pending(), "the start of the passes of " + std::string(model));
    s.in_pass = true;
    throw s;
}

void stop_pass(std::string_view model, std::string_view component, long pass, std::string_view field_name,
               double err, double pnext)
{
    std::string s = " ";
    s += model;
    s += ", ";
    s += component;
    // Only NaN together with zero power is worded as light that never enters; any other pair, such
    // as NaN with power or an infinite change, is worded as a value that is no longer finite.
    if (std::isnan(err) && pnext == 0.0) {
        s += ": no light enters the ";
        s += field_name;
        s += " (its power stays 0 at pass " + textio::free_int(pass) +
             "): a mirror in its only input path transmits nothing or the input power is 0; the iteration stops";
    } else {
        s += ": the ";
        s += field_name;
        s += " is no longer finite at pass " + textio::free_int(pass) + " (relative change " +
             std::string(textio::trim(textio::free_real(err))) + ", power " +
             std::string(textio::trim(textio::free_real(pnext))) +
             "): a value overflowed or a mirror or beam value is out of scale; the iteration stops";
    }
    textio::fatal(s);
}

void stop_dark(std::string_view model, std::string_view component, long pass, std::string_view field_name,
               std::string_view cause)
{
    std::string s = " ";
    s += model;
    s += ", ";
    s += component;
    s += ": the ";
    s += field_name;
    s += " holds no light (its power stays 0 at pass " + textio::free_int(pass) + "): ";
    s += cause;
    s += "; the iteration stops";
    textio::fatal(s);
}

}  // namespace numguard
