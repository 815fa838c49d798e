// The problem state: every array and counter of one problem, sized from its
// deck, passed by reference to every stage. Indices run from 1 as in the
// method's notation; the one-dimensional arrays keep an unused slot 0, the
// multi-dimensional ones are reached through the index functions below.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "state/field.h"
#include "text/failure.h"

namespace kvar {

// The default capacities: a deck beyond them is refused unless the limits
// are lifted (--no-limits), and then memory alone bounds the mesh.
constexpr int mxc = 50;    // cells along x
constexpr int myc = 50;    // cells along y
constexpr int mzc = 110;   // cells along z
constexpr int mdir = 2048;  // directions the arrays hold: S8 has 80, a product set at most 8 x 16 x 16

// The six faces of the box, in the order of bc and of every table by face.
inline constexpr const char* face_name[6] = {"x=0", "x=X", "y=0", "y=Y", "z=0", "z=Z"};

// The part of the mesh a process holds: the whole of it, unless the run is
// split over ranks. Then the x-y plane is cut into a grid of px x py parts,
// each with every z of its columns: local cell (i, j, k) is cell
// (i0 + i, j0 + j, k) of the whole mesh.
struct Part {
  // Asked for before the deck is read.
  int ranks = 1, rank = 0;  // processes of the run, and this one
  int ask[2] = {0, 0};      // the grid px x py wanted; 0: the reader picks
  // Set once the x and y axes are read.
  int px = 1, py = 1;  // parts along x and y; ranks from px x py on hold none
  int cx = 0, cy = 0;  // this part's place in the grid (rank = cy px + cx)
  int NX = 0, NY = 0;  // cells of the whole mesh along x and y
  int i0 = 0, j0 = 0;  // cells of the whole mesh before this part's
  bool idle = false;   // a rank beyond the grid: no cells
  // The whole mesh's x and y edges [1..N+1] and centres [1..N] (split runs only).
  std::vector<double> xe, ye, xc, yc;

  bool split() const { return ranks > 1; }
  // Whether the box's face f (0..5: x=0, x=X, y=0, y=Y, z=0, z=Z) is on this part.
  bool has_face(int f) const {
    if (idle) return false;
    switch (f) {
      case 0: return cx == 0;
      case 1: return cx == px - 1;
      case 2: return cy == 0;
      case 3: return cy == py - 1;
      default: return true;
    }
  }
};

// The spatial scheme: diamond difference with its fix-up, or linear
// discontinuous (trilinear in each cell, upwind between cells).
enum class Scheme { dd, ld };

struct State {
  // Counts and controls, from the deck and the ordinate set.
  int nx = 0, ny = 0, nz = 0;  // cells along x, y, z
  int nord = 0;                // quadrature order N
  // A product set (--quadrature=PxA) in place of the level-symmetric set of
  // order nord: `polar` Gauss-Legendre polar cosines per hemisphere times
  // `azimuths` azimuths per octant. 0: the level-symmetric set.
  int polar = 0, azimuths = 0;
  int ndir = 0, ndoct = 0;     // directions, directions per octant
  double bc[7] = {};           // [1..6] boundary values: x=0, x=X, y=0, y=Y, z=0, z=Z
  double tol = 0;              // convergence tolerance

  // Mesh. Edges [1..n+1], centres [1..n]; slot 0 unused.
  std::vector<double> xe, ye, ze;
  std::vector<double> xc, yc, zc;

  // Cell data, nx * ny * nz, (i, j, k) through cel(), i fastest.
  Field sigt;    // total cross section
  Field sigs;    // scattering cross section
  Field qext;    // fixed isotropic source
  Field src;     // total isotropic source seen by the sweep
  Field phi;     // scalar flux of the latest sweep
  Field phiold;  // scalar flux of the previous pass
  Field older;   // scalar flux two passes back, where plain passes keep it (each cell's own rate)

  // Direction set [1..mdir]: cosines, weight, mirror indices.
  double mu[mdir + 1] = {}, eta[mdir + 1] = {}, xi[mdir + 1] = {}, w[mdir + 1] = {};
  int irefx[mdir + 1] = {}, irefy[mdir + 1] = {}, irefz[mdir + 1] = {};

  // Boundary face stores, angular flux per face cell and direction, the
  // direction fastest (stride ndir).
  Field fxlo, fxhi;  // ny x nz x ndir, (j, k, m) through fsx()
  Field fylo, fyhi;  // nx x nz x ndir, (i, k, m) through fsy()
  Field fzlo, fzhi;  // nx x ny x ndir, (i, j, m) through fsz()

  // The part of the mesh this state holds (all of it in one process): nx and
  // ny above, and the x and y edges and centres, are the part's.
  Part part;

