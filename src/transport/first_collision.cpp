#include "transport/first_collision.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "state/state.h"
#include "text/files.h"
#include "text/layout.h"
#include "text/progress.h"

namespace kvar {

namespace {

double phiu[ncell];   // uncollided flux at each cell centre, (i, j, k) through cel()
double qdeck[ncell];  // the deck's fixed source while qext holds sigs x phi_u
double lfsrc[ncell];  // the source of the last flight: sigs x phi (+ Q)

// What a ray reads of a cell, packed in the mesh's own order (i fastest,
// nx by ny by nz): sigt and the source it integrates.
struct RayCell {
  double sig, src;
};
RayCell packed[ncell];
bool traced = false;  // phiu and qdeck hold this run's values
int det_channel = -1;

const double four_pi = 4 * M_PI;

struct RayCount {
  long long rays = 0, steps = 0;
};

// The mesh as rays see it: edges along each axis and which faces reflect.
struct Mesh {
  int n[3];
  const double* e[3];
  bool lo[3], hi[3];
  int images;
};

Mesh mesh_of(int images) {
  const State& s = *st;
  Mesh m;
  m.n[0] = s.nx;
  m.n[1] = s.ny;
  m.n[2] = s.nz;
  m.e[0] = s.xe;
  m.e[1] = s.ye;
  m.e[2] = s.ze;
  for (int a = 0; a < 3; ++a) {
    m.lo[a] = !(s.bc[2 * a + 1] >= 0);
    m.hi[a] = !(s.bc[2 * a + 2] >= 0);
  }
  m.images = images;
  return m;
}

// The cell of x along an axis: e[c] <= x < e[c+1], the last cell for x at the far edge.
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

struct Box {
  double lo[3], hi[3];
};

// Packs sigt and a source for the rays.
void pack(const Mesh& m, const double* src) {
  std::size_t n = 0;
  for (int k = 1; k <= m.n[2]; ++k)
    for (int j = 1; j <= m.n[1]; ++j)
      for (int i = 1; i <= m.n[0]; ++i, ++n) packed[n] = {st->sigt[cel(i, j, k)], src[cel(i, j, k)]};
}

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

void start(const Mesh& m, Ray& R, const double r[3], const int c0[3], const double om[3], double tmax) {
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
inline bool step(const Mesh& m, Ray& R) {
  // The axis whose face comes first, without branches (they would be
  // mispredicted half of the time).
  const int b = R.next[1] < R.next[0];
  const double nb = b ? R.next[1] : R.next[0];
  const int a = R.next[2] < nb ? 2 : b;
  const double end = std::min(R.next[a], R.tmax), len = end - R.t;
  const RayCell cv = packed[R.id];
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

// The integrals of the packed source times e^(-tau) along n rays from r (in
// cell c0), each up to its tmax. Each ray's steps depend on the one before,
// so the rays go in turns, a batch at a time, for their chains to overlap.
void trace(const Mesh& m, const double r[3], const int c0[3], int n, const double (*om)[3], const double* tmax,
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
bool source_box(const Mesh& m, const double* src, Box& box) {
  int lo[3] = {m.n[0] + 1, m.n[1] + 1, m.n[2] + 1}, hi[3] = {0, 0, 0};
  for (int k = 1; k <= m.n[2]; ++k)
    for (int j = 1; j <= m.n[1]; ++j)
      for (int i = 1; i <= m.n[0]; ++i)
        if (src[cel(i, j, k)] != 0) {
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

double exit_distance(const double r[3], const double om[3], const Box& b) {
  double t = HUGE_VAL;
  for (int a = 0; a < 3; ++a) {
    if (om[a] > 0) t = std::min(t, (b.hi[a] - r[a]) / om[a]);
    if (om[a] < 0) t = std::min(t, (b.lo[a] - r[a]) / om[a]);
  }
  return t;
}

// The flux at r from the packed source within the box b, over the directions
// from r toward b: N x N Gauss-Legendre points (x, w) in two angles on each
// face of b that r sees (all six from inside).
double toward_box(const Mesh& m, const Box& b, const double r[3], const std::vector<double>& x,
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
  trace(m, r, c0, nr, reinterpret_cast<const double(*)[3]>(om.data()), tmax.data(), got.data(), count.steps);
  count.rays += nr;
  double total = 0;
  for (int k = 0; k < nr; ++k) total += dw[std::size_t(k)] * got[std::size_t(k)];
  return total / four_pi;
}

const char* const face_name[6] = {"x=0", "x=X", "y=0", "y=Y", "z=0", "z=Z"};

}  // namespace

void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
  x.assign(std::size_t(n), 0);
  w.assign(std::size_t(n), 0);
  for (int i = 0; i < (n + 1) / 2; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = 0;
      for (int k = 1; k <= n; ++k) {
        const double p2 = p1;
        p1 = p0;
        p0 = ((2 * k - 1) * z * p1 - (k - 1) * p2) / k;
      }
      dp = n * (z * p0 - p1) / (z * z - 1);
      const double dz = p0 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-16) break;
    }
    x[std::size_t(i)] = -z;
    x[std::size_t(n - 1 - i)] = z;
    w[std::size_t(i)] = w[std::size_t(n - 1 - i)] = 2 / ((1 - z * z) * dp * dp);
  }
}

void check_first_collision() {
  const State& s = *st;
  for (int f = 1; f <= 6; ++f)
    if (s.bc[f] > 0)
      fail(io.deck_name + ": --first-collision non traccia il flusso entrante della faccia " + face_name[f - 1] +
           " (" + short_e(s.bc[f]) + "): usare facce vuote (0) o riflettenti, oppure il calcolo senza l'opzione");
}

void first_collision(int n, int images) {
  State& s = *st;
  check_first_collision();
  const Mesh m = mesh_of(images);
  for (int a = 0; a < 3; ++a)
    if (m.lo[a] && m.hi[a])
      std::fprintf(stderr,
                   "kvar3d: prima collisione: le facce %s e %s riflettono entrambe: serie delle immagini troncata a "
                   "%d copie per lato\n",
                   face_name[2 * a], face_name[2 * a + 1], images);
  std::memcpy(qdeck, s.qext, sizeof qdeck);
  traced = true;
  Box b;
  const bool any = source_box(m, qdeck, b);
  pack(m, qdeck);
  std::vector<double> gx, gw;
  gauss_legendre(n, gx, gw);
  const auto t0 = std::chrono::steady_clock::now();
  long long rays = 0, steps = 0;
  const int nx = s.nx, ny = s.ny, nz = s.nz, cells = nx * ny * nz;
  int threads = 1;
  {
    Progress shown("flusso non collidente", cells);
#pragma omp parallel reduction(+ : rays, steps)
    {
#pragma omp single
      threads = omp_get_num_threads();
      const bool first = omp_get_thread_num() == 0;
#pragma omp for schedule(dynamic, 8)
      for (int c = 0; c < cells; ++c) {
        if (stop_signal) continue;  // asked to stop: let the loop run out
        const int i = c % nx + 1, j = (c / nx) % ny + 1, k = c / (nx * ny) + 1;
        const double r[3] = {s.xc[i], s.yc[j], s.zc[k]};
        RayCount rc;
        phiu[cel(i, j, k)] = any ? toward_box(m, b, r, gx, gw, rc) : 0;
        rays += rc.rays;
        steps += rc.steps;
        shown.step(1, first);
      }
    }
  }
  check_stop("durante il calcolo del flusso non collidente, prima della prima iterazione: i file dei risultati "
             "restano vuoti");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr,
               "kvar3d: prima collisione: flusso non collidente in %d celle, %d x %d direzioni per faccia: %lld raggi, "
               "%lld passi cella, %.2f s con %d thread (%.1f ns per passo per thread)\n",
               cells, n, n, rays, steps, secs, threads, steps ? secs * threads / double(steps) * 1e9 : 0.0);
  for (int k = 1; k <= nz; ++k)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
        const std::size_t c = cel(i, j, k);
        s.qext[c] = s.sigs[c] * phiu[c];
      }
}

void add_uncollided() {
  State& s = *st;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = cel(i, j, k);
        s.phi[c] = s.phi[c] + phiu[c];
        s.qext[c] = qdeck[c];
      }
}

