/*
 * Reassembles the per-rank parts of a partitioned mesh into the whole mesh on rank 0, and
 * exchanges edge cells between neighbouring parts. whole_mesh copies the global geometry,
 * direction set and controls with no field arrays; gather_whole and gather_field pack each rank's
 * cells in State::cel order, collect them on rank 0 with gather_to_first, and place each part's
 * block at its window's offset. beyond_edges runs one MPI_Sendrecv per side in turn, so that all
 * ranks take part in the same exchange together.
 */
#include "parallel/gather.h"

#include <algorithm>

#if defined(KVAR_MPI)
#include <mpi.h>
#endif

#include "state/partition.h"

namespace kvar {

// x and y sizes and edges come from the partition's global values; z is not split, so it is taken
// from the part itself.
State whole_mesh(const State& s) {
  State w;
  w.nx = s.part.NX;
  w.ny = s.part.NY;
  w.nz = s.nz;
  w.nord = s.nord;
  w.polar = s.polar;
  w.azimuths = s.azimuths;
  w.ndir = s.ndir;
  w.ndoct = s.ndoct;
  w.scheme = s.scheme;
  std::copy(s.bc, s.bc + 7, w.bc);
  w.tol = s.tol;
  w.xe = s.part.xe;
  w.ye = s.part.ye;
  w.xc = s.part.xc;
  w.yc = s.part.yc;
  w.ze = s.ze;
  w.zc = s.zc;
  // Direction arrays are copied for indices 0 through mdir inclusive.
  for (int m = 0; m <= mdir; ++m) {
    w.mu[m] = s.mu[m];
    w.eta[m] = s.eta[m];
    w.xi[m] = s.xi[m];
    w.w[m] = s.w[m];
    w.irefx[m] = s.irefx[m];
    w.irefy[m] = s.irefy[m];
    w.irefz[m] = s.irefz[m];
  }
  return w;
}

State gather_whole(const State& s, const Ranks& r) {
  // Each rank's cells, (i, j, k) with i fastest: sigt, then sigs, qext, phi;
  // with the linear discontinuous scheme then the corner flux, 8 a cell.
  const Field* fields[4] = {&s.sigt, &s.sigs, &s.qext, &s.phi};
  // Corner fluxes travel only when phin holds exactly eight per cell; otherwise only the four
  // fields are sent.
  const bool corners = s.scheme == Scheme::ld && s.phin.size() == 8 * s.cells();
  std::vector<double> mine;
  mine.reserve((corners ? 12 : 4) * s.cells());
  // The packing order here must match the unpacking loop below field for field.
  for (const Field* f : fields) mine.insert(mine.end(), f->begin(), f->end());
  if (corners) mine.insert(mine.end(), s.phin.begin(), s.phin.end());
  std::vector<std::vector<double>> all = gather_to_first(r, mine);
  // Every rank must reach gather_to_first before this early return; only rank 0 builds the whole
  // state.
  if (r.rank != 0) return State{};
  State w = whole_mesh(s);
  Field* to[4] = {&w.sigt, &w.sigs, &w.qext, &w.phi};
  // Every field starts at zero before the parts are written into it.
  for (Field* f : to) f->assign(w.cells(), 0.0);
  if (corners) w.phin.assign(8 * w.cells(), 0.0);
  // Rank q's vector is read in packing order with one running offset: each field's window cells
  // with i fastest, shifted by the window's i0 and j0, then eight corners a cell.
  for (int q = 0; q < r.size; ++q) {
    const Window win = window_of(s.part, q);
    const std::vector<double>& from = all[std::size_t(q)];
    std::size_t at = 0;
    for (Field* f : to)
      for (int k = 1; k <= s.nz; ++k)
        for (int j = 1; j <= win.ny; ++j)
          for (int i = 1; i <= win.nx; ++i) (*f)[w.cel(win.i0 + i, win.j0 + j, k)] = from[at++];
    if (corners)
      for (int k = 1; k <= s.nz; ++k)
        for (int j = 1; j <= win.ny; ++j)
          for (int i = 1; i <= win.nx; ++i, at += 8)
            std::copy_n(&from[at], 8, &w.phin[8 * w.cel(win.i0 + i, win.j0 + j, k)]);
  }
  return w;
}

Field gather_field(const State& s, const Ranks& r, const Field& f) {
  // The same layout as in gather_whole, for a single field.
  std::vector<std::vector<double>> all = gather_to_first(r, std::vector<double>(f.begin(), f.end()));
  if (r.rank != 0) return Field{};
  const State w = whole_mesh(s);
  Field out(w.cells(), 0.0);
  for (int q = 0; q < r.size; ++q) {
    const Window win = window_of(s.part, q);
    const std::vector<double>& from = all[std::size_t(q)];
    std::size_t at = 0;
    for (int k = 1; k <= s.nz; ++k)
      for (int j = 1; j <= win.ny; ++j)
        for (int i = 1; i <= win.nx; ++i) out[w.cel(win.i0 + i, win.j0 + j, k)] = from[at++];
  }
  return out;
}

std::array<std::vector<double>, 4> beyond_edges(const State& s, const Ranks& r, const Field& v) {
  std::array<std::vector<double>, 4> got;
  const Part& p = s.part;
  // With one rank, or on an idle part, all four vectors stay empty.
  if (r.size == 1 || p.idle) return got;
  // The neighbour across each side edge, or none.
  const int next[4] = {p.cx > 0 ? r.rank - 1 : -1, p.cx + 1 < p.px ? r.rank + 1 : -1,
                       p.cy > 0 ? r.rank - p.px : -1, p.cy + 1 < p.py ? r.rank + p.px : -1};
  // This part's own edge cells: sides 0 and 1 take column i=1 or nx with j fastest, then k; sides
  // 2 and 3 take row j=1 or ny with i fastest, then k.
  auto edge = [&](int side) {
    std::vector<double> e;
    if (side < 2) {
      const int i = side == 0 ? 1 : s.nx;
      for (int k = 1; k <= s.nz; ++k)
        for (int j = 1; j <= s.ny; ++j) e.push_back(v[s.cel(i, j, k)]);
    } else {
      const int j = side == 2 ? 1 : s.ny;
      for (int k = 1; k <= s.nz; ++k)
        for (int i = 1; i <= s.nx; ++i) e.push_back(v[s.cel(i, j, k)]);
    }
    return e;
  };
#if defined(KVAR_MPI)
  // In round `side` each rank sends across that side and receives across the opposite one, tagged
  // 40+side, so every send meets its receive in the same round; MPI_PROC_NULL makes a missing
  // neighbour a no-op.
  for (int side = 0; side < 4; ++side) {
    // Sends this part's own edge on `side` across it and receives the
    // neighbour's from the opposite side's partner: each side in turn, so
    // that every rank is in the same exchange at once.
    const int opposite = side ^ 1;
    std::vector<double> mine = edge(side);
    std::vector<double>& theirs = got[std::size_t(opposite)];
    // The receive buffer is sized from this part's own ny·nz or nx·nz.
    if (next[opposite] >= 0) theirs.resize(opposite < 2 ? std::size_t(s.ny) * std::size_t(s.nz)
                                                        : std::size_t(s.nx) * std::size_t(s.nz));
    MPI_Sendrecv(mine.data(), next[side] >= 0 ? int(mine.size()) : 0, MPI_DOUBLE,
                 next[side] >= 0 ? next[side] : MPI_PROC_NULL, 40 + side, theirs.data(), int(theirs.size()),
                 MPI_DOUBLE, next[opposite] >= 0 ? next[opposite] : MPI_PROC_NULL, 40 + side, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
  }
#else
  (void)next;
  (void)edge;
#endif
  // Without MPI every vector comes back empty.
  return got;
}

}  // namespace kvar
