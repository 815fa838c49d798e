// The faces a part of the mesh passes to its neighbours in a sweep over
// ranks. The sweep goes block by block along z: before a block a part takes
// the x and y faces that enter it from the parts upstream, after it sends
// those that leave to the parts downstream, so that they can start on that
// block while it goes on to the next (the KBA pipeline).
#pragma once

#include <memory>

#include "state/state.h"
#include "run/ranks.h"
#include "sweep/sweep.h"

namespace kvar {

struct Halo;

// The halo of this rank's part; null when the run has one rank.
std::shared_ptr<Halo> make_halo(const State& s, const Ranks& r);

// The sweep's link to the neighbouring parts through a halo (unset for null).
Link link_of(Halo* h);

}  // namespace kvar
