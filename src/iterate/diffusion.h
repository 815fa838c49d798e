// The diffusion equation of the problem, -div(D grad x) + sigma_a x = b,
// cell-centred on the tensor mesh (seven-point, harmonic-mean face
// coefficients, Marshak condition on the vacuum and inflow faces, no flow
// through the reflecting ones), and its solver: conjugate gradients
// preconditioned by a multigrid V-cycle whose coarse levels join 2 x 2 x 2
// cells. It serves the accelerated iteration, which needs the correction to
// the smooth part of the error, so the solve is loose on purpose.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "run/ranks.h"
#include "state/state.h"

namespace kvar {

// One level of the hierarchy: a seven-point operator on an n[0] x n[1] x n[2]
// grid of cells, x fastest. gx[c] couples cell c with c + 1 along x (0 on the
// last cell of a row), likewise gy, gz; a is the diagonal.
struct DiffusionLevel {
  int n[3];
  Field a, gx, gy, gz;
  Field x, b, r;  // work: solution, right-hand side, residual
};

struct RankSolver;  // the solve over ranks (iterate/diffusion_ranks.cpp)

struct Diffusion {
  // levels[0] is the mesh itself; its work vectors serve the conjugate
  // gradients too: b the residual, x the preconditioned residual, r the
  // operator applied to the search direction.
  std::vector<DiffusionLevel> levels;
  Field p;                             // conjugate gradient search direction, one value per cell
  std::vector<double> xw, yw, zw;      // cell widths along each axis, from 0
  int iterations = 0;                  // of the last solve
  // A run split over ranks: the coupling of each cell on a side edge of the
  // part with the cell beyond it, per side in beyond_edges' order (empty
  // where the box ends), and the solver that works over every rank's part.
  // The levels then hold the part's own rows only.
  std::array<Field, 4> edge;
  std::shared_ptr<RankSolver> ranks;
};

// Whether this build solves the diffusion equation over ranks (an MPI build
// with hypre), so that --accelerate runs over several processes.
bool diffusion_over_ranks();

// The operator of the problem: D = 1 / (3 sigt), with sigt floored in voids
// so that D stays finite, and sigma_a = sigt - sigs floored at 0.
// Over ranks (s.part split) every rank calls it together.
void setup_diffusion(Diffusion& d, const State& s, const Ranks& r = Ranks{});

// Solves the equation for the source density b (per unit volume, State::cel
// order) into x, from x = 0, until the residual falls by rtol or maxit
// iterations. The result does not depend on the number of threads; over
// ranks every rank calls it together, and the result depends on the ranks'
// count in its last digits.
void solve_diffusion(Diffusion& d, const Field& b, Field& x, double rtol, int maxit);

// The residual b V - A x of the finest level, for tests.
double diffusion_residual(Diffusion& d, const Field& b, const Field& x);

}  // namespace kvar
