#include "iterate/particle_balance.h"
#include "run/ranks.h"

#include <cmath>


namespace kvar {

// Summing the cell balance of every direction over the mesh, weighted by
// 0.125 w, the flows across inner faces cancel: what is left is
//   sum over faces of area x (0.125 w |cosine| psi_out - 0.125 w |cosine| psi_in)
//   + sum of sigt phi V = sum of src V,
// and with src = sigs phi + Q of a converged flux this is the balance below.
ParticleBalance particle_balance(const State& s, const Field& q) {
  ParticleBalance b{};
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        const double v = (s.xe[i + 1] - s.xe[i]) * (s.ye[j + 1] - s.ye[j]) * (s.ze[k + 1] - s.ze[k]);
        b.source += q[c] * v;
        b.absorption += (s.sigt[c] - s.sigs[c]) * s.phi[c] * v;
      }
  // One face: the flow of every direction across it, outward when the
  // cosine along the outward normal is positive.
  auto face = [&](int f, double area, const double* store, double outward_cosine_sign, const double* cosine) {
    for (int m = 1; m <= s.ndir; ++m) {
      const double flow = 0.125 * s.w[m] * outward_cosine_sign * cosine[m] * store[m - 1] * area;
      if (flow > 0)
        b.out[f] += flow;
      else
        b.in[f] -= flow;
    }
  };
  // Only the faces of the box that this part holds (all of them in one process).
  const Part& p = s.part;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j) {
      const double a = (s.ye[j + 1] - s.ye[j]) * (s.ze[k + 1] - s.ze[k]);
      if (p.has_face(0)) face(0, a, &s.fxlo[s.fsx(j, k, 1)], -1, s.mu);
      if (p.has_face(1)) face(1, a, &s.fxhi[s.fsx(j, k, 1)], 1, s.mu);
    }
  for (int k = 1; k <= s.nz; ++k)
    for (int i = 1; i <= s.nx; ++i) {
      const double a = (s.xe[i + 1] - s.xe[i]) * (s.ze[k + 1] - s.ze[k]);
      if (p.has_face(2)) face(2, a, &s.fylo[s.fsy(i, k, 1)], -1, s.eta);
      if (p.has_face(3)) face(3, a, &s.fyhi[s.fsy(i, k, 1)], 1, s.eta);
    }
  for (int j = 1; j <= s.ny; ++j)
    for (int i = 1; i <= s.nx; ++i) {
      const double a = (s.xe[i + 1] - s.xe[i]) * (s.ye[j + 1] - s.ye[j]);
      face(4, a, &s.fzlo[s.fsz(i, j, 1)], -1, s.xi);
      face(5, a, &s.fzhi[s.fsz(i, j, 1)], 1, s.xi);
    }
  finish_balance(b);
  return b;
}

void finish_balance(ParticleBalance& b) {
  double gain = b.source, loss = b.absorption;
  for (int f = 0; f < 6; ++f) {
    gain += b.in[f];
    loss += b.out[f];
  }
  b.residual = gain != 0 ? (gain - loss) / gain : gain - loss;
}

void sum_balance(ParticleBalance& b, const Ranks& r) {
  std::vector<double> v = {b.source, b.absorption};
  v.insert(v.end(), b.out, b.out + 6);
  v.insert(v.end(), b.in, b.in + 6);
  sum_of_all(r, v);
  b.source = v[0];
  b.absorption = v[1];
  std::copy(v.begin() + 2, v.begin() + 8, b.out);
  std::copy(v.begin() + 8, v.begin() + 14, b.in);
}

}  // namespace kvar
