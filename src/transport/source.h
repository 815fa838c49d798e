// The scattering-source update and the source iteration.
#pragma once

namespace kvar {

// src = sigs x phi + qext in every cell.
void update_source();

// src = qext, phiold = 0 and every face store = |bc| of its face.
void seed();

// Errphi = the largest |phi - phiold| over the mesh and its cell, the first
// in i, j, k order on a tie; a difference that is not a number never wins.
// Also notes whether some phi is not finite, and the first such cell.
void error_scan();

// Seeds src, phiold and the face stores, then repeats passes of sweep,
// update and error scan until Errphi < tol, the pass limit, or a pass that
// leaves a flux that is not finite.
void source_iteration();

// The pass limit and the count of passes without a new smallest Errphi after
// which the run warns once that it may not converge.
constexpr int max_passes = 10000000;
constexpr int stall_passes = 1000;
// Passes of growing Errphi in a row after which the run warns once that the
// iteration appears to diverge.
constexpr int growth_passes = 100;

// The largest sigma_s / sigma_t of the mesh and its cell (the first in
// (i, j, k) order); a cell with sigma_t = 0 and sigma_s > 0 counts as infinite.
double largest_scattering_ratio(int& i, int& j, int& k);
extern int pass_limit;   // max_passes; lowered only by tests
extern int stall_limit;  // stall_passes; lowered only by tests

}  // namespace kvar
