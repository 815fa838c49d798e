/*
 * Builds each axis as 1-based arrays of edges and centres, adding equal cells interval by
 * interval, and fills the cross-section and source arrays cell by cell. start_axis must empty an
 * axis before intervals are added to it. fill_cells gives every cell the background values, and
 * apply_region then overwrites the cells whose centres lie in a box or in a cylinder along z. A
 * later region therefore wins over an earlier one in the cells they share.
 */
#include "input/mesh.h"

#include <algorithm>
#include <cmath>

namespace kvar {

namespace {

struct AxisRef {
  int* n;
  std::vector<double>* e;  // edges [1..n+1]
  std::vector<double>* c;  // centres [1..n]
};

AxisRef axis_ref(State& s, int axis) {
  switch (axis) {
    case ax_x: return {&s.nx, &s.xe, &s.xc};
    case ax_y: return {&s.ny, &s.ye, &s.yc};
    default: return {&s.nz, &s.ze, &s.zc};
  }
}

// Whether the column (i, j) lies in the region's cross-section: the box's
// x-y rectangle, or the cylinder's disc (x2 <= 0: centre (x1, y1), radius |x2|).
bool in_section(const State& s, const double r[9], int i, int j) {
  const double x1 = r[0], x2 = r[1], y1 = r[2], y2 = r[3];
  const double xc = s.xc[std::size_t(i)], yc = s.yc[std::size_t(j)];
  // Box bounds are inclusive. x2 == 0 falls through to a disc of radius 0, which takes only
  // centres exactly at (x1, y1). Example: a disc at (2, 3) with x2 = -1 takes the centre (2.5,
  // 3.5), which lies at distance 0.71.
  if (x2 > 0) return x1 <= xc && xc <= x2 && y1 <= yc && yc <= y2;
  const double d = std::sqrt((xc - x1) * (xc - x1) + (yc - y1) * (yc - y1));
  return d <= std::fabs(x2);
}

bool in_height(const State& s, const double r[9], int k) {
  return r[4] <= s.zc[std::size_t(k)] && s.zc[std::size_t(k)] <= r[5];
}

}  // namespace

int axis_cells(const State& s, int axis) { return axis == ax_x ? s.nx : axis == ax_y ? s.ny : s.nz; }

bool cells_have_width(const State& s, int axis, int first) {
  const std::vector<double>& e = axis == ax_x ? s.xe : axis == ax_y ? s.ye : s.ze;
  // The negated comparison also rejects a NaN edge.
  for (int n = first; n <= axis_cells(s, axis); ++n)
    if (!(e[std::size_t(n) + 1] > e[std::size_t(n)]) || !std::isfinite(e[std::size_t(n) + 1])) return false;
  return true;
}

void start_axis(State& s, int axis) {
  AxisRef a = axis_ref(s, axis);
  // The centres keep only slot 0, so the first cell added lands at index 1 in both arrays.
  a.e->assign(2, 0.0);  // slot 0 unused, edge 1 at 0
  a.c->assign(1, 0.0);
  *a.n = 0;
}

void add_interval(State& s, int axis, double width, int cells) {
  AxisRef a = axis_ref(s, axis);
  if (cells <= 0) return;
  // Example: width 3 in 4 cells from edge 0 gives h = 0.75, edges 0.75, 1.5, 2.25, 3 and centres
  // 0.375, 1.125, 1.875, 2.625.
  const double h = width / double(cells);
  std::vector<double>& e = *a.e;
  std::vector<double>& c = *a.c;
  e.reserve(e.size() + std::size_t(cells));
  c.reserve(c.size() + std::size_t(cells));
  for (int q = 0; q < cells; ++q) {
    // n is the new cell's index, and e[n] is its left edge, already in place.
    const std::size_t n = std::size_t(++*a.n);
    e.push_back(e[n] + h);      // e[n + 1]
    c.push_back(e[n] + 0.5 * h);  // c[n]
  }
}

void fill_cells(State& s, double sigt, double sigs, double q) {
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        s.sigt[c] = sigt;
        s.sigs[c] = sigs;
        s.qext[c] = q;
      }
}

bool in_region(const State& s, const double r[9], int i, int j, int k) {
  return in_section(s, r, i, j) && in_height(s, r, k);
}

// Counts every cell it writes, including cells an earlier region had already taken.
long apply_region(State& s, const double r[9]) {
  long taken = 0;
  for (int i = 1; i <= s.nx; ++i)
    for (int j = 1; j <= s.ny; ++j) {
      if (!in_section(s, r, i, j)) continue;  // the distance once per column
      for (int k = 1; k <= s.nz; ++k) {
        if (!in_height(s, r, k)) continue;
        const std::size_t c = s.cel(i, j, k);
        s.qext[c] = r[8];
        s.sigt[c] = r[6];
        s.sigs[c] = r[7];
        ++taken;
      }
    }
  return taken;
}

}  // namespace kvar
