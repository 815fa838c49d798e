// The linear discontinuous sweep, direction by direction and cell by cell as
// the cell balance in sweep/ld.h reads.
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sweep/ld.h"
#include "sweep/ld_fast.h"
#include "sweep/sweep.h"

namespace kvar {

namespace {

// The sweep's view of the problem: the state, its face arrays and their strides.
struct Linear {
  State& s;
  LdWork& w;
  std::size_t fx, fxy;  // strides of the face positions: (nx+1), (nx+1)(ny+1)
  // Face position (i, j, k) over (nx+1) x (ny+1) x (nz+1), i fastest; its
  // four corner values from 4 x fac().
  std::size_t fac(int i, int j, int k) const {
    return 4 * (std::size_t(i - 1) + fx * std::size_t(j - 1) + fxy * std::size_t(k - 1));
  }
};

// The entering boundary faces of direction n: the face's value (0 where the
// sweep is homogeneous), or where it reflects the corner store of the mirror
// direction.
void enter_faces(Linear& v, int n, bool upx, bool upy, bool upz, bool homogeneous) {
  State& s = v.s;
  auto in = [&](int f, Field& face, std::size_t pos, std::size_t at, int mirror) {
    for (int p = 0; p < 4; ++p)
      face[pos + std::size_t(p)] = s.bc[f + 1] >= 0 ? (homogeneous ? 0.0 : s.bc[f + 1])
                                                    : corners_of(s, f)[State::lds(at, mirror, p)];
  };
  const int fx = upx ? 0 : 1, fy = upy ? 2 : 3, fz = upz ? 4 : 5;
  const int ix = upx ? 1 : s.nx + 1, iy = upy ? 1 : s.ny + 1, iz = upz ? 1 : s.nz + 1;
  each_face_cell(s, fx, [&](int j, int k, std::size_t at, std::size_t) { in(fx, v.w.fx, v.fac(ix, j, k), at, s.irefx[n]); });
  each_face_cell(s, fy, [&](int i, int k, std::size_t at, std::size_t) { in(fy, v.w.fy, v.fac(i, iy, k), at, s.irefy[n]); });
  each_face_cell(s, fz, [&](int i, int j, std::size_t at, std::size_t) { in(fz, v.w.fz, v.fac(i, j, iz), at, s.irefz[n]); });
}

// The classes of cells of equal widths and sigt.
void find_classes(const State& s, LdWork& w) {
  if (w.cls.size() == s.cells() && w.sigt_of == s.sigt.data()) return;
  std::map<std::array<double, 4>, int> index;
  w.cls.assign(s.cells(), 0);
  w.kinds.clear();
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        const std::array<double, 4> key = {s.xe[i + 1] - s.xe[i], s.ye[j + 1] - s.ye[j], s.ze[k + 1] - s.ze[k], s.sigt[c]};
        const auto at = index.emplace(key, int(w.kinds.size()));
        if (at.second) w.kinds.push_back(key);
        w.cls[c] = at.first->second;
      }
  w.sigt_of = s.sigt.data();
}

// Keeps the four corner values of a boundary face position in the corner
// store of direction n and their mean in the averaged store.
void keep(Field& corners, Field& average, std::size_t at, int n, const double* face) {
  for (int p = 0; p < 4; ++p) corners[State::lds(at, n, p)] = face[p];
  average[at + std::size_t(n - 1)] = ((face[0] + face[1]) + (face[2] + face[3])) * 0.25;
}

}  // namespace

bool reflects_into_itself(const State& s, int a) {
  const int n = a == 0 ? s.nx : a == 1 ? s.ny : s.nz;
  return n == 1 && s.bc[2 * a + 1] < 0 && s.bc[2 * a + 2] < 0 && s.part.has_face(2 * a) && s.part.has_face(2 * a + 1);
}

