// The partition of the mesh over ranks: the grid of parts the x-y plane is
// cut into, and the window of cells each rank holds.
#pragma once

#include "state/state.h"

namespace kvar {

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

}  // namespace kvar
