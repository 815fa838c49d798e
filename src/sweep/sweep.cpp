#include "sweep/sweep.h"

#include <omp.h>

#include <algorithm>
#include <string>

#include "text/layout.h"

namespace kvar {

void choose_sweep(Sweeper& sw, const State& s) {
  sw.plain = sw.plain || !has_kernel(s);
  if (sw.isa < 0) sw.isa = best_isa();
}

void sweep(State& s, Files& files, Sweeper& sw) {
  if (s.scheme == Scheme::ld)
    sweep_linear(s, files, sw);
  else if (sw.plain || sw.freeze)
    sweep_plain(s, files, sw.pw, sw.freeze);
  else
    sweep_fast(s, files, sw);
}

void sweep_linear(State& s, Files& files, Sweeper& sw, bool homogeneous) {
  // The workers hand each other a plane of cells along z: where a worker's
  // share of a plane is under a few hundred cells (some 20 microseconds),
  // the hand-overs cost more than the sharing gives, and one worker sweeps
  // in the plain order (the same values).
  const double per_plane = double(s.nx) * s.ny;
  const int want = sw.threads > 0 ? sw.threads : per_plane < 800 ? 1 : omp_get_max_threads();
  const int workers = std::max(1, std::min(want, s.ny));
  if (sw.plain || workers == 1) return sweep_ld(s, files, sw.lw, homogeneous);
  sweep_ld_fast(s, files, sw.lw, workers, homogeneous);
}

void progress(Files& files, int n) {
  static const Layout lay = parse_layout("(1X,\" Processamento della direzione \",I6)");
  const std::string line = apply_layout(lay, {n})[0];
  put_line(files, out_console, line);
  put_line(files, out_listing, line);
}

}  // namespace kvar
