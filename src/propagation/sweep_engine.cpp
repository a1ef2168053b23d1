/*
 * Compiled bodies of the sweep engine's summing entry points: each seeds a chain from
 * sweep_engine.hpp with the caller's running sums, steps it with run_chain or a group-wise loop
 * over several chains, and writes the sums back, so every call adds to what s, sd and sp already
 * hold.
 */
#include "propagation/sweep_engine.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace propag::sweep {

bool rows_in_order(std::size_t n)
{
    // True only for the whole grid (n equal to ndimx times ndimy, and not zero) when the pool
    // would not share a job of that size out over the rows.
    return n != 0 && n == grid_samples() && !parallel::shares(n, init::ndimy);
}

SIMD_CLONES
void change_sums(std::size_t n, const double* o, const double* x, double* s)
{
    // x is read as now and o as before; with Replace false the chain never stores through before,
    // so dropping o's const writes nothing.
    ChangeChain<false> c{x, const_cast<double*>(o), v2d{s[0], s[1]}};
    run_chain(c, n);
    s[0] = c.sum[0];
    s[1] = c.sum[1];
}

SIMD_CLONES
void coefficient_sums(std::size_t n, const double* d1, const double* d2, const double* t, double* s)
{
    CoefficientChain c{d1, d2, t, load<v8d>(s)};
    run_chain(c, n);
    store(s, c.sum);
}

namespace {

// NP chains side by side, stepped together sample group by sample group.
template <int NP, bool Keep>
SIMD_INLINE void pairs(std::size_t n, const double* const* now, double* const* before, double* const* kept,
                       double* sd, double* sp)
{
    ChangeChain<true, Keep> c[NP];
    for (int p = 0; p < NP; ++p) c[p] = {now[p], before[p], v2d{sd[p], sp[p]}, Keep ? kept[p] : nullptr};
    std::size_t q = 0;
    // Every chain takes its group of four before any takes the next, so each pair's sums still run
    // in sample order while the NP dependent addition chains overlap.
    for (; q + 4 <= n; q += 4)
        for (int p = 0; p < NP; ++p) c[p].template step<v8d>();
    for (; q < n; ++q)
        for (int p = 0; p < NP; ++p) c[p].template step<v2d>();
    for (int p = 0; p < NP; ++p) {
        sd[p] = c[p].sum[0];
        sp[p] = c[p].sum[1];
    }
}

template <bool Keep>
SIMD_INLINE void pairs_of(int np, std::size_t n, const double* const* now, double* const* before,
                          double* const* kept, double* sd, double* sp)
{
    switch (np) {
    case 1: pairs<1, Keep>(n, now, before, kept, sd, sp); break;
    case 2: pairs<2, Keep>(n, now, before, kept, sd, sp); break;
    case 3: pairs<3, Keep>(n, now, before, kept, sd, sp); break;
    case 4: pairs<4, Keep>(n, now, before, kept, sd, sp); break;
    case 5: pairs<5, Keep>(n, now, before, kept, sd, sp); break;
    case 6: pairs<6, Keep>(n, now, before, kept, sd, sp); break;
    case 7: pairs<7, Keep>(n, now, before, kept, sd, sp); break;
    case 8: pairs<8, Keep>(n, now, before, kept, sd, sp); break;
    default: pairs<9, Keep>(n, now, before, kept, sd, sp); break;
    }
}

}  // namespace

SIMD_CLONES
void change_rows(int np, std::size_t n, const double* const* now, double* const* before, double* const* kept,
                 double* sd, double* sp)
{
    if (kept) pairs_of<true>(np, n, now, before, kept, sd, sp);
    else pairs_of<false>(np, n, now, before, kept, sd, sp);
}

}  // namespace propag::sweep
