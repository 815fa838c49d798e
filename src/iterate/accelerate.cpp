#include "iterate/accelerate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "iterate/anderson.h"
#include "iterate/diffusion.h"
#include "iterate/pass.h"
#include "text/layout.h"

namespace kvar {

namespace {

// The iterate of the accelerated iteration: the accepted flux and the stores
// of the reflecting faces that a sweep reads from the sweep before (a
// direction that enters through a reflecting face reads the store of its
// mirror image, which this sweep has already written when the mirror comes
// first, and has not when it comes later). Together they are all a sweep
// starts from.
struct Lagged {
  Field* store;  // the face's store, every direction
  int face;      // 0..5
};

struct Packing {
  std::size_t n;  // cells
  std::vector<Lagged> parts;
  std::size_t size() const {
    std::size_t m = n;
    for (const Lagged& l : parts) m += l.store->size();
    return m;
  }
};

Packing packing_of(State& s) {
  Packing p{s.cells(), {}};
  const double* cosine[3] = {s.mu, s.eta, s.xi};
  const int* mirror[3] = {s.irefx, s.irefy, s.irefz};
  for (int f = 0; f < 6; ++f) {
    if (s.bc[f + 1] >= 0 || !s.part.has_face(f)) continue;
    const int a = f / 2;
    bool lagged = false;
    for (int n = 1; n <= s.ndir; ++n) {
      const bool enters = f % 2 == 0 ? cosine[a][n] > 0 : !(cosine[a][n] > 0);
      lagged = lagged || (enters && mirror[a][n] > n);
    }
    // A face whose stores carry state carries it whole: the entries a sweep
    // rewrites before reading count in Anderson's measure of the residual,
    // which then follows the reflected flux more closely.
    if (lagged) p.parts.push_back({&store_of(s, f), f});
  }
  return p;
}

// Visits every packed store entry after the flux part: fn(index in the
// packed vector, the entry in its store, the boundary cell it belongs to).
template <class F>
void each_entry(const State& s, const Packing& p, F&& fn) {
  std::size_t o = p.n;
  for (const Lagged& l : p.parts)
    each_face_cell(s, l.face, [&](int, int, std::size_t at, std::size_t cell) {
      for (int m = 0; m < s.ndir; ++m) fn(o++, *l.store, at + std::size_t(m), cell);
    });
}

void gather_stores(const State& s, const Packing& p, Field& v) {
  each_entry(s, p, [&](std::size_t at, Field& st, std::size_t e, std::size_t) { v[at] = st[e]; });
}

void scatter_stores(const State& s, const Packing& p, const Field& v) {
  each_entry(s, p, [&](std::size_t at, Field& st, std::size_t e, std::size_t) { st[e] = v[at]; });
}

// Adds the diffusion correction of each boundary cell to the angular flux
// stored for it (the correction is isotropic).
void correct_stores(const State& s, const Packing& p, const Field& delta, Field& v) {
  each_entry(s, p, [&](std::size_t at, Field&, std::size_t, std::size_t cell) { v[at] += delta[cell]; });
}

}  // namespace

Accelerated accelerated_passes(Iteration& it, bool from_state) {
  State& s = it.s;
  Run& run = it.run;
  const Field& q = it.q;
  const std::size_t N = s.cells();
  const Ranks& ranks = run.ranks;
  if (on_every_rank(ranks, std::all_of(s.sigs.begin(), s.sigs.end(), [](double v) { return v == 0; })))
    return {Accelerated::nothing_to_do, ""};
  Diffusion dsa;
  setup_diffusion(dsa, s, ranks);
  const Packing pack = packing_of(s);
  // The stores of a face weigh as much as its cells: 1 / ndir an entry.
  Anderson anderson(run.anderson_depth, N, 1.0 / s.ndir, ranks);
  const std::size_t M = pack.size();
  // x: the iterate (flux, then stores); g: the corrected sweep's output; f = g - x.
  Field x(M, 0.0), g(M), f(M), best(M, 0.0);
  gather_stores(s, pack, x);  // the seeds, or the stores as they stand
  if (from_state) {  // the flux as it stands, and the source of a pass from there
    std::copy(s.phi.begin(), s.phi.end(), x.begin());
    for (std::size_t c = 0; c < N; ++c) s.src[c] = s.sigs[c] * x[c] + q[c];
  }
  double best_err = HUGE_VAL;
  int best_pass = 0, solves = 0;
  const bool nonnegative = on_every_rank(ranks, std::all_of(q.begin(), q.end(), [](double v) { return v >= 0; }) &&
                     std::all_of(s.sigs.begin(), s.sigs.end(), [](double v) { return v >= 0; }) &&
                     std::all_of(s.sigt.begin(), s.sigt.end(), [](double v) { return v >= 0; }));
  // The best iterate back into the state, and why the passes gave way.
  auto give_way = [&](const std::string& why) {
    std::copy(best.begin(), best.begin() + long(N), s.phi.begin());
    scatter_stores(s, pack, best);
    return Accelerated{Accelerated::gave_way, why};
  };
  Record& r = run.rec;
  // A pass: sweep from x (src = sigs x + q, the stores as x has them),
  // measure the change T(x) - x of the accepted flux, report, then build the
  // next iterate.
  int linear = 0;  // passes in a row whose fix-up switched nothing
  for (++r.iter;; ++r.iter) {
    std::copy(x.begin(), x.begin() + long(N), s.phiold.begin());
    const End end = pass(it);
    // A flux below zero where nothing is negative cannot come from the plain
    // iteration, which from zero keeps every flux at or above zero: the
    // fixed point found is not the problem's (it multiplies, sigma_s/sigma_t
    // >= 1 somewhere, and has no steady state the plain passes could reach).
    if (end == End::converged && nonnegative &&
        !on_every_rank(ranks, std::none_of(s.phi.begin(), s.phi.end(), [](double v) { return v < 0; }))) {
      int i, j, k;
      const double ratio = largest_scattering_ratio(s, run, i, j, k);
      return give_way("l'iterazione accelerata arriva a un flusso negativo con dati tutti non negativi (il rapporto "
                      "sigma_s/sigma_t arriva a " + short_e(ratio) + "): non è una soluzione del problema");
    }
    if (end == End::converged)  // a plain pass from x changes it by less than tol
      warn(run.files, "kvar3d: iterazione accelerata (DSA con Anderson): " + std::to_string(r.sweeps > 0 ? r.sweeps : r.iter) +
                          " spazzate e " + std::to_string(solves) +
                          " soluzioni di diffusione; l'ultima spazzata, semplice, cambia il flusso accettato al più "
                          "di Errphi =" + field_e(r.errphi, 14, 7) + " < tol");
    if (end != End::go_on) return {Accelerated::ended, ""};
    if (s.scheme == Scheme::dd) {
      std::vector<double> n = {double(it.sweeper.switches)};
      sum_of_all(ranks, n);
      linear = n[0] > 0 ? 0 : linear + 1;
      if (linear == 2 && !from_state) return {Accelerated::linear, ""};
    }
    if (r.errphi < best_err) {
      best_err = r.errphi;
      best_pass = r.iter;
      best = x;
    } else if (r.iter - best_pass >= run.accel_patience || (!run.set.relative && r.errphi > 1e3 * best_err)) {
      return give_way("l'iterazione accelerata non migliora più da " + std::to_string(r.iter - best_pass) +
                      " spazzate (Errphi minimo " + short_e(best_err) + " all'iterazione " +
                      std::to_string(best_pass) + ")");
    }
    // The diffusion correction of the change, then Anderson's combination.
    // g holds the solve's right-hand side and f its correction until the
    // corrected flux is formed: the solve reads its right-hand side before it
    // writes the correction, and nothing reads the correction after g.
    g.resize(M);  // Anderson keeps the vectors it is given and hands back its old ones
    for (std::size_t c = 0; c < N; ++c) g[c] = s.sigs[c] * (s.phi[c] - x[c]);
    solve_diffusion(dsa, g, f, run.dsa_rtol, run.dsa_maxit);
    ++solves;
    for (std::size_t c = 0; c < N; ++c) g[c] = s.phi[c] + f[c];
    gather_stores(s, pack, g);
    correct_stores(s, pack, f, g);
    f.resize(M);
    for (std::size_t c = 0; c < M; ++c) f[c] = g[c] - x[c];
    anderson.next(g, f, x);  // the next iterate, written over x
    // The next sweep's source and reflected flux.
    for (std::size_t c = 0; c < N; ++c) s.src[c] = s.sigs[c] * x[c] + q[c];
    scatter_stores(s, pack, x);
  }
}

}  // namespace kvar
