// The fast sweep: the directions of one octant swept together (an octant of
// more than maxl directions in pieces of up to maxl, one after another), neighbouring
// columns of cells side by side in the lanes of a vector, with the cell data
// laid out k fastest. It gives the same bits as the plain sweep: every lane
// does the plain cell balance's operations in the plain order, and phi of a
// cell receives the directions in index order. Face arrays keep a cell's
// directions in Lp slots, one per direction of the octant.
//
// This header is shared with the kernel files, which are compiled for several
// instruction sets: its functions are `static`, so each file has its own copy
// built with its own flags and none leaks into another.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "state/field.h"
#include "sweep/balance.h"
#include "sweep/team.h"

namespace kvar {
namespace fast {

constexpr int maxl = 10;  // directions a kernel sweeps together, at most (an S8 octant)
constexpr int maxw = 8;   // workers that share an octant, at most
constexpr int maxv = 8;   // lanes of a vector: columns swept side by side, at most
constexpr int chunk = 8;  // planes of one group of rows that a worker takes at a time
constexpr int count_stride = 8;  // longs between two workers' counters: a cache line

// Where things are in the fast sweep's arrays, from the problem's sizes: the
// one place that says it. Cell (i, j, k) of the sweep layout sits at
// (i-1) si + (j-1) sj + (k-1); face store entry (a, b, m) of an axis at
// (m-1) + (a-1) sa + (b-1) sb.
struct Strides {
  long nx, ny, nz;
  long si, sj;    // cells: k fastest, then j, then i
  long ndir;      // face stores: direction fastest (stride 1), then ...
  long fx_k;      // fxlo, fxhi (j, k, m): j by ndir, k by ny ndir
  long fy_k;      // fylo, fyhi (i, k, m): i by ndir, k by nx ndir
  long fz_j;      // fzlo, fzhi (i, j, m): i by ndir, j by nx ndir
};

static inline Strides strides_of(int nx, int ny, int nz, int ndir) {
  Strides s;
  s.nx = nx;
  s.ny = ny;
  s.nz = nz;
  s.sj = nz;
  s.si = long(ny) * nz;
  s.ndir = ndir;
  s.fx_k = long(ny) * ndir;
  s.fy_k = long(nx) * ndir;
  s.fz_j = long(nx) * ndir;
  return s;
}
static inline long cell_at(const Strides& s, int i, int j, int k) { return (i - 1) * s.si + (j - 1) * s.sj + (k - 1); }
static inline long fx_at(const Strides& s, int j, int k, int m) { return (m - 1) + (j - 1) * s.ndir + (k - 1) * s.fx_k; }
static inline long fy_at(const Strides& s, int i, int k, int m) { return (m - 1) + (i - 1) * s.ndir + (k - 1) * s.fy_k; }
static inline long fz_at(const Strides& s, int i, int j, int m) { return (m - 1) + (i - 1) * s.ndir + (j - 1) * s.fz_j; }

// Everything one octant's kernel reads and writes (or one piece of an
// octant's directions). Positions along an axis count in sweep order from 0;
// cell indices count from 1.
struct Plan {
  Strides at;
  int L;       // directions m0+1 .. m0+L, in slots 0 .. L-1
  int m0;
  int piece;   // its place among the pieces a sweep takes in turn, from 0
  bool up[3];  // ascending along x, y, z

  // The coefficients of each direction (slot) of the octant:
  const double *cx, *kx;  // [(i - 1) * Lp + slot]: |mu| x 2 / dx and |mu| / dx
  const double *cyt, *kyt;  // [slot * ny + row position]: the same along y, by position in sweep order
  // [(s * L + slot) * maxv + c]: the same along z for lane c at step s, which
  // is at position s - c (zero off the mesh), so that a step's lanes read
  // them in one piece; s = 0 .. nz + maxv - 1.
  const double *czs, *kzs;
  const double* wt;       // [slot]: w of the direction

  const double* sg;  // [cell_at(i, j, k)]: sigt
  const double* sr;  // and src
  double* pk;        // phi, same cell order
  bool first;        // the first piece: phi starts from 0 here
  double* xf;        // [((j-1) * nz + k-1) * Lp + slot]: x faces entering and leaving a block
  double* xs;        // the same skewed as the kernel sweeps them: ny (nz + maxv) Lp (see xs_at)

  // Entering faces: the boundary value, or the mirror's store when reflecting.
  double bcin[3];
  bool refl[3];
  const int* mir[3];  // [slot]: mirror direction index in x, y, z
  // Face stores (direction fastest): the entering and leaving face of each axis.
  double *fxin, *fxout;  // (j, k, m)
  double *fyin, *fyout;  // (i, k, m)
  double *fzin, *fzout;  // (i, j, m)

  // Blocks along z, in sweep order: block b takes the positions
  // zb[b] .. zb[b+1]-1 (a single block [0, nz) unless the sweep is
  // pipelined over z).
  int nb;
  const int* zb;
  double* zf;  // [((i-1) * ny + j-1) * Lp + slot]: z faces from one block to the next

  // Where the mesh goes on beyond this part of it (another rank's), the x
  // and y faces come and go through the exchange hook, called by the only
  // worker before and after each block: the x faces in xf, the y faces in
  // yin and yout [(plane * nz + k-1) * Lp + slot].
  bool xbox_in, xbox_out, ybox_in, ybox_out;  // the entering, leaving face is the box's
  double *yin, *yout;
  void (*exchange)(void* hook, const Plan& p, int block, bool after);
  void* hook;

