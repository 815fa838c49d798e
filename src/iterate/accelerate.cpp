#include "iterate/accelerate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "text/layout.h"
#include "iterate/diffusion.h"
#include "iterate/pass.h"

namespace kvar {

namespace {

// Anderson acceleration of a fixed-point map g: keeps the differences of the
// last few residuals f = g(x) - x and of the values g(x), and proposes the
// combination of the latest g(x) that the residuals say is closest to the
// fixed point.
struct Anderson {
  int depth;                                // differences kept
  std::size_t n;                            // leading entries of full weight; the rest weigh `tail`
  double tail;
  // Ring of differences, slot count % depth. Between calls the slot the next
  // difference goes to holds the last g and f instead: its difference is the
  // oldest, which no later combination uses.
  std::vector<Field> dg, df;
  Field gram;                 // depth x depth: df[p] . df[q] by slot
  int count = 0;                            // differences stored so far
  bool have_prev = false;
  const Ranks& ranks;  // over ranks, each holds its part's entries and the products add up over them

  Anderson(int m, std::size_t lead, double rest, const Ranks& r)
      : depth(m), n(lead), tail(rest), dg(std::size_t(m)), df(std::size_t(m)), gram(std::size_t(m * m), 0.0),
        ranks(r) {}

  // The weighted inner product, in eight interleaved partial sums added in a
  // fixed order: the same bits every time, and it vectorises.
  double dot(const Field& a, const Field& b) const {
    auto part = [&](std::size_t lo, std::size_t hi) {
      double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      std::size_t c = lo;
      for (; c + 8 <= hi; c += 8)
        for (int l = 0; l < 8; ++l) s[l] += a[c + std::size_t(l)] * b[c + std::size_t(l)];
      for (; c < hi; ++c) s[0] += a[c] * b[c];
      return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    };
    return part(0, n) + tail * part(n, a.size());
  }

  // Given g = g(x) and f = g(x) - x, writes the next x. Takes g and f for
  // the next difference and hands back vectors of any size in their place.
  void next(Field& g, Field& f, Field& x) {
    const std::size_t N = g.size();
    if (have_prev) {
      const std::size_t at = std::size_t(count % depth);
      Field& a = dg[at];  // the last g, becoming g - g_last
      Field& b = df[at];  // the last f, becoming f - f_last
      for (std::size_t c = 0; c < N; ++c) {
        a[c] = g[c] - a[c];
        b[c] = f[c] - b[c];
      }
      ++count;
      std::vector<double> row(std::size_t(std::min(count, depth)));
      for (std::size_t q = 0; q < row.size(); ++q) row[q] = dot(b, df[q]);
      sum_of_all(ranks, row);
      for (std::size_t q = 0; q < row.size(); ++q)
        gram[at * std::size_t(depth) + q] = gram[q * std::size_t(depth) + at] = row[q];
    }
    combine(g, f, x);
    const std::size_t keep = std::size_t(count % depth);
    dg[keep].swap(g);
    df[keep].swap(f);
    have_prev = true;
  }

