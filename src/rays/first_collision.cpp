#include "rays/first_collision.h"

#include <omp.h>

#include <chrono>
#include <cstdio>

#include "text/layout.h"
#include "text/progress.h"
#include "iterate/pass.h"
#include "rays/rays.h"

namespace kvar {

double rays_bytes_per_cell(bool first_collision, bool detectors) {
  return (first_collision ? 8 * 2 + 16 : 0) + (detectors ? 8 + 16 : 0);
}

namespace {


}  // namespace

void check_first_collision(const State& s, const Files& files) {
  for (int f = 1; f <= 6; ++f)
    if (s.bc[f] > 0)
      fail(files.deck_name + ": --first-collision non traccia il flusso entrante della faccia " + face_name[f - 1] +
           " (" + short_e(s.bc[f]) + "): usare facce vuote (0) o riflettenti, oppure il calcolo senza l'opzione");
}

Field uncollided_flux(const State& s, int n, int images, Run& run) {
  RayMesh m = ray_mesh(s, images);
  for (int a = 0; a < 3; ++a)
    if (m.lo[a] && m.hi[a])
      warn(run.files, std::string("kvar3d: prima collisione: le facce ") + face_name[2 * a] + " e " +
                          face_name[2 * a + 1] + " riflettono entrambe: serie delle immagini troncata a " +
                          std::to_string(images) + " copie per lato");
  Box b;
  const bool any = source_box(m, s, s.qext, b);
  pack(m, s, s.qext);
  std::vector<double> gx, gw;
  gauss_legendre(n, gx, gw);
  Field phiu(s.cells(), 0.0);
  const auto t0 = std::chrono::steady_clock::now();
  long long rays = 0, steps = 0;
  const int nx = s.nx, ny = s.ny;
  const long cells = long(s.cells());
  int threads = 1;
  {
    Progress shown("flusso non collidente", cells, !run.files.said);
#pragma omp parallel reduction(+ : rays, steps)
    {
#pragma omp single
      threads = omp_get_num_threads();
      const bool first = omp_get_thread_num() == 0;
#pragma omp for schedule(dynamic, 8)
      for (long c = 0; c < cells; ++c) {
        if (stop_asked(run)) continue;  // asked to stop: let the loop run out
        const int i = int(c % nx) + 1, j = int((c / nx) % ny) + 1, k = int(c / (long(nx) * ny)) + 1;
        const double r[3] = {s.xc[i], s.yc[j], s.zc[k]};
        RayCount rc;
        phiu[s.cel(i, j, k)] = any ? toward_box(m, b, r, gx, gw, rc) : 0;
        rays += rc.rays;
        steps += rc.steps;
        shown.step(1, first);
      }
    }
  }
  check_stop(run, "durante il calcolo del flusso non collidente, prima della prima iterazione: i file dei risultati "
                  "restano vuoti");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[512];
  std::snprintf(line, sizeof line,
                "kvar3d: prima collisione: flusso non collidente in %ld celle, %d x %d direzioni per faccia: %lld raggi, "
                "%lld passi cella, %.2f s con %d thread (%.1f ns per passo per thread)",
                cells, n, n, rays, steps, secs, threads, steps ? secs * threads / double(steps) * 1e9 : 0.0);
  warn(run.files, line);
  return phiu;
}

Field collided_source(const State& s, const Field& phiu) {
  Field q(s.cells());
  for (std::size_t c = 0; c < q.size(); ++c) q[c] = s.sigs[c] * phiu[c];
  return q;
}

void add_uncollided(State& s, const Field& phiu) {
  for (std::size_t c = 0; c < phiu.size(); ++c) s.phi[c] = s.phi[c] + phiu[c];
}

}  // namespace kvar
