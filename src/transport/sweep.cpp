#include "transport/sweep.h"

#include <string>
#include <vector>

#include "state/state.h"
#include "text/files.h"
#include "text/layout.h"

namespace kvar {

void sweep() { sweep_plain(); }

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
