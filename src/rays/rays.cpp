#include "rays/rays.h"

#include <algorithm>
#include <cmath>

namespace kvar {

namespace {

const double four_pi = 4 * M_PI;

// A ray walking the mesh and its mirror images: per axis its cell, its
// direction in the real mesh, the mirror copy it is in and the distance to
// its next face; and what it has gathered.
struct Ray {
  int c[3], dir[3], last[3], img[3];
  long move[3];  // the change of the packed index when stepping along an axis
  long id;
  double next[3], inv[3];
  double t, tau, sum, tmax;
  double r0[3];  // the start, for an axis the ray does not move along
  long long steps;
};

void start(const RayMesh& m, Ray& R, const double r[3], const int c0[3], const double om[3], double tmax) {
  const long stride[3] = {1, m.n[0], long(m.n[0]) * m.n[1]};
  R.id = 0;
  for (int a = 0; a < 3; ++a) {
    R.c[a] = c0[a];
    R.img[a] = 0;
    R.id += (c0[a] - 1) * stride[a];
    R.dir[a] = om[a] > 0 ? 1 : -1;
    R.inv[a] = om[a] != 0 ? 1 / std::fabs(om[a]) : 0;
    R.next[a] = om[a] > 0 ? (m.e[a][c0[a] + 1] - r[a]) * R.inv[a] : om[a] < 0 ? (r[a] - m.e[a][c0[a]]) * R.inv[a] : HUGE_VAL;
    R.last[a] = R.dir[a] > 0 ? m.n[a] : 1;
    R.move[a] = R.dir[a] * stride[a];
  }
  R.t = R.tau = R.sum = 0;
  R.tmax = tmax;
  R.steps = 0;
  for (int a = 0; a < 3; ++a) R.r0[a] = r[a];
}

// The integrals over [0, L] of e^(-sig s) and of s e^(-sig s); near
// sig L = 0 the second by its series, where the closed form cancels.
inline void moments(double sig, double L, double& e1, double& e2) {
  const double x = sig * L;
  e1 = sig != 0 ? -std::expm1(-x) / sig : L;
  if (std::fabs(x) < 1e-2)
    e2 = L * L * (0.5 - x * (1.0 / 3 - x * (1.0 / 8 - x * (1.0 / 30 - x / 144))));
  else
    e2 = (e1 - L * std::exp(-x)) / sig;
}

// A segment of length len from R.t in the current cell, with the cell's
// linear source: its value where the ray enters, and its change per unit
// length along the ray. Positions are the real cell's: in a mirror image the
// direction along a mirrored axis is R.dir's, and the position follows from
// the distance to the next face.
inline double linear_segment(const RayMesh& m, const Ray& R, const RayCell& cv, double len) {
  const std::array<double, 3>& g = m.slope[std::size_t(R.id)];
  double at = cv.src, along = 0;
  for (int a = 0; a < 3; ++a) {
    const double lo = m.e[a][R.c[a]], hi = m.e[a][R.c[a] + 1];
    double x;
    if (R.inv[a] != 0) {
      const double w = 1 / R.inv[a];  // |the direction's component|
      x = R.dir[a] > 0 ? hi - (R.next[a] - R.t) * w : lo + (R.next[a] - R.t) * w;
      along += g[a] * R.dir[a] * w;
    } else {
      x = R.r0[a];
    }
    at += g[a] * (x - 0.5 * (lo + hi));
  }
  double e1, e2;
  moments(cv.sig, len, e1, e2);
  return at * e1 + along * e2;
}

// One cell of the ray: the source it gathers there, then the next cell.
// False once the ray is done.
template <bool linear = false>
inline bool step(const RayMesh& m, Ray& R) {
  // The axis whose face comes first, without branches (they would be
  // mispredicted half of the time).
  const int b = R.next[1] < R.next[0];
  const double nb = b ? R.next[1] : R.next[0];
  const int a = R.next[2] < nb ? 2 : b;
  const double end = std::min(R.next[a], R.tmax), len = end - R.t;
  const RayCell cv = m.cells[std::size_t(R.id)];
  if (linear)
    R.sum += std::exp(-R.tau) * linear_segment(m, R, cv, len);
  else if (cv.src != 0)
    R.sum += cv.src * std::exp(-R.tau) * (cv.sig != 0 ? -std::expm1(-cv.sig * len) / cv.sig : len);
  R.tau += cv.sig * len;
  ++R.steps;
  if (end >= R.tmax || R.tau > 80) return false;
  R.t = end;
  if (R.c[a] != R.last[a]) {
    R.c[a] += R.dir[a];
    R.id += R.move[a];
  } else {  // a face of the box: mirror, or leave
    if (!(R.dir[a] > 0 ? m.hi[a] : m.lo[a])) return false;
    R.img[a] += R.dir[a];
    if (R.img[a] > m.images || R.img[a] < -m.images) return false;
    R.dir[a] = -R.dir[a];
    R.last[a] = R.dir[a] > 0 ? m.n[a] : 1;
    R.move[a] = -R.move[a];
  }
  R.next[a] += (m.e[a][R.c[a] + 1] - m.e[a][R.c[a]]) * R.inv[a];
  return true;
}

// The boxes a call's rays may meet (those that touch the bounding box of
// the rays' segments), copied out of the mesh's, and what the rays gather.
struct Scratch {
  std::vector<double> lo[3], hi[3];  // [box] the boxes kept
  std::vector<RayCell> v;            // [box]
  std::vector<double> inv[3];        // [ray] 1 / the direction's component (0 where it is 0)
  std::vector<double> tl, th;        // [box][ray] the ray's stretch in the box, empty where th <= tl
  std::vector<double> tau;           // [ray] tau where the ray enters the source box under way
};

// Keeps the boxes of m that touch the box [l, h].
void keep_boxes(const RayBoxes& B, const double l[3], const double h[3], Scratch& S) {
  for (int a = 0; a < 3; ++a) {
    S.lo[a].clear();
    S.hi[a].clear();
  }
  S.v.clear();
  for (std::size_t b = 0; b < B.count(); ++b) {
    bool meets = true;
    for (int a = 0; a < 3; ++a) meets = meets && B.lo[a][b] <= h[a] && B.hi[a][b] >= l[a];
    if (!meets) continue;
    for (int a = 0; a < 3; ++a) {
      S.lo[a].push_back(B.lo[a][b]);
      S.hi[a].push_back(B.hi[a][b]);
    }
    S.v.push_back(B.v[b]);
  }
}

// Each kept box's stretch of each ray by slab tests: box by box, the rays in
// vector lanes. A ray with a component 0 gets NaN or infinities here and is
// done again by along_axis.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void slabs(int nb, int n, const double* const* bl, const double* const* bh, const double* r,
           const double* const* inv, const double* tmax, double* tl, double* th) {
  const double* ix = inv[0];
  const double* iy = inv[1];
  const double* iz = inv[2];
  for (int b = 0; b < nb; ++b) {
    const double lx = bl[0][b] - r[0], hx = bh[0][b] - r[0], ly = bl[1][b] - r[1], hy = bh[1][b] - r[1],
                 lz = bl[2][b] - r[2], hz = bh[2][b] - r[2];
    double* L = tl + std::size_t(b) * std::size_t(n);
    double* H = th + std::size_t(b) * std::size_t(n);
    for (int k = 0; k < n; ++k) {
      const double u0 = lx * ix[k], w0 = hx * ix[k], u1 = ly * iy[k], w1 = hy * iy[k], u2 = lz * iz[k], w2 = hz * iz[k];
      const double a0 = u0 < w0 ? u0 : w0, a1 = u1 < w1 ? u1 : w1, a2 = u2 < w2 ? u2 : w2;
      const double z0 = u0 < w0 ? w0 : u0, z1 = u1 < w1 ? w1 : u1, z2 = u2 < w2 ? w2 : u2;
      double lo = a0 > 0 ? a0 : 0, hi = z0 < tmax[k] ? z0 : tmax[k];
      lo = a1 > lo ? a1 : lo;
      lo = a2 > lo ? a2 : lo;
      hi = z1 < hi ? z1 : hi;
      hi = z2 < hi ? z2 : hi;
      L[k] = lo;
      H[k] = hi;
    }
  }
}

// The stretches of ray k, whose direction om has a component 0: along that
// axis the box holds the ray's line or misses it, as a cell would (the cell
// above a plane of faces holds it, the last cell the far face of `top`).
void along_axis(Scratch& S, int n, int k, const double r[3], const double om[3], double tmax, const Box& top) {
  for (std::size_t b = 0; b < S.v.size(); ++b) {
    double lo = 0, hi = tmax;
    for (int q = 0; q < 3; ++q) {
      const double bl = S.lo[q][b], bh = S.hi[q][b];
      if (om[q] != 0) {
        const double u = (bl - r[q]) / om[q], w = (bh - r[q]) / om[q];
        lo = std::max(lo, std::min(u, w));
        hi = std::min(hi, std::max(u, w));
      } else if (!(bl <= r[q] && (r[q] < bh || (r[q] == bh && bh == top.hi[q])))) {
        hi = -1;
      }
    }
    S.tl[b * std::size_t(n) + std::size_t(k)] = lo;
    S.th[b * std::size_t(n) + std::size_t(k)] = hi;
  }
}

// Per ray, tau where it enters source box s: the sum of sigt times length
// over the boxes it meets before s (the boxes do not overlap, so those are
// the ones it enters first), in the boxes' order. The rays go in vector lanes.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void tau_before(int nb, int n, int s, const double* tl, const double* th, const RayCell* v, double* tau) {
  const double* Ls = tl + std::size_t(s) * std::size_t(n);
  for (int k = 0; k < n; ++k) tau[k] = 0;
  for (int b = 0; b < nb; ++b) {
    const double* L = tl + std::size_t(b) * std::size_t(n);
    const double* H = th + std::size_t(b) * std::size_t(n);
    const double sig = v[b].sig;
    for (int k = 0; k < n; ++k) tau[k] += H[k] > L[k] && L[k] < Ls[k] ? sig * (H[k] - L[k]) : 0.0;
  }
}

