#include "iterate/krylov.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "iterate/diffusion.h"
#include "text/layout.h"

namespace kvar {

namespace {

// The unknowns x: the flux at every cell corner (8 N, State::phin's order),
// then the corner stores of the reflecting faces that a sweep reads before it
// writes them (a direction entering there reads its mirror's store, which a
// later direction of the sweep writes): all of such a face's store.
struct Unknowns {
  std::size_t corners;        // 8 N
  std::vector<int> faces;     // the stored faces, 0..5
  std::size_t size = 0;
  double store_weight = 1;    // an entry of a store weighs 1 / (4 ndir): a face cell weighs as a cell
};

Unknowns unknowns_of(State& s) {
  Unknowns u;
  u.corners = s.phin.size();
  u.size = u.corners;
  const double* cosine[3] = {s.mu, s.eta, s.xi};
  const int* mirror[3] = {s.irefx, s.irefy, s.irefz};
  for (int f = 0; f < 6; ++f) {
    const int a = f / 2;
    if (s.bc[f + 1] >= 0 || !s.part.has_face(f) || reflects_into_itself(s, a)) continue;
    bool lagged = false;
    for (int n = 1; n <= s.ndir; ++n) {
      const bool enters = f % 2 == 0 ? cosine[a][n] > 0 : !(cosine[a][n] > 0);
      lagged = lagged || (enters && mirror[a][n] > n);
    }
    if (!lagged) continue;
    u.faces.push_back(f);
    u.size += corners_of(s, f).size();
  }
  u.store_weight = 1.0 / (4.0 * s.ndir);
  return u;
}

// The state's corner flux and stored faces into x, and back.
void gather(const State& s, const Unknowns& u, Field& x) {
  std::copy(s.phin.begin(), s.phin.end(), x.begin());
  std::size_t o = u.corners;
  for (int f : u.faces) {
    const Field& st = corners_of(s, f);
    std::copy(st.begin(), st.end(), x.begin() + long(o));
    o += st.size();
  }
}

void scatter_stores(State& s, const Unknowns& u, const Field& x) {
  std::size_t o = u.corners;
  for (int f : u.faces) {
    Field& st = corners_of(s, f);
    std::copy(x.begin() + long(o), x.begin() + long(o + st.size()), st.begin());
    o += st.size();
  }
}

// The weight of each unknown in the inner product: a cell's corners weigh
// cw / 8 each and a store entry cw / (4 ndir), cw the cell's weight (of the
// boundary cell for a store). With --relative cw = 1 / max(|phi|, floor)^2,
// so that GMRES minimises the change relative to each cell's flux, as the
// stopping test measures it, down to the deepest cells of a shield; else 1.
Field weights_of(const State& s, const Unknowns& u, bool relative, double floor) {
  Field wt(u.size);
  auto cw = [&](std::size_t c) {
    const double m = std::max(std::fabs(s.phi[c]), floor);
    return relative ? (m > 0 ? 1 / (m * m) : 1.0) : 1.0;
  };
  for (std::size_t c = 0; c < s.cells(); ++c)
    for (std::size_t q = 8 * c; q < 8 * c + 8; ++q) wt[q] = cw(c) * 0.125;
  std::size_t o = u.corners;
  for (int f : u.faces)
    each_face_cell(s, f, [&](int, int, std::size_t, std::size_t cell) {
      for (int e = 0; e < 4 * s.ndir; ++e) wt[o++] = cw(cell) * u.store_weight;
    });
  return wt;
}

// The weighted inner product, summed in a fixed order.
double dot(const Field& wt, const Field& a, const Field& b, const Ranks& ranks) {
  double t = 0;
  for (std::size_t n = 0; n < a.size(); ++n) t += wt[n] * a[n] * b[n];
  std::vector<double> v = {t};
  sum_of_all(ranks, v);
  return v[0];
}

// The diffusion preconditioner: y = v + the diffusion correction of sigma_s
// times v's cell averages, added to every corner of the cell and to every
// stored entry of its boundary face cell.
struct Preconditioner {
  State& s;
  const Unknowns& u;
  Diffusion dsa;
  Field rhs, delta;
  double rtol;
  int maxit, solves = 0;

