// The whole mesh from its parts, and the cells across a part's edges: what
// the steps after the sweep need of the other ranks' parts.
#pragma once

#include <array>
#include <vector>

#include "run/ranks.h"
#include "state/state.h"

namespace kvar {

// The whole mesh of a part's state: the mesh, the direction set and the
// controls, no arrays.
State whole_mesh(const State& s);

// The whole mesh on rank 0, gathered from the parts: the mesh, the direction
// set and the controls, and the cell data sigt, sigs, qext and phi (and
// with the linear discontinuous scheme phin; no face stores). Other ranks
// get an empty state.
State gather_whole(const State& s, const Ranks& r);

// A cell field of the parts (each State::cel order) as the whole mesh's, on
// rank 0; empty on the other ranks. Every rank takes part.
Field gather_field(const State& s, const Ranks& r, const Field& f);

// The values of a cell field on the cells of this part next to each of its
// side edges, as the part across that edge holds them: [0] beyond x low,
// [1] beyond x high (y fastest, then z), [2] beyond y low, [3] beyond y
// high (x fastest, then z). Empty where the box ends there.
std::array<std::vector<double>, 4> beyond_edges(const State& s, const Ranks& r, const Field& v);

}  // namespace kvar
