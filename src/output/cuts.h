// The nine cut files: phi on the mid-planes and the outer cell layers.
#pragma once

#include <string>
#include <vector>

#include "run/ranks.h"
#include "state/state.h"
#include "text/files.h"

namespace kvar {

// phi on the nine cut planes of the whole mesh (NX x NY x NZ cells), each
// cut through three cells along its normal: the middle one (N / 2, or 1 on
// an axis of one cell), the first and the last. xy[c] by [(j-1) NX + i-1],
// xz[c] by [(k-1) NX + i-1], yz[c] by [(k-1) NY + j-1]; c = 0 middle, 1
// first, 2 last.
struct Planes {
  int NX = 0, NY = 0, NZ = 0;
  std::vector<double> xy[3], xz[3], yz[3];
  std::vector<double> xc, yc, zc;  // the whole mesh's cell centres [1..N], slot 0 unused
};

// The cells of the planes that a window of the mesh holds (cells i0+1 ..
// i0+nx, j0+1 .. j0+ny, every k, of a whole mesh NX x NY x NZ), in the one
// order both the sender and the receiver of a part's planes walk them:
// f(plane, slot, i, j, k) with plane 0..8 (xy, then xz, then yz, middle,
// first, last in each), the slot in that plane and the window's own (i, j, k).
template <class F>
void each_cut_cell(int NX, int NY, int NZ, int i0, int j0, int nx, int ny, F f) {
  auto mid = [](int n) { return n / 2 > 0 ? n / 2 : 1; };
  const int at_k[3] = {mid(NZ), 1, NZ}, at_j[3] = {mid(NY), 1, NY}, at_i[3] = {mid(NX), 1, NX};
  for (int c = 0; c < 3; ++c)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) f(c, std::size_t(j0 + j - 1) * NX + std::size_t(i0 + i - 1), i, j, at_k[c]);
  for (int c = 0; c < 3; ++c) {
    const int j = at_j[c] - j0;
    if (j < 1 || j > ny) continue;
    for (int k = 1; k <= NZ; ++k)
      for (int i = 1; i <= nx; ++i) f(3 + c, std::size_t(k - 1) * NX + std::size_t(i0 + i - 1), i, j, k);
  }
  for (int c = 0; c < 3; ++c) {
    const int i = at_i[c] - i0;
    if (i < 1 || i > nx) continue;
    for (int k = 1; k <= NZ; ++k)
      for (int j = 1; j <= ny; ++j) f(6 + c, std::size_t(k - 1) * NY + std::size_t(j0 + j - 1), i, j, k);
  }
}

// Sized planes for a whole mesh, and the plane of each number 0..8.
Planes empty_planes(int NX, int NY, int NZ);
std::vector<double>& plane_of(Planes& p, int n);

// The planes of a state that holds the whole mesh.
Planes planes_of(const State& s);

// Writes the nine files from the planes.
void write_cuts(const Planes& p, Files& files);

// A cut-file line, (3(1X,E14.7)), from the two coordinates already in E14.7
// and the flux.
std::string cut_line(const std::string& a, const std::string& b, double f);

// The nine cut planes of the whole mesh on rank 0, gathered from the parts
// (other ranks get empty planes).
Planes gather_planes(const State& s, const Ranks& r);
// The cut planes of the run: the state's own in one process, else gathered.
Planes cut_planes(const State& s, const Ranks& r);

}  // namespace kvar
