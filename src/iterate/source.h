// The source iteration: seeds the source and the face stores, then passes
// until Errphi < tol, the pass limit, or a flux that is not finite; with
// --accelerate, the accelerated passes first.
#pragma once

#include "iterate/pass.h"
#include "run/run.h"
#include "state/state.h"

namespace kvar {

// Seeds src, phiold and the face stores from the run's fixed source, then
// repeats passes with the sweeper; run.rec holds what they found.
void source_iteration(State& s, Run& run, Sweeper& sweeper);

}  // namespace kvar