// Adds to each ray that meets source box s, unless tau is above 80 where it
// enters (as the walk stops there), src e^(-tau) (1 - e^(-sigt len)) / sigt.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void add_source(int n, const double* L, const double* H, const double* tau, RayCell c, double* out) {
  for (int k = 0; k < n; ++k) {
    const double len = H[k] > L[k] ? H[k] - L[k] : 0.0;
    double e, em1, f, fm1;
    exp_neg(tau[k], e, em1);
    exp_neg(c.sig * len, f, fm1);
    const double chord = c.sig != 0 ? -fm1 / c.sig : len;
    out[k] += H[k] > L[k] && tau[k] <= 80 ? c.src * e * chord : 0.0;
  }
}

// The number of boxes the rays cross.
long long crossings(int nb, int n, const double* tl, const double* th) {
  long long c = 0;
  for (std::size_t i = 0; i < std::size_t(nb) * std::size_t(n); ++i) c += th[i] > tl[i];
  return c;
}

// The integrals of the source along the n rays from r, each up to its tmax,
// through the boxes kept in S (in the unfolded mesh: the real mesh and the
// mirror images that hold the rays' segments): every box's stretch of every
// ray by slab tests, then for each source box, tau where each ray enters it
// and its term. The source boxes add in their order.
void cross_boxes(Scratch& S, const Box& reach, const double r[3], int n, const double (*om)[3], const double* tmax,
                 double* out, long long& steps) {
  const int nb = int(S.v.size());
  for (int a = 0; a < 3; ++a) S.inv[a].resize(std::size_t(n));
  double* inv[3] = {S.inv[0].data(), S.inv[1].data(), S.inv[2].data()};
  for (int k = 0; k < n; ++k)
    for (int a = 0; a < 3; ++a) inv[a][k] = om[k][a] != 0 ? 1 / om[k][a] : 0;
  S.tl.resize(std::size_t(nb) * std::size_t(n));
  S.th.resize(std::size_t(nb) * std::size_t(n));
  const double* bl[3] = {S.lo[0].data(), S.lo[1].data(), S.lo[2].data()};
  const double* bh[3] = {S.hi[0].data(), S.hi[1].data(), S.hi[2].data()};
  slabs(nb, n, bl, bh, r, inv, tmax, S.tl.data(), S.th.data());
  for (int k = 0; k < n; ++k)
    if (om[k][0] == 0 || om[k][1] == 0 || om[k][2] == 0) along_axis(S, n, k, r, om[k], tmax[k], reach);
  S.tau.resize(std::size_t(n));
  for (int k = 0; k < n; ++k) out[k] = 0;
  for (int b = 0; b < nb; ++b) {
    const RayCell c = S.v[std::size_t(b)];
    if (c.src == 0) continue;
    tau_before(nb, n, b, S.tl.data(), S.th.data(), S.v.data(), S.tau.data());
    const std::size_t at = std::size_t(b) * std::size_t(n);
    add_source(n, S.tl.data() + at, S.th.data() + at, S.tau.data(), c, out);
  }
  steps += crossings(nb, n, S.tl.data(), S.th.data());
}

