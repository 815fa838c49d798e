// The error the answer still has when the iteration stops: in each cell the
// last pass's change times rho / (1 - rho) (the remaining sum of a geometric
// series of changes), rho the cell's own ratio of its last two changes, at
// least the convergence ratio of the last passes, at most the largest
// scattering ratio. It sees what a stopping test on the largest change
// hides: cells of small flux whose change is small in absolute terms and
// large against their flux, and far cells that converge more slowly than
// the cells near the source, which set the largest change.
#pragma once

#include "run/run.h"
#include "state/state.h"

namespace kvar {

// Fills run.rec.remaining from phi and phiold as the iteration left them,
// over the whole mesh. The relative estimate of a flux below relative_floor
// of the largest is taken against that floor. `each`, where given, receives
// every cell's absolute estimate (0 where the iteration gives no rate).
void estimate_remaining(const State& s, Run& run, Field* each = nullptr);

// The relative estimate above which a converged run warns on standard error.
constexpr double remaining_warning = 0.1;

// One warning line on standard error when the run met its tolerance but the
// estimate exceeds remaining_warning in some cell; the files are untouched.
void warn_remaining(Run& run);

// With the linear discontinuous scheme: counts the cells whose average flux
// is negative into run.rec, over the whole mesh, and says so on standard
// error where the data are all non-negative (a negative flux is then the
// scheme's, on cells too thick for its linear shape).
void count_negative(const State& s, Run& run);

}  // namespace kvar
