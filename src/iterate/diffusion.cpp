#include "iterate/diffusion.h"
#include "iterate/diffusion_ranks.h"
#include "parallel/gather.h"

#include <algorithm>
#include <cmath>

namespace kvar {

namespace {

// Index of cell (i, j, k), from 0, x fastest.
inline std::size_t at(const int n[3], int i, int j, int k) {
  return std::size_t(i) + std::size_t(n[0]) * (std::size_t(j) + std::size_t(n[1]) * std::size_t(k));
}

std::size_t cells_of(const DiffusionLevel& l) { return std::size_t(l.n[0]) * std::size_t(l.n[1]) * std::size_t(l.n[2]); }

void size_level(DiffusionLevel& l) {
  const std::size_t n = cells_of(l);
  for (Field* v : {&l.a, &l.gx, &l.gy, &l.gz, &l.x, &l.b, &l.r}) v->assign(n, 0.0);
}

// Sums plane by plane along z, and the planes' sums in order.
template <class F>
double plane_sum(const int n[3], F&& term) {
  double s = 0;
  for (int k = 0; k < n[2]; ++k) {
    double p = 0;
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) p += term(at(n, i, j, k));
    s += p;
  }
  return s;
}

// y = A x on a level.
void apply(const DiffusionLevel& l, const Field& x, Field& y) {
  const int* n = l.n;
  const std::size_t sx = 1, sy = std::size_t(n[0]), sz = std::size_t(n[0]) * std::size_t(n[1]);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        const std::size_t c = at(n, i, j, k);
        double v = l.a[c] * x[c];
        if (i > 0) v -= l.gx[c - sx] * x[c - sx];
        if (i + 1 < n[0]) v -= l.gx[c] * x[c + sx];
        if (j > 0) v -= l.gy[c - sy] * x[c - sy];
        if (j + 1 < n[1]) v -= l.gy[c] * x[c + sy];
        if (k > 0) v -= l.gz[c - sz] * x[c - sz];
        if (k + 1 < n[2]) v -= l.gz[c] * x[c + sz];
        y[c] = v;
      }
}

// One colour of a Gauss-Seidel sweep: the cells with (i + j + k) % 2 == colour.
void relax(DiffusionLevel& l, int colour) {
  const int* n = l.n;
  const std::size_t sx = 1, sy = std::size_t(n[0]), sz = std::size_t(n[0]) * std::size_t(n[1]);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = (j + k + colour) % 2; i < n[0]; i += 2) {
        const std::size_t c = at(n, i, j, k);
        double v = l.b[c];
        if (i > 0) v += l.gx[c - sx] * l.x[c - sx];
        if (i + 1 < n[0]) v += l.gx[c] * l.x[c + sx];
        if (j > 0) v += l.gy[c - sy] * l.x[c - sy];
        if (j + 1 < n[1]) v += l.gy[c] * l.x[c + sy];
        if (k > 0) v += l.gz[c - sz] * l.x[c - sz];
        if (k + 1 < n[2]) v += l.gz[c] * l.x[c + sz];
        l.x[c] = l.a[c] > 0 ? v / l.a[c] : 0;
      }
}

// The coarse level of `f`: cells joined 2 x 2 x 2 (a last odd cell alone).
// The couplings across a coarse face are half the sum of the fine ones that
// cross it (the coarse cell is twice as far across: on a uniform mesh this is
// the operator discretized on the coarse mesh), and what a cell loses to
// absorption and through the box's faces adds up.
void coarsen(const DiffusionLevel& f, DiffusionLevel& c) {
  for (int a = 0; a < 3; ++a) c.n[a] = (f.n[a] + 1) / 2;
  size_level(c);
  const int* n = f.n;
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        const std::size_t q = at(n, i, j, k), C = at(c.n, i / 2, j / 2, k / 2);
        // What the fine cell loses beyond its couplings: absorption and boundary.
        double lose = f.a[q] - f.gx[q] - f.gy[q] - f.gz[q];
        if (i > 0) lose -= f.gx[q - 1];
        if (j > 0) lose -= f.gy[q - std::size_t(n[0])];
        if (k > 0) lose -= f.gz[q - std::size_t(n[0]) * std::size_t(n[1])];
        c.a[C] += lose;
        if (i % 2 == 1 && i + 1 < n[0]) c.gx[C] += 0.5 * f.gx[q];
        if (j % 2 == 1 && j + 1 < n[1]) c.gy[C] += 0.5 * f.gy[q];
        if (k % 2 == 1 && k + 1 < n[2]) c.gz[C] += 0.5 * f.gz[q];
      }
  const int* m = c.n;
  for (int k = 0; k < m[2]; ++k)
    for (int j = 0; j < m[1]; ++j)
      for (int i = 0; i < m[0]; ++i) {
        const std::size_t C = at(m, i, j, k);
        double s = c.gx[C] + c.gy[C] + c.gz[C];
        if (i > 0) s += c.gx[C - 1];
        if (j > 0) s += c.gy[C - std::size_t(m[0])];
        if (k > 0) s += c.gz[C - std::size_t(m[0]) * std::size_t(m[1])];
        c.a[C] += s;
      }
}

