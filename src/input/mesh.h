// The mesh and the cell data, built while the deck is read.
#pragma once

#include "state/state.h"

namespace kvar {

enum Axis { ax_x, ax_y, ax_z };

// Empties an axis: first edge at 0, no cells.
void start_axis(State& s, int axis);
// Adds `cells` equal cells of total width `width` to an axis; cells <= 0 adds
// none. The caller has checked the axis's capacity.
void add_interval(State& s, int axis, double width, int cells);
// Gives every cell of the mesh the background values (the arrays are sized).
void fill_cells(State& s, double sigt, double sigs, double q);
// Applies one region entry: x1 x2 y1 y2 z1 z2 sigt sigs q (x2 <= 0: a
// cylinder along z about (x1, y1) with radius |x2|). Returns the number of
// cells it took.
long apply_region(State& s, const double r[9]);
// True when the centre of cell (i, j, k) lies in the region.
bool in_region(const State& s, const double r[9], int i, int j, int k);

// The grid of parts for a run over `ranks` processes on a mesh of NX x NY
// columns: px x py parts, no more than the ranks, nor than the columns along
// each axis. The most parts, then those with the shortest edges (the least
// to pass on), then the fewest along x. A grid asked for (ask[0] x ask[1]) is
// taken as it is if it fits, else the result is false.
bool choose_grid(int ranks, int NX, int NY, const int ask[2], int& px, int& py);
// The first cell (0-based) of part c of n over a run of N cells; the parts
// differ by one cell at most, the larger ones first.
int part_start(int N, int n, int c);
// The window of cells rank `rank` holds in a part grid (none beyond the grid).
struct Window {
  int i0, j0, nx, ny;
};
Window window_of(const Part& p, int rank);
// Once the x and y axes are read: picks the grid, keeps the whole axes in
// s.part and cuts the state's x and y axes down to this rank's part. False
// when the grid asked for does not fit the mesh.
bool split_mesh(State& s);

// Cells along an axis so far.
int axis_cells(const State& s, int axis);
// True when the cells from `first` on have edges that increase and stay finite.
bool cells_have_width(const State& s, int axis, int first);

}  // namespace kvar
