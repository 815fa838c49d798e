#include "transport/source.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "text/files.h"
#include "text/layout.h"
#include "transport/accelerate.h"
#include "transport/sweep.h"

namespace kvar {

bool stop_asked(const Run& run) { return run.stop && *run.stop != 0; }

void check_stop(const Run& run, const std::string& where) {
  const bool over_ranks = run.ranks.size > 1;
  const int sig = over_ranks ? run.stop_all : stop_asked(run) ? int(*run.stop) : 0;
  if (sig == 0) return;
  throw Failure{std::string("kvar3d: interrotto da ") +
                    (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "un segnale") + " " + where,
                128 + sig, over_ranks};
}

// The scan of the whole mesh: this process's cells, and over ranks those of
// every part.
void scan(State& s, Run& run) {
  error_scan(s);
  if (run.ranks.size == 1) return;
  run.stop_all = stop_asked(run) ? int(*run.stop) : 0;
  combine_scan(s, run.ranks, run.stop_all);
}

const Field& fixed_source(const State& s, const Run& run) { return run.fixed ? *run.fixed : s.qext; }

// The loops below visit cells in memory order (i fastest): each cell depends
// on its own values only, so the order changes nothing but the speed.

void update_source(State& s, const Field& q) {
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        s.src[c] = s.sigs[c] * s.phi[c] + q[c];
      }
}

void seed(State& s, const Field& q) {
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        s.src[c] = q[c];
        s.phiold[c] = 0;
      }
  const double b[7] = {0, std::fabs(s.bc[1]), std::fabs(s.bc[2]), std::fabs(s.bc[3]),
                       std::fabs(s.bc[4]), std::fabs(s.bc[5]), std::fabs(s.bc[6])};
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int m = 1; m <= s.ndir; ++m) {
        s.fxlo[s.fsx(j, k, m)] = b[1];
        s.fxhi[s.fsx(j, k, m)] = b[2];
      }
  for (int k = 1; k <= s.nz; ++k)
    for (int i = 1; i <= s.nx; ++i)
      for (int m = 1; m <= s.ndir; ++m) {
        s.fylo[s.fsy(i, k, m)] = b[3];
        s.fyhi[s.fsy(i, k, m)] = b[4];
      }
  for (int j = 1; j <= s.ny; ++j)
    for (int i = 1; i <= s.nx; ++i)
      for (int m = 1; m <= s.ndir; ++m) {
        s.fzlo[s.fsz(i, j, m)] = b[5];
        s.fzhi[s.fsz(i, j, m)] = b[6];
      }
}

void error_scan(State& s) {
  // The change is compared strictly, so scanning i outer, j, k inner would
  // keep the first of equal changes: the smallest (i, j, k). Scanning in
  // memory order gives the same cell by comparing the indices on a tie.
  double top = 0;
  int im = 1, jm = 1, km = 1;
  bool finite = true;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        finite = finite && std::isfinite(s.phi[c]);
        const double d = std::fabs(s.phi[c] - s.phiold[c]);
        const bool first = i < im || (i == im && (j < jm || (j == jm && k < km)));
        if (top < d || (d == top && top > 0 && first)) {
          top = d;
          im = i;
          jm = j;
          km = k;
        }
      }
  s.errphi = s.dphi = top;
  // The part's cells by their indices in the whole mesh.
  s.imax = s.part.i0 + im;
  s.jmax = s.part.j0 + jm;
  s.kmax = km;
  const bool any = s.cells() > 0;
  s.phimax = any ? s.phi[s.cel(im, jm, km)] : 0.0;
  s.phioldmax = any ? s.phiold[s.cel(im, jm, km)] : 0.0;
  s.nonfinite = !finite;
  if (finite) return;
  // The first cell in (i, j, k) order whose flux is not finite.
  for (int i = 1; i <= s.nx; ++i)
    for (int j = 1; j <= s.ny; ++j)
      for (int k = 1; k <= s.nz; ++k)
        if (!std::isfinite(s.phi[s.cel(i, j, k)])) {
          s.ibad = s.part.i0 + i;
          s.jbad = s.part.j0 + j;
          s.kbad = k;
          return;
        }
}

double largest_scattering_ratio(const State& s, int& ic, int& jc, int& kc) {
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
  return top;
}

