// The pieces of a run over ranks that need no MPI: the grid of parts, the
// parts' windows, the scan's tie rule across parts and the cut planes
// gathered from parts. (Whole runs under mpirun are in test_mpi.cpp.)
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "input/mesh.h"
#include "state/partition.h"
#include "output/cuts.h"
#include "state/state.h"
#include "run/ranks.h"
#include "iterate/source.h"

using namespace kvar;

TEST(Ranks, GridOfParts) {
  struct Case {
    int ranks, NX, NY, ask_x, ask_y;
    bool fits;
    int px, py;
  } cases[] = {
      {1, 9, 10, 0, 0, true, 1, 1},   {2, 9, 10, 0, 0, true, 1, 2},  // the shorter edges: 9 + 5 < 5 + 10
      {4, 10, 10, 0, 0, true, 2, 2},  {3, 7, 5, 0, 0, true, 3, 1},   //
      {4, 1, 5, 0, 0, true, 1, 4},    {4, 1, 1, 0, 0, true, 1, 1},   // ranks beyond the columns hold nothing
      {5, 2, 2, 0, 0, true, 2, 2},    {7, 50, 50, 0, 0, true, 1, 7},  // a prime count: a row of parts
      {8, 50, 50, 0, 0, true, 2, 4},  {4, 10, 10, 4, 1, true, 4, 1},  // as asked
      {2, 10, 10, 3, 1, false, 0, 0}, {8, 10, 5, 1, 6, false, 0, 0},  // more parts than ranks, than columns
  };
  for (const Case& c : cases) {
    int px = 0, py = 0;
    const int ask[2] = {c.ask_x, c.ask_y};
    ASSERT_EQ(choose_grid(c.ranks, c.NX, c.NY, ask, px, py), c.fits) << c.ranks << " " << c.NX << " " << c.NY;
    if (!c.fits) continue;
    EXPECT_EQ(px, c.px) << c.ranks << " ranks, " << c.NX << " x " << c.NY;
    EXPECT_EQ(py, c.py) << c.ranks << " ranks, " << c.NX << " x " << c.NY;
  }
  // The parts of a run cover it once, and differ by one cell at most.
  for (int N : {1, 5, 7, 50, 101})
    for (int n = 1; n <= std::min(N, 9); ++n) {
      EXPECT_EQ(part_start(N, n, 0), 0);
      EXPECT_EQ(part_start(N, n, n), N);
      for (int c = 0; c < n; ++c) {
        const int size = part_start(N, n, c + 1) - part_start(N, n, c);
        EXPECT_TRUE(size == N / n || size == N / n + 1) << N << " " << n << " " << c;
      }
    }
}

TEST(Ranks, PartsKeepTheWholeMeshsEdges) {
  State whole;
  start_axis(whole, ax_x);
  add_interval(whole, ax_x, 2.0, 1);
  add_interval(whole, ax_x, 5.0, 2);
  start_axis(whole, ax_y);
  add_interval(whole, ax_y, 0.3, 2);
  for (int rank = 0; rank < 5; ++rank) {
    State s = whole;
    s.part.ranks = 5;
    s.part.rank = rank;
    ASSERT_TRUE(split_mesh(s));
    EXPECT_EQ(s.part.px * s.part.py, 4);  // 5 ranks on 3 x 2 columns: 2 x 2, one rank left over
    const Window w = window_of(s.part, rank);
    EXPECT_EQ(s.nx, w.nx);
    EXPECT_EQ(s.ny, w.ny);
    EXPECT_EQ(s.part.idle, rank == 4);
    for (int i = 1; i <= s.nx + 1; ++i) EXPECT_EQ(s.xe[std::size_t(i)], whole.xe[std::size_t(s.part.i0 + i)]);
    for (int j = 1; j <= s.ny; ++j) EXPECT_EQ(s.yc[std::size_t(j)], whole.yc[std::size_t(s.part.j0 + j)]);
    EXPECT_EQ(s.part.has_face(0), rank == 0 || rank == 2);
    EXPECT_EQ(s.part.has_face(3), rank == 2 || rank == 3);
  }
}

namespace {

// A state of nx x ny x nz cells with phi and phiold as given, no deck.
State cells(int nx, int ny, int nz) {
  State s;
  s.nx = nx;
  s.ny = ny;
  s.nz = nz;
  s.ndir = 8;
  size_arrays(s);
  return s;
}

// The part of `whole` in a window, as a rank holds it.
State part_of(const State& whole, const Part& grid, int rank) {
  const Window w = window_of(grid, rank);
  State s = cells(w.nx, w.ny, whole.nz);
  s.part = grid;
  s.part.rank = rank;
  s.part.i0 = w.i0;
  s.part.j0 = w.j0;
  s.part.idle = rank >= grid.px * grid.py;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        s.phi[s.cel(i, j, k)] = whole.phi[whole.cel(w.i0 + i, w.j0 + j, k)];
        s.phiold[s.cel(i, j, k)] = whole.phiold[whole.cel(w.i0 + i, w.j0 + j, k)];
      }
  return s;
}