  // The linear discontinuous scheme (Scheme::ld). In each cell the flux and
  // the source are trilinear, given by their values at the cell's eight
  // corners, corner q = a + 2b + 4c with a, b, c = 0 at the low and 1 at the
  // high end along x, y, z. phi and src then hold the cell averages (the
  // mean of the corners), and the face stores above the face averages.
  Scheme scheme = Scheme::dd;
  Field phin;  // 8 x nx ny nz, (q, cell): corner values of phi, the corner fastest
  Field srcn;  // 8 x nx ny nz, (q, cell): corner values of src
  // Corner values of the angular flux on the box's faces, 4 per face cell
  // and direction, (p, m, face cell) through lds() with p = u + 2v for the
  // low (0) or high (1) end along the face's first and second axes ((y, z)
  // on an x face, (x, z) on a y face, (x, y) on a z face).
  Field gxlo, gxhi, gylo, gyhi, gzlo, gzhi;
  // The entry of corner p of direction m in a corner store, from the face
  // cell's entry `at` of direction 1 in the averaged store (fsx, fsy, fsz).
  static std::size_t lds(std::size_t at, int m, int p) { return 4 * (at + std::size_t(m - 1)) + std::size_t(p); }

  // Cell (i, j, k), 1-based, i fastest, then j, then k.
  std::size_t cel(int i, int j, int k) const {
    return std::size_t(i - 1) + std::size_t(nx) * (std::size_t(j - 1) + std::size_t(ny) * std::size_t(k - 1));
  }
  std::size_t cells() const { return std::size_t(nx) * std::size_t(ny) * std::size_t(nz); }
  // Face stores: direction fastest, then the two face-cell indices.
  std::size_t fsx(int j, int k, int m) const {  // fxlo, fxhi: (j, k, m)
    return std::size_t(m - 1) + std::size_t(ndir) * (std::size_t(j - 1) + std::size_t(ny) * std::size_t(k - 1));
  }
  std::size_t fsy(int i, int k, int m) const {  // fylo, fyhi: (i, k, m)
    return std::size_t(m - 1) + std::size_t(ndir) * (std::size_t(i - 1) + std::size_t(nx) * std::size_t(k - 1));
  }
  std::size_t fsz(int i, int j, int m) const {  // fzlo, fzhi: (i, j, m)
    return std::size_t(m - 1) + std::size_t(ndir) * (std::size_t(i - 1) + std::size_t(nx) * std::size_t(j - 1));
  }
};

// The store of face f (0..5: x=0, x=X, y=0, y=Y, z=0, z=Z).
inline Field& store_of(State& s, int f) {
  Field* all[6] = {&s.fxlo, &s.fxhi, &s.fylo, &s.fyhi, &s.fzlo, &s.fzhi};
  return *all[f];
}
inline const Field& store_of(const State& s, int f) { return store_of(const_cast<State&>(s), f); }
// The corner store of face f (the linear discontinuous scheme).
inline Field& corners_of(State& s, int f) {
  Field* all[6] = {&s.gxlo, &s.gxhi, &s.gylo, &s.gyhi, &s.gzlo, &s.gzhi};
  return *all[f];
}
inline const Field& corners_of(const State& s, int f) { return corners_of(const_cast<State&>(s), f); }

// The one walk over a face store: for each cell (u, v) of face f, v outer
// and u inner ((j, k) on an x face, (i, k) on a y face, (i, j) on a z face),
// fn(u, v, at, cell) with `at` the store's entry of the cell's first
// direction (direction m at at + m - 1) and `cell` the mesh cell next to the
// face.
template <class F>
void each_face_cell(const State& s, int f, F&& fn) {
  const int a = f / 2;
  const bool high = f % 2 == 1;
  const int n1 = a == 0 ? s.ny : s.nx, n2 = a == 2 ? s.ny : s.nz;
  for (int v = 1; v <= n2; ++v)
    for (int u = 1; u <= n1; ++u) {
      if (a == 0)
        fn(u, v, s.fsx(u, v, 1), s.cel(high ? s.nx : 1, u, v));
      else if (a == 1)
        fn(u, v, s.fsy(u, v, 1), s.cel(u, high ? s.ny : 1, v));
      else
        fn(u, v, s.fsz(u, v, 1), s.cel(u, v, high ? s.nz : 1));
    }
}

// Sizes the cell arrays and the face stores for the mesh and the order of
// the state (every element zero). The caller has checked that they fit.
void size_arrays(State& s);

// Sizes the linear discontinuous scheme's corner arrays (every element zero).
void size_corners(State& s);

// Bytes the state's arrays take for a mesh and a direction count.
double state_bytes(double nx, double ny, double nz, int ndir);
// Bytes of memory a run may take: what the system says is available.
double available_memory();

}  // namespace kvar
