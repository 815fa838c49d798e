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

// Cells along an axis so far.
int axis_cells(const State& s, int axis);
// True when the cells from `first` on have edges that increase and stay finite.
bool cells_have_width(const State& s, int axis, int first);

}  // namespace kvar