std::vector<Detector> read_detectors(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("kvar3d: --detectors " + path + ": impossibile leggere il file (" + std::strerror(errno) + ")", 2);
  std::vector<Detector> dets;
  std::string line;
  for (int no = 1; std::getline(f, line); ++no) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    Detector d;
    char label[256], extra[2];
    double v[3];
    if (line.size() > 250 || std::sscanf(line.c_str(), "%255s %lf %lf %lf %1s", label, &v[0], &v[1], &v[2], extra) != 4 ||
        !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
      fail(path + ":" + std::to_string(no) + ": attesi un nome e tre coordinate x y z del rivelatore", 2);
    d.label = label;
    for (int a = 0; a < 3; ++a) d.r[a] = v[a];
    dets.push_back(d);
  }
  if (dets.empty()) fail(path + ": nessun rivelatore nel file", 2);
  return dets;
}

void check_detectors(const std::vector<Detector>& dets, const std::string& path) {
  const State& s = *st;
  const double top[3] = {s.xe[s.nx + 1], s.ye[s.ny + 1], s.ze[s.nz + 1]};
  for (const Detector& d : dets)
    for (int a = 0; a < 3; ++a)
      if (!(d.r[a] >= 0 && d.r[a] <= top[a]))
        fail(path + ": il rivelatore " + d.label + " cade fuori dalla scatola (0..X, 0..Y, 0..Z del deck)", 2);
}

