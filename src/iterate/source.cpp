#include "iterate/source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "iterate/accelerate.h"
#include "iterate/krylov.h"
#include "iterate/remaining.h"
#include "run/ranks.h"
#include "text/layout.h"

namespace kvar {

namespace {

// The plain iteration's own remedies for a cycle are for the modes that
// change the iteration anyway: the default run keeps the plain passes as
// they are. The frozen fix-up is the plain sweep's, which sweeps one
// process: over ranks a cycle that a restart does not break ends the run.
bool may_break_cycles(const Run& run) { return run.set.relative || run.set.accelerate; }
bool may_freeze(const Run& run) { return may_break_cycles(run) && !run.ranks.many(); }

// What plain passes do when they are found cycling: warn once (and go on),
// ask for a restart from zero, or ask for the fix-up to freeze.
enum class OnCycle { warn, restart, freeze };

// How a run of plain passes ended.
enum class Plain { ended, restart, freeze };

// A fingerprint of the state a pass hands to the next: the bits of phi and
// of every face store (64-bit FNV-1a). Passes are deterministic, so two
// passes that hand on the same state are followed by the same passes.
std::uint64_t fingerprint(const State& s) {
  std::uint64_t h = 1469598103934665603ull;
  auto eat = [&](const Field& f) {
    for (double v : f) {
      std::uint64_t u;
      std::memcpy(&u, &v, sizeof u);
      h = (h ^ u) * 1099511628211ull;
    }
  };
  eat(s.phi);
  for (int f = 0; f < 6; ++f) eat(store_of(s, f));
  return h;
}

// What the plain passes watch, kept across their phases: the smallest
// Errphi and its pass, the last Errphi and how many passes it has grown in
// a row, and the warnings already given.
struct Watch {
  double errmin = HUGE_VAL, errlast = HUGE_VAL;
  int itmin = 0, growing = 0;
  bool warned = false, warned_growth = false;
  // The fingerprints of the last passes, pass n at [n % 64].
  std::uint64_t prints[64] = {};
};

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
// from the record's pass, until one ends the iteration or the passes are
// found cycling where on_cycle asks for a change. Warns once when Errphi has
// grown for growth_limit passes in a row, and once when it has not reached a
// new low for stall_limit passes. Passes without a new low for cycle_limit
// passes ask for a restart (OnCycle::restart) or, when their Errphi repeats
// too or after stall_limit passes, for the freeze (OnCycle::freeze). A mode
// that may break cycles and meets one it cannot break (no period to freeze
// on, or frozen passes that do not settle) ends the passes unconverged.
Plain plain_passes(Iteration& it, Watch& w, OnCycle on_cycle) {
  State& s = it.s;
  Run& run = it.run;
  Record& r = run.rec;
  if (s.older.size() != s.cells()) s.older.assign(s.cells(), 0.0);
  for (++r.iter;; ++r.iter) {
    const End end = pass(it);
    ++r.tail;
    if (end == End::limit || end == End::stopped) s.phiold = s.phi;
    if (end != End::go_on) return Plain::ended;
    w.growing = r.errphi > w.errlast ? w.growing + 1 : 0;
    w.errlast = r.errphi;
    if (!w.warned_growth && w.growing >= run.growth_limit) {
      w.warned_growth = true;
      int i, j, k;
      const double ratio = largest_scattering_ratio(s, run, i, j, k);
      warn(run.files, "kvar3d: attenzione: Errphi cresce da " + std::to_string(w.growing) +
           " iterazioni di fila: l'iterazione sembra divergere; il rapporto di scattering sigma_s/sigma_t più "
           "grande del deck è " + short_e(ratio) + " nella cella (" + std::to_string(i) + ", " + std::to_string(j) +
           ", " + std::to_string(k) + "), e con un rapporto >= 1 in una zona chiusa il flusso non ha limite");
    }
    // Passes that hand on exactly the state of an earlier pass repeat it for
    // ever and never meet tol: the run ends here, with the period. (A pass
    // that changes nothing, Errphi = 0, has met any tol a deck can give.)
    if (on_cycle == OnCycle::warn && r.errphi > 0) {
      std::uint64_t h = fingerprint(s);
      if (run.ranks.many()) {  // the parts' fingerprints in rank order: the whole state's
        std::vector<std::uint64_t> parts(std::size_t(run.ranks.size));
        allgather_bytes(run.ranks, &h, sizeof h, parts.data());
        h = 1469598103934665603ull;
        for (std::uint64_t p : parts) h = (h ^ p) * 1099511628211ull;
      }
      for (int p = 1; p < 64 && p < r.iter; ++p)
        if (w.prints[(r.iter - p) % 64] == h && r.errlog[(r.iter - p) % 32] == r.errphi) {
          warn(run.files, "kvar3d: l'iterazione " + std::to_string(r.iter) + " ripete esattamente, bit per bit, il "
                          "flusso dell'iterazione " + std::to_string(r.iter - p) + ": le iterazioni si ripetono "
                          "con periodo " + std::to_string(p) + " e non scenderanno mai sotto tol; il calcolo finisce qui");
          r.unbroken = true;
          s.phiold = s.phi;
          return Plain::ended;
        }
      w.prints[r.iter % 64] = h;
    }
    const int since = r.iter - w.itmin;
    if (r.errphi < w.errmin) {
      w.errmin = r.errphi;
      w.itmin = r.iter;
    } else if (on_cycle != OnCycle::warn && since >= run.cycle_limit &&
               (on_cycle == OnCycle::restart || periodic(r) || since >= run.stall_limit)) {
      if (on_cycle == OnCycle::restart) return Plain::restart;
      s.older.swap(s.phiold);
      s.phiold.swap(s.phi);
      return Plain::freeze;
    } else if (may_break_cycles(run) && since >= run.stall_limit) {
      warn(run.files, "kvar3d: attenzione: da " + std::to_string(since) + " iterazioni Errphi non scende "
           "sotto " + short_e(w.errmin) + " (iterazione " + std::to_string(w.itmin) + ") e il ciclo non si spezza: il "
           "calcolo finisce qui");
      r.unbroken = true;
      s.phiold = s.phi;
      return Plain::ended;
    } else if (!w.warned && since >= run.stall_limit) {
      w.warned = true;
      warn(run.files, "kvar3d: attenzione: da " + std::to_string(since) + " iterazioni Errphi non scende sotto " +
           short_e(w.errmin) + " (iterazione " + std::to_string(w.itmin) + "), tol = " + short_e(s.tol) +
           ": l'iterazione potrebbe non convergere mai");
    }
    // older takes phiold, phiold takes phi. The next sweep rebuilds phi from
    // nothing, so the three arrays can trade places.
    s.older.swap(s.phiold);
    s.phiold.swap(s.phi);
  }
}

// Why plain passes that cycle are changed, in the words of the warnings.
std::string stalled(const Record& r, const Watch& w) {
  return "da " + std::to_string(r.iter - w.itmin) + " iterazioni semplici Errphi non scende sotto " +
         short_e(w.errmin) + " (iterazione " + std::to_string(w.itmin) + ")";
}

// The record of an iteration about to start.
void start_record(Record& r) {
  r.iter = 0;
  r.converged = r.nonfinite = false;
  r.calm = 0;
  r.unbroken = false;
  r.history.clear();
  r.restarted = r.frozen_at = 0;
  r.stopped = 0;
  r.frozen = 0;
  r.sweeps = 0;
  r.tail = 0;
  r.times.sweeps = 0;
}

// Says how far the frozen answer lies from the flux of the cycle.
void report_freeze(Iteration& it, const Field& at_freeze) {
  Run& run = it.run;
  Record& r = run.rec;
  r.frozen = frozen_count(it.sweeper.pw);
  r.cycle_distance = largest_relative_difference(it.s.phi, at_freeze);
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

// An accelerated run ends on one plain pass from its iterate, whose change
// is all that tells of the error left: a plain sweep removes most of an
// accelerated iterate's error in some cells and a scattering ratio's share
// of it in others, so the change can be many times the error or a fraction
// of it. Doubtful where the change times c / (1 - c), c the largest
// scattering ratio (what plain passes converging at that rate would still
// add), reaches remaining_warning of a cell's flux somewhere (or c >= 1).
bool doubtful_end(const State& s, const Run& run) {
  int i, j, k;
  const double c = largest_scattering_ratio(s, run, i, j, k);
  const double floor = relative_floor * largest_flux(s, run.ranks);
  double high = 0;
  for (std::size_t q = 0; q < s.cells(); ++q) {
    const double d = std::max(std::fabs(s.phi[q]), floor);
    if (d > 0) high = std::max(high, std::fabs(s.phi[q] - s.phiold[q]) / d);
  }
  if (run.ranks.many()) {
    double lo = 0;
    range_of_all(run.ranks, high, lo, high);
  }
  return !(c < 1) || high * c / (1 - c) > remaining_warning;
}

// Where the end is doubtful, one more plain pass: with the two, each cell
// has its own rate for the remaining-error estimate (State::older keeps the
// accelerated iterate). go_on: it did not meet tol.
End check_pass(Iteration& it) {
  State& s = it.s;
  Record& r = it.run.rec;
  if (s.older.size() != s.cells()) s.older.assign(s.cells(), 0.0);
  // older takes phiold, phiold takes phi; the sweep rebuilds phi.
  s.older.swap(s.phiold);
  s.phiold.swap(s.phi);
  ++r.iter;
  const End end = pass(it);
  r.tail = 2;
  if (end == End::limit || end == End::stopped) s.phiold = s.phi;
  return end;
}

}  // namespace

// The course of the iteration, in one place:
//
//   accelerated: Krylov with the linear discontinuous scheme; with diamond
//     difference DSA with Anderson, Krylov from where its fix-up switches
//     nothing, and DSA with Anderson again if Krylov gives way
//     ----gives way----> plain from its best flux
//   plain from its best flux --cycles--> restart: plain from zero
//   plain from zero --cycles--> freeze: plain passes with the fix-up frozen
//
// where the run may break cycles (--relative or --accelerate; the freeze in
// one process only); any phase may end the iteration, and a cycle that
// cannot be broken gives up (the passes end unconverged).
void source_iteration(State& s, Run& run, Sweeper& sweeper) {
  Iteration it{s, run, sweeper, fixed_source(s, run), s.scheme == Scheme::ld ? run.fixed_corners : nullptr,
               run.set.relative ? relative_window : 1};
  Record& r = run.rec;
  start_record(r);
  sweeper.freeze = false;
  seed(s, it.q, it.qn);
  enum class Phase { accelerated, from_best, from_zero, frozen, done };
  Phase phase = run.set.accelerate ? Phase::accelerated : Phase::from_zero;
  Watch w;
  Field at_freeze;  // phi when the fix-up froze
  while (phase != Phase::done) {
    switch (phase) {
      case Phase::accelerated: {
        Accelerated a = s.scheme == Scheme::ld ? krylov_passes(it) : accelerated_passes(it);
        if (a.how == Accelerated::linear) {
          a = krylov_passes(it, true);
          if (a.how == Accelerated::gave_way) {  // back to the iteration that tolerates the fix-up
            warn(run.files, "kvar3d: attenzione: " + a.why + "; si prosegue con la DSA e Anderson");
            a = accelerated_passes(it, true);
          }
        }
        phase = a.how == Accelerated::ended ? Phase::done : Phase::from_best;
        if (a.how == Accelerated::ended && r.converged && doubtful_end(s, run) && check_pass(it) == End::go_on) {
          phase = Phase::from_best;  // the second plain pass did not meet tol: plain passes from here
          r.converged = false;
        }
        if (a.how == Accelerated::nothing_to_do)
          // Without scattering a sweep's flux does not depend on the flux
          // before: the plain passes only carry the reflected flux round.
          warn(run.files, "kvar3d: --accelerate: nessuna cella diffonde (sigma_s = 0 ovunque): si usa l'iterazione "
                          "semplice, che qui non ha nulla da accelerare");
        if (a.how == Accelerated::gave_way) {
          warn(run.files, "kvar3d: attenzione: " + a.why + "; si prosegue con l'iterazione semplice dal flusso "
                          "migliore");
          r.converged = false;
          update_source(s, it.q, it.qn);
          s.phiold = s.phi;
        }
        w = Watch{};
        w.itmin = r.iter;
        break;
      }
      case Phase::from_best:
        if (plain_passes(it, w, may_break_cycles(run) ? OnCycle::restart : OnCycle::warn) == Plain::ended) {
          phase = Phase::done;
          break;
        }
        warn(run.files, "kvar3d: attenzione: " + stalled(r, w) + ": si riparte da zero con l'iterazione semplice");
        r.restarted = r.iter;
        r.tail = 0;
        seed(s, it.q, it.qn);
        w = Watch{};
        w.itmin = r.iter;
        phase = Phase::from_zero;
        break;
      case Phase::from_zero:
        if (plain_passes(it, w, may_freeze(run) ? OnCycle::freeze : OnCycle::warn) == Plain::ended) {
          phase = Phase::done;
          break;
        }
        warn(run.files, "kvar3d: attenzione: " + stalled(r, w) + ": il fix-up cambia da un'iterazione all'altra; "
                        "d'ora in poi ogni asse che porta alla relazione a gradino ci resta, e l'iterazione converge "
                        "al problema con quegli assi fissati");
        sweeper.freeze = true;
        r.frozen_at = r.iter;
        r.cycle_min = w.errmin;
        at_freeze = s.phiold;  // the flux of the pass that froze, now in phiold
        w.errmin = HUGE_VAL;
        w.itmin = r.iter;
        phase = Phase::frozen;
        break;
      case Phase::frozen:
        plain_passes(it, w, OnCycle::warn);
        phase = Phase::done;
        break;
      case Phase::done:
        break;
    }
  }
  if (r.frozen_at > 0) report_freeze(it, at_freeze);
}

}  // namespace kvar
