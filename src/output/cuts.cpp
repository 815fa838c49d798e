/*
 * Collects phi on the nine cut planes of the mesh and writes them as text. In one process
 * planes_of copies them from the state. Across ranks, each rank walks its window with
 * each_cut_cell and sends the values to rank 0, which walks every rank's window again in that same
 * order to put each value in its slot. cut_planes picks between the two by the number of ranks,
 * and write_cuts prints every cell of each plane as a line built by cut_line.
 */
#include "output/cuts.h"
#include "state/partition.h"
#include "run/ranks.h"

#include "text/files.h"
#include "text/layout.h"

namespace kvar {

std::string cut_line(const std::string& a, const std::string& b, double f) {
  // The layout (3(1X,E14.7)) with three values: a blank before each field.
  std::string line;
  // Three blanks and three 14-wide fields make 1 + 14 + 1 + 14 + 1 + 14 = 45 characters.
  line.reserve(45);
  line += ' ';
  line += a;
  line += ' ';
  line += b;
  line += ' ';
  line += field_e(f, 14, 7);
  return line;
}

Planes empty_planes(int NX, int NY, int NZ) {
  Planes p;
  p.NX = NX;
  p.NY = NY;
  p.NZ = NZ;
  for (int c = 0; c < 3; ++c) {
    p.xy[c].assign(std::size_t(NX) * std::size_t(NY), 0.0);
    p.xz[c].assign(std::size_t(NX) * std::size_t(NZ), 0.0);
    p.yz[c].assign(std::size_t(NY) * std::size_t(NZ), 0.0);
  }
  return p;
}

// Numbers 0..2 are the xy planes, 3..5 xz and 6..8 yz; for example 4 is xz[1], the first y layer.
std::vector<double>& plane_of(Planes& p, int n) { return n < 3 ? p.xy[n] : n < 6 ? p.xz[n - 3] : p.yz[n - 6]; }

Planes planes_of(const State& s) {
  Planes p = empty_planes(s.nx, s.ny, s.nz);
  each_cut_cell(s.nx, s.ny, s.nz, 0, 0, s.nx, s.ny,
                [&](int n, std::size_t at, int i, int j, int k) { plane_of(p, n)[at] = s.phi[s.cel(i, j, k)]; });
  p.xc = s.xc;
  p.yc = s.yc;
  p.zc = s.zc;
  return p;
}

void write_cuts(const Planes& p, Files& files) {
  // The centres, each written once and used on every line it stands on.
  auto fields = [](const std::vector<double>& c, int n) {
    std::vector<std::string> f(std::size_t(n) + 1);
    for (int q = 1; q <= n; ++q) f[std::size_t(q)] = field_e(c[std::size_t(q)], 14, 7);
    return f;
  };
  const int NX = p.NX, NY = p.NY, NZ = p.NZ;
  const std::vector<std::string> x = fields(p.xc, NX), y = fields(p.yc, NY), z = fields(p.zc, NZ);
  auto line = [&](int ch, const std::string& a, const std::string& b, double f) {
    put_line(files, ch, cut_line(a, b, f));
  };
  const int xy[3] = {out_xy, out_xy1, out_xy2}, xz[3] = {out_xz, out_xz1, out_xz2}, yz[3] = {out_yz, out_yz1, out_yz2};
  // Lines run with the first in-plane axis outermost, the order read_cuts expects when it takes
  // line n as cell (n / n2 + 1, n % n2 + 1).
  for (int i = 1; i <= NX; ++i)
    for (int j = 1; j <= NY; ++j)
      for (int c = 0; c < 3; ++c) line(xy[c], x[i], y[j], p.xy[c][std::size_t(j - 1) * NX + std::size_t(i - 1)]);
  for (int i = 1; i <= NX; ++i)
    for (int k = 1; k <= NZ; ++k)
      for (int c = 0; c < 3; ++c) line(xz[c], x[i], z[k], p.xz[c][std::size_t(k - 1) * NX + std::size_t(i - 1)]);
  for (int j = 1; j <= NY; ++j)
    for (int k = 1; k <= NZ; ++k)
      for (int c = 0; c < 3; ++c) line(yz[c], y[j], z[k], p.yz[c][std::size_t(k - 1) * NY + std::size_t(j - 1)]);
}

Planes gather_planes(const State& s, const Ranks& r) {
  const Part& p = s.part;
  std::vector<double> mine;
  each_cut_cell(p.NX, p.NY, s.nz, p.i0, p.j0, s.nx, s.ny,
                [&](int, std::size_t, int i, int j, int k) { mine.push_back(s.phi[s.cel(i, j, k)]); });
  // Every rank calls the gather before the rank test; ranks other than 0 then return empty planes.
  std::vector<std::vector<double>> all = gather_to_first(r, mine);
  if (r.rank != 0) return Planes{};
  Planes w = empty_planes(p.NX, p.NY, s.nz);
  w.xc = p.xc;
  w.yc = p.yc;
  w.zc = s.zc;
  for (int q = 0; q < r.size; ++q) {
    const Window win = window_of(p, q);
    const double* from = all[std::size_t(q)].data();
    // Rank 0 walks rank q's window in the order rank q sent its values, so each value lands in its
    // own slot; this holds only while window_of(p, q) gives the window that rank q walked.
    each_cut_cell(p.NX, p.NY, s.nz, win.i0, win.j0, win.nx, win.ny,
                  [&](int n, std::size_t at, int, int, int) { plane_of(w, n)[at] = *from++; });
  }
  return w;
}

Planes cut_planes(const State& s, const Ranks& r) { return r.size > 1 ? gather_planes(s, r) : planes_of(s); }

}  // namespace kvar
