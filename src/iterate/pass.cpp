/*
 * Runs one pass of the source iteration and the pieces around it. pass() sweeps, rebuilds src from
 * the new phi with update_source, and measures the change against phiold with error_scan; with
 * several ranks, combine_scan merges the scans and the stop signals. It then reports the pass and
 * decides the end from the shared Record. seed must have set src, phiold and the face stores
 * before the first pass, and end_failure turns the final Record into the closing message.
 */
#include "iterate/pass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "run/ranks.h"
#include "sweep/sweep.h"
#include "text/files.h"
#include "text/layout.h"
#include "text/progress.h"

namespace kvar {

// The loops below visit cells in memory order (i fastest): each cell depends
// on its own values only, so the order changes nothing but the speed.

void update_source(State& s, const Field& q, const Field* qn) {
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        // src is built from the phi this sweep just produced, so the next sweep scatters from it.
        s.src[c] = s.sigs[c] * s.phi[c] + q[c];
      }
  // Other schemes keep only cell averages. Here corner q8 of cell c sits at 8c to 8c+7 in flat
  // order, and q[c] stands in for every corner when qn is null.
  if (s.scheme != Scheme::ld) return;
  for (std::size_t c = 0; c < s.cells(); ++c)
    for (std::size_t q8 = 8 * c; q8 < 8 * c + 8; ++q8) s.srcn[q8] = s.sigs[c] * s.phin[q8] + (qn ? (*qn)[q8] : q[c]);
}

void seed(State& s, const Field& q, const Field* qn) {
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        s.src[c] = q[c];
        s.phiold[c] = 0;
      }
  for (int f = 0; f < 6; ++f) {
    Field& store = store_of(s, f);
    // bc is indexed from 1, so face f takes bc[f + 1]. Every direction of every face cell gets the
    // same value.
    const double b = std::fabs(s.bc[f + 1]);
    each_face_cell(s, f, [&](int, int, std::size_t at, std::size_t) {
      for (int m = 0; m < s.ndir; ++m) store[at + std::size_t(m)] = b;
    });
  }
  if (s.scheme != Scheme::ld) return;
  for (std::size_t c = 0; c < s.cells(); ++c)
    for (std::size_t q8 = 8 * c; q8 < 8 * c + 8; ++q8) s.srcn[q8] = qn ? (*qn)[q8] : q[c];
  for (int f = 0; f < 6; ++f) std::fill(corners_of(s, f).begin(), corners_of(s, f).end(), std::fabs(s.bc[f + 1]));
}

namespace {

// For example, now = 2, before = 1.5 and floor = 0.1 give 0.5 / 2 = 0.25. With now = 0, before =
// 1e-20 and floor = 1e-12, the result is 1e-20 / 1e-12 = 1e-8.
double relative_change(double now, double before, double floor) {
  const double d = std::fabs(now - before), m = std::max(std::fabs(now), floor);
  if (m > 0) return d / m;
  // This is reached only when floor is 0 and now is 0. Any change then counts as a full change of
  // 1.
  return d == 0 ? 0.0 : 1.0;
}

}  // namespace

double largest_flux(const State& s, const Ranks& ranks) {
  double m = 0;
  for (std::size_t c = 0; c < s.cells(); ++c) m = std::max(m, std::fabs(s.phi[c]));
  if (ranks.many()) {
    double lo = 0;
    // The local largest value is combined over ranks; lo is not used afterwards.
    range_of_all(ranks, m, lo, m);
  }
  return m;
}

