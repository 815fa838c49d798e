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

// The unknowns x: the scheme's flux (the linear discontinuous scheme's at
// every cell corner, 8 N in State::phin's order; diamond difference's cell
// averages, N in State::phi's order), then the stores of the reflecting faces
// that a sweep reads before it writes them (a direction entering there reads
// its mirror's store, which a later direction of the sweep writes): all of
// such a face's store (its corner store, or its store of face averages), in
// the order of the accelerated iteration's packing.
struct Unknowns {
  bool ld;                    // the linear discontinuous scheme
  int per;                    // flux unknowns a cell: 8 or 1
  std::size_t flux;           // per N
  std::vector<int> faces;     // the stored faces, 0..5
  std::size_t size = 0;
  double store_weight = 1;    // an entry of a store weighs 1 / (its entries a face cell): a face cell weighs as a cell
};

Field& flux_of(State& s, const Unknowns& u) { return u.ld ? s.phin : s.phi; }
const Field& flux_of(const State& s, const Unknowns& u) { return u.ld ? s.phin : s.phi; }
Field& stored(State& s, const Unknowns& u, int f) { return u.ld ? corners_of(s, f) : store_of(s, f); }
const Field& stored(const State& s, const Unknowns& u, int f) { return u.ld ? corners_of(s, f) : store_of(s, f); }

Unknowns unknowns_of(State& s) {
  Unknowns u;
  u.ld = s.scheme == Scheme::ld;
  u.per = u.ld ? 8 : 1;
  u.flux = std::size_t(u.per) * s.cells();
  u.size = u.flux;
  const double* cosine[3] = {s.mu, s.eta, s.xi};
  const int* mirror[3] = {s.irefx, s.irefy, s.irefz};
  for (int f = 0; f < 6; ++f) {
    const int a = f / 2;
    if (s.bc[f + 1] >= 0 || !s.part.has_face(f) || (u.ld && reflects_into_itself(s, a))) continue;
    bool lagged = false;
    for (int n = 1; n <= s.ndir; ++n) {
      const bool enters = f % 2 == 0 ? cosine[a][n] > 0 : !(cosine[a][n] > 0);
      lagged = lagged || (enters && mirror[a][n] > n);
    }
    if (!lagged) continue;
    u.faces.push_back(f);
    u.size += stored(s, u, f).size();
  }
  u.store_weight = 1.0 / ((u.ld ? 4.0 : 1.0) * s.ndir);
  return u;
}

// The state's flux and stored faces into x, and back.
void gather(const State& s, const Unknowns& u, Field& x) {
  const Field& phi = flux_of(s, u);
  std::copy(phi.begin(), phi.end(), x.begin());
  std::size_t o = u.flux;
  for (int f : u.faces) {
    const Field& st = stored(s, u, f);
    std::copy(st.begin(), st.end(), x.begin() + long(o));
    o += st.size();
  }
}

void scatter_stores(State& s, const Unknowns& u, const Field& x) {
  std::size_t o = u.flux;
  for (int f : u.faces) {
    Field& st = stored(s, u, f);
    std::copy(x.begin() + long(o), x.begin() + long(o + st.size()), st.begin());
    o += st.size();
  }
}

