// The fast linear discontinuous sweep: the directions of one octant swept
// together, cell by cell, the eight corners of a cell in the lanes of a
// vector. A lane does the plain cell balance's operations (sweep/ld.h) in the
// plain order, and the corners of a cell receive the directions in index
// order: every value is the plain sweep's.
//
// Plain data only: this header is shared with the kernel files, which are
// compiled for several instruction sets and call no inline function of
// another file.
#pragma once

#include <cstddef>

namespace kvar {
namespace fast {

// Doubles of one direction's coefficients in one class of cells: the
// columns of the inverse of the cell's matrix (column k at 8k, by corner),
// then |mu|/dx g, |eta|/dy g, |xi|/dz g by corner (the entering terms'
// factors, as rhs_ld forms them).
constexpr int ld_coef = 88;

// Everything the kernel reads and writes for one octant.
struct LdOctant {
  int nx, ny, nz, ndir;
  int L, m0;      // directions m0+1 .. m0+L, in slots 0 .. L-1
  bool up[3];     // the octant goes up along x, y, z
  bool self[3];   // the axis is one cell between reflecting faces
  bool homogeneous;
  const double* coef;  // [(class L + slot) ld_coef]
  const double* w;     // [slot]: the direction's weight in phin (w / 8)
  const int* cls;      // [cell]: its class, cells i fastest, then j, then k
  const double* srcn;  // [8 cell + corner]
  double* phin;        // [8 cell + corner]
  // The faces between cells, each held as the angular flux of the cell it
  // leaves (eight corners): y faces by (i, k), z faces by (i, j).
  double* yb;  // [(((k-1) nx + i-1) L + slot) 8 + corner]
  double* zb;  // [(((j-1) nx + i-1) L + slot) 8 + corner]
  // The box's faces x=0, x=X, y=0, y=Y, z=0, z=Z: the boundary value
  // (negative: reflecting), the corner and the averaged stores, the mirror
  // direction along each axis by slot.
  double bc[6];
  // The face leads to another rank's part (a run over ranks): a direction
  // entering there takes its own corner store, which the halo has filled
  // with what left the neighbouring part; one leaving keeps its values there
  // for the halo to pass on.
  bool linked[6];
  double* corners[6];  // [4 (at + m-1) + p]
  double* average[6];  // [at + m-1]
  const int* mirror[3];
};

// The kernels, one per instruction set: the rows jo0 .. jo1-1 of plane ko
// (positions in the sweep's order, from 0) for every direction of the
// octant. `xb` is the worker's scratch of 8 L doubles.
void ld_rows_portable(const LdOctant& o, double* xb, int jo0, int jo1, int ko);
void ld_rows_avx2(const LdOctant& o, double* xb, int jo0, int jo1, int ko);
void ld_rows_avx512(const LdOctant& o, double* xb, int jo0, int jo1, int ko);

}  // namespace fast
}  // namespace kvar
