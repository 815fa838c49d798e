// The ray tracer: integrals of a cell-wise source times e^(-tau) along
// straight rays through the tensor mesh. Along a segment of length L in a
// cell the source s adds s e^(-tau_in) (1 - e^(-sigt L)) / sigt. A ray walks
// cell by cell, or crosses whole boxes of equal cells, where the mesh merges
// into few (the same sum: a box's cells' terms add up to the box's term).
// A reflecting face is unfolded into a mirror image of the mesh; where both
// faces of an axis reflect, the images stop after `images` copies per side.
// Used by the first-collision mode and by the detectors.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quadrature/ordinates.h"
#include "state/state.h"

namespace kvar {

// What a ray reads of a cell: sigt and the source it integrates.
struct RayCell {
  double sig, src;
};

struct Box {
  double lo[3], hi[3];
};

// The packed cells merged into boxes of equal sigt and source: the boxes
// cover the mesh without overlap, each a block of whole cells. A ray that
// crosses a box whole needs one slab test instead of a step per cell.
struct RayBoxes {
  std::vector<double> lo[3], hi[3];  // [box] the box's low and high edge along each axis
  std::vector<RayCell> v;            // [box] what the box's cells hold
  std::size_t count() const { return v.size(); }
};

// The mesh as rays see it: edges along each axis, which faces reflect, and
// the cells packed in the mesh's own order (i fastest).
struct RayMesh {
  int n[3];
  const double* e[3];  // edges [1..n+1] of each axis
  bool lo[3], hi[3];   // the low and high face of each axis reflect
  int images;
  std::vector<RayCell> cells;
  // The cells of the unfolded mesh `reach` (the real mesh and the mirror
  // images toward a source) as boxes, when they are few enough to pay
  // (empty otherwise): rays that end within reach cross boxes, not cells.
  RayBoxes boxes;
  Box reach;
  bool walk_only = false;  // always step cell by cell (the baseline)
  // A source linear in each cell (pack_slopes): [cell] the source's change
  // per unit length along x, y, z, about its value at the cell's centre
  // (cells' src); empty: constant in each cell. Rays with slopes walk.
  std::vector<std::array<double, 3>> slope;
};

RayMesh ray_mesh(const State& s, int images);
// Packs sigt and a source (one value per cell, State::cel order) for the
// rays; the rays walk cell by cell until unfold_boxes.
void pack(RayMesh& m, const State& s, const Field& src);
// Gives the packed source a slope in each cell ([cell] in State::cel order):
// along a segment the source is then src + slope . (x - the cell's centre),
// integrated exactly against e^(-tau).
void pack_slopes(RayMesh& m, const State& s, const std::vector<std::array<double, 3>>& slope);

// The most boxes the rays cross in place of cells: a ray's slab test with a
// box costs a fraction of a cell step, in vector lanes, and a ray steps
// through about half the cells of the three axes. Each source box costs
// another pass over the boxes: at most source_box_limit of them.
std::size_t box_limit(const RayMesh& m);
constexpr std::size_t source_box_limit = 16;
// Merges the packed cells of the mesh and of its mirror images as far as
// `toward` into boxes of equal sigt and source, greedily (along i, then j,
// then k); false, leaving the rays to walk, where there would be more than
// box_limit(m) boxes or source_box_limit with a source.
bool unfold_boxes(RayMesh& m, const Box& toward);

// The cell of x along an axis: e[c] <= x < e[c+1], the last cell for x at the far edge.
int cell_of(const double* e, int n, double x);

// The bounding box of the cells where src is not 0 and of their mirror
// images; false when there are none.
bool source_box(const RayMesh& m, const State& s, const Field& src, Box& box);

struct RayCount {
  long long rays = 0, steps = 0;  // steps: cells or boxes crossed
};

// The integrals of the packed source along n rays from r (in cell c0), each
// up to its tmax, into out. The rays cross the boxes when the mesh has them,
// the cells otherwise; both give the same integrals but for the rounding
// (a box's source is summed in one term, not cell by cell).
void trace_rays(const RayMesh& m, const double r[3], const int c0[3], int n, const double (*om)[3],
                const double* tmax, double* out, long long& steps);

// The flux at r from the packed source within the box b, over the directions
// from r toward b: N x N Gauss-Legendre points (x, w) in two angles on each
// face of b that r sees (all six from inside or on the surface).
double toward_box(const RayMesh& m, const Box& b, const double r[3], const std::vector<double>& x,
                  const std::vector<double>& w, RayCount& count);


// The far-field form of the flux at r: each source box (equal sigt and
// source, mirror images too) cut into pieces small against their distance
// from r and at most a mean free path across, and each piece integrated as
// a volume, sum of q w e^(-tau) / (4 pi |r - r'|^2) over Gauss-Legendre
// points r' of two rules (n^3 points each), tau traced from r to each point.
// tau goes through the boxes, or cell by cell with walk_only (the same but
// for rounding). Where r is near or inside a source, where the mesh did not
// merge into boxes, or
// where the two rules differ by more than `tolerance` of the finer one
// (a shadow edge across the source's view), false: toward_box then.
struct SourcePoints {
  std::vector<double> x[2], w[2];  // the coarse and the fine rule on [-1, 1]
  double tolerance;
};
SourcePoints source_points(int coarse, int fine, double tolerance);
// A piece is at most 1/far_ratio of its distance across; at most most_pieces per point.
constexpr double far_ratio = 4;
constexpr std::size_t most_pieces = 8;
bool from_source_points(const RayMesh& m, const double r[3], const SourcePoints& rules, RayCount& count,
                        double& flux);

// e = e^(-x) and em1 = e^(-x) - 1 for x >= 0 (x above 700 taken as 700),
// within a few units in the last place of std::exp and std::expm1, with no
// call and no branch, so that loops over many x go in vector lanes:
// e^(-x) = 2^k e^r with k the integer nearest -x / ln 2, |r| <= ln 2 / 2, and
// e^r - 1 by its Taylor series to r^13.
inline void exp_neg(double x, double& e, double& em1) {
  x = x < 700 ? x : 700;
  const double shift = 0x1.8p52, log2e = 0x1.71547652b82fep0;
  const double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33;  // ln2_hi k is exact
  const double t = -x * log2e + shift, kf = t - shift;
  const double r = (-x - kf * ln2_hi) - kf * ln2_lo;
  double p = 1.0 / 6227020800;  // 1 / 13!
  p = p * r + 1.0 / 479001600;
  p = p * r + 1.0 / 39916800;
  p = p * r + 1.0 / 3628800;
  p = p * r + 1.0 / 362880;
  p = p * r + 1.0 / 40320;
  p = p * r + 1.0 / 5040;
  p = p * r + 1.0 / 720;
  p = p * r + 1.0 / 120;
  p = p * r + 1.0 / 24;
  p = p * r + 1.0 / 6;
  p = p * r + 0.5;
  const double q = r + r * r * p;  // e^r - 1
  std::int64_t tb, sb;
  std::memcpy(&tb, &t, 8);
  std::memcpy(&sb, &shift, 8);
  const std::int64_t bits = (tb - sb + 1023) << 52;  // 2^k
  double s;
  std::memcpy(&s, &bits, 8);
  e = s + s * q;
  em1 = s * q + (s - 1);
}

}  // namespace kvar