void error_scan(const State& s, Record& r, bool relative, double floor) {
  // Scanning in memory order, the tie rule keeps the first cell in (i, j,
  // k) order; the scan starts at cell (1, 1, 1) with a change of 0.
  Pick top{0, 1, 1, 1, 0, 0};
  // Finiteness is gathered in the same scan, so the second scan below runs only when some flux is
  // not finite.
  bool finite = true;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        finite = finite && std::isfinite(s.phi[c]);
        const double d = relative ? relative_change(s.phi[c], s.phiold[c], floor) : std::fabs(s.phi[c] - s.phiold[c]);
        if (beats(d, i, j, k, top)) top = {d, i, j, k, 0, 0};
      }
  // In an empty part, top stays at cell (1, 1, 1) with a change of 0, and `any` keeps the flux
  // lookups from touching a missing cell.
  const int im = top.i, jm = top.j, km = top.k;
  r.errphi = top.v;
  // The part's cells by their indices in the whole mesh.
  r.imax = s.part.i0 + im;
  r.jmax = s.part.j0 + jm;
  // Only i and j take part offsets; k is already the mesh's own index.
  r.kmax = km;
  const bool any = s.cells() > 0;
  r.phimax = any ? s.phi[s.cel(im, jm, km)] : 0.0;
  r.phioldmax = any ? s.phiold[s.cel(im, jm, km)] : 0.0;
  r.nonfinite = !finite;
  if (finite) return;
  // The first cell in (i, j, k) order whose flux is not finite.
  for (int i = 1; i <= s.nx; ++i)
    for (int j = 1; j <= s.ny; ++j)
      for (int k = 1; k <= s.nz; ++k)
        if (!std::isfinite(s.phi[s.cel(i, j, k)])) {
          r.ibad = s.part.i0 + i;
          r.jbad = s.part.j0 + j;
          r.kbad = k;
          return;
        }
}

double largest_scattering_ratio(const State& s, const Run& run, int& ic, int& jc, int& kc) {
  // Starting at -HUGE_VAL, the first cell always wins. The strict > below keeps the first cell on
  // a tie.
  double top = -HUGE_VAL;
  ic = jc = kc = 1;
  for (int i = 1; i <= s.nx; ++i)
    for (int j = 1; j <= s.ny; ++j)
      for (int k = 1; k <= s.nz; ++k) {
        const std::size_t c = s.cel(i, j, k);
        const double r = s.sigt[c] != 0 ? s.sigs[c] / s.sigt[c] : s.sigs[c] > 0 ? HUGE_VAL : 0.0;
        if (r > top) {
          top = r;
          ic = i;
          jc = j;
          kc = k;
        }
      }
  if (!run.ranks.many()) return top;
  // An empty part sends no_pick, so it cannot win the choice over ranks.
  const Pick all = largest_of_all(run.ranks, s.cells() > 0 ? Pick{top, s.part.i0 + ic, s.part.j0 + jc, kc, 0, 0}
                                                            : no_pick());
  ic = all.i;
  jc = all.j;
  kc = all.k;
  return all.v;
}

void report(const Record& r, Files& files) {
  // The static layout is parsed once, on the first report.
  static const Layout lay =
      parse_layout("(/,1X,\" Iterazione sulla Sorgente di Scattering N. \",I6,\" Errphi = \",E14.7,/)");
  const std::vector<std::string> lines = apply_layout(lay, {r.iter, r.errphi});
  for (const std::string& l : lines) put_line(files, out_console, l);
  // The cell and its fluxes go only to the console; the listing gets the layout lines alone.
  put_line(files, out_console, console_int(r.imax) + console_int(r.jmax) + console_int(r.kmax));
  put_line(files, out_console, console_real(r.phimax) + console_real(r.phioldmax));
  for (const std::string& l : lines) put_line(files, out_listing, l);
  flush(files, out_console);
}