namespace {

// One direction of a sweep: its index and orientation, its weight in phin,
// and a cell whose orientation and closures are set.
struct Direction {
  int n;
  bool upx, upy, upz;
  double w;
  LdCell cell;
};

// Direction n's set-up: the entering boundary faces, and the inverse of each
// class's matrix in this direction.
Direction start_direction(Linear& v, int n, const bool self[3], bool homogeneous) {
  State& s = v.s;
  LdWork& lw = v.w;
  Direction d;
  d.n = n;
  d.upx = s.mu[n] > 0;  // a zero cosine sweeps downward
  d.upy = s.eta[n] > 0;
  d.upz = s.xi[n] > 0;
  d.w = s.w[n] * 0.125;
  enter_faces(v, n, d.upx, d.upy, d.upz, homogeneous);
  LdCell& cell = d.cell;
  cell.upx = d.upx;
  cell.upy = d.upy;
  cell.upz = d.upz;
  cell.selfx = self[0];
  cell.selfy = self[1];
  cell.selfz = self[2];
  for (std::size_t kd = 0; kd < lw.kinds.size(); ++kd) {
    const std::array<double, 4>& kind = lw.kinds[kd];
    cell.sx = std::fabs(s.mu[n]) / kind[0];
    cell.sy = std::fabs(s.eta[n]) / kind[1];
    cell.sz = std::fabs(s.xi[n]) / kind[2];
    cell.sigt = kind[3];
    invert_ld(cell, reinterpret_cast<double(*)[8]>(&lw.inv[64 * kd]));
    lw.scaled[3 * kd] = cell.sx;
    lw.scaled[3 * kd + 1] = cell.sy;
    lw.scaled[3 * kd + 2] = cell.sz;
  }
  return d;
}

// Cell (i, j, k) in direction d: its entering faces, its solve, its leaving
// faces, its share of phin, and on the box's faces the stores.
void visit(Linear& v, const Direction& d, int i, int j, int k) {
  State& s = v.s;
  LdWork& lw = v.w;
  const int n = d.n;
  const std::size_t c = s.cel(i, j, k);
  // Entering face first, leaving face second, along each axis.
  const std::size_t xin = v.fac(d.upx ? i : i + 1, j, k), xout = v.fac(d.upx ? i + 1 : i, j, k);
  const std::size_t yin = v.fac(i, d.upy ? j : j + 1, k), yout = v.fac(i, d.upy ? j + 1 : j, k);
  const std::size_t zin = v.fac(i, j, d.upz ? k : k + 1), zout = v.fac(i, j, d.upz ? k + 1 : k);
  LdCell cell = d.cell;
  const std::size_t kd = std::size_t(lw.cls[c]);
  cell.sx = lw.scaled[3 * kd];
  cell.sy = lw.scaled[3 * kd + 1];
  cell.sz = lw.scaled[3 * kd + 2];
  for (int q = 0; q < 8; ++q) cell.src[q] = s.srcn[8 * c + std::size_t(q)];
  for (int p = 0; p < 4; ++p) {
    cell.ex[p] = lw.fx[xin + std::size_t(p)];
    cell.ey[p] = lw.fy[yin + std::size_t(p)];
    cell.ez[p] = lw.fz[zin + std::size_t(p)];
  }
  solve_ld(cell, reinterpret_cast<const double(*)[8]>(&lw.inv[64 * kd]));
  leaving_ld(cell, &lw.fx[xout], &lw.fy[yout], &lw.fz[zout]);
  // On an axis closed within the cell, what entered is what leaves.
  for (int p = 0; p < 4; ++p) {
    if (cell.selfx) lw.fx[xin + std::size_t(p)] = lw.fx[xout + std::size_t(p)];
    if (cell.selfy) lw.fy[yin + std::size_t(p)] = lw.fy[yout + std::size_t(p)];
    if (cell.selfz) lw.fz[zin + std::size_t(p)] = lw.fz[zout + std::size_t(p)];
  }
  for (int q = 0; q < 8; ++q) s.phin[8 * c + std::size_t(q)] += cell.psi[q] * d.w;
  if (i == 1) keep(s.gxlo, s.fxlo, s.fsx(j, k, 1), n, &lw.fx[v.fac(1, j, k)]);
  if (i == s.nx) keep(s.gxhi, s.fxhi, s.fsx(j, k, 1), n, &lw.fx[v.fac(s.nx + 1, j, k)]);
  if (j == 1) keep(s.gylo, s.fylo, s.fsy(i, k, 1), n, &lw.fy[v.fac(i, 1, k)]);
  if (j == s.ny) keep(s.gyhi, s.fyhi, s.fsy(i, k, 1), n, &lw.fy[v.fac(i, s.ny + 1, k)]);
  if (k == 1) keep(s.gzlo, s.fzlo, s.fsz(i, j, 1), n, &lw.fz[v.fac(i, j, 1)]);
  if (k == s.nz) keep(s.gzhi, s.fzhi, s.fsz(i, j, 1), n, &lw.fz[v.fac(i, j, s.nz + 1)]);
}

// The sweep's set-up, shared by both orders of the cells.
Linear start_sweep(State& s, LdWork& lw, bool self[3]) {
  const std::size_t faces = 4 * std::size_t(s.nx + 1) * std::size_t(s.ny + 1) * std::size_t(s.nz + 1);
  if (lw.fx.size() != faces)
    for (Field* a : {&lw.fx, &lw.fy, &lw.fz}) a->assign(faces, 0.0);
  std::fill(s.phin.begin(), s.phin.end(), 0.0);
  for (int a = 0; a < 3; ++a) self[a] = reflects_into_itself(s, a);
  find_classes(s, lw);
  lw.inv.resize(64 * lw.kinds.size());
  lw.scaled.resize(3 * lw.kinds.size());
  return Linear{s, lw, std::size_t(s.nx + 1), std::size_t(s.nx + 1) * std::size_t(s.ny + 1)};
}

}  // namespace

