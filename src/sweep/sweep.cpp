/*
 * Routes each sweep: plain or fast diamond difference, the frozen fix-up, or linear discontinuous
 * by the state's scheme. For the fast linear discontinuous sweep it picks the workers and kernel
 * and times the run so that next_workers() can learn from it. It also writes each direction's
 * progress line.
 */
#include "sweep/sweep.h"

#include <algorithm>
#include <chrono>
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
  else if (sw.plain || sw.freeze) {
    // A frozen sweep needs the fix-up on, since only its switches fill the frozen axes: sw.fixup
    // is ignored here.
    sw.pw.fixup = sw.freeze ? Fixup::on : sw.fixup;
    sweep_plain(s, files, sw.pw, sw.freeze);
    sw.switches = sw.pw.switches;
  } else {
    sweep_fast(s, files, sw);
  }
}

void sweep_linear(State& s, Files& files, Sweeper& sw, bool homogeneous) {
  sw.lw.link = &sw.link;
  if (sw.plain) return sweep_ld(s, files, sw.lw, homogeneous);
  // The workers as for the diamond-difference sweep: one for a small
  // problem, and one where the sweeps so far say it goes faster.
  bool probe = false;
  const int want = next_workers(s, sw, probe);
  // Recording the sweep count of a trial makes next_workers() wait before trying the other choice
  // again.
  if (probe) sw.probed = sw.sweeps;
  sw.lw.isa = kernel_isa(sw);
  const auto t0 = std::chrono::steady_clock::now();
  sweep_ld_fast(s, files, sw.lw, want, homogeneous);
  // Only the fast path is timed: a plain linear discontinuous sweep leaves sw.sweeps and the
  // measurements unchanged.
  note_sweep(sw, s, want, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), sw.lw.share);
}

void progress(Files& files, int n) {
  static const Layout lay = parse_layout("(1X,\" Processamento della direzione \",I6)");
  const std::string line = apply_layout(lay, {n})[0];
  put_line(files, out_console, line);
  put_line(files, out_listing, line);
}

}  // namespace kvar