  void apply(const Field& v, Field& y) {
    const std::size_t N = s.cells();
    rhs.resize(N);
    for (std::size_t c = 0; c < N; ++c) {
      const double* q = &v[8 * c];
      rhs[c] = s.sigs[c] * ((((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]))) * 0.125);
    }
    solve_diffusion(dsa, rhs, delta, rtol, maxit);
    ++solves;
    y = v;
    for (std::size_t c = 0; c < N; ++c)
      for (std::size_t q = 8 * c; q < 8 * c + 8; ++q) y[q] += delta[c];
    std::size_t o = u.corners;
    for (int f : u.faces)
      each_face_cell(s, f, [&](int, int, std::size_t, std::size_t cell) {
        for (int e = 0; e < 4 * s.ndir; ++e) y[o++] += delta[cell];
      });
  }
};

}  // namespace

Accelerated krylov_passes(Iteration& it) {
  State& s = it.s;
  Run& run = it.run;
  Record& r = run.rec;
  const Ranks& ranks = run.ranks;
  if (on_every_rank(ranks, std::all_of(s.sigs.begin(), s.sigs.end(), [](double v) { return v == 0; })))
    return {Accelerated::nothing_to_do, ""};
  const Unknowns u = unknowns_of(s);
  const std::size_t M = u.size, N8 = u.corners;
  Preconditioner pre{s, u, {}, {}, {}, run.dsa_rtol, run.dsa_maxit};
  setup_diffusion(pre.dsa, s, ranks);
  const int restart = run.krylov_restart;
  const int window = it.window;
  it.window = 1;  // a linear scheme: one pass below tol ends it
  // x: the iterate; res: T(x) - x after a pass; V: the Krylov basis; Z: its
  // preconditioned vectors (flexible GMRES keeps them: the diffusion solve is
  // loose, so the preconditioner changes a little from step to step).
  Field x(M, 0.0), res(M), w(M);
  gather(s, u, x);  // the seeds: no flux, the stores as seeded
  std::vector<Field> V, Z;
  int sweeps = 0;
  double best = HUGE_VAL;
  int best_pass = 0;
  for (r.iter = 1;; ++r.iter) {
    // A pass from x: the sweep's source from x's corners, the stores from x.
    std::copy(x.begin(), x.begin() + long(N8), s.phin.begin());
    average_corners(s.phin, s.phiold);
    std::copy(s.phiold.begin(), s.phiold.end(), s.phi.begin());
    update_source(s, it.q, it.qn);
    scatter_stores(s, u, x);
    const End end = pass(it);
    ++sweeps;
    if (end == End::converged)
      warn(run.files, "kvar3d: iterazione di Krylov (GMRES con DSA): " + std::to_string(sweeps) + " spazzate e " +
                          std::to_string(pre.solves) + " soluzioni di diffusione; l'ultima spazzata, semplice, "
                          "cambia il flusso al più di Errphi =" + field_e(r.errphi, 14, 7) + " < tol");
    if (end != End::go_on) {
      it.window = window;
      r.sweeps = sweeps;
      return {Accelerated::ended, ""};
    }
    if (r.errphi < best) {
      best = r.errphi;
      best_pass = r.iter;
    } else if (r.iter - best_pass >= 3) {
      // GMRES minimises the residual: passes that stop improving mean the
      // diffusion preconditioner or the arithmetic has run out.
      it.window = window;
      r.sweeps = sweeps;
      return {Accelerated::gave_way, "l'iterazione di Krylov non migliora più da " + std::to_string(r.iter - best_pass) +
                                         " cicli (Errphi minimo " + short_e(best) + ")"};
    }
    // The residual T(x) - x of this pass, and the weights of this cycle.
    const Field wt = weights_of(s, u, run.set.relative, relative_floor * largest_flux(s, ranks));
    gather(s, u, res);
    for (std::size_t n = 0; n < M; ++n) res[n] -= x[n];
    // A cycle of GMRES: minimise |res - (I - K) Z y| over the Krylov space.
    // Its target: the change the next pass would show, shrunk to a fifth of tol.
    const double beta = std::sqrt(dot(wt, res, res, ranks));
    if (!(beta > 0) || !std::isfinite(beta)) continue;
    const double target = beta * std::min(0.5, std::max(1e-12, 0.2 * s.tol / r.errphi));
    V.assign(1, res);
    for (double& v : V[0]) v /= beta;
    Z.clear();
    std::vector<std::vector<double>> H;  // H[j]: column j of the Hessenberg matrix, j + 2 entries
    std::vector<double> cs, sn, g = {beta};
    int k = 0;
    for (; k < restart; ++k) {
      Z.emplace_back(M);
      pre.apply(V[std::size_t(k)], Z.back());
      // w = (I - K) z: a homogeneous sweep from z's corners and stores.
      const Field& z = Z.back();
      for (std::size_t c = 0; c < s.cells(); ++c)
        for (std::size_t q = 8 * c; q < 8 * c + 8; ++q) s.srcn[q] = s.sigs[c] * z[q];
      scatter_stores(s, u, z);
      const auto t0 = std::chrono::steady_clock::now();
      sweep_linear(s, run.files, it.sweeper, true);
      r.times.sweeps += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++sweeps;
      gather(s, u, w);
      for (std::size_t n = 0; n < M; ++n) w[n] = z[n] - w[n];
      // Modified Gram-Schmidt against the basis.
      std::vector<double> h(std::size_t(k) + 2, 0.0);
      for (int j = 0; j <= k; ++j) {
        h[std::size_t(j)] = dot(wt, w, V[std::size_t(j)], ranks);
        for (std::size_t n = 0; n < M; ++n) w[n] -= h[std::size_t(j)] * V[std::size_t(j)][n];
      }
      h[std::size_t(k) + 1] = std::sqrt(dot(wt, w, w, ranks));
      // The earlier rotations, then a new one that zeroes h[k + 1].
      for (int j = 0; j < k; ++j) {
        const double a = h[std::size_t(j)], b = h[std::size_t(j) + 1];
        h[std::size_t(j)] = cs[std::size_t(j)] * a + sn[std::size_t(j)] * b;
        h[std::size_t(j) + 1] = -sn[std::size_t(j)] * a + cs[std::size_t(j)] * b;
      }
      const double a = h[std::size_t(k)], b = h[std::size_t(k) + 1], d = std::hypot(a, b);
      cs.push_back(d > 0 ? a / d : 1.0);
      sn.push_back(d > 0 ? b / d : 0.0);
      h[std::size_t(k)] = d;
      const double next = h[std::size_t(k) + 1];
      h[std::size_t(k) + 1] = 0;
      g.push_back(-sn.back() * g[std::size_t(k)]);
      g[std::size_t(k)] = cs.back() * g[std::size_t(k)];
      H.push_back(h);
      if (std::fabs(g[std::size_t(k) + 1]) <= target || !(next > 0) || stop_asked(run)) {
        ++k;
        break;
      }
      V.emplace_back(w);
      for (double& v : V.back()) v /= next;
    }
    // y from the triangular system, then x += Z y.
    std::vector<double> y(std::size_t(k), 0.0);
    for (int i = k - 1; i >= 0; --i) {
      double v = g[std::size_t(i)];
      for (int j = i + 1; j < k; ++j) v -= H[std::size_t(j)][std::size_t(i)] * y[std::size_t(j)];
      y[std::size_t(i)] = v / H[std::size_t(i)][std::size_t(i)];
    }
    for (int j = 0; j < k; ++j)
      for (std::size_t n = 0; n < M; ++n) x[n] += y[std::size_t(j)] * Z[std::size_t(j)][n];
  }
}

}  // namespace kvar
