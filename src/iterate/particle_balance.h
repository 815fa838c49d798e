// The particle balance of the last sweep (state/record.h says what it holds).
#pragma once

#include <vector>

#include "state/record.h"
#include "run/ranks.h"
#include "state/state.h"

namespace kvar {

// From phi, the fixed source q and the face stores as the last sweep left
// them, over the cells and box faces the state holds.
ParticleBalance particle_balance(const State& s, const Field& q);
// The residual from the sums (after the sums of several parts are added).
void finish_balance(ParticleBalance& b);

// The particle balance's sums over every rank (before its residual is
// worked out from them).
void sum_balance(ParticleBalance& b, const Ranks& r);

}  // namespace kvar
