/*
 * Splits the mesh's x-y plane over ranks: choose_grid picks the px x py grid, part_start and
 * window_of give a rank its block of columns, and split_mesh applies both to a State, keeping the
 * whole axes in s.part and narrowing the state's own to the rank's part.
 */
#include "state/partition.h"

#include <algorithm>
#include <cmath>

namespace kvar {

bool choose_grid(int ranks, int NX, int NY, const int ask[2], int& px, int& py) {
  // Only when both axes are asked for; a zero in either lets the search pick.
  if (ask[0] > 0 && ask[1] > 0) {
    px = ask[0];
    py = ask[1];
    return long(px) * py <= ranks && px <= NX && py <= NY;
  }
  px = py = 1;
  double edge = HUGE_VAL;
  for (int a = 1; a <= ranks && a <= NX; ++a)
    for (int b = 1; long(a) * b <= ranks && b <= NY; ++b) {
      // The longest edges of a part along x and y, in cells.
      const double e = double((NX + a - 1) / a) + double((NY + b - 1) / b);
      // A tie in parts changes only on strictly shorter edges, so among equals the smallest a,
      // found first, stays. With 4 ranks on 50 x 50: 1x4 and 4x1 give 63, 2x2 gives 50.
      if (long(a) * b > long(px) * py || (long(a) * b == long(px) * py && e < edge)) {
        px = a;
        py = b;
        edge = e;
      }
    }
  return true;
}

int part_start(int N, int n, int c) {
  // With N 10 and n 3: base 3, more 1, starts 0, 4, 7, 10.
  const int base = N / n, more = N % n;  // the first `more` parts take one cell more
  return c * base + std::min(c, more);
}

Window window_of(const Part& p, int rank) {
  if (rank >= p.px * p.py) return {0, 0, 0, 0};
  const int cx = rank % p.px, cy = rank / p.px;
  const int i0 = part_start(p.NX, p.px, cx), j0 = part_start(p.NY, p.py, cy);
  return {i0, j0, part_start(p.NX, p.px, cx + 1) - i0, part_start(p.NY, p.py, cy + 1) - j0};
}

bool split_mesh(State& s) {
  Part& p = s.part;
  p.NX = s.nx;
  p.NY = s.ny;
  if (!choose_grid(p.ranks, s.nx, s.ny, p.ask, p.px, p.py)) return false;
  p.xe = s.xe;
  p.ye = s.ye;
  p.xc = s.xc;
  p.yc = s.yc;
  p.idle = p.rank >= p.px * p.py;
  p.cx = p.idle ? 0 : p.rank % p.px;
  p.cy = p.idle ? 0 : p.rank / p.px;
  const Window win = window_of(p, p.rank);
  p.i0 = win.i0;
  p.j0 = win.j0;
  const int nx = win.nx, ny = win.ny;
  // The part's edges [1..n+1] and centres [1..n]: the same doubles as the whole's.
  auto cut = [](const std::vector<double>& e, const std::vector<double>& c, int o, int n, std::vector<double>& pe,
                std::vector<double>& pc) {
    pe.assign(e.begin() + o, e.begin() + o + n + 2);
    pe[0] = 0;
    pc.assign(c.begin() + o, c.begin() + o + n + 1);
    pc[0] = 0;
  };
  cut(p.xe, p.xc, p.i0, nx, s.xe, s.xc);
  cut(p.ye, p.yc, p.j0, ny, s.ye, s.yc);
  s.nx = nx;
  s.ny = ny;
  return true;
}

}  // namespace kvar