void open_detector_file() { det_channel = open_extra("kvar3d.det"); }

void write_detectors(const std::vector<Detector>& dets, bool first, int n, int images) {
  const State& s = *st;
  const Mesh m = mesh_of(images);
  // The last flight: sigs phi (and Q, unless Q is traced on its own).
  const double* q = traced ? qdeck : s.qext;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = cel(i, j, k);
        lfsrc[c] = s.sigs[c] * s.phi[c] + (first ? 0 : q[c]);
      }
  const int nmu = 96, nphi = 192;
  std::vector<double> mu, wmu;
  gauss_legendre(nmu, mu, wmu);
  std::vector<double> gx, gw;
  gauss_legendre(n, gx, gw);
  const auto t0 = std::chrono::steady_clock::now();
  long long rays = 0, steps = 0;
  const int nd = int(dets.size());
  std::vector<double> unc(dets.size(), 0.0), lf(dets.size());
  std::vector<int> cell(3 * dets.size());
  for (std::size_t di = 0; di < dets.size(); ++di)
    for (int a = 0; a < 3; ++a) cell[3 * di + std::size_t(a)] = cell_of(m.e[a], m.n[a], dets[di].r[a]);
  // Each detector is summed in a fixed order by one thread: the values do
  // not depend on the number of threads. First the uncollided flux...
  Box b;
  if (source_box(m, q, b)) {
    pack(m, q);
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : rays, steps)
    for (int di = 0; di < nd; ++di) {
      RayCount rc;
      unc[std::size_t(di)] = toward_box(m, b, dets[std::size_t(di)].r, gx, gw, rc);
      rays += rc.rays;
      steps += rc.steps;
    }
  }
  // ... then the last flight over the sphere.
  pack(m, lfsrc);
  {
    Progress shown("rivelatori, ultimo volo", nd);
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : rays, steps)
    for (int di = 0; di < nd; ++di) {
      if (stop_signal) continue;
      const Detector& d = dets[std::size_t(di)];
      RayCount rc;
      double sum = 0;
      std::vector<double> om(3 * std::size_t(nphi)), tmax(std::size_t(nphi), HUGE_VAL), got(std::size_t(nphi), 0.0);
      for (int a = 0; a < nmu; ++a) {
        const double ct = mu[std::size_t(a)], stt = std::sqrt(1 - ct * ct);
        for (int k = 0; k < nphi; ++k) {
          const double ph = 2 * M_PI * (k + 0.5) / nphi;
          om[3 * std::size_t(k)] = stt * std::cos(ph);
          om[3 * std::size_t(k) + 1] = stt * std::sin(ph);
          om[3 * std::size_t(k) + 2] = ct;
        }
        trace(m, d.r, &cell[3 * std::size_t(di)], nphi, reinterpret_cast<const double(*)[3]>(om.data()), tmax.data(),
              got.data(), rc.steps);
        rc.rays += nphi;
        for (int k = 0; k < nphi; ++k) sum += wmu[std::size_t(a)] * (2 * M_PI / nphi) * got[std::size_t(k)];
      }
      lf[std::size_t(di)] = sum / four_pi + (first ? unc[std::size_t(di)] : 0);
      rays += rc.rays;
      steps += rc.steps;
      shown.step(1, omp_get_thread_num() == 0);
    }
  }
  check_stop("durante il calcolo dei rivelatori: kvar3d.det resta vuoto");
  put_line(det_channel, "# rivelatore, x, y, z, cella i j k, phi della cella, flusso non collidente nel punto, "
                        "flusso dell'ultimo volo nel punto");
  for (std::size_t di = 0; di < dets.size(); ++di) {
    const Detector& d = dets[di];
    const int* c0 = &cell[3 * di];
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-16s %14.7E %14.7E %14.7E %4d %4d %4d %14.7E %14.7E %14.7E", d.label.c_str(),
                  d.r[0], d.r[1], d.r[2], c0[0], c0[1], c0[2], s.phi[cel(c0[0], c0[1], c0[2])], unc[di], lf[di]);
    put_line(det_channel, buf);
  }
  flush(det_channel);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "kvar3d: rivelatori: %zu punti, %lld raggi, %lld passi cella, %.2f s\n", dets.size(), rays, steps,
               secs);
}

}  // namespace kvar
