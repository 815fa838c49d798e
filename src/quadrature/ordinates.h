// The ordinate sets, level-symmetric S2, S4, S6, S8 or a product set
// (Gauss-Legendre polar cosines times equal azimuths), and their listing
// kvar3d.ord.
#pragma once

#include <vector>

#include "state/state.h"
#include "text/files.h"

namespace kvar {

// Builds ndir, ndoct, the cosines, weights and mirror indices for nord (or
// the product set st.polar x st.azimuths), and writes kvar3d.ord.
void build_ordinates(State& st, Files& files);

// The n-point Gauss-Legendre rule on [-1, 1]: its nodes in ascending order
// and their weights, by Newton's method on the Legendre polynomial from the
// Chebyshev estimates.
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w);

// Copies base direction k of octant 1 into the seven other octants.
void fill_octants(State& st, int k);

}  // namespace kvar
