#include "propagation/sideband_sweeps.hpp"

#include "propagation/simd.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag {

namespace {

using namespace simd;

constexpr int ncomp = 3;

template <class V>
SIMD_INLINE void dark_step(const cplx* const* e, const cplx* const* r, std::size_t q, v2d* s)
{
    const V a0 = load<V>(e[0] + q), a1 = load<V>(e[1] + q), a2 = load<V>(e[2] + q);
    add_terms(s[0], hprod_terms(a0, a1));
    add_terms(s[1], hprod_terms(a2, a0));
    add_terms(s[2], hprod_terms(a0, load<V>(r[0] + q)));
    add_terms(s[3], hprod_terms(a1, load<V>(r[1] + q)));
    add_terms(s[4], hprod_terms(a2, load<V>(r[2] + q)));
    add_terms(s[5], power_terms(a0, a1));
    add_terms(s[6], power_terms(a2, a2));
}

template <class V>
SIMD_INLINE void projection_step(const double* g, const cplx* const* r, cplx* const* o, std::size_t q, v2d* s)
{
    V b[ncomp];
    for (int k = 0; k < ncomp; ++k) {
        b[k] = splat<V>(g[k]) * load<V>(r[k] + q);
        stream(reinterpret_cast<double*>(o[k] + q), b[k]);
    }
    add_terms(s[0], hprod_terms(b[0], b[1]));
    add_terms(s[1], hprod_terms(b[2], b[0]));
    add_terms(s[2], power_terms(b[0], b[0]));
}

}  // namespace

SIMD_CLONES
void mix_arm_spectra(const double* s, const double* kc, const double* f, double* r1, double* r2, double* r3,
                     std::size_t d0, std::size_t d1)
{
    const v8d ap = broadcast<v8d>(f), bp = broadcast<v8d>(f + 2);
    const v8d am = broadcast<v8d>(f + 4), bm = broadcast<v8d>(f + 6);
    std::size_t d = d0;
    for (; d + 8 <= d1; d += 8) {
        const v8d sv = load<v8d>(s + d);
        const v8d k = load<v8d>(kc + d);
        store(r1 + d, cmul(sv, k));
        store(r2 + d, cmul(cmul(sv, ap) + cmul(load<v8d>(r2 + d), bp), k));
        store(r3 + d, cmul(cmul(sv, am) + cmul(load<v8d>(r3 + d), bm), k));
    }
    const cplx cap(f[0], f[1]), cbp(f[2], f[3]), cam(f[4], f[5]), cbm(f[6], f[7]);
    for (; d < d1; d += 2) {
        const auto at = [](const double* p, std::size_t q) { return cplx(p[q], p[q + 1]); };
        const auto put = [](double* p, std::size_t q, cplx z) {
            p[q] = z.real();
            p[q + 1] = z.imag();
        };
        const cplx a = at(s, d), k = at(kc, d);
        put(r1, d, a * k);
        put(r2, d, (a * cap + at(r2, d) * cbp) * k);
        put(r3, d, (a * cam + at(r3, d) * cbm) * k);
    }
}

SIMD_CLONES
void dark_port_sums(std::size_t n, const cplx* const* e, const cplx* const* r, double* out)
{
    v2d s[7] = {};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) dark_step<v8d>(e, r, q, s);
    for (; q < n; ++q) dark_step<v2d>(e, r, q, s);
    for (int k = 0; k < 5; ++k) {
        out[2 * k] = s[k][0];
        out[2 * k + 1] = s[k][1];
    }
    out[10] = s[5][0];
    out[11] = s[5][1];
    out[12] = s[6][0];
}

SIMD_CLONES
void projection_sums(std::size_t n, const double* g, const cplx* const* r, cplx* const* o, double* out)
{
    v2d s[3] = {};
    std::size_t q = 0;
    for (; q + 4 <= n; q += 4) projection_step<v8d>(g, r, o, q, s);
    for (; q < n; ++q) projection_step<v2d>(g, r, o, q, s);
    stream_fence();
    out[0] = s[0][0];
    out[1] = s[0][1];
    out[2] = s[1][0];
    out[3] = s[1][1];
    out[4] = s[2][0];
}

}  // namespace propag
