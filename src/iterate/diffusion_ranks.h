// The diffusion solve of a run split over ranks: each rank's rows of the
// operator on its part, solved together by hypre's structured-grid
// conjugate gradients with its PFMG multigrid as the preconditioner (an MPI
// build with hypre; elsewhere a run over ranks has no accelerated iteration).
#pragma once

#include <memory>

#include "iterate/diffusion.h"

namespace kvar {

// The solver over every rank's part of d's operator (the part's rows and
// the couplings across its edges); every rank calls it together.
std::shared_ptr<RankSolver> make_rank_solver(const Diffusion& d, const State& s, const Ranks& r);

// Solves A x = bv (bv per cell, already times the volume) from x = 0 until
// the residual falls by rtol or maxit iterations; sets d.iterations.
void solve_over_ranks(Diffusion& d, const Field& bv, Field& x, double rtol, int maxit);

}  // namespace kvar