  // x = g minus the combination of the stored differences of g whose
  // differences of f best cancel f.
  void combine(const Field& g, const Field& f, Field& x) const {
    const std::size_t N = g.size();
    x = g;
    const int m = std::min(count, depth);
    if (m == 0) return;
    // Least squares min |f - DF gamma| by the normal equations, the columns
    // scaled to unit length so that small late differences count as much as
    // large early ones.
    const std::size_t mm = std::size_t(m);
    std::vector<long double> A(mm * mm), gam(mm);
    Field scale(mm);
    std::vector<std::size_t> slot(mm);
    for (std::size_t p = 0; p < mm; ++p) slot[p] = std::size_t((count - 1 - int(p)) % depth);
    for (std::size_t p = 0; p < mm; ++p) {
      const double len2 = gram[slot[p] * std::size_t(depth) + slot[p]];
      if (!(len2 > 0) || !std::isfinite(len2)) return;
      scale[p] = 1 / std::sqrt(len2);
    }
    std::vector<double> fdot(mm);
    for (std::size_t p = 0; p < mm; ++p) fdot[p] = dot(df[slot[p]], f);
    sum_of_all(ranks, fdot);
    for (std::size_t p = 0; p < mm; ++p) {
      gam[p] = fdot[p] * scale[p];
      for (std::size_t q = 0; q < mm; ++q) A[p * mm + q] = gram[slot[p] * std::size_t(depth) + slot[q]] * scale[p] * scale[q];
      A[p * mm + p] += 1e-10L;
    }
    // Elimination with partial pivoting.
    for (std::size_t col = 0; col < mm; ++col) {
      std::size_t piv = col;
      for (std::size_t r = col + 1; r < mm; ++r)
        if (std::fabs(A[r * mm + col]) > std::fabs(A[piv * mm + col])) piv = r;
      if (A[piv * mm + col] == 0) return;
      if (piv != col) {
        for (std::size_t q = 0; q < mm; ++q) std::swap(A[col * mm + q], A[piv * mm + q]);
        std::swap(gam[col], gam[piv]);
      }
      for (std::size_t r = col + 1; r < mm; ++r) {
        const long double f2 = A[r * mm + col] / A[col * mm + col];
        for (std::size_t q = col; q < mm; ++q) A[r * mm + q] -= f2 * A[col * mm + q];
        gam[r] -= f2 * gam[col];
      }
    }
    for (std::size_t r = mm; r-- > 0;) {
      long double v = gam[r];
      for (std::size_t q = r + 1; q < mm; ++q) v -= A[r * mm + q] * gam[q];
      gam[r] = v / A[r * mm + r];
    }
    for (std::size_t p = 0; p < mm; ++p) {
      const double gp = double(gam[p]) * scale[p];
      const Field& a = dg[slot[p]];
      for (std::size_t c = 0; c < N; ++c) x[c] -= gp * a[c];
    }
  }
};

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

// Whether `holds` is true on every rank.
bool on_every_rank(const Ranks& r, bool holds) {
  double lo, hi;
  range_of_all(r, holds ? 1 : 0, lo, hi);
  return lo > 0;
}

}  // namespace

bool accelerated_passes(State& s, Run& run, const Field& q) {
  const std::size_t N = s.cells();
  const Ranks& ranks = run.ranks;
  if (on_every_rank(ranks, std::all_of(s.sigs.begin(), s.sigs.end(), [](double v) { return v == 0; }))) {
    // Without scattering a sweep's flux does not depend on the flux before:
    // the plain passes only carry the reflected flux round, and nothing is
    // left to accelerate.
    warn(run.files, "kvar3d: --accelerate: nessuna cella diffonde (sigma_s = 0 ovunque): si usa l'iterazione "
                    "semplice, che qui non ha nulla da accelerare");
    return false;
  }
  Diffusion dsa;
  setup_diffusion(dsa, s, ranks);
  const Packing pack = packing_of(s);
  // The stores of a face weigh as much as its cells: 1 / ndir an entry.
  Anderson anderson(run.anderson_depth, N, 1.0 / s.ndir, ranks);
  const std::size_t M = pack.size();
  // x: the iterate (flux, then stores); g: the corrected sweep's output; f = g - x.
  Field x(M, 0.0), g(M), f(M), best(M, 0.0);
  gather_stores(s, pack, x);  // the seeds
  double best_err = HUGE_VAL;
  int best_pass = 0, solves = 0;
  const bool nonnegative = on_every_rank(ranks, std::all_of(q.begin(), q.end(), [](double v) { return v >= 0; }) &&
                     std::all_of(s.sigs.begin(), s.sigs.end(), [](double v) { return v >= 0; }) &&
                     std::all_of(s.sigt.begin(), s.sigt.end(), [](double v) { return v >= 0; }));
  // Plain passes take over from the best iterate reached, once, saying why.
  auto fall_back = [&](const std::string& why) {
    warn(run.files, "kvar3d: attenzione: " + why + "; si prosegue con l'iterazione semplice dal flusso migliore");
    std::copy(best.begin(), best.begin() + long(N), s.phi.begin());
    scatter_stores(s, pack, best);
    update_source(s, q);
    s.phiold = s.phi;
    return false;
  };
  Record& r = run.rec;
  // A pass: sweep from x (src = sigs x + q, the stores as x has them),
  // measure the change T(x) - x of the accepted flux, report, then build the
  // next iterate.
  for (r.iter = 1;; ++r.iter) {
    std::copy(x.begin(), x.begin() + long(N), s.phiold.begin());
    const End end = pass(s, run, q);
    // A flux below zero where nothing is negative cannot come from the plain
    // iteration, which from zero keeps every flux at or above zero: the
    // fixed point found is not the problem's (it multiplies, sigma_s/sigma_t
    // >= 1 somewhere, and has no steady state the plain passes could reach).
    if (end == End::converged && nonnegative &&
        !on_every_rank(ranks, std::none_of(s.phi.begin(), s.phi.end(), [](double v) { return v < 0; }))) {
      r.converged = false;
      int i, j, k;
      const double ratio = largest_scattering_ratio(s, run, i, j, k);
      return fall_back("l'iterazione accelerata arriva a un flusso negativo con dati tutti non negativi (il rapporto "
                       "sigma_s/sigma_t arriva a " + short_e(ratio) + "): non è una soluzione del problema");
    }
    if (end == End::converged)  // a plain pass from x changes it by less than tol
      warn(run.files, "kvar3d: iterazione accelerata (DSA con Anderson): " + std::to_string(r.iter) +
                          " spazzate e " + std::to_string(solves) +
                          " soluzioni di diffusione; l'ultima spazzata, semplice, cambia il flusso accettato al più "
                          "di Errphi =" + field_e(r.errphi, 14, 7) + " < tol");
    if (end != End::go_on) return true;
    if (r.errphi < best_err) {
      best_err = r.errphi;
      best_pass = r.iter;
      best = x;
    } else if (r.iter - best_pass >= run.accel_patience || (!r.relative && r.errphi > 1e3 * best_err)) {
      return fall_back("l'iterazione accelerata non migliora più da " + std::to_string(r.iter - best_pass) +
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
