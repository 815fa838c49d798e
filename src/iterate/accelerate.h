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
#pragma once

#include <vector>

#include "state/state.h"
#include "iterate/run.h"

namespace kvar {

// Passes of the accelerated iteration from the seeded state, with the fixed
// source q. True when the run ended (converged, pass limit, a flux that is
// not finite); false when the acceleration stopped helping: then src and
// phiold are set for plain passes to go on from the best flux reached, and
// standard error has said so.
bool accelerated_passes(State& s, Run& run, const Field& q);

}  // namespace kvar