void show_pass(const Record& r, double tol, Files& files) {
  if (!files.status_on) return;
  int passes = 0;
  const double rho = r.ratio(passes);
  char b[160];
  int n = std::snprintf(b, sizeof b, "kvar3d: iterazione %d, Errphi %.2E (tol %.1E)", r.iter, r.errphi, tol);
  // A negative rho means there is no ratio to show yet.
  if (rho >= 0) n += std::snprintf(b + n, sizeof b - std::size_t(n), ", rapporto %.3f", rho);
  if (rho > 0 && rho < 1 && r.errphi > tol)
    n += std::snprintf(b + n, sizeof b - std::size_t(n), ", circa %.0f ancora", std::ceil(std::log(tol / r.errphi) / std::log(rho)));
  std::snprintf(b + n, sizeof b - std::size_t(n), ", %.0f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - files.started).count());
  status_line(files, b);
}

std::string end_failure(const Record& r, double tol, int limit_asked) {
  if (r.nonfinite)
    return "kvar3d: il flusso non è più finito dopo l'iterazione " + std::to_string(r.iter) +
           ": NaN o infinito nella cella (" + std::to_string(r.ibad) + ", " + std::to_string(r.jbad) + ", " +
           std::to_string(r.kbad) + "); il calcolo si ferma e i file riportano questi valori";
  if (r.converged) return "";
  const std::string files = "; i file riportano il flusso di quell'iterazione";
  return "kvar3d: l'iterazione non converge: dopo " + std::to_string(r.iter) + " iterazioni Errphi =" +
         field_e(r.errphi, 14, 7) + " non è sotto tol =" + field_e(tol, 14, 7) +
         (r.unbroken ? files : limit_asked > 0 ? " (--max-passes=" + std::to_string(limit_asked) + ")" + files : "");
}

End pass(Iteration& it) {
  State& s = it.s;
  Run& run = it.run;
  Record& r = run.rec;
  const bool relative = run.set.relative;
  const auto t0 = std::chrono::steady_clock::now();
  sweep(s, run.files, it.sweeper);
  r.times.sweeps += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.sweeps > 0) ++r.sweeps;  // after the Krylov iteration's, every sweep counts
  update_source(s, it.q, it.qn);
  // The floor scales with the largest flux: a largest flux of 1e3 gives a floor of 1e-9.
  error_scan(s, r, relative, relative ? relative_floor * largest_flux(s, run.ranks) : 0.0);
  if (run.ranks.many()) {  // the whole mesh's change, and whether any rank was asked to stop
    // Each rank's own signal is read before combine_scan, which replaces stop_all with the largest
    // over ranks. That way every rank tests the same value below and stops at the same pass.
    run.stop_all = stop_asked(run) ? int(*run.stop) : 0;
    combine_scan(s, r, run.ranks, run.stop_all);
  }
  // errlog is a ring of the last 32 changes, indexed by the pass number.
  r.errlog[r.iter % 32] = r.errphi;
  if (run.history) r.history.push_back(r.errphi);
  report(r, run.files);
  show_pass(r, s.tol, run.files);
  if (r.nonfinite) return End::nonfinite;  // NaN or infinity: no later pass can mend it
  // calm counts passes in a row below tol, and any pass at or above tol resets it. With window 1,
  // the first pass below tol ends the iteration.
  r.calm = r.errphi < s.tol ? r.calm + 1 : 0;
  r.converged = r.calm >= it.window;
  if (r.converged) return End::converged;
  // The tests run in order: a non-finite flux, then convergence, then the pass limit, then a stop
  // signal.
  if (r.iter >= run.pass_limit) return End::limit;
  r.stopped = run.ranks.many() ? run.stop_all : stop_asked(run) ? int(*run.stop) : 0;
  return r.stopped != 0 ? End::stopped : End::go_on;
}

void combine_scan(const State& s, Record& rec, const Ranks& r, int& stop) {
  struct Scan {
    Pick change;
    int nonfinite;  // 0 or 1
    int bad[3];
    int stop;
  } mine{}, none{};
  // An empty part sends no_pick, so its zero change never takes the place of a real one.
  mine.change = s.cells() > 0 ? Pick{rec.errphi, rec.imax, rec.jmax, rec.kmax, rec.phimax, rec.phioldmax} : no_pick();
  mine.nonfinite = rec.nonfinite ? 1 : 0;
  mine.bad[0] = rec.ibad;
  mine.bad[1] = rec.jbad;
  mine.bad[2] = rec.kbad;
  mine.stop = stop;
  std::vector<Scan> all(std::size_t(r.size), none);
  allgather_bytes(r, &mine, sizeof mine, all.data());
  std::vector<Pick> changes, bad;
  // stop is reused as the output: it becomes the largest signal of all ranks, including this
  // rank's own.
  stop = 0;
  for (const Scan& a : all) {
    changes.push_back(a.change);
    // Each rank's first non-finite cell, all of equal value: the first in (i, j, k) order wins.
    if (a.nonfinite) bad.push_back({0, a.bad[0], a.bad[1], a.bad[2], 0, 0});
    stop = std::max(stop, a.stop);
  }
  const Pick c = first_largest(changes);
  rec.errphi = c.v;
  rec.imax = c.i;
  rec.jmax = c.j;
  rec.kmax = c.k;
  rec.phimax = c.a;
  rec.phioldmax = c.b;
  rec.nonfinite = !bad.empty();
  if (rec.nonfinite) {
    // Every entry in bad has the value 0, so first_largest picks by cell order alone.
    const Pick b = first_largest(bad);
    rec.ibad = b.i;
    rec.jbad = b.j;
    rec.kbad = b.k;
  }
}

}  // namespace kvar