// tau along n segments from r, each to its tmax, through the boxes kept in
// S: the sum of sigt times each box's stretch.
void depths_through_boxes(Scratch& S, const Box& reach, const double r[3], int n, const double (*om)[3],
                          const double* tmax, double* tau, long long& steps) {
  const int nb = int(S.v.size());
  for (int a = 0; a < 3; ++a) S.inv[a].resize(std::size_t(n));
  double* inv[3] = {S.inv[0].data(), S.inv[1].data(), S.inv[2].data()};
  for (int k = 0; k < n; ++k)
    for (int a = 0; a < 3; ++a) inv[a][k] = om[k][a] != 0 ? 1 / om[k][a] : 0;
  S.tl.resize(std::size_t(nb) * std::size_t(n));
  S.th.resize(std::size_t(nb) * std::size_t(n));
  const double* bl[3] = {S.lo[0].data(), S.lo[1].data(), S.lo[2].data()};
  const double* bh[3] = {S.hi[0].data(), S.hi[1].data(), S.hi[2].data()};
  slabs(nb, n, bl, bh, r, inv, tmax, S.tl.data(), S.th.data());
  for (int k = 0; k < n; ++k)
    if (om[k][0] == 0 || om[k][1] == 0 || om[k][2] == 0) along_axis(S, n, k, r, om[k], tmax[k], reach);
  for (int k = 0; k < n; ++k) tau[k] = 0;
  for (int b = 0; b < nb; ++b) {
    const double* L = S.tl.data() + std::size_t(b) * std::size_t(n);
    const double* H = S.th.data() + std::size_t(b) * std::size_t(n);
    const double sig = S.v[std::size_t(b)].sig;
    for (int k = 0; k < n; ++k) tau[k] += H[k] > L[k] ? sig * (H[k] - L[k]) : 0.0;
  }
  steps += crossings(nb, n, S.tl.data(), S.th.data());
}

}  // namespace