void sweep_ld(State& s, Files& files, LdWork& lw, bool homogeneous) {
  if (lw.link && lw.link->over_ranks()) throw std::logic_error("la spazzata semplice non passa le facce tra i processi");
  bool self[3];
  Linear v = start_sweep(s, lw, self);
  for (int n = 1; n <= s.ndir; ++n) {
    progress(files, n);
    const Direction d = start_direction(v, n, self, homogeneous);
    const int i0 = d.upx ? 1 : s.nx, i1 = d.upx ? s.nx + 1 : 0, di = d.upx ? 1 : -1;
    const int j0 = d.upy ? 1 : s.ny, j1 = d.upy ? s.ny + 1 : 0, dj = d.upy ? 1 : -1;
    const int k0 = d.upz ? 1 : s.nz, k1 = d.upz ? s.nz + 1 : 0, dk = d.upz ? 1 : -1;
    // Any nesting of the three axes' upwind orders meets every cell after
    // its upwind neighbours; k, j, i keeps to the arrays' memory order.
    for (int k = k0; k != k1; k += dk)
      for (int j = j0; j != j1; j += dj)
        for (int i = i0; i != i1; i += di) visit(v, d, i, j, k);
  }
  average_corners(s.phin, s.phi);
}

namespace {

using LdKernel = void (*)(const fast::LdOctant&, double*, int, int, int);

LdKernel ld_kernel_of(int isa) {
#if defined(KVAR_HAVE_AVX512)
  if (isa == 2) return fast::ld_rows_avx512;
#endif
#if defined(KVAR_HAVE_AVX2)
  if (isa >= 1) return fast::ld_rows_avx2;
#endif
  (void)isa;
  return fast::ld_rows_portable;
}

// The coefficients of the octant's directions in every class of cells: the
// columns of each inverse and the entering terms' factors, as the plain
// sweep forms them direction by direction.
void octant_coefficients(const State& s, LdWork& lw, const fast::LdOctant& o) {
  static const double g[2] = {4, -2};
  LdCell cell{};
  cell.upx = o.up[0];
  cell.upy = o.up[1];
  cell.upz = o.up[2];
  cell.selfx = o.self[0];
  cell.selfy = o.self[1];
  cell.selfz = o.self[2];
  double inv[8][8];
  for (std::size_t kd = 0; kd < lw.kinds.size(); ++kd)
    for (int l = 0; l < o.L; ++l) {
      const int n = o.m0 + l + 1;
      const std::array<double, 4>& kind = lw.kinds[kd];
      cell.sx = std::fabs(s.mu[n]) / kind[0];
      cell.sy = std::fabs(s.eta[n]) / kind[1];
      cell.sz = std::fabs(s.xi[n]) / kind[2];
      cell.sigt = kind[3];
      invert_ld(cell, inv);
      double* cf = &lw.coef[(kd * std::size_t(o.L) + std::size_t(l)) * fast::ld_coef];
      for (int q = 0; q < 8; ++q) {
        for (int col = 0; col < 8; ++col) cf[8 * col + q] = inv[q][col];
        const int a = q & 1, b = (q >> 1) & 1, c = q >> 2;
        cf[64 + q] = cell.sx * g[cell.upx ? a : 1 - a];
        cf[72 + q] = cell.sy * g[cell.upy ? b : 1 - b];
        cf[80 + q] = cell.sz * g[cell.upz ? c : 1 - c];
      }
    }
}

}  // namespace

