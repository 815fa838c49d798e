/*
 * Computes the flux at listed points of the box from a converged solution: reads and checks the
 * points, then for each point adds an uncollided part traced toward the source's bounding box and
 * a last-flight part integrated over the whole sphere of directions, and writes one table row per
 * point. detector_values packs the ray mesh twice in a fixed order. First it packs the external
 * source and unfolds its boxes for the uncollided rays. Then it repacks with the scattering
 * source, plus slopes under the linear discontinuous scheme. Repacking clears the boxes and
 * slopes, so the uncollided pass must finish first.
 */
#include "rays/detectors.h"

#include <omp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "text/progress.h"
#include "run/run.h"
#include "rays/rays.h"
#include "text/language.h"

namespace kvar {

namespace {

// Divides the sum of w dΩ times the integral along each ray, so an isotropic source gives the mean
// over the sphere.
const double four_pi = 4 * M_PI;

}  // namespace

std::vector<Detector> read_detectors(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("kvar3d: --detectors " + path + ": impossibile leggere il file (" + std::strerror(errno) + ")", 2);
  std::vector<Detector> dets;
  std::string line;
  // no counts every line read, skipped ones included, so messages name the line as it stands in
  // the file.
  for (int no = 1; std::getline(f, line); ++no) {
    // Drops the carriage return of CRLF files so the last coordinate still parses.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    Detector d;
    char label[256], extra[2];
    double v[3];
    // Exactly four fields must match: any trailing word fills `extra` and gives 5. Lines over 250
    // characters are refused so the label always fits its buffer, and nan or inf coordinates are
    // refused too.
    if (line.size() > 250 || std::sscanf(line.c_str(), "%255s %lf %lf %lf %1s", label, &v[0], &v[1], &v[2], extra) != 4 ||
        !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
      fail(path + ":" + std::to_string(no) + ": attesi un nome e tre coordinate x y z del rivelatore", 2);
    d.label = label;
    for (int a = 0; a < 3; ++a) d.r[a] = v[a];
    dets.push_back(d);
  }
  // A file with only blank or # lines ends the run as well.
  if (dets.empty()) fail(path + ": nessun rivelatore nel file", 2);
  return dets;
}

void check_detectors(const State& s, const std::vector<Detector>& dets, const std::string& path) {
  // e[n + 1] is the far face of each axis. Both faces count as inside, and the negated test also
  // refuses NaN.
  const double top[3] = {s.xe[s.nx + 1], s.ye[s.ny + 1], s.ze[s.nz + 1]};
  for (const Detector& d : dets)
    for (int a = 0; a < 3; ++a)
      if (!(d.r[a] >= 0 && d.r[a] <= top[a]))
        fail(path + ": il rivelatore " + d.label + " cade fuori dalla scatola (0..X, 0..Y, 0..Z del deck)", 2);
}

std::vector<DetectorValue> detector_values(const State& s, Run& run, const std::vector<Detector>& dets,
                                           const DetectorOptions& o) {
  const bool first = o.first_collision;
  const int n = o.rays;
  RayMesh m = ray_mesh(s, o.images);
  m.walk_only = run.set.trace_cells;
  // The last flight: sigs phi (and Q, unless Q is traced on its own).
  const Field& q = s.qext;
  Field lfsrc(s.cells());
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        lfsrc[c] = s.sigs[c] * s.phi[c] + (first ? 0 : q[c]);
      }
  // 96 Gauss polar cosines times 192 azimuths: 18432 rays per detector.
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
  // Each detector's cell is both where its last-flight rays start their walk and the cell reported
  // in its row.
  for (std::size_t di = 0; di < dets.size(); ++di)
    for (int a = 0; a < 3; ++a) cell[3 * di + std::size_t(a)] = cell_of(m.e[a], m.n[a], dets[di].r[a]);
  // Each detector is summed in a fixed order by one thread: the values do
  // not depend on the number of threads. First the uncollided flux...
  Box b;
  // Without any source cell, unc stays 0 for every detector.
  if (source_box(m, s, q, b)) {
    // unfold_boxes reads m.cells, so the source must be packed first.
    pack(m, s, q);
    unfold_boxes(m, b);
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : rays, steps)
    for (int di = 0; di < nd; ++di) {
      RayCount rc;
      unc[std::size_t(di)] = toward_box(m, b, dets[std::size_t(di)].r, gx, gw, rc);
      rays += rc.rays;
      steps += rc.steps;
    }
  }
  // ... then the last flight over the sphere. With the linear discontinuous
  // scheme the scattering source is linear in each cell: sigs times the
  // flux's mean change across the cell along each axis, from its corners.
  pack(m, s, lfsrc);
  // Slopes are taken only when phin holds 8 corner values per cell.
  if (s.scheme == Scheme::ld && s.phin.size() == 8 * s.cells()) {
    std::vector<std::array<double, 3>> slope(s.cells());
    for (int k = 1; k <= s.nz; ++k)
      for (int j = 1; j <= s.ny; ++j)
        for (int i = 1; i <= s.nx; ++i) {
          const std::size_t c = s.cel(i, j, k);
          const double* corner_flux = &s.phin[8 * c];
          const double width[3] = {s.xe[std::size_t(i + 1)] - s.xe[std::size_t(i)],
                                   s.ye[std::size_t(j + 1)] - s.ye[std::size_t(j)],
                                   s.ze[std::size_t(k + 1)] - s.ze[std::size_t(k)]};
          for (int a = 0; a < 3; ++a) {
            double high = 0, low = 0;
            // Corner bit a set means the high side along axis a. Each side has four corners, so
            // for phi = x on a cell of width 2 the slope is (8 - 0) x 0.25 / 2 = 1.
            for (int corner = 0; corner < 8; ++corner) (corner >> a & 1 ? high : low) += corner_flux[corner];
            slope[c][std::size_t(a)] = s.sigs[c] * (high - low) * 0.25 / width[a];
          }
        }
    // Must follow pack, which clears m.slope. A non-empty slope makes trace_rays use linear
    // segments.
    pack_slopes(m, s, slope);
  }
  {
    Progress shown("rivelatori, ultimo volo", nd, !run.files.said);
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : rays, steps)
    for (int di = 0; di < nd; ++di) {
      // After a stop request the remaining iterations do nothing, and check_stop below ends the
      // run.
      if (stop_asked(run)) continue;
      const Detector& d = dets[std::size_t(di)];
      RayCount rc;
      double sum = 0;
      // tmax is infinite: a ray ends only where it leaves the box, runs out of mirror images or
      // passes tau 80.
      std::vector<double> om(3 * std::size_t(nphi)), tmax(std::size_t(nphi), HUGE_VAL), got(std::size_t(nphi), 0.0);
      for (int a = 0; a < nmu; ++a) {
        const double ct = mu[std::size_t(a)], stt = std::sqrt(1 - ct * ct);
        for (int k = 0; k < nphi; ++k) {
          // Azimuths sit at the midpoints of equal sectors.
          const double ph = 2 * M_PI * (k + 0.5) / nphi;
          om[3 * std::size_t(k)] = stt * std::cos(ph);
          om[3 * std::size_t(k) + 1] = stt * std::sin(ph);
          om[3 * std::size_t(k) + 2] = ct;
        }
        trace_rays(m, d.r, &cell[3 * std::size_t(di)], nphi, reinterpret_cast<const double(*)[3]>(om.data()), tmax.data(),
              got.data(), rc.steps);
        rc.rays += nphi;
        // Gauss weights sum to 2 and the azimuthal weights to 2π, so the weights cover 4π.
        for (int k = 0; k < nphi; ++k) sum += wmu[std::size_t(a)] * (2 * M_PI / nphi) * got[std::size_t(k)];
      }
      // In first-collision mode lfsrc lacks Q, so the traced uncollided flux is added here
      // instead.
      lf[std::size_t(di)] = sum / four_pi + (first ? unc[std::size_t(di)] : 0);
      rays += rc.rays;
      steps += rc.steps;
      shown.step(1, omp_get_thread_num() == 0);
    }
  }
  check_stop(run, "durante il calcolo dei rivelatori: kvar3d.det resta vuoto");
  std::vector<DetectorValue> out(dets.size());
  for (std::size_t di = 0; di < dets.size(); ++di) {
    const int* c0 = &cell[3 * di];
    out[di] = {{c0[0], c0[1], c0[2]}, s.phi[s.cel(c0[0], c0[1], c0[2])], unc[di], lf[di]};
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[256];
  std::snprintf(line, sizeof line, "kvar3d: rivelatori: %zu punti, %lld raggi, %lld passi (celle o blocchi), %.2f s",
                dets.size(), rays, steps, secs);
  warn(run.files, line);
  return out;
}