RayMesh ray_mesh(const State& s, int images) {
  RayMesh m;
  m.n[0] = s.nx;
  m.n[1] = s.ny;
  m.n[2] = s.nz;
  m.e[0] = s.xe.data();
  m.e[1] = s.ye.data();
  m.e[2] = s.ze.data();
  for (int a = 0; a < 3; ++a) {
    m.lo[a] = !(s.bc[2 * a + 1] >= 0);
    m.hi[a] = !(s.bc[2 * a + 2] >= 0);
  }
  m.images = images;
  return m;
}

void pack(RayMesh& m, const State& s, const Field& src) {
  m.cells.resize(s.cells());
  std::size_t n = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i, ++n) m.cells[n] = {s.sigt[s.cel(i, j, k)], src[s.cel(i, j, k)]};
  m.boxes = RayBoxes{};
  m.slope.clear();
}

void pack_slopes(RayMesh& m, const State& s, const std::vector<std::array<double, 3>>& slope) {
  m.slope.resize(s.cells());
  std::size_t n = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i, ++n) m.slope[n] = slope[s.cel(i, j, k)];
  m.boxes = RayBoxes{};
}

std::size_t box_limit(const RayMesh& m) { return std::max<std::size_t>(64, 2 * std::size_t(m.n[0] + m.n[1] + m.n[2])); }

namespace {

// The copies of one axis that a box spans, [first, last]: copy c holds
// [c X, (c + 1) X], mirrored where c is odd; none beyond a face that does
// not reflect.
void copies(const RayMesh& m, int a, double lo, double hi, int& first, int& last) {
  const double X = m.e[a][m.n[a] + 1];
  first = lo < 0 && m.lo[a] ? int(std::floor(lo / X)) : 0;
  last = hi > X && m.hi[a] ? int(std::ceil(hi / X)) - 1 : 0;
}

}  // namespace

