// The first-collision mode: the uncollided flux of the fixed source traced
// along rays to every cell centre, the discrete ordinates only for the
// collided flux, whose fixed source is sigs x phi_u.
#pragma once

#include <vector>

#include "state/state.h"
#include "run/run.h"

namespace kvar {

// The memory the tracing takes per cell, for the memory check: phi_u, its
// collided source and the rays' packed cells in first collision; the
// detectors' last flight takes its own packed cells and the uncollided flux.
double rays_bytes_per_cell(bool first_collision, bool detectors);

// Refuses a deck with an incoming flux, which the mode does not trace.
void check_first_collision(const State& s, const Files& files);

// The uncollided flux phi_u at every cell centre (State::cel order), traced
// on every core with n x n directions per face of the source's bounding box
// and `images` mirror copies; reports on standard error.
Field uncollided_flux(const State& s, int n, int images, Run& run);

// The collided solve's fixed source, sigs x phi_u.
Field collided_source(const State& s, const Field& phiu);

// phi += phi_u: the total flux from the collided one.
void add_uncollided(State& s, const Field& phiu);

}  // namespace kvar
