// The mesh and the cell data, built while the deck is read.
#pragma once

namespace kvar {

enum Axis { ax_x, ax_y, ax_z };

// Empties an axis: first edge at 0, no cells.
void start_axis(int axis);
// Adds `cells` equal cells of total width `width` to an axis; cells <= 0 adds none.
// The caller has checked the capacity; passing it still ends the run.
void add_interval(int axis, double width, int cells);
// Gives every cell of the mesh the background values.
void fill_cells(double sigt, double sigs, double q);
// Applies one region entry: x1 x2 y1 y2 z1 z2 sigt sigs q (x2 <= 0: a
// cylinder along z about (x1, y1) with radius |x2|). Returns the number of
// cells it took.
long apply_region(const double r[9]);
// True when the centre of cell (i, j, k) lies in the region.
bool in_region(const double r[9], int i, int j, int k);

// Cells along an axis so far, and the capacity of an axis.
int axis_cells(int axis);
int axis_capacity(int axis);
// True when the cells from `first` on have edges that increase and stay finite.
bool cells_have_width(int axis, int first);

}  // namespace kvar