bool unfold_boxes(RayMesh& m, const Box& toward) {
  m.boxes = RayBoxes{};
  // Per axis of the unfolded mesh: each cell's real cell and its edges.
  std::vector<int> real[3];
  std::vector<double> lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    int first, last;
    copies(m, a, toward.lo[a], toward.hi[a], first, last);
    const int n = m.n[a];
    const double X = m.e[a][n + 1];
    m.reach.lo[a] = first * X;
    m.reach.hi[a] = (last + 1) * X;
    for (int c = first; c <= last; ++c)
      for (int u = 0; u < n; ++u) {
        const bool even = c % 2 == 0;
        const int rc = even ? u : n - 1 - u;  // 0-based real cell
        real[a].push_back(rc);
        lo[a].push_back(even ? c * X + m.e[a][rc + 1] : c * X + (X - m.e[a][rc + 2]));
        hi[a].push_back(even ? c * X + m.e[a][rc + 2] : c * X + (X - m.e[a][rc + 1]));
      }
  }
  const int nx = int(real[0].size()), ny = int(real[1].size()), nz = int(real[2].size());
  const std::size_t limit = box_limit(m);
  const auto cell = [&](int i, int j, int k) -> const RayCell& {
    return m.cells[std::size_t(real[0][std::size_t(i)]) +
                   std::size_t(m.n[0]) * (std::size_t(real[1][std::size_t(j)]) + std::size_t(m.n[1]) * std::size_t(real[2][std::size_t(k)]))];
  };
  const auto at = [&](int i, int j, int k) { return std::size_t(i) + std::size_t(nx) * (std::size_t(j) + std::size_t(ny) * std::size_t(k)); };
  std::vector<char> taken(std::size_t(nx) * std::size_t(ny) * std::size_t(nz), 0);
  // Greedy: from the first cell not taken, as far as the same cells go along
  // i, then rows along j, then layers along k.
  RayBoxes& out = m.boxes;
  std::size_t sources = 0;
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        if (taken[at(i, j, k)]) continue;
        if (out.count() == limit) {
          out = RayBoxes{};
          return false;
        }
        const RayCell v = cell(i, j, k);
        const auto same = [&](int ii, int jj, int kk) {
          const RayCell& c = cell(ii, jj, kk);
          return !taken[at(ii, jj, kk)] && c.sig == v.sig && c.src == v.src;
        };
        const auto row = [&](int i1, int jj, int kk) {
          for (int ii = i; ii <= i1; ++ii)
            if (!same(ii, jj, kk)) return false;
          return true;
        };
        int i1 = i, j1 = j, k1 = k;  // the box's last cell along each axis
        while (i1 + 1 < nx && same(i1 + 1, j, k)) ++i1;
        while (j1 + 1 < ny && row(i1, j1 + 1, k)) ++j1;
        const auto layer = [&](int kk) {
          for (int jj = j; jj <= j1; ++jj)
            if (!row(i1, jj, kk)) return false;
          return true;
        };
        while (k1 + 1 < nz && layer(k1 + 1)) ++k1;
        for (int kk = k; kk <= k1; ++kk)
          for (int jj = j; jj <= j1; ++jj)
            for (int ii = i; ii <= i1; ++ii) taken[at(ii, jj, kk)] = 1;
        const int f[3] = {i, j, k}, l[3] = {i1, j1, k1};
        for (int a = 0; a < 3; ++a) {
          out.lo[a].push_back(lo[a][std::size_t(f[a])]);
          out.hi[a].push_back(hi[a][std::size_t(l[a])]);
        }
        out.v.push_back(v);
        sources += v.src != 0;
        if (sources > source_box_limit) {
          out = RayBoxes{};
          return false;
        }
      }
  return true;
}

