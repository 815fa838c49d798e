// One pass of the iteration and its pieces: the source update, the seed, the
// scan of the change of phi, the report, the stop request. The plain and the
// accelerated iteration both go pass by pass through pass().
#pragma once

#include <string>

#include "run/run.h"
#include "state/state.h"
#include "sweep/sweep.h"

namespace kvar {

// What the passes of one iteration work on: the problem, the run, the sweep
// and the fixed source.
struct Iteration {
  State& s;
  Run& run;
  Sweeper& sweeper;
  const Field& q;
  const Field* qn;  // the fixed source at the corners (linear discontinuous), or null: q at all eight
  int window = 1;  // passes in a row with Errphi < tol that end the iteration
};

// src = sigs x phi + q in every cell (with the linear discontinuous scheme
// at every corner too: srcn = sigs x phin + qn, or + q where qn is null).
void update_source(State& s, const Field& q, const Field* qn);

// src = q, phiold = 0 and every face store = |bc| of its face (with the
// linear discontinuous scheme, the corners too: srcn = qn, or q).
void seed(State& s, const Field& q, const Field* qn);

// Errphi = the largest |phi - phiold| over the mesh and its cell, the first
// in i, j, k order on a tie; a difference that is not a number never wins.
// Also notes whether some phi is not finite, and the first such cell.
// With `relative` the change of a cell is |phi - phiold| / max(|phi|,
// floor): a flux below `floor` (relative_floor of the largest flux) is too
// small for double precision to resolve against the others, and counts with
// its change against the floor; 0 where phi and phiold are both 0.
void error_scan(const State& s, Record& r, bool relative = false, double floor = 0);

// The largest |phi| of the whole mesh (over ranks, of every part).
double largest_flux(const State& s, const Ranks& ranks);

// With --relative, the share of the largest flux of the mesh below which a
// cell's change is measured against that share rather than its own flux.
constexpr double relative_floor = 1e-12;

// With --relative, the passes in a row whose Errphi must lie below tol. The
// fix-up makes the iteration piecewise linear: between two switches of an
// axis the passes may settle on the way to a flux that the next switch moves
// by far more than their changes, and in deep shields such a lull lasts a
// few passes. It is also the window of the convergence ratio.
constexpr int relative_window = 10;

// The iteration report of a pass: console (with the cell of the largest
// change and its flux now and before) and listing.
void report(const Record& r, Files& files);
// The status line of a pass (a terminal with --progress or --quiet): the
// pass, Errphi against tol, the ratio of the last passes and the passes it
// implies to go, the time since the run began.
void show_pass(const Record& r, double tol, Files& files);

// The largest sigma_s / sigma_t of the mesh and its cell (the first in
// (i, j, k) order); a cell with sigma_t = 0 and sigma_s > 0 counts as infinite.
// Over ranks, of the whole mesh.
double largest_scattering_ratio(const State& s, const Run& run, int& i, int& j, int& k);

// Why an iteration that ran to its end has no converged answer, in the
// words the run ends with (status 3): a flux that is not finite, or no
// convergence (the pass limit, --max-passes = limit_asked > 0, a cycle not
// broken). Empty when it converged.
std::string end_failure(const Record& r, double tol, int limit_asked);

// How a pass ended the iteration, if it did.
enum class End { go_on, converged, nonfinite, limit, stopped };

// One pass from the state as it stands (src, phiold and the face stores
// set): the sweep, src = sigs phi + q, the scan of the change against phiold
// over the whole mesh, the record and the report. Then the end: a flux that
// is not finite, Errphi < tol (with --relative, on the last relative_window
// passes), the pass limit, a signal that asked the run to
// stop (over ranks, any rank's at this pass's scan: all stop at the same
// pass; the record keeps the signal); otherwise the iteration goes on.
// Errphi < tol ends it once it.window passes in a row have met it.
End pass(Iteration& it);

// After each rank's error scan: Errphi of the whole mesh and its cell, the
// flux there, whether some flux is not finite and the first such cell; and
// `stop`, the largest of the ranks' stop signals.
void combine_scan(const State& s, Record& rec, const Ranks& r, int& stop);

}  // namespace kvar