void sweep_ld_fast(State& s, Files& files, LdWork& lw, int threads, bool homogeneous) {
  if (!has_kernel(s)) throw std::logic_error("la spazzata veloce non ha un kernel per queste direzioni");
  std::fill(s.phin.begin(), s.phin.end(), 0.0);
  find_classes(s, lw);
  const int nx = s.nx, ny = s.ny, nz = s.nz, L = s.ndoct;
  // Over ranks one worker sweeps the part, passing each plane's faces on.
  const Link* link = lw.link && lw.link->over_ranks() ? lw.link : nullptr;
  threads = link ? 1 : std::max(1, std::min(threads, ny));
  lw.coef.resize(lw.kinds.size() * std::size_t(L) * fast::ld_coef);
  lw.yb.resize(std::size_t(nz) * std::size_t(nx) * std::size_t(L) * 8);
  lw.zb.resize(std::size_t(ny) * std::size_t(nx) * std::size_t(L) * 8);
  lw.xb.resize(std::size_t(threads) * std::size_t(L) * 8);
  const LdKernel kernel = ld_kernel_of(lw.isa >= 0 ? std::min(lw.isa, best_isa()) : best_isa());
  fast::LdOctant o{};
  o.nx = nx;
  o.ny = ny;
  o.nz = nz;
  o.ndir = s.ndir;
  o.L = L;
  o.homogeneous = homogeneous;
  for (int a = 0; a < 3; ++a) o.self[a] = reflects_into_itself(s, a);
  o.coef = lw.coef.data();
  o.cls = lw.cls.data();
  o.srcn = s.srcn.data();
  o.phin = s.phin.data();
  o.yb = lw.yb.data();
  o.zb = lw.zb.data();
  for (int f = 0; f < 6; ++f) {
    o.bc[f] = s.bc[f + 1];
    o.linked[f] = link && !s.part.idle && !s.part.has_face(f);
    o.corners[f] = corners_of(s, f).data();
    o.average[f] = store_of(s, f).data();
  }
  double w[mdir + 1];
  // Worker t takes the rows [t ny / T, (t + 1) ny / T) counted along the
  // direction, plane by plane along z; it starts a plane once worker t - 1
  // has done it (the y faces between their rows are then written), so the
  // workers go down the planes as a pipeline.
  std::vector<std::atomic<int>> done(static_cast<std::size_t>(threads));
  std::vector<double> share(static_cast<std::size_t>(threads), 1.0);  // of each worker's time on its core
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const double c0 = thread_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    const int jo0 = t * ny / threads, jo1 = (t + 1) * ny / threads;
    double* xb = &lw.xb[std::size_t(t) * std::size_t(L) * 8];
    for (int oc = 0; oc < 8; ++oc) {
#pragma omp single
      {
        o.m0 = oc * L;
        const int n = o.m0 + 1;
        for (int l = 0; l < L; ++l) progress(files, n + l);
        o.up[0] = s.mu[n] > 0;  // a zero cosine sweeps downward
        o.up[1] = s.eta[n] > 0;
        o.up[2] = s.xi[n] > 0;
        for (int l = 0; l < L; ++l) w[l] = s.w[n + l] * 0.125;
        o.w = w;
        o.mirror[0] = &s.irefx[n];
        o.mirror[1] = &s.irefy[n];
        o.mirror[2] = &s.irefz[n];
        octant_coefficients(s, lw, o);
        for (std::atomic<int>& a : done) a.store(-1, std::memory_order_relaxed);
      }
      for (int ko = 0; ko < nz; ++ko) {
        if (t > 0)
          while (done[std::size_t(t - 1)].load(std::memory_order_acquire) < ko) std::this_thread::yield();
        if (link) link->exchange_ld(link->halo, o, ko, false);
        kernel(o, xb, jo0, jo1, ko);
        if (link) link->exchange_ld(link->halo, o, ko, true);
        done[std::size_t(t)].store(ko, std::memory_order_release);
      }
#pragma omp barrier
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (wall > 0) share[std::size_t(t)] = std::min(1.0, (thread_seconds() - c0) / wall);
  }
  if (link) link->finish(link->halo);
  lw.share = *std::min_element(share.begin(), share.end());
  average_corners(s.phin, s.phi);
}

void average_corners(const Field& corners, Field& average) {
  for (std::size_t c = 0; c < average.size(); ++c) {
    const double* q = &corners[8 * c];
    average[c] = (((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]))) * 0.125;
  }
}

}  // namespace kvar
