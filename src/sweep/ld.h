// The balance of one cell for one direction, linear discontinuous: the
// angular flux is trilinear in the cell, given by its values psi at the
// eight corners (q = a + 2b + 4c, a, b, c = 0 low and 1 high along x, y, z),
// unlumped, and takes the upwind neighbour's values on its entering faces.
//
// Along one axis, with the corners ordered so that 0 is upstream, the
// Galerkin equations of a cell of width h divided by its mass matrix
// h/6 [[2, 1], [1, 2]] read
//
//   (|mu|/h) P psi + sigt psi = src + (|mu|/h) g e,   P = [[3, 1], [-3, 1]], g = [4, -2],
//
// e the entering value. In three dimensions the cell's equations are the
// Kronecker sum of the three axes' P (each scaled by its |cosine|/width)
// plus sigt, the entering terms each taken at the face corners that share
// the other two indices:
//
//   sum over q2 of L[q][q2] psi[q2] = src[q] + sx g[a'] ex[b + 2c] + sy g[b'] ey[a + 2c] + sz g[c'] ez[a + 2b]
//
// with a' = a where the direction goes up along x and 1 - a where it goes
// down (and so for b', c'). The test function 1 sums the Galerkin equations
// to the cell's particle balance: the scheme conserves particles cell by
// cell.
//
// An axis of one cell between two reflecting faces makes the problem
// symmetric about the cell's mid-plane, and the flux of the mirror direction
// at a corner is the flux of this direction at the corner across the cell:
// what enters through one face is what leaves through the other. On such an
// axis the entering term moves to the left-hand side, taken at the cell's own
// leaving corners (the reflected flux of this sweep, not of the sweep
// before), which is exact for the discrete problem.
#pragma once

#include <cmath>
#include <utility>

namespace kvar {

struct LdCell {
  double sx, sy, sz;           // |mu| / dx, |eta| / dy, |xi| / dz
  bool upx, upy, upz;          // the direction goes up along x, y, z (enters through the low face)
  bool selfx, selfy, selfz;    // the axis is one cell between reflecting faces: it enters what it leaves
  double sigt;                 // cell data
  double src[8];               // the source at the corners
  double ex[4], ey[4], ez[4];  // entering face values at the face's corners (u + 2v, as the stores)
  double psi[8];               // result: the angular flux at the corners
};

// The cell's matrix L: the same for every cell of equal widths and sigt in
// one direction, so the sweep inverts it once per such class of cells.
inline void matrix_ld(const LdCell& c, double L[8][8]) {
  static const double P[2][2] = {{3, 1}, {-3, 1}};
  static const double g[2] = {4, -2};
  for (int q = 0; q < 8; ++q) {
    const int a = q & 1, b = (q >> 1) & 1, cz = q >> 2;
    const int ao = c.upx ? a : 1 - a, bo = c.upy ? b : 1 - b, co = c.upz ? cz : 1 - cz;
    for (int q2 = 0; q2 < 8; ++q2) {
      const int a2 = q2 & 1, b2 = (q2 >> 1) & 1, c2 = q2 >> 2;
      const int a2o = c.upx ? a2 : 1 - a2, b2o = c.upy ? b2 : 1 - b2, c2o = c.upz ? c2 : 1 - c2;
      double v = q == q2 ? c.sigt : 0.0;
      if (b == b2 && cz == c2) v += c.sx * (P[ao][a2o] - (c.selfx && a2o == 1 ? g[ao] : 0.0));
      if (a == a2 && cz == c2) v += c.sy * (P[bo][b2o] - (c.selfy && b2o == 1 ? g[bo] : 0.0));
      if (a == a2 && b == b2) v += c.sz * (P[co][c2o] - (c.selfz && c2o == 1 ? g[co] : 0.0));
      L[q][q2] = v;
    }
  }
}

// The inverse of the cell's matrix, by Gauss-Jordan elimination with
// partial pivoting.
inline void invert_ld(const LdCell& c, double inv[8][8]) {
  double L[8][16];
  double M[8][8];
  matrix_ld(c, M);
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      L[r][k] = M[r][k];
      L[r][8 + k] = r == k ? 1.0 : 0.0;
    }
  for (int col = 0; col < 8; ++col) {
    int piv = col;
    for (int r = col + 1; r < 8; ++r)
      if (std::fabs(L[r][col]) > std::fabs(L[piv][col])) piv = r;
    if (piv != col)
      for (int k = 0; k < 16; ++k) std::swap(L[col][k], L[piv][k]);
    const double d = L[col][col];
    for (int k = 0; k < 16; ++k) L[col][k] /= d;
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = L[r][col];
      for (int k = 0; k < 16; ++k) L[r][k] -= f * L[col][k];
    }
  }
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) inv[r][k] = L[r][8 + k];
}

// The right-hand side of the cell's equations: the source and the entering
// terms (none on an axis closed within the cell).
inline void rhs_ld(const LdCell& c, double r[8]) {
  static const double g[2] = {4, -2};
  for (int q = 0; q < 8; ++q) {
    const int a = q & 1, b = (q >> 1) & 1, cz = q >> 2;
    const int ao = c.upx ? a : 1 - a, bo = c.upy ? b : 1 - b, co = c.upz ? cz : 1 - cz;
    r[q] = c.src[q] + (c.selfx ? 0.0 : c.sx * g[ao] * c.ex[b + 2 * cz]) +
           (c.selfy ? 0.0 : c.sy * g[bo] * c.ey[a + 2 * cz]) + (c.selfz ? 0.0 : c.sz * g[co] * c.ez[a + 2 * b]);
  }
}

// Solves the cell's eight equations with the inverse of its matrix: psi = inv r.
inline void solve_ld(LdCell& c, const double inv[8][8]) {
  double r[8];
  rhs_ld(c, r);
  for (int q = 0; q < 8; ++q) {
    const double* row = inv[q];
    c.psi[q] = ((row[0] * r[0] + row[1] * r[1]) + (row[2] * r[2] + row[3] * r[3])) +
               ((row[4] * r[4] + row[5] * r[5]) + (row[6] * r[6] + row[7] * r[7]));
  }
}

// The leaving face values of a solved cell, at the face's corners (u + 2v).
inline void leaving_ld(const LdCell& c, double lx[4], double ly[4], double lz[4]) {
  const int dx = c.upx ? 1 : 0, dy = c.upy ? 1 : 0, dz = c.upz ? 1 : 0;
  for (int v = 0; v < 2; ++v)
    for (int u = 0; u < 2; ++u) {
      lx[u + 2 * v] = c.psi[dx + 2 * u + 4 * v];
      ly[u + 2 * v] = c.psi[u + 2 * dy + 4 * v];
      lz[u + 2 * v] = c.psi[u + 2 * v + 4 * dz];
    }
}

}  // namespace kvar
