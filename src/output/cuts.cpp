#include "output/cuts.h"

#include "text/files.h"
#include "text/layout.h"

namespace kvar {

void write_cuts(const State& s, Files& files) {
  static const Layout lay = parse_layout("(3(1X,E14.7))");
  // Mid-plane cells; an axis of one cell is cut through that cell.
  const int imid = s.nx / 2 > 0 ? s.nx / 2 : 1;
  const int jmid = s.ny / 2 > 0 ? s.ny / 2 : 1;
  const int kmid = s.nz / 2 > 0 ? s.nz / 2 : 1;
  auto line = [&](int ch, double a, double b, double f) { put_layout(files, ch, lay, {a, b, f}); };
  for (int i = 1; i <= s.nx; ++i)
    for (int j = 1; j <= s.ny; ++j) {
      line(out_xy, s.xc[i], s.yc[j], s.phi[s.cel(i, j, kmid)]);
      line(out_xy1, s.xc[i], s.yc[j], s.phi[s.cel(i, j, 1)]);
      line(out_xy2, s.xc[i], s.yc[j], s.phi[s.cel(i, j, s.nz)]);
    }
  for (int i = 1; i <= s.nx; ++i)
    for (int k = 1; k <= s.nz; ++k) {
      line(out_xz, s.xc[i], s.zc[k], s.phi[s.cel(i, jmid, k)]);
      line(out_xz1, s.xc[i], s.zc[k], s.phi[s.cel(i, 1, k)]);
      line(out_xz2, s.xc[i], s.zc[k], s.phi[s.cel(i, s.ny, k)]);
    }
  for (int j = 1; j <= s.ny; ++j)
    for (int k = 1; k <= s.nz; ++k) {
      line(out_yz, s.yc[j], s.zc[k], s.phi[s.cel(imid, j, k)]);
      line(out_yz1, s.yc[j], s.zc[k], s.phi[s.cel(1, j, k)]);
      line(out_yz2, s.yc[j], s.zc[k], s.phi[s.cel(s.nx, j, k)]);
    }
}

}  // namespace kvar
