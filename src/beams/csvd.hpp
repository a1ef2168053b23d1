// Singular value decomposition of a complex matrix (namespace utilities):
// Householder reduction to a real bidiagonal matrix, implicitly shifted QR
// iteration with Givens rotations, sorting of the singular values and back
// transformation of the singular vectors (Businger and Golub).
#pragma once

#include <span>

#include "beams/field.hpp"

namespace utilities {

// Largest number of columns the fixed work arrays hold.
inline constexpr int csvd_nbig = 100;

// A = U diag(S) V^H for the complex m x n matrix A (1 <= n <= 100, n <= m).
// All matrices are column-major with 1-based element (i, j) at
// [(i-1) + (j-1)*leading dimension]:
//  a  leading dimension mmax, n + p columns: the matrix in columns 1..n and p
//     right-hand sides B in columns n+1..n+p; on return columns 1..n hold the
//     Householder vectors and columns n+1..n+p hold U^H B;
//  s  n singular values, in decreasing order, all >= 0;
//  u  leading dimension mmax: columns 1..nu of U (rows 1..m); room for
//     max(n, nu) columns when nu > 0 (empty when nu = 0);
//  v  leading dimension nmax: columns 1..nv of V (rows 1..n); room for
//     max(n, nv) columns when nv > 0 (empty when nv = 0).
// The rotations keep the singular vectors in single precision during the
// iteration, so U and V are accurate to about 1e-7.
// Fatal (three terminal lines " ", "CSVD - Fatal error!" and the check):
// "  Input N < 1.", "  NBIG < N.", "  Input M < 1.", "  M < N.", checked in that
// order; then "  Input not finite." when an entry of the matrix or of the
// right-hand sides is not a finite number, and "  No convergence." when a
// singular value takes more than 1000 QR sweeps (a safeguard: finite input
// converges in a few sweeps).
void csvd(std::span<cplx> a, int mmax, int nmax, int m, int n, int p, int nu, int nv,
          std::span<double> s, std::span<cplx> u, std::span<cplx> v);

}  // namespace utilities
