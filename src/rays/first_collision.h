// The first-collision mode: the uncollided flux of the fixed source traced
// along rays to every cell centre, the discrete ordinates only for the
// collided flux, whose fixed source is sigs x phi_u.
#pragma once

#include <vector>

#include "state/state.h"
#include "run/run.h"

namespace kvar {

// The memory the tracing takes per cell, for the memory check: phi_u, its
// collided source (both at the corners too with `corners`) and the rays'
// packed cells in first collision; the detectors' last flight takes its own
// packed cells and the uncollided flux.
double rays_bytes_per_cell(bool first_collision, bool corners, bool detectors);

// Refuses a deck with an incoming flux, which the mode does not trace.
void check_first_collision(const State& s, const Files& files);

// The uncollided flux phi_u at every cell centre (State::cel order), traced
// on every core with n x n directions per face of the source's bounding box
// and `images` mirror copies; reports on standard error. With `corners`
// (the linear discontinuous scheme) each cell is traced at its 2 x 2 x 2
// Gauss points instead: `corners` gets the trilinear function through them
// at the cell's corners (8 a cell, as State::phin) and phi_u their mean.
Field uncollided_flux(const State& s, int n, int images, Run& run, Field* corners = nullptr);

// The collided solve's fixed source, sigs x phi_u, of a cell field or of a
// corner field (8 a cell).
Field collided_source(const State& s, const Field& phiu);

// phi += phi_u and phin += its corners (none when empty): the total flux
// from the collided one.
void add_uncollided(State& s, const Field& phiu, const Field& corners);

}  // namespace kvar
