// The fast sweep: the directions of one octant swept together, one lane per
// direction, with the cell data laid out k fastest. It gives the same bits as
// the plain sweep: every lane does the plain cell balance's operations in the
// plain order, and phi of a cell receives the directions in index order.
//
// This header is shared with the kernel files, which are compiled for several
// instruction sets: it holds plain data only, no inline functions.
#pragma once

namespace kvar {

// The sweep of the run: fast when the ordinate set has a kernel, else plain.
void sweep_fast();

namespace fast {

constexpr int maxl = 10;       // lanes: directions of an octant, at most (S8)
constexpr int maxw = 8;        // workers that share an octant, at most
constexpr int store_dirs = 100;  // direction capacity: stride of the face stores
constexpr int store_ny = 50, store_nx = 50, store_nz = 110;  // capacity strides of the layouts below

// Everything one octant's kernel reads and writes. Positions along an axis
// count in sweep order from 0; cell indices count from 1.
struct Plan {
  int nx, ny, nz;
  int L;       // lanes: directions m0+1 .. m0+L
  int m0;
  bool up[3];  // ascending along x, y, z

  // Per lane, by cell index along the axis: [(index - 1) * L + lane].
  const double *cx, *kx;  // |mu| x 2 / dx and |mu| / dx
  const double *cy, *ky;
  const double *cz, *kz;
  const double* wt;       // [lane]: w of the direction

  const double* cd;  // [((i-1) * store_ny + j-1) * store_nz + k-1][2]: sigt, src
  double* pk;        // phi, same cell order
  double* xf;        // [((j-1) * store_nz + k-1) * L + lane]: x faces of the plane being swept

  // Entering faces: the boundary value, or the mirror's store when reflecting.
  double bcin[3];
  bool refl[3];
  const int* mir[3];  // [lane]: mirror direction index in x, y, z
  // Face stores (direction fastest, capacity 100): the entering and leaving face of each axis.
  double *fxin, *fxout;  // (j, k, m)
  double *fyin, *fyout;  // (i, k, m)
  double *fzin, *fzout;  // (i, j, m)

  // Workers split the rows (positions along y) and pass y faces down the line.
  int nw;
  int row0[maxw + 1];  // worker w takes row positions row0[w] .. row0[w+1]-1
  double* hand;        // [(w * nx + plane) * nz + k-1][L]: y faces from worker w-1 to w
  int* done;           // [w]: planes worker w has finished in this octant
  double* work;        // per worker scratch, work_size(L) doubles each
};

// Scratch of one worker, in doubles: y faces [k][L] and, for up to 8
// columns, their cells' contributions to phi [column][k][L].
constexpr long work_size(int lanes) { return long(lanes) * store_nz * (1 + 8); }

// The kernels, one per instruction set; each sweeps worker w's share of an octant.
void octant_sse2(const Plan& p, int w);
void octant_avx2(const Plan& p, int w);
void octant_avx512(const Plan& p, int w);

}  // namespace fast
}  // namespace kvar