Part grid(int ranks, int px, int py, int NX, int NY) {
  Part p;
  p.ranks = ranks;
  p.px = px;
  p.py = py;
  p.NX = NX;
  p.NY = NY;
  return p;
}

}  // namespace

TEST(Ranks, TheLargestChangeOfThePartsIsTheWholeMeshs) {
  // Ties in several parts, a NaN change, all changes zero: the parts' scans
  // combined pick the cell the whole mesh's scan picks.
  struct Case {
    const char* name;
    void (*fill)(State&);
  } cases[] = {
      {"one largest", [](State& s) { s.phi[s.cel(6, 2, 3)] += 5; }},
      {"ties across parts",
       [](State& s) {
         for (int i : {7, 2, 5}) s.phi[s.cel(i, 4, 1)] += 3;
         s.phi[s.cel(2, 5, 2)] += 3;
         s.phi[s.cel(2, 1, 3)] += 3;
       }},
      {"ties along k in one column",
       [](State& s) {
         s.phi[s.cel(4, 3, 3)] += 1;
         s.phi[s.cel(4, 3, 2)] += 1;
       }},
      {"no change", [](State&) {}},
      {"a NaN never wins", [](State& s) {
         s.phi[s.cel(1, 1, 1)] = std::numeric_limits<double>::quiet_NaN();
         s.phi[s.cel(7, 5, 3)] += 0.5;
       }},
  };
  for (const Case& c : cases) {
    State whole = cells(7, 5, 3);
    for (std::size_t n = 0; n < whole.cells(); ++n) whole.phi[n] = whole.phiold[n] = 0.25 * double(n % 5);
    c.fill(whole);
    Record all;
    error_scan(whole, all);
    for (const Part& g : {grid(2, 2, 1, 7, 5), grid(4, 2, 2, 7, 5), grid(5, 2, 2, 7, 5), grid(6, 3, 2, 7, 5)}) {
      std::vector<Pick> picks;
      for (int rank = 0; rank < g.ranks; ++rank) {
        State p = part_of(whole, g, rank);
        Record r;
        error_scan(p, r);
        picks.push_back(p.cells() > 0 ? Pick{r.errphi, r.imax, r.jmax, r.kmax, r.phimax, r.phioldmax} : no_pick());
      }
      const Pick w = first_largest(picks);
      EXPECT_EQ(w.v, all.errphi) << c.name << ", " << g.px << " x " << g.py;
      EXPECT_EQ(w.i, all.imax) << c.name << ", " << g.px << " x " << g.py;
      EXPECT_EQ(w.j, all.jmax) << c.name << ", " << g.px << " x " << g.py;
      EXPECT_EQ(w.k, all.kmax) << c.name << ", " << g.px << " x " << g.py;
      EXPECT_TRUE(w.a == all.phimax || (std::isnan(w.a) && std::isnan(all.phimax))) << c.name;
      EXPECT_EQ(w.b, all.phioldmax) << c.name;
    }
  }
  EXPECT_EQ(first_largest({no_pick(), no_pick()}).v, -HUGE_VAL);
  EXPECT_EQ(first_largest({{std::nan(""), 1, 1, 1, 0, 0}, {0.0, 3, 1, 1, 0, 0}}).i, 3);
}

TEST(Ranks, CutPlanesFromThePartsAreTheWholeMeshs) {
  for (int n : {1, 2, 6}) {  // cells along each axis: one-cell axes cut through their one cell
    State whole = cells(n + 1, n, n + 2);
    for (std::size_t c = 0; c < whole.cells(); ++c) whole.phi[c] = double(c) + 0.5;
    const Planes want = planes_of(whole);
    for (const Part& g : {grid(2, 2, 1, n + 1, n), grid(4, 1, 1, n + 1, n), grid(3, std::min(3, n + 1), 1, n + 1, n)}) {
      Planes got = empty_planes(n + 1, n, n + 2);
      for (int p = 0; p < 9; ++p) std::fill(plane_of(got, p).begin(), plane_of(got, p).end(), -1.0);
      for (int rank = 0; rank < g.ranks; ++rank) {
        const State part = part_of(whole, g, rank);
        const Window w = window_of(g, rank);
        each_cut_cell(n + 1, n, n + 2, w.i0, w.j0, w.nx, w.ny, [&](int p, std::size_t at, int i, int j, int k) {
          EXPECT_EQ(plane_of(got, p)[at], -1.0) << "slot written twice";
          plane_of(got, p)[at] = part.phi[part.cel(i, j, k)];
        });
      }
      for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(got.xy[p], want.xy[p]) << n << ": xy " << p;
        EXPECT_EQ(got.xz[p], want.xz[p]) << n << ": xz " << p;
        EXPECT_EQ(got.yz[p], want.yz[p]) << n << ": yz " << p;
      }
    }
  }
}
