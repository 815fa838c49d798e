// The Krylov iteration (--accelerate).
//
// With a linear sweep the scattering iteration is a linear system: the flux
// (the linear discontinuous scheme's at every cell corner, diamond
// difference's cell averages) and the angular flux the reflecting faces keep
// from one sweep to the next form x, and a sweep from x is T(x) = K x + b.
// GMRES solves (I - K) x = b, preconditioned on the right by the diffusion
// correction of the accelerated iteration (I + P D^-1 sigma_s R: the change
// of the cell averages drives a diffusion solve whose answer is added to
// every flux unknown of the cell and to the stored angular flux of the
// boundary cells). Each GMRES step costs a sweep of the homogeneous problem
// and a diffusion solve.
//
// Diamond difference is linear where its fix-up switches no axis: the
// accelerated iteration (DSA with Anderson) hands its iterate over once its
// passes switch none, and GMRES then sweeps without the fix-up, its passes
// watching where the fix-up would switch (its answer is the fix-up's where
// none would).
//
// The run ends the program's way: every cycle of GMRES steps is followed by
// a pass, a sweep from the current x, whose change of the cell averages is
// Errphi; the run ends at the first such pass with Errphi < tol (one pass,
// also with --relative: a sweep with no fix-up switch hides no lull). GMRES
// is written here rather than taken from hypre: the build without MPI has no
// hypre and must run it too, and its inner products add up in a fixed order,
// so that a run's answer is the same from one run to the next.
#pragma once

#include "iterate/accelerate.h"

namespace kvar {

// Passes of the Krylov iteration from the seeded state, or from the flux
// and the stores in the state (diamond difference, after the accelerated
// iteration's passes), numbered on from the record's.
Accelerated krylov_passes(Iteration& it, bool from_state = false);

}  // namespace kvar
