// The particle balance of the last sweep: what the sources put in, what the
// cells absorb and what leaves through each face of the box. In the
// normalisation of phi (the mean of the angular flux over the sphere), with
// volumes and areas in the deck's length unit.
#pragma once

#include <vector>

#include "state/state.h"

namespace kvar {

struct ParticleBalance {
  double source;      // sum of Q V
  double absorption;  // sum of (sigt - sigs) phi V
  double out[6];      // flow out through each face, x=0 x=X y=0 y=Y z=0 z=Z
  double in[6];       // flow in through each face
  double residual;    // (source + inflow - absorption - outflow) / (source + inflow)
};

// From phi, the fixed source q and the face stores as the last sweep left
// them, over the cells and box faces the state holds.
ParticleBalance particle_balance(const State& s, const Field& q);
// The residual from the sums (after the sums of several parts are added).
void finish_balance(ParticleBalance& b);

}  // namespace kvar
