#include "quadrature/ordinates.h"

#include <cmath>
#include <string>
#include <vector>

#include "state/state.h"
#include "text/files.h"
#include "text/layout.h"

namespace kvar {

namespace {

void check_index(int m) {
  if (m < 1 || m > mdir)
    fail("indice di direzione " + std::to_string(m) + " fuori dalla capacità di " + std::to_string(mdir) + " direzioni");
}

// Stores base direction k and fills the other octants from it.
void base(State& st, int k, double m, double e, double x, double wt) {
  check_index(k);
  st.mu[k] = m;
  st.eta[k] = e;
  st.xi[k] = x;
  st.w[k] = wt;
  fill_octants(st, k);
}

// The product set of the first octant: for each polar cosine xi (the
// Gauss-Legendre nodes of 2P points on the upper hemisphere, ascending), the
// azimuths (a - 1/2) (pi/2) / A, a = 1 .. A, from the x axis towards y; the
// weight of a direction is the node's weight over A, so that each octant's
// weights add up to 1. The azimuths of the second half take the first half's
// cosines with mu and eta swapped (and the middle one of an odd A has mu =
// eta), so that the set maps onto itself exactly when x and y trade places,
// which its reflections need.
void build_product(State& st, int P, int A) {
  std::vector<double> x, wx;
  gauss_legendre(2 * P, x, wx);
  for (int p = 0; p < P; ++p) {
    const double xi = x[std::size_t(P + p)], s = std::sqrt(1 - xi * xi), wt = wx[std::size_t(P + p)] / A;
    for (int a = 1; a <= (A + 1) / 2; ++a) {
      const double om = (a - 0.5) * (M_PI / 2) / A;
      double m = s * std::cos(om), e = s * std::sin(om);
      if (2 * a - 1 == A) e = m;  // the middle azimuth, pi/4
      base(st, p * A + a, m, e, xi, wt);
      if (2 * a - 1 != A) base(st, p * A + A + 1 - a, e, m, xi, wt);
    }
  }
}

}  // namespace

void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
  x.assign(std::size_t(n), 0.0);
  w.assign(std::size_t(n), 0.0);
  for (int i = 0; i < (n + 1) / 2; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = 0;  // P_j(z) and P_{j-1}(z)
      for (int j = 1; j <= n; ++j) {
        const double p2 = p1;
        p1 = p0;
        p0 = ((2 * j - 1) * z * p1 - (j - 1) * p2) / j;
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

void fill_octants(State& st, int k) {
  check_index(k);
  const double m = st.mu[k], e = st.eta[k], x = st.xi[k];
  const int nd = st.ndoct;
  // Octants 1-4 turn a quarter at a time about z; 5-8 repeat them with xi negated.
  const double cm[8] = {m, -e, -m, e, m, -e, -m, e};
  const double ce[8] = {e, m, -e, -m, e, m, -e, -m};
  const double cx[8] = {x, x, x, x, -x, -x, -x, -x};
  for (int o = 2; o <= 8; ++o) {
    int n = (o - 1) * nd + k;
    check_index(n);
    st.w[n] = st.w[k];
    st.mu[n] = cm[o - 1];
    st.eta[n] = ce[o - 1];
    st.xi[n] = cx[o - 1];
  }
}

void build_ordinates(State& st, Files& files) {
  const int N = st.nord;
  st.ndir = st.polar > 0 ? 8 * st.polar * st.azimuths : N * (N + 2);
  st.ndoct = st.ndir / 8;
  if (st.ndir > mdir)
    fail("l'ordine " + std::to_string(N) + " richiede " + std::to_string(st.ndir) +
         " direzioni, oltre la capacità di " + std::to_string(mdir));

  if (st.polar > 0) {
    build_product(st, st.polar, st.azimuths);
  } else if (N == 2) {
    const double a = 1.0 / std::sqrt(3.0);
    base(st, 1, a, a, a, 1.0);
  } else if (N == 4) {
    const double m1 = 0.3500212;
    const double m2 = std::sqrt(1.0 - 2.0 * m1 * m1);
    const double w1 = 1.0 / 3.0;
    base(st, 1, m1, m1, m2, w1);
    base(st, 2, m1, m2, m1, w1);
    base(st, 3, m2, m1, m1, w1);
  } else if (N == 6) {
    const double m1 = 0.2666355;
    const double del = 2.0 * (1.0 - 3.0 * m1 * m1) / double(N - 2);
    const double m2 = std::sqrt(m1 * m1 + del);
    const double m3 = std::sqrt(m1 * m1 + 2.0 * del);
    const double w1 = 0.1761263;
    const double w2 = (1.0 - 3.0 * w1) / 3.0;
    base(st, 1, m1, m1, m3, w1);
    base(st, 2, m1, m3, m1, w1);
    base(st, 3, m3, m1, m1, w1);
    base(st, 4, m2, m2, m1, w2);
    base(st, 5, m2, m1, m2, w2);
    base(st, 6, m1, m2, m2, w2);
  } else if (N == 8) {
    const double m1 = 0.2182179;
    const double del = 2.0 * (1.0 - 3.0 * m1 * m1) / double(N - 2);
    const double m2 = std::sqrt(m1 * m1 + del);
    const double m3 = std::sqrt(m1 * m1 + 2.0 * del);
    const double m4 = std::sqrt(m1 * m1 + 3.0 * del);
    const double w1 = 0.1209877, w2 = 0.0907407;
    const double w3 = (1.0 - 3.0 * w1) - 6.0 * w2;
    base(st, 1, m1, m1, m4, w1);
    base(st, 2, m1, m4, m1, w1);
    base(st, 3, m4, m1, m1, w1);
    base(st, 4, m1, m2, m3, w2);
    base(st, 5, m2, m1, m3, w2);
    base(st, 6, m1, m3, m2, w2);
    base(st, 7, m2, m3, m1, w2);
    base(st, 8, m3, m1, m2, w2);
    base(st, 9, m3, m2, m1, w2);
    base(st, 10, m2, m2, m2, w3);
  }

  static const Layout line = parse_layout("(1X,I5,5(1X,E14.7))");
  const double* mu = st.mu;
  const double* eta = st.eta;
  const double* xi = st.xi;
  for (int i = 1; i <= st.ndir; ++i) {
    check_index(i);
    st.irefx[i] = st.irefy[i] = st.irefz[i] = 0;
    for (int j = 1; j <= st.ndir; ++j) {
      if (xi[j] == xi[i] && eta[j] == eta[i] && mu[j] == -mu[i]) st.irefx[i] = j;
      if (xi[j] == xi[i] && mu[j] == mu[i] && eta[j] == -eta[i]) st.irefy[i] = j;
      if (xi[j] == -xi[i] && mu[j] == mu[i] && eta[j] == eta[i]) st.irefz[i] = j;
    }
    // Every direction has its mirror in each face: a reflecting face reads
    // the store of the mirror, which must be one of the set's directions.
    if (st.irefx[i] == 0 || st.irefy[i] == 0 || st.irefz[i] == 0)
      fail("errore interno: la direzione " + std::to_string(i) + " dell'insieme non ha la sua speculare");
    const double s = mu[i] * mu[i] + eta[i] * eta[i] + xi[i] * xi[i];
    put_layout(files, out_ord, line, {i, mu[i], eta[i], xi[i], st.w[i], s});
  }
}

}  // namespace kvar
