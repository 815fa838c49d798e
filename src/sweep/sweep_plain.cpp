#include <cmath>

#include "sweep/balance.h"
#include "sweep/sweep.h"

namespace kvar {

namespace {

// The plain sweep's view of the problem: the state and its working arrays.
struct Plain {
  State& s;
  PlainWork& w;  // its working arrays
  std::size_t fx, fxy;  // strides of the face arrays: (nx+1), (nx+1)(ny+1)
  // Sweep face arrays (i, j, k) over (nx+1) x (ny+1) x (nz+1), i fastest.
  std::size_t fac(int i, int j, int k) const { return std::size_t(i - 1) + fx * std::size_t(j - 1) + fxy * std::size_t(k - 1); }
};

// Sweep order of one axis for one direction.
struct Order {
  int first, last, step;
  bool up;  // ascending: enters through the low face
};

Order order_of(double cosine, int n) {
  if (cosine > 0) return {1, n, 1, true};
  return {n, 1, -1, false};  // a zero cosine sweeps downward
}

// The entering boundary faces of direction n: the face's value, or where
// it reflects, the store of the mirror direction.
void enter_faces(Plain& v, int n, const Order& ox, const Order& oy, const Order& oz) {
  State& s = v.s;
  PlainWork& pw = v.w;
  // The value entering through face f at the store entry `at` of a face cell.
  auto in = [&](int f, std::size_t at, int mirror) {
    return s.bc[f + 1] >= 0 ? s.bc[f + 1] : store_of(s, f)[at + std::size_t(mirror - 1)];
  };
  const int fx = ox.up ? 0 : 1, fy = oy.up ? 2 : 3, fz = oz.up ? 4 : 5;
  const int ix = ox.up ? 1 : s.nx + 1, iy = oy.up ? 1 : s.ny + 1, iz = oz.up ? 1 : s.nz + 1;
  each_face_cell(s, fx, [&](int j, int k, std::size_t at, std::size_t) { pw.psix[v.fac(ix, j, k)] = in(fx, at, s.irefx[n]); });
  each_face_cell(s, fy, [&](int i, int k, std::size_t at, std::size_t) { pw.psiy[v.fac(i, iy, k)] = in(fy, at, s.irefy[n]); });
  each_face_cell(s, fz, [&](int i, int j, std::size_t at, std::size_t) { pw.psiz[v.fac(i, j, iz)] = in(fz, at, s.irefz[n]); });
}

// Balance of cell (i, j, k) for direction n: psi and the three leaving faces.
// Frozen: `fixed` gives the axes on the step relation from the start, and
// takes those at the end.
template <bool Frozen>
void cell_balance(Plain& v, int n, int i, int j, int k, const Order& ox, const Order& oy, const Order& oz,
                  unsigned char& fixed) {
  State& s = v.s;
  PlainWork& pw = v.w;
  const double dx = s.xe[i + 1] - s.xe[i], dy = s.ye[j + 1] - s.ye[j], dz = s.ze[k + 1] - s.ze[k];
  const double amu = std::fabs(s.mu[n]), aeta = std::fabs(s.eta[n]), axi = std::fabs(s.xi[n]);
  // Entering face first, leaving face second, along each axis.
  const std::size_t xin = ox.up ? v.fac(i, j, k) : v.fac(i + 1, j, k), xout = ox.up ? v.fac(i + 1, j, k) : v.fac(i, j, k);
  const std::size_t yin = oy.up ? v.fac(i, j, k) : v.fac(i, j + 1, k), yout = oy.up ? v.fac(i, j + 1, k) : v.fac(i, j, k);
  const std::size_t zin = oz.up ? v.fac(i, j, k) : v.fac(i, j, k + 1), zout = oz.up ? v.fac(i, j, k + 1) : v.fac(i, j, k);
  Balance b;
  b.cx = amu * 2 / dx;
  b.cy = aeta * 2 / dy;
  b.cz = axi * 2 / dz;
  b.kx = amu / dx;
  b.ky = aeta / dy;
  b.kz = axi / dz;
  b.ex = pw.psix[xin];
  b.ey = pw.psiy[yin];
  b.ez = pw.psiz[zin];
  b.sigt = s.sigt[s.cel(i, j, k)];
  b.src = s.src[s.cel(i, j, k)];
  b.fixed = fixed;
  b.diamond = pw.fixup != Fixup::on;
  solve<Frozen>(b);
  fixed = b.fixed;
  pw.switches += pw.fixup != Fixup::off && b.switched;
  pw.psi[s.cel(i, j, k)] = b.psi;
  pw.psix[xout] = b.lx;
  pw.psiy[yout] = b.ly;
  pw.psiz[zout] = b.lz;
}

// The directions in index order, each over the cells in its sweep order.
template <bool Frozen>
void sweep_directions(Plain& v, Files& files) {
  State& s = v.s;
  PlainWork& pw = v.w;
  for (int n = 1; n <= s.ndir; ++n) {
    progress(files, n);
    const Order ox = order_of(s.mu[n], s.nx), oy = order_of(s.eta[n], s.ny), oz = order_of(s.xi[n], s.nz);
    enter_faces(v, n, ox, oy, oz);
    unsigned char* frozen = Frozen ? pw.frozen.data() + std::size_t(n - 1) * s.cells() : nullptr;
    for (int i = ox.first; i != ox.last + ox.step; i += ox.step)
      for (int j = oy.first; j != oy.last + oy.step; j += oy.step)
        for (int k = oz.first; k != oz.last + oz.step; k += oz.step) {
          const std::size_t c = s.cel(i, j, k);
          unsigned char none = 0;
          cell_balance<Frozen>(v, n, i, j, k, ox, oy, oz, Frozen ? frozen[c] : none);
          s.phi[c] = s.phi[c] + (pw.psi[c] * 0.125) * s.w[n];
          if (i == 1) s.fxlo[s.fsx(j, k, n)] = pw.psix[v.fac(1, j, k)];
          if (i == s.nx) s.fxhi[s.fsx(j, k, n)] = pw.psix[v.fac(s.nx + 1, j, k)];
          if (j == 1) s.fylo[s.fsy(i, k, n)] = pw.psiy[v.fac(i, 1, k)];
          if (j == s.ny) s.fyhi[s.fsy(i, k, n)] = pw.psiy[v.fac(i, s.ny + 1, k)];
          if (k == 1) s.fzlo[s.fsz(i, j, n)] = pw.psiz[v.fac(i, j, 1)];
          if (k == s.nz) s.fzhi[s.fsz(i, j, n)] = pw.psiz[v.fac(i, j, s.nz + 1)];
        }
  }
}

}  // namespace

void sweep_plain(State& s, Files& files, PlainWork& pw, bool freeze) {
  const std::size_t faces = std::size_t(s.nx + 1) * std::size_t(s.ny + 1) * std::size_t(s.nz + 1);
  if (pw.psi.size() != s.cells() || pw.psix.size() != faces) {
    pw.psi.assign(s.cells(), 0.0);
    for (Field* a : {&pw.psix, &pw.psiy, &pw.psiz}) a->assign(faces, 0.0);
  }
  if (freeze && pw.frozen.size() != s.cells() * std::size_t(s.ndir)) pw.frozen.assign(s.cells() * std::size_t(s.ndir), 0);
  Plain v{s, pw, std::size_t(s.nx + 1), std::size_t(s.nx + 1) * std::size_t(s.ny + 1)};
  pw.switches = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) s.phi[s.cel(i, j, k)] = 0;
  if (freeze)
    sweep_directions<true>(v, files);
  else
    sweep_directions<false>(v, files);
}

long frozen_count(const PlainWork& pw) {
  long n = 0;
  for (unsigned char f : pw.frozen) n += f != 0;
  return n;
}

}  // namespace kvar
