// The Krylov iteration (--accelerate with the linear discontinuous scheme).
//
// With a linear scheme the scattering iteration is a linear system: the
// flux at every cell corner, and the angular flux the reflecting faces keep
// from one sweep to the next, form x, and a sweep from x is T(x) = K x + b.
// GMRES solves (I - K) x = b, preconditioned on the right by the diffusion
// correction of the accelerated iteration (I + P D^-1 sigma_s R: the change
// of the cell averages drives a diffusion solve whose answer is added to
// every corner and to the stored angular flux of the boundary cells). Each
// GMRES step costs a sweep of the homogeneous problem and a diffusion solve.
//
// The run ends the program's way: every cycle of GMRES steps is followed by
// a pass, a sweep from the current x, whose change of the cell averages is
// Errphi; the run ends at the first such pass with Errphi < tol (one pass,
// also with --relative: the scheme has no fix-up whose switches could hide
// a lull). GMRES is written here: the runs that use it have no MPI, Debian's
// Krylov libraries (PETSc, hypre) need it, and its inner products must add
// up in a fixed order to keep the answer reproducible.
#pragma once

#include "iterate/accelerate.h"

namespace kvar {

// Passes of the Krylov iteration from the seeded state (the linear
// discontinuous scheme).
Accelerated krylov_passes(Iteration& it);

}  // namespace kvar