int cell_of(const double* e, int n, double x) {
  int lo = 1, hi = n;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (e[mid] <= x)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The integrals of the packed source times e^(-tau) along n rays from r (in
// cell c0), each up to its tmax. Each ray's steps depend on the one before,
// so the rays go in turns, a batch at a time, for their chains to overlap.
void trace_rays(const RayMesh& m, const double r[3], const int c0[3], int n, const double (*om)[3], const double* tmax,
           double* out, long long& steps) {
  // Rays with an end inside the unfolded mesh of the boxes cross boxes.
  bool boxes = !m.walk_only && m.boxes.count() > 0 && m.slope.empty();
  double l[3] = {r[0], r[1], r[2]}, h[3] = {r[0], r[1], r[2]};
  for (int k = 0; k < n && boxes; ++k)
    for (int a = 0; a < 3; ++a) {
      const double x = r[a] + tmax[k] * om[k][a];
      boxes = boxes && std::isfinite(x) && x >= m.reach.lo[a] && x <= m.reach.hi[a];
      l[a] = std::min(l[a], x);
      h[a] = std::max(h[a], x);
    }
  if (boxes) {
    thread_local Scratch S;
    keep_boxes(m.boxes, l, h, S);
    constexpr int chunk = 1024;  // rays at a time: the stretches take 16 bytes a ray and box
    for (int first = 0; first < n; first += chunk)
      cross_boxes(S, m.reach, r, std::min(chunk, n - first), om + first, tmax + first, out + first, steps);
    return;
  }
  constexpr int batch = 8;
  for (int first = 0; first < n; first += batch) {
    const int nb = std::min(batch, n - first);
    Ray rs[batch];
    bool live[batch];
    int left = nb;
    for (int k = 0; k < nb; ++k) {
      start(m, rs[k], r, c0, om[first + k], tmax[first + k]);
      live[k] = true;
    }
    const bool linear = !m.slope.empty();
    while (left > 0)
      for (int k = 0; k < nb; ++k)
        if (live[k] && !(linear ? step<true>(m, rs[k]) : step(m, rs[k]))) {
          live[k] = false;
          --left;
        }
    for (int k = 0; k < nb; ++k) {
      out[first + k] = rs[k].sum;
      steps += rs[k].steps;
    }
  }
}

// The bounding box of the source cells and of their mirror images.
bool source_box(const RayMesh& m, const State& s, const Field& src, Box& box) {
  int lo[3] = {m.n[0] + 1, m.n[1] + 1, m.n[2] + 1}, hi[3] = {0, 0, 0};
  for (int k = 1; k <= m.n[2]; ++k)
    for (int j = 1; j <= m.n[1]; ++j)
      for (int i = 1; i <= m.n[0]; ++i)
        if (src[s.cel(i, j, k)] != 0) {
          const int c[3] = {i, j, k};
          for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
          }
        }
  if (hi[0] == 0) return false;
  for (int a = 0; a < 3; ++a) {
    const double X = m.e[a][m.n[a] + 1], l = m.e[a][lo[a]], h = m.e[a][hi[a] + 1];
    const int first = m.lo[a] ? (m.hi[a] ? -m.images : -1) : 0, last = m.hi[a] ? (m.lo[a] ? m.images : 1) : 0;
    box.lo[a] = HUGE_VAL;
    box.hi[a] = -HUGE_VAL;
    for (int cp = first; cp <= last; ++cp) {
      // Copy cp of the mesh spans [cp X, (cp + 1) X]; the odd ones are mirrored.
      const double a0 = cp % 2 == 0 ? l + cp * X : cp * X + (X - h), a1 = cp % 2 == 0 ? h + cp * X : cp * X + (X - l);
      box.lo[a] = std::min(box.lo[a], a0);
      box.hi[a] = std::max(box.hi[a], a1);
    }
  }
  return true;
}

// The flux at r from the packed source within the box b, over the directions
// from r toward b: N x N Gauss-Legendre points (x, w) in two angles on each
// face of b that r sees (all six from inside).
double toward_box(const RayMesh& m, const Box& b, const double r[3], const std::vector<double>& x,
                  const std::vector<double>& w, RayCount& count) {
  const int n = int(x.size());
  int c0[3];
  for (int a = 0; a < 3; ++a) c0[a] = cell_of(m.e[a], m.n[a], r[a]);
  // A point on the surface of the box counts as inside: the faces through it
  // subtend no solid angle and the others cover every direction toward the
  // box, which gives the limit of the values from inside.
  bool inside = true;
  for (int a = 0; a < 3; ++a) inside = inside && r[a] >= b.lo[a] && r[a] <= b.hi[a];
  bool sees[6];
  int faces = 0;
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side < 2; ++side) {
      const double plane = side ? b.hi[a] : b.lo[a];
      sees[2 * a + side] = (inside || (side ? r[a] > plane : r[a] < plane)) && plane != r[a];
      faces += sees[2 * a + side];
    }
  thread_local std::vector<double> om, dw, tmax, got, us, vs, tu, tv;
  const std::size_t per = std::size_t(n) * std::size_t(n);
  om.resize(3 * per * std::size_t(faces));
  dw.resize(per * std::size_t(faces));
  tmax.resize(per * std::size_t(faces));
  us.resize(std::size_t(n));
  vs.resize(std::size_t(n));
  tu.resize(std::size_t(n));
  tv.resize(std::size_t(n));
  std::size_t at = 0;
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side < 2; ++side) {
      if (!sees[2 * a + side]) continue;
      const double plane = side ? b.hi[a] : b.lo[a];
      const double d = plane - r[a], ad = std::fabs(d);
      const int p = (a + 1) % 3, q = (a + 2) % 3;
      const double al0 = std::atan((b.lo[p] - r[p]) / ad), al1 = std::atan((b.hi[p] - r[p]) / ad);
      const double be0 = std::atan((b.lo[q] - r[q]) / ad), be1 = std::atan((b.hi[q] - r[q]) / ad);
      const double ha = (al1 - al0) / 2, hb = (be1 - be0) / 2, ma = (al1 + al0) / 2, mb = (be1 + be0) / 2;
      // Where a ray leaves the box, per unit of its unnormalised direction
      // (+-1, u, v): along a, p and q; the distance is norm times the least.
      const double ta = std::fabs((d > 0 ? b.hi[a] : b.lo[a]) - r[a]);
      for (int i = 0; i < n; ++i) {
        const double u = std::tan(ma + ha * x[std::size_t(i)]), v = std::tan(mb + hb * x[std::size_t(i)]);
        us[std::size_t(i)] = u;
        vs[std::size_t(i)] = v;
        tu[std::size_t(i)] = u > 0 ? (b.hi[p] - r[p]) / u : u < 0 ? (b.lo[p] - r[p]) / u : HUGE_VAL;
        tv[std::size_t(i)] = v > 0 ? (b.hi[q] - r[q]) / v : v < 0 ? (b.lo[q] - r[q]) / v : HUGE_VAL;
      }
      const double sa = d > 0 ? 1 : -1;
      for (int i = 0; i < n; ++i) {
        const double u = us[std::size_t(i)], wi = ha * w[std::size_t(i)] * hb, tai = std::min(ta, tu[std::size_t(i)]);
        for (int j = 0; j < n; ++j, ++at) {
          const double v = vs[std::size_t(j)];
          const double norm = std::sqrt(1 + u * u + v * v), in = 1 / norm;
          double* o = &om[3 * at];
          o[a] = sa * in;
          o[p] = u * in;
          o[q] = v * in;
          // Solid angle of the cell (d alpha d beta) of the face.
          dw[at] = wi * w[std::size_t(j)] * (1 + u * u) * (1 + v * v) * (in * in * in);
          tmax[at] = norm * std::min(tai, tv[std::size_t(j)]);
        }
      }
    }
  const int nr = int(dw.size());
  got.resize(std::size_t(nr));
  trace_rays(m, r, c0, nr, reinterpret_cast<const double(*)[3]>(om.data()), tmax.data(), got.data(), count.steps);
  count.rays += nr;
  double total = 0;
  for (int k = 0; k < nr; ++k) total += dw[std::size_t(k)] * got[std::size_t(k)];
  return total / four_pi;
}

}  // namespace kvar

