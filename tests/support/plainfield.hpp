// Plain field arithmetic of the transcription tests: every operation a new
// field, one sample after the other, so that a transcription reads as the
// formulas it follows and is the reference of the fused sweeps.
#pragma once

#include <cstddef>

#include "propagation/propag.hpp"
#include "beams/field.hpp"

namespace plainf {

inline field mul(const field& a, const field& b)
{
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = a[q] * b[q];
    return r;
}
inline field scale(cplx s, const field& a)
{
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = s * a[q];
    return r;
}
inline field scale(double s, const field& a)
{
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = s * a[q];
    return r;
}
inline field add(const field& a, const field& b)
{
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = a[q] + b[q];
    return r;
}
inline field sub(const field& a, const field& b)
{
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = a[q] - b[q];
    return r;
}
inline field fl(const field& a) { return hilbert::hflip(a); }
inline field D(int k, const field& e) { return propag::diffract(k, e); }
inline double P(const field& e) { return hilbert::power(e); }

}  // namespace plainf
