#include "iterate/source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>
#include <string>

#include "iterate/accelerate.h"
#include "parallel/ranks.h"
#include "sweep/sweep.h"
#include "text/layout.h"

namespace kvar {

namespace {

// What plain passes do when they are found cycling.
enum class OnCycle { warn, restart, freeze };

// Whether the Errphi of the last passes repeats with a period of 1 to 16
// passes, each value within 1E-6 of the one a period before, over the last
// two periods: the fix-up switching the same axes back and forth, not a slow
// approach (whose Errphi wanders without repeating).
bool periodic(const Record& r) {
  for (int p = 1; p <= 16 && 3 * p <= r.iter; ++p) {
    bool same = true;
    for (int n = r.iter - 2 * p + 1; n <= r.iter && same; ++n) {
      const double a = r.errlog[n % 32], b = r.errlog[(n - p) % 32];
      same = std::fabs(a - b) <= 1e-6 * std::fabs(a);
    }
    if (same) return true;
  }
  return false;
}

// The largest |a - b| / |a| over the cells where a is not 0.
double largest_relative_difference(const Field& a, const Field& b) {
  double m = 0;
  for (std::size_t c = 0; c < a.size(); ++c)
    if (a[c] != 0) m = std::max(m, std::fabs(a[c] - b[c]) / std::fabs(a[c]));
  return m;
}

// Plain passes from the state as it stands (src and phiold set), numbered on
// from the record's pass, until one ends the iteration. Warns once when
// Errphi has grown for growth_limit passes in a row, and once when it has
// not reached a new low for stall_limit passes. Where the run may break a
// cycle, passes without a new low for cycle_limit passes start again from
// zero (after the accelerated iteration: a restart costs at most a plain
// run), or, when their Errphi repeats too, freeze the fix-up (which changes
// the problem); passes that wander without a period freeze it after
// stall_limit passes without a new low. False says that the caller is to
// start them from zero.
bool plain_passes(State& s, Run& run, const Field& q, OnCycle on_cycle) {
  Record& r = run.rec;
  double errmin = HUGE_VAL, errlast = HUGE_VAL;
  int itmin = r.iter, growing = 0;
  bool warned = false, warned_growth = false;
  Field at_freeze;  // phi when the fix-up froze
  for (++r.iter;; ++r.iter) {
    const End end = pass(s, run, q);
    if (end == End::limit || end == End::stopped) s.phiold = s.phi;
    if (end != End::go_on) break;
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
    } else if (on_cycle != OnCycle::warn && r.iter - itmin >= run.cycle_limit &&
               (on_cycle == OnCycle::restart || periodic(r) || r.iter - itmin >= run.stall_limit)) {
      const std::string stalled = "da " + std::to_string(r.iter - itmin) + " iterazioni semplici Errphi non scende "
                                  "sotto " + short_e(errmin) + " (iterazione " + std::to_string(itmin) + ")";
      if (on_cycle == OnCycle::restart) {
        warn(run.files, "kvar3d: attenzione: " + stalled + ": si riparte da zero con l'iterazione semplice");
        r.restarted = r.iter;
        return false;
      }
      warn(run.files, "kvar3d: attenzione: " + stalled + ": il fix-up cambia da un'iterazione all'altra; d'ora in "
                      "poi ogni asse che porta alla relazione a gradino ci resta, e l'iterazione converge al "
                      "problema con quegli assi fissati");
      run.sweeper.freeze = true;
      r.frozen_at = r.iter;
      r.cycle_min = errmin;
      at_freeze = s.phi;
      on_cycle = OnCycle::warn;
      errmin = HUGE_VAL;
      itmin = r.iter;
    } else if (may_break_cycles(run) && r.iter - itmin >= run.stall_limit) {
      // A mode that breaks cycles met one it could not break (no period to
      // freeze on, or frozen passes that do not settle): it ends here rather
      // than at the pass limit.
      warn(run.files, "kvar3d: attenzione: da " + std::to_string(r.iter - itmin) + " iterazioni Errphi non scende "
           "sotto " + short_e(errmin) + " (iterazione " + std::to_string(itmin) + ") e il ciclo non si spezza: il "
           "calcolo finisce qui");
      r.unbroken = true;
      s.phiold = s.phi;
      break;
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
  if (r.frozen_at > 0) {
    r.frozen = frozen_count(run.sweeper.pw);
    r.cycle_distance = largest_relative_difference(s.phi, at_freeze);
    if (run.ranks.many()) {
      std::vector<double> v = {double(r.frozen)};
      sum_of_all(run.ranks, v);
      r.frozen = long(v[0]);
      double lo = 0;
      range_of_all(run.ranks, r.cycle_distance, lo, r.cycle_distance);
    }
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.2g", 100 * r.cycle_distance);
    warn(run.files, "kvar3d: fix-up congelato dall'iterazione " + std::to_string(r.frozen_at) + ": " +
                        std::to_string(r.frozen) + " direzioni-cella restano alla relazione a gradino; la risposta "
                        "dista al più il " + pct + " % dal flusso del ciclo");
  }
  return true;
}

}  // namespace

void source_iteration(State& s, Run& run) {
  const Field& q = fixed_source(s, run);
  seed(s, q);
  Record& r = run.rec;
  r.iter = 0;
  r.relative = run.relative;
  r.converged = r.nonfinite = false;
  r.calm = 0;
  r.unbroken = false;
  r.history.clear();
  r.restarted = r.frozen_at = 0;
  r.stopped = 0;
  r.frozen = 0;
  run.sweeper.freeze = false;
  r.times.sweeps = 0;
  if (!run.accelerate) {
    plain_passes(s, run, q, may_freeze(run) ? OnCycle::freeze : OnCycle::warn);
    return;
  }
  if (accelerated_passes(s, run, q)) return;
  // The accelerated iteration gave way: plain passes from its best flux, then
  // from zero, and last with the fix-up frozen (over ranks, ended).
  if (plain_passes(s, run, q, may_break_cycles(run) ? OnCycle::restart : OnCycle::warn)) return;
  seed(s, q);
  plain_passes(s, run, q, may_freeze(run) ? OnCycle::freeze : OnCycle::warn);
}

}  // namespace kvar