// One symmetric V-cycle on level L for its b, from x = 0.
void vcycle(std::vector<DiffusionLevel>& lv, std::size_t L) {
  DiffusionLevel& l = lv[L];
  std::fill(l.x.begin(), l.x.end(), 0.0);
  if (L + 1 == lv.size()) {  // the coarsest: a handful of cells
    for (int it = 0; it < 30; ++it) {
      relax(l, 0);
      relax(l, 1);
    }
    for (int it = 0; it < 30; ++it) {
      relax(l, 1);
      relax(l, 0);
    }
    return;
  }
  relax(l, 0);
  relax(l, 1);
  apply(l, l.x, l.r);
  DiffusionLevel& c = lv[L + 1];
  std::fill(c.b.begin(), c.b.end(), 0.0);
  const int* n = l.n;
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        const std::size_t q = at(n, i, j, k);
        c.b[at(c.n, i / 2, j / 2, k / 2)] += l.b[q] - l.r[q];
      }
  vcycle(lv, L + 1);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) l.x[at(n, i, j, k)] += c.x[at(c.n, i / 2, j / 2, k / 2)];
  relax(l, 1);
  relax(l, 0);
}

// A run split over ranks: couples the cells on each side edge of the part
// with the cells beyond it, whose diffusion coefficients the neighbouring
// parts send. Both sides of an edge work out the same coupling from the
// same numbers (the face's area as the product of its two widths), so the
// operator over ranks stays symmetric.
template <class Coef>
void couple_edges(Diffusion& d, const State& s, const Ranks& r, Coef&& D) {
  DiffusionLevel& l = d.levels[0];
  const Part& p = s.part;
  Field own(s.cells(), 0.0);
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) own[s.cel(i, j, k)] = D(i, j, k);
  const std::array<std::vector<double>, 4> beyond = beyond_edges(s, r, own);
  for (int side = 0; side < 4; ++side) {
    Field& e = d.edge[std::size_t(side)];
    const std::vector<double>& Dn = beyond[std::size_t(side)];
    e.clear();
    if (Dn.empty()) continue;
    const bool xside = side < 2, high = side % 2 == 1;
    // The width across the edge of the cell beyond it, from the whole mesh's edges.
    const double hn = xside ? (high ? p.xe[p.i0 + s.nx + 2] - p.xe[p.i0 + s.nx + 1] : p.xe[p.i0 + 1] - p.xe[p.i0])
                            : (high ? p.ye[p.j0 + s.ny + 2] - p.ye[p.j0 + s.ny + 1] : p.ye[p.j0 + 1] - p.ye[p.j0]);
    e.resize(Dn.size());
    std::size_t m = 0;
    for (int k = 1; k <= s.nz; ++k)
      for (int u = 1; u <= (xside ? s.ny : s.nx); ++u, ++m) {
        const int i = xside ? (high ? s.nx : 1) : u, j = xside ? u : (high ? s.ny : 1);
        const std::size_t c = s.cel(i, j, k);
        const double hx = s.xe[i + 1] - s.xe[i], hy = s.ye[j + 1] - s.ye[j], hz = s.ze[k + 1] - s.ze[k];
        const double area = xside ? hy * hz : hx * hz, h = xside ? hx : hy;
        const double G = area / (h / (2 * own[c]) + hn / (2 * Dn[m]));
        e[m] = G;
        l.a[c] += G;
      }
  }
}

}  // namespace

