#include "input/mesh.h"

#include <cmath>

#include "state/state.h"

namespace kvar {

namespace {

struct AxisRef {
  int* n;
  double* e;  // edges [1..n+1]
  double* c;  // centres [1..n]
  int cap;
};

AxisRef axis_ref(int axis) {
  switch (axis) {
    case ax_x: return {&st->nx, st->xe, st->xc, mxc};
    case ax_y: return {&st->ny, st->ye, st->yc, myc};
    default: return {&st->nz, st->ze, st->zc, mzc};
  }
}

}  // namespace

int axis_cells(int axis) { return *axis_ref(axis).n; }
int axis_capacity(int axis) { return axis_ref(axis).cap; }
bool cells_have_width(int axis, int first) {
  AxisRef a = axis_ref(axis);
  for (int n = first; n <= *a.n; ++n)
    if (!(a.e[n + 1] > a.e[n]) || !std::isfinite(a.e[n + 1])) return false;
  return true;
}

void start_axis(int axis) {
  AxisRef a = axis_ref(axis);
  a.e[1] = 0.0;
  *a.n = 0;
}

void add_interval(int axis, double width, int cells) {
  AxisRef a = axis_ref(axis);
  if (cells <= 0) return;
  if (cells > a.cap - *a.n) fail("capacità dell'asse superata");
  double h = width / double(cells);
  for (int c = 0; c < cells; ++c) {
    int n = ++*a.n;
    a.e[n + 1] = a.e[n] + h;
    a.c[n] = a.e[n] + 0.5 * h;
  }
}

void fill_cells(double sigt, double sigs, double q) {
  for (int k = 1; k <= st->nz; ++k)
    for (int j = 1; j <= st->ny; ++j)
      for (int i = 1; i <= st->nx; ++i) {
        std::size_t c = cel(i, j, k);
        st->sigt[c] = sigt;
        st->sigs[c] = sigs;
        st->qext[c] = q;
      }
}

namespace {

// Whether the column (i, j) lies in the region's cross-section: the box's
// x-y rectangle, or the cylinder's disc (x2 <= 0: centre (x1, y1), radius |x2|).
bool in_section(const double r[9], int i, int j) {
  const double x1 = r[0], x2 = r[1], y1 = r[2], y2 = r[3];
  const double xc = st->xc[i], yc = st->yc[j];
  if (x2 > 0) return x1 <= xc && xc <= x2 && y1 <= yc && yc <= y2;
  const double d = std::sqrt((xc - x1) * (xc - x1) + (yc - y1) * (yc - y1));
  return d <= std::fabs(x2);
}

bool in_height(const double r[9], int k) { return r[4] <= st->zc[k] && st->zc[k] <= r[5]; }

}  // namespace

bool in_region(const double r[9], int i, int j, int k) { return in_section(r, i, j) && in_height(r, k); }

long apply_region(const double r[9]) {
  long taken = 0;
  for (int i = 1; i <= st->nx; ++i)
    for (int j = 1; j <= st->ny; ++j) {
      if (!in_section(r, i, j)) continue;  // the distance once per column
      for (int k = 1; k <= st->nz; ++k) {
        if (!in_height(r, k)) continue;
        std::size_t c = cel(i, j, k);
        st->qext[c] = r[8];
        st->sigt[c] = r[6];
        st->sigs[c] = r[7];
        ++taken;
      }
    }
  return taken;
}

}  // namespace kvar
