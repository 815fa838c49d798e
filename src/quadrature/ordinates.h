// The level-symmetric ordinate set S2, S4, S6, S8 and its listing kvar3d.ord.
#pragma once

namespace kvar {

// Builds ndir, ndoct, the cosines, weights and mirror indices for nord, and
// writes kvar3d.ord.
void build_ordinates();

// Copies base direction k of octant 1 into the seven other octants.
void fill_octants(int k);

}  // namespace kvar
