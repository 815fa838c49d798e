// The ray tracer: integrals of a cell-wise source times e^(-tau) along
// straight rays through the tensor mesh, cell by cell. Along a segment of
// length L in a cell the source s adds s e^(-tau_in) (1 - e^(-sigt L)) / sigt.
// A reflecting face is unfolded into a mirror image of the mesh; where both
// faces of an axis reflect, the images stop after `images` copies per side.
// Used by the first-collision mode and by the detectors.
#pragma once

#include <vector>

#include "quadrature/ordinates.h"
#include "state/state.h"

namespace kvar {

// What a ray reads of a cell: sigt and the source it integrates.
struct RayCell {
  double sig, src;
};

// The mesh as rays see it: edges along each axis, which faces reflect, and
// the cells packed in the mesh's own order (i fastest).
struct RayMesh {
  int n[3];
  const double* e[3];  // edges [1..n+1] of each axis
  bool lo[3], hi[3];   // the low and high face of each axis reflect
  int images;
  std::vector<RayCell> cells;
};

RayMesh ray_mesh(const State& s, int images);
// Packs sigt and a source (one value per cell, State::cel order) for the rays.
void pack(RayMesh& m, const State& s, const Field& src);

// The cell of x along an axis: e[c] <= x < e[c+1], the last cell for x at the far edge.
int cell_of(const double* e, int n, double x);

struct Box {
  double lo[3], hi[3];
};
// The bounding box of the cells where src is not 0 and of their mirror
// images; false when there are none.
bool source_box(const RayMesh& m, const State& s, const Field& src, Box& box);

struct RayCount {
  long long rays = 0, steps = 0;
};

// The integrals of the packed source along n rays from r (in cell c0), each
// up to its tmax, into out.
void trace_rays(const RayMesh& m, const double r[3], const int c0[3], int n, const double (*om)[3],
                const double* tmax, double* out, long long& steps);

// The flux at r from the packed source within the box b, over the directions
// from r toward b: N x N Gauss-Legendre points (x, w) in two angles on each
// face of b that r sees (all six from inside or on the surface).
double toward_box(const RayMesh& m, const Box& b, const double r[3], const std::vector<double>& x,
                  const std::vector<double>& w, RayCount& count);


}  // namespace kvar
