/*
 * Builds the Italian text of the --summary report from a finished run's record, in a fixed order:
 * iterations and final Errphi against tol, the convergence ratio and what it implies, the per-cell
 * residual estimate, then linear-discontinuous and Krylov lines, the particle balance face by
 * face, timings, grind time and memory. Every part is appended to one string, and optional lines
 * appear only when their record fields show they were measured. Two local helpers do all the
 * number formatting through snprintf.
 */
#include "output/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/layout.h"

namespace kvar {

namespace {

// Scientific notation with `digits` digits after the point: e(0.00123, 2) gives "1.23E-03"; 48
// characters hold any double written this way.
std::string e(double v, int digits = 6) {
  char b[48];
  std::snprintf(b, sizeof b, "%.*E", digits, v);
  return b;
}

// Formats one double with a format the caller supplies, such as "%.4f", so that format must take
// exactly one double.
std::string f(const char* fmt, double v) {
  char b[48];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}
}  // namespace

std::string summary_text(const State& s, const Record& rec, const Settings& set) {
  const bool collided = set.first;
  const ParticleBalance& b = rec.balance;
  const Times& t = rec.times;
  const Resources& res = rec.res;
  std::string o = "kvar3d: riepilogo\n";
  o += "  iterazioni: " + std::to_string(rec.iter) + "; Errphi finale " + short_e(rec.errphi) + ", tol " + short_e(s.tol) +
       (rec.converged ? "" : " (non raggiunta)") +
       (set.relative ? "; Errphi è la variazione relativa |phi - phiold| / |phi| (--relative)" : "") + "\n";
  // rec.ratio sets k to the number of last iterations it measured over; a negative result means no
  // ratio could be measured.
  int k = 0;
  const double r = rec.ratio(k);
  // Below 1 the change shrinks geometrically, so the remaining error is estimated as
  // Errphi·r/(1−r): r = 0.5 with Errphi 1E-5 gives 1E-5. At or above 1 no estimate is printed.
  if (r < 0)
    o += "  rapporto di convergenza: non misurabile\n";
  else if (r < 1)
    o += "  rapporto di convergenza delle ultime " + std::to_string(k) + " iterazioni: " + f("%.4f", r) +
         "; errore residuo stimato Errphi r/(1-r) = " + e(rec.errphi * r / (1 - r), 2) + "\n";
  else
    o += "  rapporto di convergenza delle ultime " + std::to_string(k) + " iterazioni: " + f("%.4f", r) +
         ": Errphi non scende\n";
  const Remaining& m = rec.remaining;
  auto cell = [](int i, int j, int kk) {
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(kk) + ")";
  };
  // Printed only when the record holds per-cell estimates; with zero cells the share above 1 % is
  // shown as 0 % instead of dividing by zero.
  if (m.known)
    o += "  errore residuo stimato per cella (ultima variazione x rho/(1-rho), rho il rapporto delle sue ultime variazioni): assoluto al più " + e(m.abs, 2) +
         " nella cella " + cell(m.ia, m.ja, m.ka) + ", relativo al più " + f("%.2g", 100 * m.rel) + " % nella cella " +
         cell(m.ir, m.jr, m.kr) + " (phi " + e(m.phi, 2) + "); celle oltre l'1 %: " + std::to_string(m.above) +
         " su " + std::to_string(m.cells) + " (" + f("%.1f", m.cells > 0 ? 100.0 * double(m.above) / double(m.cells) : 0.0) +
         " %)\n";
  // negative stays below 0 unless the linear discontinuous scheme ran; at exactly 0 only the count
  // is printed, with no worst cell.
  if (rec.negative >= 0)
    o += "  schema lineare discontinuo (--scheme=ld): celle con flusso medio negativo " + std::to_string(rec.negative) +
         (rec.negative > 0 ? ", il più negativo " + e(rec.lowest, 2) + " nella cella " + cell(rec.il, rec.jl, rec.kl) : "") + "\n";
  // A positive sweep count marks the Krylov mode, whose sweeps can outnumber iterations; zero
  // means plain iteration.
  if (rec.sweeps > 0)
    o += "  iterazione di Krylov (--accelerate): " + std::to_string(rec.sweeps) + " spazzate in tutto, per " +
         std::to_string(rec.iter) + " iterazioni e i passi di GMRES tra l'una e l'altra\n";
  o += collided ? "  bilancio delle particelle del flusso collidente (--first-collision: la sorgente è sigma_s phi_u):\n"
                : "  bilancio delle particelle (normalizzazione di phi, unità di lunghezza del deck):\n";
  o += "    sorgente                   " + e(b.source) + "\n";
  o += "    assorbimento               " + e(b.absorption) + "\n";
  // Each face's net leakage is out minus in; in and out total the six faces, so the total line is
  // the sum of all six net values.
  double in = 0, out = 0;
  for (int n = 0; n < 6; ++n) {
    o += "    fuga netta " + std::string(face_name[n]) + "             " + e(b.out[n] - b.in[n]) + "  (esce " +
         e(b.out[n], 3) + ", entra " + e(b.in[n], 3) + ")\n";
    in += b.in[n];
    out += b.out[n];
  }
  o += "    fuga netta totale          " + e(out - in) + "\n";
  o += "    residuo relativo           " + e(b.residual, 2) + "  ((sorgente + entrate - assorbimento - uscite) / (sorgente + entrate))\n";
  // The total adds the four phases only; sweep time is shown inside the iteration figure and is
  // not added again.
  const double total = t.read + t.trace + t.iterate + t.write;
  o += "  tempi: lettura " + f("%.3f", t.read) + " s, " + (collided ? "flusso non collidente " + f("%.3f", t.trace) + " s, " : "") +
       "iterazioni " + f("%.3f", t.iterate) + " s (spazzate " + f("%.3f", t.sweeps) + " s), scrittura " +
       f("%.3f", t.write) + " s, totale " + f("%.3f", total) + " s\n";
  // With a split partition the whole mesh's NX·NY·nz cells count, not this part's. Grind time is
  // sweep time over cells × directions × sweeps: 0.5 s over 1e6 cells, 8 directions and 10 sweeps
  // gives 6.25 ns.
  const long cells = s.part.split() ? long(s.part.NX) * s.part.NY * s.nz : long(s.nx) * s.ny * s.nz;
  // Without Krylov each iteration is one sweep.
  const int sweeps = rec.sweeps > 0 ? rec.sweeps : rec.iter;
  const double cd = double(cells) * s.ndir * sweeps;
  o += "  grind time: " + f("%.2f", t.sweeps / cd * 1e9) + " ns per cella e direzione (" +
       std::to_string(cells) + " celle x " + std::to_string(s.ndir) + " direzioni x " + std::to_string(sweeps) +
       " spazzate)\n";
  // Memory is bytes divided by 1e6; with several ranks the lowest and highest per-process peaks
  // are both shown.
  if (res.ranks > 1)
    o += "  processi MPI: " + std::to_string(res.ranks) + " (griglia " + std::to_string(res.px) + " x " +
         std::to_string(res.py) + ", " + std::to_string(res.zblocks) + " blocchi lungo z" +
         (res.workers > 1 ? ", " + std::to_string(res.workers) + " thread per processo" : std::string()) +
         "); memoria di picco per processo da " +
         f("%.1f", res.memory_lo / 1e6) + " a " + f("%.1f", res.memory_hi / 1e6) + " MB\n";
  else
    o += "  memoria di picco: " + f("%.1f", res.memory_hi / 1e6) + " MB\n";
  return o;
}

}  // namespace kvar
