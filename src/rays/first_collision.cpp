#include "rays/first_collision.h"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "text/layout.h"
#include "text/progress.h"
#include "parallel/gather.h"
#include "run/run.h"
#include "run/ranks.h"
#include "rays/rays.h"

namespace kvar {

double rays_bytes_per_cell(bool first_collision, bool corners, bool detectors) {
  return (first_collision ? 8 * 2 + 16 + (corners ? 8 * 8 * 2 : 0) : 0) + (detectors ? 8 + 16 : 0);
}

void check_first_collision(const State& s, const Files& files) {
  for (int f = 1; f <= 6; ++f)
    if (s.bc[f] > 0)
      fail(files.deck_name + ": --first-collision non traccia il flusso entrante della faccia " + face_name[f - 1] +
           " (" + short_e(s.bc[f]) + "): usare facce vuote (0) o riflettenti, oppure il calcolo senza l'opzione");
}

namespace {

// Over ranks, the whole mesh with its sigt and qext on every rank: each
// rank's cells added into zeros over all ranks, which is exact. The rays of
// a part's cells cross the other parts.
State whole_for_rays(const State& s, const Ranks& r) {
  State w = whole_mesh(s);
  std::vector<double> v(2 * w.cells(), 0.0);
  const std::size_t half = w.cells();
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = w.cel(s.part.i0 + i, s.part.j0 + j, k);
        v[c] = s.sigt[s.cel(i, j, k)];
        v[half + c] = s.qext[s.cel(i, j, k)];
      }
  sum_of_all(r, v);
  w.sigt.assign(v.begin(), v.begin() + long(half));
  w.qext.assign(v.begin() + long(half), v.end());
  return w;
}

}  // namespace

namespace {

// One cell's uncollided flux at its 2 x 2 x 2 Gauss points, turned into the
// values at its corners of the trilinear function through them (q = a + 2b +
// 4c as the corner flux). That function is the flux's projection on the
// trilinear functions of the cell, summed by the Gauss rule, which is what
// the linear discontinuous equations take of a source; its average is the
// Gauss points' mean. Along an axis the points sit at -+1/sqrt(3) of the
// half width, and the corners take (1 +- sqrt(3))/2 of each.
void to_corners(const double g[8], double out[8]) {
  const double near = (1 + std::sqrt(3.0)) / 2, far = (1 - std::sqrt(3.0)) / 2;
  double a[8], b[8];
  for (int q = 0; q < 8; q += 2) {  // along x
    a[q] = near * g[q] + far * g[q + 1];
    a[q + 1] = far * g[q] + near * g[q + 1];
  }
  for (int q = 0; q < 8; ++q) {  // along y
    if (q & 2) continue;
    b[q] = near * a[q] + far * a[q + 2];
    b[q + 2] = far * a[q] + near * a[q + 2];
  }
  for (int q = 0; q < 4; ++q) {  // along z
    out[q] = near * b[q] + far * b[q + 4];
    out[q + 4] = far * b[q] + near * b[q + 4];
  }
}

}  // namespace

