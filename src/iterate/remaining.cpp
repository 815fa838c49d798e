#include "iterate/remaining.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "iterate/pass.h"
#include "run/ranks.h"
#include "text/layout.h"

namespace kvar {

void estimate_remaining(const State& s, Run& run, Field* each) {
  Remaining& m = run.rec.remaining;
  m = Remaining{};
  if (each) each->assign(s.cells(), 0.0);
  int passes = 0;
  m.ratio = run.rec.ratio(passes);
  // The rate of plain passes is at most the largest scattering ratio, or
  // the passes' own ratio where that is higher (fluxes reflected with a
  // pass's lag, between close reflecting faces, converge more slowly than
  // the scattering alone allows): it bounds each cell's. Where the
  // iteration did not end on two plain passes (an accelerated or Krylov
  // run's last pass is plain, the one before it not, and its end was not
  // doubtful) the ratio of its last passes stands for every cell's: a
  // plain sweep from an accelerated iterate removes most of the changes it
  // makes, and the scattering ratio would overstate them many times over.
  int ic, jc, kc;
  const double cmax = largest_scattering_ratio(s, run, ic, jc, kc);
  const bool own = run.rec.tail >= 2 && s.older.size() == s.cells();
  const double least = m.ratio >= 0 ? m.ratio : 0;
  if (!own && !(m.ratio >= 0 && m.ratio < 1)) return;
  // Fluxes below relative_floor of the largest count against that floor:
  // double precision does not resolve them against the others.
  const double floor = relative_floor * largest_flux(s, run.ranks);
  // The largest estimates, the first cell in (i, j, k) order on a tie, as
  // the change scan picks its cell.
  Pick top_abs = no_pick(), top_rel = no_pick();
  long above = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        const double d1 = std::fabs(s.phi[c] - s.phiold[c]);
        double rho = least;
        if (own) {
          const double d0 = std::fabs(s.phiold[c] - s.older[c]);
          rho = std::max(least, d0 > 0 ? d1 / d0 : d1 > 0 ? cmax : 0.0);
          if (cmax < 1) rho = std::min(rho, std::max(cmax, least));
        }
        if (!(rho < 1)) rho = least;  // a multiplying mesh: the passes' own ratio
        if (!(rho < 1)) continue;
        const double a = d1 * (rho / (1 - rho));
        if (each) (*each)[c] = a;
        const double d = std::max(std::fabs(s.phi[c]), floor);
        const double r = d > 0 ? a / d : 0.0;
        const int I = s.part.i0 + i, J = s.part.j0 + j;
        if (beats(a, I, J, k, top_abs)) top_abs = {a, I, J, k, s.phi[c], 0};
        if (beats(r, I, J, k, top_rel)) top_rel = {r, I, J, k, s.phi[c], 0};
        if (r > 0.01) ++above;
      }
  std::vector<double> counts = {double(above), double(s.cells())};
  if (run.ranks.many()) {
    top_abs = largest_of_all(run.ranks, top_abs);
    top_rel = largest_of_all(run.ranks, top_rel);
    sum_of_all(run.ranks, counts);
  }
  if (!std::isfinite(top_abs.v) || !std::isfinite(top_rel.v)) return;
  m.known = true;
  m.abs = top_abs.v;
  m.ia = top_abs.i, m.ja = top_abs.j, m.ka = top_abs.k;
  m.rel = top_rel.v;
  m.ir = top_rel.i, m.jr = top_rel.j, m.kr = top_rel.k;
  m.phi = top_rel.a;
  m.above = long(counts[0]);
  m.cells = long(counts[1]);
}

void count_negative(const State& s, Run& run) {
  Record& r = run.rec;
  Pick low = no_pick();  // the largest -phi, the first cell in (i, j, k) order on a tie
  long neg = 0;
  bool nonnegative = true;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        nonnegative = nonnegative && s.qext[c] >= 0 && s.sigs[c] >= 0 && s.sigt[c] >= 0;
        if (!(s.phi[c] < 0)) continue;
        ++neg;
        if (beats(-s.phi[c], s.part.i0 + i, s.part.j0 + j, k, low)) low = {-s.phi[c], s.part.i0 + i, s.part.j0 + j, k, 0, 0};
      }
  std::vector<double> v = {double(neg)};
  if (run.ranks.many()) {
    sum_of_all(run.ranks, v);
    low = largest_of_all(run.ranks, low);
    nonnegative = on_every_rank(run.ranks, nonnegative);
  }
  r.negative = long(v[0]);
  r.lowest = r.negative > 0 ? -low.v : 0;
  r.il = low.i, r.jl = low.j, r.kl = low.k;
  if (r.negative == 0 || !nonnegative || !run.ranks.speaks()) return;
  warn(run.files, "kvar3d: attenzione: " + std::to_string(r.negative) + " celle hanno flusso medio negativo con dati "
                  "tutti non negativi (lo schema lineare discontinuo non ha fix-up); il più negativo è " +
                  short_e(r.lowest) + " nella cella (" + std::to_string(r.il) + ", " + std::to_string(r.jl) + ", " +
                  std::to_string(r.kl) + "): celle più sottili lo evitano");
}

void warn_remaining(Run& run) {
  const Record& r = run.rec;
  const Remaining& m = r.remaining;
  if (!r.converged || !m.known || !(m.rel > remaining_warning) || !run.ranks.speaks()) return;
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.0f", 100 * m.rel);
  std::string msg = "kvar3d: attenzione: la convergenza è raggiunta, ma l'errore residuo stimato nella cella (" +
                    std::to_string(m.ir) + ", " + std::to_string(m.jr) + ", " + std::to_string(m.kr) + ") è il " +
                    pct + " % del suo flusso (" + short_e(m.phi) + ")";
  msg += run.set.relative ? "; serve una tol più stretta"
                    : ": tol vale per la variazione assoluta, e i flussi piccoli restano lontani dalla convergenza; "
                      "con --relative vale per la variazione relativa";
  warn(run.files, msg);
}

}  // namespace kvar
