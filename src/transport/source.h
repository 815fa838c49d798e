// The scattering-source update and the source iteration.
#pragma once

#include <vector>

#include "state/state.h"
#include "transport/run.h"

namespace kvar {

// src = sigs x phi + q in every cell.
void update_source(State& s, const Field& q);

// src = q, phiold = 0 and every face store = |bc| of its face.
void seed(State& s, const Field& q);

// Errphi = the largest |phi - phiold| over the mesh and its cell, the first
// in i, j, k order on a tie; a difference that is not a number never wins.
// Also notes whether some phi is not finite, and the first such cell.
void error_scan(State& s);

// The iteration report of a pass: console (with the cell of the largest
// change and its flux now and before) and listing.
void report(State& s, Files& files);

// Seeds src, phiold and the face stores, then repeats passes of sweep,
// update and error scan until Errphi < tol, the pass limit, or a pass that
// leaves a flux that is not finite.
void source_iteration(State& s, Run& run);

// The largest sigma_s / sigma_t of the mesh and its cell (the first in
// (i, j, k) order); a cell with sigma_t = 0 and sigma_s > 0 counts as infinite.
double largest_scattering_ratio(const State& s, int& i, int& j, int& k);

// A line on standard error, after what the console holds so far.
void warn(Files& files, const std::string& msg);

// One sweep, its time added to s.sweep_seconds.
void timed_sweep(State& s, Run& run);

// The fixed source of a run: run.fixed, or the deck's qext.
const Field& fixed_source(const State& s, const Run& run);

}  // namespace kvar