// The weight of each unknown in the inner product: a cell's flux unknowns
// weigh cw / per each and a store entry cw x store_weight, cw the cell's
// weight (of the boundary cell for a store). With --relative cw = 1 /
// max(|phi|, floor)^2, so that GMRES minimises the change relative to each
// cell's flux, as the stopping test measures it, down to the deepest cells
// of a shield; else 1.
Field weights_of(const State& s, const Unknowns& u, bool relative, double floor) {
  Field wt(u.size);
  auto cw = [&](std::size_t c) {
    const double m = std::max(std::fabs(s.phi[c]), floor);
    return relative ? (m > 0 ? 1 / (m * m) : 1.0) : 1.0;
  };
  const std::size_t per = std::size_t(u.per);
  for (std::size_t c = 0; c < s.cells(); ++c)
    for (std::size_t q = per * c; q < per * c + per; ++q) wt[q] = cw(c) / double(u.per);
  std::size_t o = u.flux;
  const std::size_t entries = std::size_t(u.ld ? 4 : 1) * std::size_t(s.ndir);
  for (int f : u.faces)
    each_face_cell(s, f, [&](int, int, std::size_t, std::size_t cell) {
      for (std::size_t e = 0; e < entries; ++e) wt[o++] = cw(cell) * u.store_weight;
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
// times v's cell averages, added to every flux unknown of the cell and to
// every stored entry of its boundary face cell.
struct Preconditioner {
  State& s;
  const Unknowns& u;
  Diffusion dsa;
  Field rhs, delta;
  double rtol;
  int maxit, solves = 0;

  void apply(const Field& v, Field& y) {
    const std::size_t N = s.cells(), per = std::size_t(u.per);
    rhs.resize(N);
    for (std::size_t c = 0; c < N; ++c) {
      const double* q = &v[per * c];
      rhs[c] = s.sigs[c] * (u.ld ? (((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]))) * 0.125 : q[0]);
    }
    solve_diffusion(dsa, rhs, delta, rtol, maxit);
    ++solves;
    y = v;
    for (std::size_t c = 0; c < N; ++c)
      for (std::size_t q = per * c; q < per * c + per; ++q) y[q] += delta[c];
    std::size_t o = u.flux;
    const std::size_t entries = std::size_t(u.ld ? 4 : 1) * std::size_t(s.ndir);
    for (int f : u.faces)
      each_face_cell(s, f, [&](int, int, std::size_t, std::size_t cell) {
        for (std::size_t e = 0; e < entries; ++e) y[o++] += delta[cell];
      });
  }
};

// The homogeneous sweep of the Krylov operator: from the scattering source
// of z's flux and z's stores, the fixed faces entering nothing. Diamond
// difference sweeps without its fix-up, so that the sweep is linear.
void homogeneous_sweep(Iteration& it, const Unknowns& u, const Field& z) {
  State& s = it.s;
  Sweeper& sw = it.sweeper;
  const std::size_t per = std::size_t(u.per);
  Field& src = u.ld ? s.srcn : s.src;
  for (std::size_t c = 0; c < s.cells(); ++c)
    for (std::size_t q = per * c; q < per * c + per; ++q) src[q] = s.sigs[c] * z[q];
  scatter_stores(s, u, z);
  if (u.ld) return sweep_linear(s, it.run.files, sw, true);
  double bc[7];
  std::copy(s.bc, s.bc + 7, bc);
  for (int f = 1; f <= 6; ++f)
    if (s.bc[f] >= 0) s.bc[f] = 0;
  sw.fixup = Fixup::off;
  sweep(s, it.run.files, sw);
  sw.fixup = Fixup::watch;
  std::copy(bc, bc + 7, s.bc);
}

}  // namespace

Accelerated krylov_passes(Iteration& it, bool from_state) {
  State& s = it.s;
  Run& run = it.run;
  Record& r = run.rec;
  const Ranks& ranks = run.ranks;
  if (on_every_rank(ranks, std::all_of(s.sigs.begin(), s.sigs.end(), [](double v) { return v == 0; })))
    return {Accelerated::nothing_to_do, ""};
  const Unknowns u = unknowns_of(s);
  const std::size_t M = u.size, NF = u.flux;
  Preconditioner pre{s, u, {}, {}, {}, run.dsa_rtol, run.dsa_maxit};
  setup_diffusion(pre.dsa, s, ranks);
  const int restart = run.krylov_restart;
  const int window = it.window;
  it.window = 1;  // a linear sweep: one pass below tol ends it
  // x: the iterate; res: T(x) - x after a pass; V: the Krylov basis; Z: its
  // preconditioned vectors (flexible GMRES keeps them: the diffusion solve is
  // loose, so the preconditioner changes a little from step to step).
  Field x(M, 0.0), res(M), w(M);
  gather(s, u, x);
  if (!from_state) std::fill(x.begin(), x.begin() + long(NF), 0.0);  // the seeds: no flux, the stores as seeded
  std::vector<Field> V, Z;
  int sweeps = r.sweeps > 0 ? r.sweeps : r.iter;  // the passes before
  double best = HUGE_VAL;
  int best_pass = 0;
  // Diamond difference's passes watch the fix-up, its GMRES steps go without.
  it.sweeper.fixup = Fixup::watch;
  // On the way out: the fix-up and the window back, the sweeps so far where
  // GMRES steps came between the passes.
  auto finish = [&] {
    it.sweeper.fixup = Fixup::on;
    it.window = window;
    r.sweeps = sweeps > r.iter ? sweeps : 0;
  };
  for (++r.iter;; ++r.iter) {
    // A pass from x: the sweep's source from x's flux, the stores from x.
    Field& phi = flux_of(s, u);
    std::copy(x.begin(), x.begin() + long(NF), phi.begin());
    if (u.ld) average_corners(s.phin, s.phiold);
    else std::copy(s.phi.begin(), s.phi.end(), s.phiold.begin());
    std::copy(s.phiold.begin(), s.phiold.end(), s.phi.begin());
    update_source(s, it.q, it.qn);
    scatter_stores(s, u, x);
    const End end = pass(it);
    ++sweeps;
    // Diamond difference sweeps without its fix-up here, watching where it
    // would switch: a pass that meets tol and would switch none is the
    // fix-up's pass to the bit. One that would switch some has met the
    // linear problem's tol, not the program's: the iteration gives way (to
    // the DSA with Anderson, source_iteration).
    if (!u.ld && end == End::converged) {
      std::vector<double> n = {double(it.sweeper.switches)};
      sum_of_all(ranks, n);
      if (n[0] > 0) {
        r.converged = false;
        r.calm = 0;
        finish();
        return {Accelerated::gave_way, "la risposta senza fix-up ha " + std::to_string(long(n[0])) +
                                           " celle-direzioni dove il fix-up commuta"};
      }
    }
    if (end == End::converged)
      warn(run.files, "kvar3d: iterazione di Krylov (GMRES con DSA): " + std::to_string(sweeps) + " spazzate e " +
                          std::to_string(pre.solves) + " soluzioni di diffusione; l'ultima spazzata, semplice, "
                          "cambia il flusso al più di Errphi =" + field_e(r.errphi, 14, 7) + " < tol");
    if (end != End::go_on) {
      finish();
      return {Accelerated::ended, ""};
    }
    if (r.errphi < best) {
      best = r.errphi;
      best_pass = r.iter;
    } else if (r.iter - best_pass >= 3) {
      // GMRES minimises the residual: passes that stop improving mean the
      // diffusion preconditioner or the arithmetic has run out.
      finish();
      return {Accelerated::gave_way,
              "l'iterazione di Krylov non migliora più da " + std::to_string(r.iter - best_pass) +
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
      // w = (I - K) z: a homogeneous sweep from z's flux and stores.
      const Field& z = Z.back();
      const auto t0 = std::chrono::steady_clock::now();
      homogeneous_sweep(it, u, z);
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
