/*
 * Builds the text rows of the carrier block of the results report. The block is a fixed banner,
 * then the caller's carrier lines, then the same nine rows for each arm, drawn from that arm's
 * ArmFigures and mirror reflectivities. The loss lambda picks its formula from LossDivisor, and
 * arm_rows appends to the one shared vector, so the returned rows are in print order.
 */
#include "sidebands/carrier_rows.hpp"

#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"

namespace operators {

std::vector<textio::Row> carrier_arm_rows(const ArmFigures& x, const ArmFigures& y, LossDivisor order,
                                          const std::vector<std::string>& carrier_lines)
{
    using textio::text_row;
    using textio::value_row;
    // Round-trip loss of the carried field of power p, its round trip keeping
    // prt, with the reflectivities rin, rend of the arm's mirrors.
    auto loss = [order](double prt, double p, double rin, double rend) {
        // The two branches give the same loss except for rounding, since only the order of the
        // products in the divisor differs. For example, prt = 0.9, p = 1 and rin = rend = 1 give
        // 0.1.
        if (order == LossDivisor::power_first) return propag::roundtrip_loss(prt, p, rin, rend);
        return 1 - prt / (rin * rin * rend * rend * p);
    };
    // One arm's nine rows; the arms differ in their names only (and in the
    // closing parentheses of the loss label, kept as they are).
    auto arm_rows = [&loss](std::vector<textio::Row>& rows, const char* title, const char* tr, const char* e,
                            const char* q, const char* losses, const ArmFigures& f, double rin, double rend) {
        // These are std::string copies so the labels can be joined with literals using +.
        const std::string E(e), T(tr);
        rows.push_back(text_row(title));
        rows.push_back(value_row("Power of the beam before input mirror  P(" + T + "C)=", f.pin, "W", 13, 6));
        rows.push_back(value_row("Intracavity beam power  P(" + E + "C)=", f.pc, "W", 13, 6));
        // A zero pin makes this ratio infinite or NaN.
        rows.push_back(value_row(std::string("Power enhancement ") + q + "=", f.pc / f.pin, "", 13, 6));
        rows.push_back(value_row("Reflected beam power  P(" + E + "refC)=", f.pref, "W", 16, 9));
        rows.push_back(
            value_row("Power of the beam transmitted by end mirror  P(" + E + "trC)=", f.ptr, "W", 13, 6));
        // The label comes from the caller, and the value is the input power minus the reflected
        // power.
        rows.push_back(value_row(losses, f.pin - f.pref, "W", 13, 6));
        rows.push_back(value_row("Losses during a round trip (mirror losses not included)=",
                                 loss(f.prt, f.pold, rin, rend), "", 13, 6));
        // The power unaccounted for, as a share of the intracavity power. For example, pin = 1,
        // pref = 0.9, ptr = 0.05 and pc = 50 give 0.05/50 = 0.001.
        rows.push_back(value_row("RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=", (f.pin - (f.pref + f.ptr)) / f.pc, "",
                                 13, 6));
    };

    std::vector<textio::Row> rows = {
        text_row(" "), text_row(" "), text_row(" "),
        text_row("***************************************"),
        text_row("*************** RESULTS ***************"),
        text_row("***************************************"),
        text_row(" "),
        text_row("*************** CARRIER ***************"),
    };
    // The caller's carrier lines go between the carrier title and a blank row; by default there
    // are none.
    for (const std::string& l : carrier_lines) rows.push_back(text_row(l));
    rows.push_back(text_row(" "));
    // The X arm uses reflectivities r11c and r12, and the Y arm below uses r21c and r22.
    arm_rows(rows, "***** X arm *****", "etr1", "eX", "Qx", "Losses Lx=(P(etr1C)-P(eXrefC)))=", x, mirrors::r11c,
             mirrors::r12);
    rows.push_back(text_row(" "));
    arm_rows(rows, "***** Y arm *****", "etr2", "eY", "Qy", "Losses Ly=(P(etr2C)-P(eYrefC))=", y, mirrors::r21c,
             mirrors::r22);
    return rows;
}

}  // namespace operators
