#include "iterate/source.h"

#include <cmath>
#include <string>

#include "iterate/accelerate.h"
#include "text/layout.h"

namespace kvar {

namespace {

// Plain passes from the state as it stands (src and phiold set), numbered on
// from the record's pass, until one ends the iteration. Warns once when
// Errphi has grown for growth_limit passes in a row, and once when it has
// not reached a new low for stall_limit passes.
void plain_passes(State& s, Run& run, const Field& q) {
  Record& r = run.rec;
  double errmin = HUGE_VAL, errlast = HUGE_VAL;
  int itmin = 0, growing = 0;
  bool warned = false, warned_growth = false;
  for (++r.iter;; ++r.iter) {
    const End end = pass(s, run, q);
    if (end == End::limit) s.phiold = s.phi;
    if (end != End::go_on) return;
    growing = r.errphi > errlast ? growing + 1 : 0;
    errlast = r.errphi;
    if (!warned_growth && growing >= run.growth_limit) {
      warned_growth = true;
      int i, j, k;
      const double ratio = largest_scattering_ratio(s, run, i, j, k);
      warn(run.files, "kvar3d: attenzione: Errphi cresce da " + std::to_string(growing) +
           " iterazioni di fila: l'iterazione sembra divergere; il rapporto di scattering sigma_s/sigma_t più "
           "grande del deck è " + short_e(ratio) + " nella cella (" + std::to_string(i) + ", " + std::to_string(j) +
           ", " + std::to_string(k) + "), e con un rapporto >= 1 in una zona chiusa il flusso non ha limite");
    }
    if (r.errphi < errmin) {
      errmin = r.errphi;
      itmin = r.iter;
    } else if (!warned && r.iter - itmin >= run.stall_limit) {
      warned = true;
      warn(run.files, "kvar3d: attenzione: da " + std::to_string(r.iter - itmin) + " iterazioni Errphi non scende sotto " +
           short_e(errmin) + " (iterazione " + std::to_string(itmin) + "), tol = " + short_e(s.tol) +
           ": l'iterazione potrebbe non convergere mai");
    }
    // phiold takes phi. The next sweep rebuilds phi from nothing, so the two
    // arrays can trade places.
    s.phiold.swap(s.phi);
  }
}

}  // namespace

void source_iteration(State& s, Run& run) {
  const Field& q = fixed_source(s, run);
  seed(s, q);
  Record& r = run.rec;
  r.iter = 0;
  r.relative = run.relative;
  r.converged = r.nonfinite = false;
  r.times.sweeps = 0;
  if (run.accelerate && accelerated_passes(s, run, q)) return;
  plain_passes(s, run, q);
}

}  // namespace kvar
