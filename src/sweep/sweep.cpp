#include "sweep/sweep.h"

#include <string>

#include "text/layout.h"

namespace kvar {

void choose_sweep(Sweeper& sw, const State& s) {
  sw.plain = sw.plain || !has_kernel(s);
  if (sw.isa < 0) sw.isa = best_isa();
}

void sweep(State& s, Files& files, Sweeper& sw) {
  if (s.scheme == Scheme::ld)
    sweep_ld(s, files, sw.lw);
  else if (sw.plain || sw.freeze)
    sweep_plain(s, files, sw.pw, sw.freeze);
  else
    sweep_fast(s, files, sw);
}

void progress(Files& files, int n) {
  static const Layout lay = parse_layout("(1X,\" Processamento della direzione \",I6)");
  const std::string line = apply_layout(lay, {n})[0];
  put_line(files, out_console, line);
  put_line(files, out_listing, line);
}

}  // namespace kvar
