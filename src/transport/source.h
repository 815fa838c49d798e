// The scattering-source update and the source iteration.
#pragma once

namespace kvar {

// src = sigs x phi + qext in every cell.
void update_source();

// src = qext, phiold = 0 and every face store = |bc| of its face.
void seed();

// Errphi = the largest |phi - phiold| over the mesh and its cell, the first
// in i, j, k order on a tie; a difference that is not a number never wins.
void error_scan();

// Seeds src, phiold and the face stores, then repeats passes of sweep,
// update and error scan until Errphi < tol or the pass limit.
void source_iteration();

// The pass limit and the count of passes without a new smallest Errphi after
// which the run warns once that it may not converge.
constexpr int max_passes = 10000000;
constexpr int stall_passes = 1000;
extern int pass_limit;   // max_passes; lowered only by tests
extern int stall_limit;  // stall_passes; lowered only by tests

}  // namespace kvar
