/*
 * Rebuilds phi with one upwind pass per direction, in index order, plus the angular flux on every
 * box face. For each direction the sign of each cosine fixes the walk along each axis. enter_faces
 * loads the boundary faces. cell_balance then solves each cell from the faces its upstream
 * neighbours left in psix, psiy and psiz, and overwrites them with its own leaving values. phi
 * accumulates each cell's psi weighted by w[n]. Cells on the box's edges copy their face values
 * into fxlo .. fzhi, indexed by direction, which reflecting faces read back through irefx, irefy
 * and irefz.
 */
#include <cmath>

#include "state/state.h"
#include "transport/balance.h"
#include "transport/sweep.h"

namespace kvar {

namespace {

// Sweep order of one axis for one direction.
struct Order {
  int first, last, step;
  bool up;  // ascending: enters through the low face
};

// Only a positive cosine ascends. Zero and negative both descend. With n = 4, descending gives
// first 4, last 1, step -1, so the loop in sweep_plain visits 4, 3, 2, 1 and stops at 0.
Order order_of(double cosine, int n) {
  if (cosine > 0) return {1, n, 1, true};
  return {n, 1, -1, false};  // a zero cosine sweeps downward
}

// Orientation and entering boundary faces of direction n.
void enter_faces(int n, const Order& ox, const Order& oy, const Order& oz) {
  // A bc value >= 0 is the fixed entering flux of that face. A negative value makes the face
  // reflecting: the entering flux comes from the same face's store, at the mirror direction's
  // index, as the store holds it when direction n starts.
  State& s = *st;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j) {
      if (ox.up)
        s.psix[fac(1, j, k)] = s.bc[1] >= 0 ? s.bc[1] : s.fxlo[fsx(j, k, s.irefx[n])];
      else
        s.psix[fac(s.nx + 1, j, k)] = s.bc[2] >= 0 ? s.bc[2] : s.fxhi[fsx(j, k, s.irefx[n])];
    }
  for (int k = 1; k <= s.nz; ++k)
    for (int i = 1; i <= s.nx; ++i) {
      if (oy.up)
        s.psiy[fac(i, 1, k)] = s.bc[3] >= 0 ? s.bc[3] : s.fylo[fsy(i, k, s.irefy[n])];
      else
        s.psiy[fac(i, s.ny + 1, k)] = s.bc[4] >= 0 ? s.bc[4] : s.fyhi[fsy(i, k, s.irefy[n])];
    }
  for (int j = 1; j <= s.ny; ++j)
    for (int i = 1; i <= s.nx; ++i) {
      if (oz.up)
        s.psiz[fac(i, j, 1)] = s.bc[5] >= 0 ? s.bc[5] : s.fzlo[fsz(i, j, s.irefz[n])];
      else
        s.psiz[fac(i, j, s.nz + 1)] = s.bc[6] >= 0 ? s.bc[6] : s.fzhi[fsz(i, j, s.irefz[n])];
    }
}

// Balance of cell (i, j, k) for direction n: psi and the three leaving faces.
void cell_balance(int n, int i, int j, int k, const Order& ox, const Order& oy, const Order& oz) {
  State& s = *st;
  const double dx = s.xe[i + 1] - s.xe[i], dy = s.ye[j + 1] - s.ye[j], dz = s.ze[k + 1] - s.ze[k];
  const double amu = std::fabs(s.mu[n]), aeta = std::fabs(s.eta[n]), axi = std::fabs(s.xi[n]);
  // Entering face first, leaving face second, along each axis.
  const std::size_t xin = ox.up ? fac(i, j, k) : fac(i + 1, j, k), xout = ox.up ? fac(i + 1, j, k) : fac(i, j, k);
  const std::size_t yin = oy.up ? fac(i, j, k) : fac(i, j + 1, k), yout = oy.up ? fac(i, j + 1, k) : fac(i, j, k);
  const std::size_t zin = oz.up ? fac(i, j, k) : fac(i, j, k + 1), zout = oz.up ? fac(i, j, k + 1) : fac(i, j, k);
  // solve reads the entering faces ex, ey and ez, sigt and src. It returns psi and the leaving
  // faces lx, ly and lz.
  Balance b;
  b.cx = amu * 2 / dx;
  b.cy = aeta * 2 / dy;
  b.cz = axi * 2 / dz;
  b.kx = amu / dx;
  b.ky = aeta / dy;
  b.kz = axi / dz;
  // The entering face was written either by the upstream neighbour's balance as its leaving face,
  // or by enter_faces for a cell on the boundary. Each loop therefore has to run in the direction
  // order_of chose.
  b.ex = s.psix[xin];
  b.ey = s.psiy[yin];
  b.ez = s.psiz[zin];
  b.sigt = s.sigt[cel(i, j, k)];
  b.src = s.src[cel(i, j, k)];
  solve(b);
  s.psi[cel(i, j, k)] = b.psi;
  s.psix[xout] = b.lx;
  s.psiy[yout] = b.ly;
  s.psiz[zout] = b.lz;
}

}  // namespace

void sweep_plain() {
  State& s = *st;
  // phi is only ever added to below, so it must start at zero for every sweep.
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) s.phi[cel(i, j, k)] = 0;

  // Directions go in index order; the fast sweep relies on phi receiving them in this same order.
  for (int n = 1; n <= s.ndir; ++n) {
    progress(n);
    const Order ox = order_of(s.mu[n], s.nx), oy = order_of(s.eta[n], s.ny), oz = order_of(s.xi[n], s.nz);
    enter_faces(n, ox, oy, oz);
    // Any nesting would do, since each axis runs monotonically from its entering face. This one (i
    // outer, k inner) is the cell balance order that the fast sweep's lanes reproduce.
    for (int i = ox.first; i != ox.last + ox.step; i += ox.step)
      for (int j = oy.first; j != oy.last + oy.step; j += oy.step)
        for (int k = oz.first; k != oz.last + oz.step; k += oz.step) {
          cell_balance(n, i, j, k, ox, oy, oz);
          const std::size_t c = cel(i, j, k);
          // The grouping, psi times 0.125 and then times w, is part of what the fast sweep must
          // repeat to give the same bits.
          s.phi[c] = s.phi[c] + (s.psi[c] * 0.125) * s.w[n];
          // On a face the direction enters, this stores the entering value set by enter_faces. On
          // a face it leaves, it stores the leaving flux. With nx = 1 both lines fire for the same
          // cell.
          if (i == 1) s.fxlo[fsx(j, k, n)] = s.psix[fac(1, j, k)];
          if (i == s.nx) s.fxhi[fsx(j, k, n)] = s.psix[fac(s.nx + 1, j, k)];
          if (j == 1) s.fylo[fsy(i, k, n)] = s.psiy[fac(i, 1, k)];
          if (j == s.ny) s.fyhi[fsy(i, k, n)] = s.psiy[fac(i, s.ny + 1, k)];
          if (k == 1) s.fzlo[fsz(i, j, n)] = s.psiz[fac(i, j, 1)];
          if (k == s.nz) s.fzhi[fsz(i, j, n)] = s.psiz[fac(i, j, s.nz + 1)];
        }
  }
}

}  // namespace kvar