  // The fix-up or not (sweep/balance.h); each worker counts the
  // cell-directions whose fix-up switched an axis, or would have (watch), at
  // switches[w * count_stride].
  Fixup fixup;
  long* switches;

  // Workers share an octant's planes and groups of rows (see group_at). The
  // sweep of group g on plane P needs the same group on the plane before (its
  // x faces) and the group before on the same plane (its y faces); each
  // group's count of planes done is a signal to wait on. The workers take
  // tasks of `chunk` planes of one group, numbered along the diagonals of
  // chunk + group, so that a task's predecessors were taken before it, and
  // whichever worker is free takes the next: a slower worker, or one that
  // the machine's other work holds up, takes fewer. Planes count over the
  // blocks: plane P is position P % nx along x of block P / nx.
  int nw;                  // workers
  std::atomic<int>* next;  // the next task to take
  Signal* gdone;           // [group]: its planes done in this sweep, counted over the octants
  int gbase;               // planes of each group done before this piece: nb nx per piece
  double* yb;              // [(q * nz + k-1) * Lp + slot]: y faces of plane position q, from group to group
  double* work;            // per worker scratch, work_size(nz) doubles each
};

// The slots a cell's directions take in the face arrays: their count rounded
// up to a power of two (the 10 directions of an S8 octant take 16).
static inline constexpr int padded(int dirs) { return dirs > 8 ? 16 : dirs > 4 ? 8 : dirs > 2 ? 4 : dirs; }

// Scratch of one worker, in doubles: for a group of up to maxv columns, sigt,
// src and phi of its cells as the kernel meets them.
static inline long work_size(long nz) { return 3 * (nz + maxv) * maxv; }

// The kernels there are: directions swept together.
constexpr int kernel_sizes[] = {10, 6, 3, 1};

// The pieces an octant of `dirs` directions is swept in, in order: as few
// as the kernels allow, the larger first.
static inline std::vector<int> pieces_of(int dirs) {
  // best[n]: the fewest pieces for n directions, and the first piece's size.
  std::vector<int> count(std::size_t(dirs) + 1, 1 << 30), first(std::size_t(dirs) + 1, 0);
  count[0] = 0;
  for (int n = 1; n <= dirs; ++n)
    for (int k : kernel_sizes)
      if (k <= n && count[std::size_t(n - k)] + 1 < count[std::size_t(n)]) {
        count[std::size_t(n)] = count[std::size_t(n - k)] + 1;
        first[std::size_t(n)] = k;
      }
  std::vector<int> out;
  for (int n = dirs; n > 0; n -= first[std::size_t(n)]) out.push_back(first[std::size_t(n)]);
  return out;
}

// The fast sweep's working storage, sized for the problem on first use.
struct FastWork {
  Field coef;  // per piece: cx, kx (nx Lp), cyt, kyt (Lp ny)
  Field zs;    // per piece: czs, kzs ((nz + maxv) L maxv)
  const double* zs_of = nullptr;    // the z cell edges that zs holds
  std::vector<double> wt;           // [piece * maxl + slot]
  std::vector<int> mir;             // [(piece * 3 + axis) * maxl + slot]
  Field sg;    // sigt by cell, k fastest
  Field sr;    // src by cell, k fastest
  Field pk;    // phi by cell, k fastest
  Field xf;    // ny nz Lp
  Field xs;    // ny (nz + maxv) Lp
  Field yb;    // nx nz Lp
  Field work;  // nw work_size(nz)
  Field zf;    // nx ny Lp
  Field yin, yout;      // nx nz Lp: y faces from and to the neighbouring parts (a run over ranks)
  long switches[maxw * count_stride] = {};  // each worker's count of cell-directions the fix-up switched (Plan::fixup)
  std::vector<int> zb;  // block bounds
  std::unique_ptr<std::atomic<int>[]> next;  // per piece
  std::unique_ptr<Signal[]> gdone;  // per group of rows: ny of them, enough for any width
  std::vector<Plan> plan;           // the pieces, in sweep order: the octants in index order, each in pieces
  long shape[5] = {};              // nx, ny, nz, directions of an octant, workers it is sized for
  const double* sigt_of = nullptr;  // the sigt that sg holds
};

// Columns each kernel sweeps side by side: the doubles of its vectors.
static inline constexpr int lanes(int isa) { return isa >= 2 ? 8 : isa == 1 ? 4 : 2; }

// The groups of rows a plane is swept in, for a kernel of W lanes: rows
// (positions along y in sweep order) 0 .. W-1, W .. 2W-1, ..., then what is
// left in groups of W/2, W/4, ... 1 rows. Group g starts at row *r and has *w rows.
static inline int groups_of(int ny, int W) { return ny / W + __builtin_popcount(unsigned(ny % W)); }
static inline void group_at(int ny, int W, int g, int* r, int* w) {
  const int full = ny / W;
  *r = std::min(g, full) * W;
  *w = W;
  if (g < full) return;
  g -= full;
  for (int b = W / 2; b >= 1; b /= 2)
    if ((ny % W) & b) {
      *w = b;
      if (g-- == 0) return;
      *r += b;
    }
}

// The kernels, one per instruction set; each sweeps worker w's share of an
// octant. The portable one is built without any instruction-set flag.
void octant_portable(const Plan& p, int w);
void octant_avx2(const Plan& p, int w);
void octant_avx512(const Plan& p, int w);

}  // namespace fast
}  // namespace kvar