void setup_diffusion(Diffusion& d, const State& s, const Ranks& r) {
  d.levels.clear();
  d.levels.emplace_back();
  DiffusionLevel& l = d.levels[0];
  l.n[0] = s.nx;
  l.n[1] = s.ny;
  l.n[2] = s.nz;
  size_level(l);
  const std::size_t N = s.cells();
  d.xw.assign(std::size_t(s.nx), 0.0);
  d.yw.assign(std::size_t(s.ny), 0.0);
  d.zw.assign(std::size_t(s.nz), 0.0);
  for (int i = 1; i <= s.nx; ++i) d.xw[std::size_t(i - 1)] = s.xe[i + 1] - s.xe[i];
  for (int j = 1; j <= s.ny; ++j) d.yw[std::size_t(j - 1)] = s.ye[j + 1] - s.ye[j];
  for (int k = 1; k <= s.nz; ++k) d.zw[std::size_t(k - 1)] = s.ze[k + 1] - s.ze[k];
  // The diffusion coefficient of a cell; a void has no diffusion length, so
  // it counts as a tenth of a mean free path across its widest side.
  auto D = [&](int i, int j, int k) {
    const double h = std::max({s.xe[i + 1] - s.xe[i], s.ye[j + 1] - s.ye[j], s.ze[k + 1] - s.ze[k]});
    return 1 / (3 * std::max(s.sigt[s.cel(i, j, k)], 0.1 / h));
  };
  const int* n = l.n;
  for (int k = 1; k <= n[2]; ++k)
    for (int j = 1; j <= n[1]; ++j)
      for (int i = 1; i <= n[0]; ++i) {
        const std::size_t c = s.cel(i, j, k);
        const double h[3] = {s.xe[i + 1] - s.xe[i], s.ye[j + 1] - s.ye[j], s.ze[k + 1] - s.ze[k]};
        const double v = h[0] * h[1] * h[2], Dc = D(i, j, k);
        l.a[c] += std::max(s.sigt[c] - s.sigs[c], 0.0) * v;
        const int idx[3] = {i, j, k};
        Field* g[3] = {&l.gx, &l.gy, &l.gz};
        const std::size_t step[3] = {1, std::size_t(n[0]), std::size_t(n[0]) * std::size_t(n[1])};
        for (int a = 0; a < 3; ++a) {
          const double area = v / h[a], half = h[a] / (2 * Dc);  // resistance from the centre to a face
          if (idx[a] < n[a]) {  // the face shared with the next cell along a
            const int ni = i + (a == 0), nj = j + (a == 1), nk = k + (a == 2);
            const double he = a == 0 ? s.xe[ni + 1] - s.xe[ni] : a == 1 ? s.ye[nj + 1] - s.ye[nj] : s.ze[nk + 1] - s.ze[nk];
            const double G = area / (half + he / (2 * D(ni, nj, nk)));
            (*g[a])[c] = G;
            l.a[c] += G;
            l.a[c + step[a]] += G;
          }
          // The low and the high face of the box: Marshak (outflow phi / 2)
          // unless reflecting. A part's side edge inside the box is none.
          if (idx[a] == 1 && s.bc[2 * a + 1] >= 0 && s.part.has_face(2 * a)) l.a[c] += area / (half + 2);
          if (idx[a] == n[a] && s.bc[2 * a + 2] >= 0 && s.part.has_face(2 * a + 1)) l.a[c] += area / (half + 2);
        }
      }
  if (s.part.split()) {
    couple_edges(d, s, r, D);
    d.p.assign(N, 0.0);
    d.ranks = make_rank_solver(d, s, r);
    return;
  }
  while (d.levels.back().n[0] > 2 || d.levels.back().n[1] > 2 || d.levels.back().n[2] > 2) {
    DiffusionLevel c;
    coarsen(d.levels.back(), c);
    d.levels.push_back(std::move(c));
  }
  d.p.assign(N, 0.0);
}

namespace {

// r = b V, cell by cell.
void scale_by_volume(const Diffusion& d, const Field& b, Field& r) {
  const int* n = d.levels[0].n;
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        const std::size_t c = at(n, i, j, k);
        r[c] = b[c] * (d.xw[std::size_t(i)] * d.yw[std::size_t(j)] * d.zw[std::size_t(k)]);
      }
}

}  // namespace

void solve_diffusion(Diffusion& d, const Field& b, Field& x, double rtol, int maxit) {
  DiffusionLevel& l = d.levels[0];
  const std::size_t N = cells_of(l);
  // The V-cycle reads the residual from l.b and writes its result to l.x,
  // and uses l.r only once the search direction's image is spent.
  Field &r = l.b, &z = l.x, &q = l.r, &p = d.p;
  x.assign(N, 0.0);
  scale_by_volume(d, b, r);
  if (d.ranks) return solve_over_ranks(d, r, x, rtol, maxit);
  const double r0 = std::sqrt(plane_sum(l.n, [&](std::size_t c) { return r[c] * r[c]; }));
  d.iterations = 0;
  if (r0 == 0) return;
  vcycle(d.levels, 0);
  p = z;
  double rz = plane_sum(l.n, [&](std::size_t c) { return r[c] * z[c]; });
  for (int it = 1; it <= maxit; ++it) {
    apply(l, p, q);
    const double pq = plane_sum(l.n, [&](std::size_t c) { return p[c] * q[c]; });
    if (!(pq > 0)) break;
    const double alpha = rz / pq;
    for (std::size_t c = 0; c < N; ++c) {
      x[c] += alpha * p[c];
      r[c] -= alpha * q[c];
    }
    d.iterations = it;
    const double rn = std::sqrt(plane_sum(l.n, [&](std::size_t c) { return r[c] * r[c]; }));
    if (rn <= rtol * r0) break;
    vcycle(d.levels, 0);
    const double rz1 = plane_sum(l.n, [&](std::size_t c) { return r[c] * z[c]; });
    const double beta = rz1 / rz;
    rz = rz1;
    for (std::size_t c = 0; c < N; ++c) p[c] = z[c] + beta * p[c];
  }
}

double diffusion_residual(Diffusion& d, const Field& b, const Field& x) {
  DiffusionLevel& l = d.levels[0];
  Field bv(b.size()), ax(b.size());
  scale_by_volume(d, b, bv);
  apply(l, x, ax);
  double m = 0;
  for (std::size_t c = 0; c < ax.size(); ++c) m = std::max(m, std::fabs(bv[c] - ax[c]));
  return m;
}

}  // namespace kvar
