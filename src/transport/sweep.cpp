#include "transport/sweep.h"

#include <string>
#include <vector>

#include "state/state.h"
#include "text/files.h"
#include "text/layout.h"
#include "transport/sweep_fast.h"

namespace kvar {

// The one place that picks the sweep: the fast one, which itself falls back
// to the plain one for an ordinate set it has no kernel for.
void sweep() { sweep_fast(); }

void progress(int n) {
  static std::vector<std::string> lines;
  if (lines.empty()) {
    const Layout lay = parse_layout("(1X,\" Processamento della direzione \",I6)");
    lines.push_back("");
    for (int m = 1; m <= mdir; ++m) lines.push_back(apply_layout(lay, {m})[0]);
  }
  put_line(out_console, lines[std::size_t(n)]);
  put_line(out_listing, lines[std::size_t(n)]);
}

}  // namespace kvar
