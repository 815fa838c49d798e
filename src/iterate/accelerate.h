// The accelerated iteration (kvar3d --accelerate): the same problem as the
// source iteration, its fixed point reached in far fewer sweeps.
//
// Each pass sweeps once from the accepted flux x, giving T(x). A diffusion
// solve turns the change T(x) - x into a correction for the smooth error the
// sweep leaves (diffusion synthetic acceleration), and Anderson acceleration
// combines the last few corrected fluxes into the next accepted flux, which
// tames the modes where the diffusion correction overshoots (thick cells)
// and tolerates the fix-up, which makes T not quite linear. The run ends, as
// the plain one does, at the first pass whose sweep changes the accepted flux
// by less than tol: that pass is a plain pass from the accepted flux, so the
// answer is a converged answer of the plain iteration, fix-up included.
// Once two passes in a row switch no axis, the sweep is linear from there
// on as far as the passes can tell, and the Krylov iteration takes over.
#pragma once

#include <string>

#include "iterate/pass.h"

namespace kvar {

// How the accelerated passes ended.
struct Accelerated {
  enum How {
    ended,          // the iteration ended: converged, the pass limit, a flux that is not finite, a stop
    gave_way,       // the acceleration stopped helping: phi and the face stores hold a flux to go on from
    nothing_to_do,  // no cell scatters: the state is as seeded
    linear,         // diamond difference's fix-up switched nothing in the last passes: the state holds a flux for GMRES
  } how;
  std::string why;  // with gave_way and nonlinear: why, in the words of the warning
};

// Passes of the accelerated iteration from the seeded state, or from the
// flux and the stores in the state (after the Krylov iteration gave way:
// then it never hands over again), numbered on from the record's. The caller
// decides what follows when they give way or find the sweep linear.
Accelerated accelerated_passes(Iteration& it, bool from_state = false);

}  // namespace kvar
