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
}

// One cell of the ray: the source it gathers there, then the next cell.
// False once the ray is done.
inline bool step(const RayMesh& m, Ray& R) {
  // The axis whose face comes first, without branches (they would be
  // mispredicted half of the time).
  const int b = R.next[1] < R.next[0];
  const double nb = b ? R.next[1] : R.next[0];
  const int a = R.next[2] < nb ? 2 : b;
  const double end = std::min(R.next[a], R.tmax), len = end - R.t;
  const RayCell cv = m.cells[std::size_t(R.id)];
  if (cv.src != 0) R.sum += cv.src * std::exp(-R.tau) * (cv.sig != 0 ? -std::expm1(-cv.sig * len) / cv.sig : len);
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

double exit_distance(const double r[3], const double om[3], const Box& b) {
  double t = HUGE_VAL;
  for (int a = 0; a < 3; ++a) {
    if (om[a] > 0) t = std::min(t, (b.hi[a] - r[a]) / om[a]);
    if (om[a] < 0) t = std::min(t, (b.lo[a] - r[a]) / om[a]);
  }
  return t;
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
    while (left > 0)
      for (int k = 0; k < nb; ++k)
        if (live[k] && !step(m, rs[k])) {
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
  thread_local std::vector<double> om, dw, tmax, got;
  om.clear();
  dw.clear();
  tmax.clear();
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side < 2; ++side) {
      const double plane = side ? b.hi[a] : b.lo[a];
      if (!inside && !(side ? r[a] > plane : r[a] < plane)) continue;
      const double d = plane - r[a], ad = std::fabs(d);
      if (ad == 0) continue;
      const int p = (a + 1) % 3, q = (a + 2) % 3;
      const double al0 = std::atan((b.lo[p] - r[p]) / ad), al1 = std::atan((b.hi[p] - r[p]) / ad);
      const double be0 = std::atan((b.lo[q] - r[q]) / ad), be1 = std::atan((b.hi[q] - r[q]) / ad);
      const double ha = (al1 - al0) / 2, hb = (be1 - be0) / 2, ma = (al1 + al0) / 2, mb = (be1 + be0) / 2;
      for (int i = 0; i < n; ++i) {
        const double u = std::tan(ma + ha * x[std::size_t(i)]);
        for (int j = 0; j < n; ++j) {
          const double v = std::tan(mb + hb * x[std::size_t(j)]);
          const double norm = std::sqrt(1 + u * u + v * v);
          double o[3];
          o[a] = (d > 0 ? 1 : -1) / norm;
          o[p] = u / norm;
          o[q] = v / norm;
          om.insert(om.end(), o, o + 3);
          // Solid angle of the cell (d alpha d beta) of the face.
          dw.push_back(ha * w[std::size_t(i)] * hb * w[std::size_t(j)] * (1 + u * u) * (1 + v * v) / (norm * norm * norm));
          tmax.push_back(exit_distance(r, o, b));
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