namespace kvar {

namespace {

// A piece of a source box: its extent, sigt and source.
struct Piece {
  double lo[3], hi[3];
  RayCell v;
};

double distance_to(const double lo[3], const double hi[3], const double r[3]) {
  double d2 = 0;
  for (int a = 0; a < 3; ++a) {
    const double g = r[a] < lo[a] ? lo[a] - r[a] : r[a] > hi[a] ? r[a] - hi[a] : 0.0;
    d2 += g * g;
  }
  return std::sqrt(d2);
}

// Cuts p in halves along its longest side until every piece is at most
// 1/far_ratio of its distance from r and at most one mean free path across;
// false where that takes more than `most` pieces, more than 40 halvings, or
// r is within a piece.
bool cut_for(const Piece& p, const double r[3], std::vector<Piece>& out, std::size_t most, int depth = 0) {
  double side = 0;
  int along = 0;
  for (int a = 0; a < 3; ++a)
    if (p.hi[a] - p.lo[a] > side) side = p.hi[a] - p.lo[a], along = a;
  const double d = distance_to(p.lo, p.hi, r);
  if (d <= 0) return false;
  if (side * far_ratio <= d && p.v.sig * side <= 1) {
    if (out.size() >= most) return false;
    out.push_back(p);
    return true;
  }
  if (depth >= 40) return false;
  Piece half[2] = {p, p};
  const double mid = 0.5 * (p.lo[along] + p.hi[along]);
  half[0].hi[along] = mid;
  half[1].lo[along] = mid;
  return cut_for(half[0], r, out, most, depth + 1) && cut_for(half[1], r, out, most, depth + 1);
}

}  // namespace

bool from_source_points(const RayMesh& m, const double r[3], const SourcePoints& rules, RayCount& count,
                        double& flux) {
  if (m.boxes.count() == 0) return false;
  for (int a = 0; a < 3; ++a)
    if (!(r[a] >= m.reach.lo[a] && r[a] <= m.reach.hi[a])) return false;
  thread_local std::vector<Piece> pieces;
  pieces.clear();
  const RayBoxes& B = m.boxes;
  for (std::size_t b = 0; b < B.count(); ++b) {
    if (B.v[b].src == 0) continue;
    Piece p{{B.lo[0][b], B.lo[1][b], B.lo[2][b]}, {B.hi[0][b], B.hi[1][b], B.hi[2][b]}, B.v[b]};
    if (!cut_for(p, r, pieces, most_pieces)) return false;
  }
  if (pieces.empty()) return false;
  // The nearest pieces first: a shadow edge across the view shows there
  // first and ends the attempt before the rest is traced.
  std::stable_sort(pieces.begin(), pieces.end(), [&](const Piece& a, const Piece& b) {
    return distance_to(a.lo, a.hi, r) < distance_to(b.lo, b.hi, r);
  });
  const std::vector<double>* xs[2] = {&rules.x[0], &rules.x[1]};
  const std::vector<double>* ws[2] = {&rules.w[0], &rules.w[1]};
  std::size_t per = 0;
  for (int g = 0; g < 2; ++g) per += xs[g]->size() * xs[g]->size() * xs[g]->size();
  double l[3] = {r[0], r[1], r[2]}, h[3] = {r[0], r[1], r[2]};
  for (const Piece& p : pieces)
    for (int a = 0; a < 3; ++a) {
      l[a] = std::min(l[a], p.lo[a]);
      h[a] = std::max(h[a], p.hi[a]);
    }
  thread_local Scratch S;
  if (!m.walk_only) keep_boxes(m.boxes, l, h, S);
  int c0[3];
  for (int a = 0; a < 3; ++a) c0[a] = cell_of(m.e[a], m.n[a], r[a]);
  thread_local std::vector<double> om, tmax, tau, dw;
  om.resize(3 * per);
  tmax.resize(per);
  tau.resize(per);
  dw.resize(per);
  double sum[2] = {0, 0}, apart = 0;
  for (const Piece& p : pieces) {
    // Both rules' points in the piece, n^3 of the coarse rule, then of the fine.
    const double vol8 = (p.hi[0] - p.lo[0]) * (p.hi[1] - p.lo[1]) * (p.hi[2] - p.lo[2]) / 8;
    std::size_t at = 0;
    for (int g = 0; g < 2; ++g) {
      const std::vector<double>&x = *xs[g], &w = *ws[g];
      const std::size_t n = x.size();
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t k = 0; k < n; ++k, ++at) {
            const std::size_t q[3] = {i, j, k};
            double d[3], len2 = 0;
            for (int a = 0; a < 3; ++a) {
              const double c = 0.5 * (p.lo[a] + p.hi[a]), half = 0.5 * (p.hi[a] - p.lo[a]);
              d[a] = c + half * x[q[a]] - r[a];
              len2 += d[a] * d[a];
            }
            const double len = std::sqrt(len2);
            for (int a = 0; a < 3; ++a) om[3 * at + std::size_t(a)] = d[a] / len;
            tmax[at] = len;
            // q w dV / (4 pi len^2): the point's term but for e^(-tau).
            dw[at] = p.v.src * w[i] * w[j] * w[k] * vol8 / (four_pi * len2);
          }
    }
    if (m.walk_only) {  // tau cell by cell: the same but for rounding
      for (std::size_t k = 0; k < per; ++k) {
        Ray R;
        start(m, R, r, c0, &om[3 * k], tmax[k]);
        while (step(m, R)) {
        }
        tau[k] = R.tau;
        count.steps += R.steps;
      }
    } else {
      depths_through_boxes(S, m.reach, r, int(per), reinterpret_cast<const double(*)[3]>(om.data()), tmax.data(),
                           tau.data(), count.steps);
    }
    count.rays += static_cast<long long>(per);
    double piece[2] = {0, 0};
    at = 0;
    for (int g = 0; g < 2; ++g) {
      const std::size_t n = xs[g]->size() * xs[g]->size() * xs[g]->size();
      for (std::size_t k = 0; k < n; ++k, ++at) piece[g] += dw[at] * std::exp(-tau[at]);
      sum[g] += piece[g];
    }
    // The rules' differences so far against the fine rule's flux so far.
    apart += std::fabs(piece[1] - piece[0]);
    if (!(apart <= rules.tolerance * std::fabs(sum[1]))) return false;
  }
  flux = sum[1];
  return true;
}

SourcePoints source_points(int coarse, int fine, double tolerance) {
  SourcePoints s;
  gauss_legendre(coarse, s.x[0], s.w[0]);
  gauss_legendre(fine, s.x[1], s.w[1]);
  s.tolerance = tolerance;
  return s;
}

}  // namespace kvar
