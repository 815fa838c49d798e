// The fast sweep's driver: tables, cell data in sweep layout, the octants in
// index order, the workers of each octant, and the kernel for this machine.
#include "transport/sweep_fast.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "state/state.h"
#include "transport/sweep.h"

namespace kvar {
namespace fast {

int isa = -1;     // kernel: 0 SSE2, 1 AVX2, 2 AVX-512; -1 the best this machine has
int threads = 0;  // workers of an octant; 0 leaves it to OpenMP

int best_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
  return 0;
}

}  // namespace fast

namespace {

using namespace fast;

// Working storage of the fast sweep, sized once for the capacities.
struct Work {
  double coef[8][6][mzc * maxl];  // per octant: cx, kx, cy, ky, cz, kz by cell index and lane
  double wt[8][maxl];
  int mir[8][3][maxl];
  double cd[ncell * 2];  // sigt, src by cell, k fastest
  double pk[ncell];      // phi by cell, k fastest
  double xf[std::size_t(myc) * mzc * maxl];
  double hand[std::size_t(maxw) * mxc * mzc * maxl];
  int done[8][maxw];
  double work[std::size_t(maxw) * std::size_t(work_size(maxl))];
  Plan plan[8];
};

Work wk;

// The octants of the set each hold ndoct directions with one orientation.
bool has_kernel() {
  const State& s = *st;
  const int L = s.ndoct;
  if (L != 1 && L != 3 && L != 6 && L != 10) return false;
  if (s.ndir != 8 * L) return false;
  for (int o = 0; o < 8; ++o)
    for (int l = 1; l < L; ++l) {
      const int a = o * L + 1, b = a + l;
      if ((s.mu[a] > 0) != (s.mu[b] > 0) || (s.eta[a] > 0) != (s.eta[b] > 0) || (s.xi[a] > 0) != (s.xi[b] > 0))
        return false;
    }
  return true;
}

void plan_octants() {
  const State& s = *st;
  const int L = s.ndoct;
  for (int o = 0; o < 8; ++o) {
    Plan& p = wk.plan[o];
    p.nx = s.nx;
    p.ny = s.ny;
    p.nz = s.nz;
    p.L = L;
    p.m0 = o * L;
    const int m1 = p.m0 + 1;
    p.up[0] = s.mu[m1] > 0;
    p.up[1] = s.eta[m1] > 0;
    p.up[2] = s.xi[m1] > 0;
    double* c = &wk.coef[o][0][0];
    for (int l = 0; l < L; ++l) {
      const int m = m1 + l;
      const double amu = std::fabs(s.mu[m]), aeta = std::fabs(s.eta[m]), axi = std::fabs(s.xi[m]);
      for (int i = 1; i <= s.nx; ++i) {
        const double dx = s.xe[i + 1] - s.xe[i];
        wk.coef[o][0][(i - 1) * L + l] = amu * 2 / dx;
        wk.coef[o][1][(i - 1) * L + l] = amu / dx;
      }
      for (int j = 1; j <= s.ny; ++j) {
        const double dy = s.ye[j + 1] - s.ye[j];
        wk.coef[o][2][(j - 1) * L + l] = aeta * 2 / dy;
        wk.coef[o][3][(j - 1) * L + l] = aeta / dy;
      }
      for (int k = 1; k <= s.nz; ++k) {
        const double dz = s.ze[k + 1] - s.ze[k];
        wk.coef[o][4][(k - 1) * L + l] = axi * 2 / dz;
        wk.coef[o][5][(k - 1) * L + l] = axi / dz;
      }
      wk.wt[o][l] = s.w[m];
      wk.mir[o][0][l] = s.irefx[m];
      wk.mir[o][1][l] = s.irefy[m];
      wk.mir[o][2][l] = s.irefz[m];
    }
    const std::size_t stride = std::size_t(mzc) * maxl;
    p.cx = c;
    p.kx = c + stride;
    p.cy = c + 2 * stride;
    p.ky = c + 3 * stride;
    p.cz = c + 4 * stride;
    p.kz = c + 5 * stride;
    p.wt = wk.wt[o];
    p.cd = wk.cd;
    p.pk = wk.pk;
    p.xf = wk.xf;
    // Entering and leaving face of each axis: the low face when ascending.
    const double bin[3] = {p.up[0] ? s.bc[1] : s.bc[2], p.up[1] ? s.bc[3] : s.bc[4], p.up[2] ? s.bc[5] : s.bc[6]};
    for (int a = 0; a < 3; ++a) {
      p.bcin[a] = bin[a];
      p.refl[a] = !(bin[a] >= 0);
      p.mir[a] = wk.mir[o][a];
    }
    p.fxin = p.up[0] ? st->fxlo : st->fxhi;
    p.fxout = p.up[0] ? st->fxhi : st->fxlo;
    p.fyin = p.up[1] ? st->fylo : st->fyhi;
    p.fyout = p.up[1] ? st->fyhi : st->fylo;
    p.fzin = p.up[2] ? st->fzlo : st->fzhi;
    p.fzout = p.up[2] ? st->fzhi : st->fzlo;
    p.hand = wk.hand;
    p.done = wk.done[o];
    p.work = wk.work;
  }
}

// Splits the rows among nw workers.
void split_rows(int nw) {
  for (Plan& p : wk.plan) {
    p.nw = nw;
    for (int w = 0; w <= nw; ++w) p.row0[w] = int((long(p.ny) * w) / nw);
  }
}

using Kernel = void (*)(const Plan&, int);

Kernel kernel() {
  const int k = isa >= 0 ? isa : best_isa();
  return k == 2 ? octant_avx512 : k == 1 ? octant_avx2 : octant_sse2;
}

}  // namespace

void sweep_fast() {
  State& s = *st;
  if (!has_kernel()) {
    sweep_plain();
    return;
  }
  const int nx = s.nx, ny = s.ny, nz = s.nz;
  for (int n = 1; n <= s.ndir; ++n) progress(n);
  plan_octants();
  // Cell data into the sweep's order (k fastest), in blocks of 8 along k
  // so that both sides move through whole cache lines.
  for (int j = 1; j <= ny; ++j)
    for (int kb = 1; kb <= nz; kb += 8)
      for (int i = 1; i <= nx; ++i)
        for (int k = kb; k <= std::min(nz, kb + 7); ++k) {
          const std::size_t c = (std::size_t(i - 1) * myc + std::size_t(j - 1)) * mzc + std::size_t(k - 1);
          wk.cd[2 * c] = s.sigt[cel(i, j, k)];
          wk.cd[2 * c + 1] = s.src[cel(i, j, k)];
          wk.pk[c] = 0;
        }
  for (auto& d : wk.done)
    for (int& v : d) v = 0;

  const Kernel kern = kernel();
  int want = threads > 0 ? threads : omp_get_max_threads();
  want = std::max(1, std::min({want, maxw, ny}));
#pragma omp parallel num_threads(want)
  {
#pragma omp single
    split_rows(omp_get_num_threads());
    const int w = omp_get_thread_num();
    for (int o = 0; o < 8; ++o) {
      kern(wk.plan[o], w);
#pragma omp barrier
    }
  }

  for (int j = 1; j <= ny; ++j)
    for (int kb = 1; kb <= nz; kb += 8)
      for (int i = 1; i <= nx; ++i)
        for (int k = kb; k <= std::min(nz, kb + 7); ++k)
          s.phi[cel(i, j, k)] = wk.pk[(std::size_t(i - 1) * myc + std::size_t(j - 1)) * mzc + std::size_t(k - 1)];
}

}  // namespace kvar