void report(State& s, Files& files) {
  static const Layout lay =
      parse_layout("(/,1X,\" Iterazione sulla Sorgente di Scattering N. \",I6,\" Errphi = \",E14.7,/)");
  const std::vector<std::string> lines = apply_layout(lay, {s.iter, s.errphi});
  for (const std::string& l : lines) put_line(files, out_console, l);
  put_line(files, out_console, console_int(s.imax) + console_int(s.jmax) + console_int(s.kmax));
  put_line(files, out_console, console_real(s.phimax) + console_real(s.phioldmax));
  for (const std::string& l : lines) put_line(files, out_listing, l);
  flush(files, out_console);
}

void warn(Files& files, const std::string& msg) {
  flush(files, out_console);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
}

void timed_sweep(State& s, Run& run) {
  const auto t0 = std::chrono::steady_clock::now();
  sweep(s, run.files, run.sweeper);
  s.sweep_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

namespace {

// Plain passes from the state as it stands (src and phiold set), numbered on
// from s.iter: sweep, update, error scan, report, until Errphi < tol, the pass
// limit or a flux that is not finite.
void plain_passes(State& s, Run& run, const Field& q) {
  double errmin = HUGE_VAL, errlast = HUGE_VAL;
  int itmin = 0, growing = 0;
  bool warned = false, warned_growth = false;
  for (++s.iter;; ++s.iter) {
    timed_sweep(s, run);
    update_source(s, q);
    scan(s, run);
    s.errlog[s.iter % 32] = s.errphi;
    report(s, run.files);
    if (s.nonfinite) return;  // NaN or infinity: no later pass can mend it
    if (s.errphi < s.tol) {
      s.converged = true;
      return;
    }
    check_stop(run, "all'iterazione " + std::to_string(s.iter) + ": il listato kvar3d.out arriva fino a questa iterazione, "
               "i file dei tagli restano vuoti");
    growing = s.errphi > errlast ? growing + 1 : 0;
    errlast = s.errphi;
    if (!warned_growth && growing >= run.growth_limit) {
      warned_growth = true;
      int i, j, k;
      double ratio = largest_scattering_ratio(s, i, j, k);
      if (run.ranks.size > 1) {
        const Pick top = largest_of_all(run.ranks, s.cells() > 0 ? Pick{ratio, s.part.i0 + i, s.part.j0 + j, k, 0, 0}
                                                                  : no_pick());
        ratio = top.v;
        i = top.i;
        j = top.j;
        k = top.k;
      }
      warn(run.files, "kvar3d: attenzione: Errphi cresce da " + std::to_string(growing) +
           " iterazioni di fila: l'iterazione sembra divergere; il rapporto di scattering sigma_s/sigma_t più "
           "grande del deck è " + short_e(ratio) + " nella cella (" + std::to_string(i) + ", " + std::to_string(j) +
           ", " + std::to_string(k) + "), e con un rapporto >= 1 in una zona chiusa il flusso non ha limite");
    }
    if (s.errphi < errmin) {
      errmin = s.errphi;
      itmin = s.iter;
    } else if (!warned && s.iter - itmin >= run.stall_limit) {
      warned = true;
      warn(run.files, "kvar3d: attenzione: da " + std::to_string(s.iter - itmin) + " iterazioni Errphi non scende sotto " +
           short_e(errmin) + " (iterazione " + std::to_string(itmin) + "), tol = " + short_e(s.tol) +
           ": l'iterazione potrebbe non convergere mai");
    }
    // phiold takes phi. The next sweep rebuilds phi from nothing, so the two
    // arrays can trade places; only when the loop ends here must phi keep
    // its values too.
    if (s.iter >= run.pass_limit) {
      s.phiold = s.phi;
      return;
    }
    s.phiold.swap(s.phi);
  }
}

}  // namespace

void source_iteration(State& s, Run& run) {
  const Field& q = fixed_source(s, run);
  seed(s, q);
  s.converged = false;
  s.nonfinite = false;
  s.sweep_seconds = 0;
  s.iter = 0;
  if (run.accelerate && accelerated_passes(s, run, q)) return;
  plain_passes(s, run, q);
}

}  // namespace kvar
