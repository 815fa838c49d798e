#include "output/cuts.h"

#include "text/files.h"
#include "text/layout.h"

namespace kvar {

std::string cut_line(const std::string& a, const std::string& b, double f) {
  // The layout (3(1X,E14.7)) with three values: a blank before each field.
  std::string line;
  line.reserve(45);
  line += ' ';
  line += a;
  line += ' ';
  line += b;
  line += ' ';
  line += field_e(f, 14, 7);
  return line;
}

void write_cuts(const State& s, Files& files) {
  // Mid-plane cells; an axis of one cell is cut through that cell.
  const int imid = s.nx / 2 > 0 ? s.nx / 2 : 1;
  const int jmid = s.ny / 2 > 0 ? s.ny / 2 : 1;
  const int kmid = s.nz / 2 > 0 ? s.nz / 2 : 1;
  // The centres, each written once and used on every line it stands on.
  auto fields = [](const std::vector<double>& c, int n) {
    std::vector<std::string> f(std::size_t(n) + 1);
    for (int q = 1; q <= n; ++q) f[std::size_t(q)] = field_e(c[std::size_t(q)], 14, 7);
    return f;
  };
  const std::vector<std::string> x = fields(s.xc, s.nx), y = fields(s.yc, s.ny), z = fields(s.zc, s.nz);
  auto line = [&](int ch, const std::string& a, const std::string& b, double f) {
    put_line(files, ch, cut_line(a, b, f));
  };
  for (int i = 1; i <= s.nx; ++i)
    for (int j = 1; j <= s.ny; ++j) {
      line(out_xy, x[i], y[j], s.phi[s.cel(i, j, kmid)]);
      line(out_xy1, x[i], y[j], s.phi[s.cel(i, j, 1)]);
      line(out_xy2, x[i], y[j], s.phi[s.cel(i, j, s.nz)]);
    }
  for (int i = 1; i <= s.nx; ++i)
    for (int k = 1; k <= s.nz; ++k) {
      line(out_xz, x[i], z[k], s.phi[s.cel(i, jmid, k)]);
      line(out_xz1, x[i], z[k], s.phi[s.cel(i, 1, k)]);
      line(out_xz2, x[i], z[k], s.phi[s.cel(i, s.ny, k)]);
    }
  for (int j = 1; j <= s.ny; ++j)
    for (int k = 1; k <= s.nz; ++k) {
      line(out_yz, y[j], z[k], s.phi[s.cel(imid, j, k)]);
      line(out_yz1, y[j], z[k], s.phi[s.cel(1, j, k)]);
      line(out_yz2, y[j], z[k], s.phi[s.cel(s.nx, j, k)]);
    }
}

}  // namespace kvar