Field uncollided_flux(const State& s, int n, int images, Run& run, Field* corners) {
  // The rays see the whole mesh; this rank traces its own cells (i0, j0 before them).
  const bool split = run.ranks.many();
  const State whole = split ? whole_for_rays(s, run.ranks) : State{};
  const State& w = split ? whole : s;
  const int i0 = split ? s.part.i0 : 0, j0 = split ? s.part.j0 : 0;
  const bool speaks = run.ranks.speaks();
  RayMesh m = ray_mesh(w, images);
  for (int a = 0; a < 3; ++a)
    if (m.lo[a] && m.hi[a] && speaks)
      warn(run.files, std::string("kvar3d: prima collisione: le facce ") + face_name[2 * a] + " e " +
                          face_name[2 * a + 1] + " riflettono entrambe: serie delle immagini troncata a " +
                          std::to_string(images) + " copie per lato");
  Box b;
  const bool any = source_box(m, w, w.qext, b);
  pack(m, w, w.qext);
  m.walk_only = run.set.trace_cells;
  if (any) unfold_boxes(m, b);
  std::vector<double> gx, gw;
  gauss_legendre(n, gx, gw);
  const SourcePoints far = source_points(2, 3, 1e-3);
  Field phiu(s.cells(), 0.0);
  if (corners) corners->assign(8 * s.cells(), 0.0);
  const double gauss = 0.5 / std::sqrt(3.0);  // a Gauss point's offset from the centre, in widths
  const auto t0 = std::chrono::steady_clock::now();
  long long rays = 0, steps = 0;
  const int nx = s.nx, ny = s.ny;
  const long cells = long(s.cells());
  int threads = 1;
  {
    Progress shown("flusso non collidente", cells, !run.files.said && speaks);
#pragma omp parallel reduction(+ : rays, steps)
    {
#pragma omp single
      threads = omp_get_num_threads();
      const bool first = omp_get_thread_num() == 0;
#pragma omp for schedule(dynamic, 8)
      for (long c = 0; c < cells; ++c) {
        if (stop_asked(run)) continue;  // asked to stop: let the loop run out
        const int i = int(c % nx) + 1, j = int((c / nx) % ny) + 1, k = int(c / (long(nx) * ny)) + 1;
        const double r[3] = {w.xc[i0 + i], w.yc[j0 + j], w.zc[k]};
        RayCount rc;
        const auto at = [&](const double p[3]) {
          double v = 0;
          if (any && !from_source_points(m, p, far, rc, v)) v = toward_box(m, b, p, gx, gw, rc);
          return v;
        };
        const std::size_t cc = s.cel(i, j, k);
        if (!corners) {
          phiu[cc] = at(r);
        } else {
          const double h[3] = {w.xe[i0 + i + 1] - w.xe[i0 + i], w.ye[j0 + j + 1] - w.ye[j0 + j], w.ze[k + 1] - w.ze[k]};
          double g[8];
          for (int q = 0; q < 8; ++q) {
            const double p[3] = {r[0] + (q & 1 ? gauss : -gauss) * h[0], r[1] + (q & 2 ? gauss : -gauss) * h[1],
                                 r[2] + (q & 4 ? gauss : -gauss) * h[2]};
            g[q] = at(p);
          }
          to_corners(g, &(*corners)[8 * cc]);
          phiu[cc] = (((g[0] + g[1]) + (g[2] + g[3])) + ((g[4] + g[5]) + (g[6] + g[7]))) * 0.125;
        }
        rays += rc.rays;
        steps += rc.steps;
        shown.step(1, first);
      }
    }
  }
  check_stop(run, "durante il calcolo del flusso non collidente, prima della prima iterazione: i file dei risultati "
                  "restano vuoti");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long all_cells = cells;
  if (split) {  // the whole mesh's counts
    std::vector<double> v = {double(cells), double(rays), double(steps)};
    sum_of_all(run.ranks, v);
    all_cells = long(v[0]);
    rays = (long long)v[1];
    steps = (long long)v[2];
  }
  if (!speaks) return phiu;
  const std::string boxes = "per " + std::to_string(m.boxes.count()) + " blocchi uniformi";
  char line[512];
  std::snprintf(line, sizeof line,
                "kvar3d: prima collisione: flusso non collidente in %ld celle, %d x %d direzioni per faccia: %lld raggi, "
                "%lld passi %s, %.2f s con %d thread (%.1f ns per passo per thread)",
                all_cells, n, n, rays, steps, m.boxes.count() && !m.walk_only ? boxes.c_str() : "cella", secs, threads,
                steps ? secs * threads / double(steps) * 1e9 : 0.0);
  warn(run.files, line);
  return phiu;
}

Field collided_source(const State& s, const Field& phiu) {
  Field q(phiu.size());
  const std::size_t per = phiu.size() / s.cells();  // 1 a cell, or 8 at the corners
  for (std::size_t c = 0; c < q.size(); ++c) q[c] = s.sigs[c / per] * phiu[c];
  return q;
}

void add_uncollided(State& s, const Field& phiu, const Field& corners) {
  for (std::size_t c = 0; c < phiu.size(); ++c) s.phi[c] = s.phi[c] + phiu[c];
  for (std::size_t q = 0; q < corners.size(); ++q) s.phin[q] += corners[q];
}

}  // namespace kvar