void write_detectors(const State& s, Run& run, int channel, const std::vector<Detector>& dets,
                     const DetectorOptions& o, const Field* const* err) {
  // All tracing is done before the header is written.
  const std::vector<DetectorValue> v = detector_values(s, run, dets, o);
  put_line(run.files, channel,
           speak(std::string("# rivelatore, x, y, z, cella i j k, phi della cella, flusso non collidente nel punto, "
                             "flusso dell'ultimo volo nel punto") +
                 (err ? ", errore stimato di phi della cella: maglia, direzioni, iterazione" : "")));
  for (std::size_t di = 0; di < dets.size(); ++di) {
    const Detector& d = dets[di];
    const DetectorValue& x = v[di];
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-16s %14.7E %14.7E %14.7E %4d %4d %4d %14.7E %14.7E %14.7E", d.label.c_str(),
                  d.r[0], d.r[1], d.r[2], x.cell[0], x.cell[1], x.cell[2], x.phi, x.uncollided, x.last_flight);
    std::string line = buf;
    if (err) {
      const std::size_t c = s.cel(x.cell[0], x.cell[1], x.cell[2]);
      // The three error fields are read at the detector's cell, in the order mesh, directions,
      // iteration.
      std::snprintf(buf, sizeof buf, " %14.7E %14.7E %14.7E", (*err[0])[c], (*err[1])[c], (*err[2])[c]);
      line += buf;
    }
    put_line(run.files, channel, line);
  }
  flush(run.files, channel);
}

}  // namespace kvar
