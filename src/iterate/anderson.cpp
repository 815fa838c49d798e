/*
 * Keeps the last depth differences of the sweep outputs g and of the residuals f in a ring of
 * slots, with their Gram matrix, and turns each new pair into the next iterate. Each call of next
 * first turns the stored previous pair into differences. It then adds one row and column to the
 * Gram matrix through a sum over ranks, combines, and keeps the new pair by swapping, so the
 * caller gets back old vectors. Inner products weigh the first n entries by 1 and the rest by
 * tail.
 */
#include "iterate/anderson.h"

#include <algorithm>
#include <cmath>

namespace kvar {

Anderson::Anderson(int m, std::size_t lead, double rest, const Ranks& r)
    : depth(m), n(lead), tail(rest), dg(std::size_t(m)), df(std::size_t(m)), gram(std::size_t(m * m), 0.0),
      ranks(r) {}

double Anderson::dot(const Field& a, const Field& b) const {
  auto part = [&](std::size_t lo, std::size_t hi) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t c = lo;
    for (; c + 8 <= hi; c += 8)
      for (int l = 0; l < 8; ++l) s[l] += a[c + std::size_t(l)] * b[c + std::size_t(l)];
    for (; c < hi; ++c) s[0] += a[c] * b[c];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  };
  // Example: with tail 0.25, an entry past n counts a quarter as much as a leading entry.
  return part(0, n) + tail * part(n, a.size());
}

void Anderson::next(Field& g, Field& f, Field& x) {
  const std::size_t N = g.size();
  if (have_prev) {
    // The previous call left its g and f in this slot, since count has not changed since then.
    const std::size_t at = std::size_t(count % depth);
    Field& a = dg[at];  // the last g, becoming g - g_last
    Field& b = df[at];  // the last f, becoming f - f_last
    for (std::size_t c = 0; c < N; ++c) {
      a[c] = g[c] - a[c];
      b[c] = f[c] - b[c];
    }
    ++count;
    std::vector<double> row(std::size_t(std::min(count, depth)));
    // Until the ring is full, only slots below count hold differences; the slot at itself gives
    // the diagonal.
    for (std::size_t q = 0; q < row.size(); ++q) row[q] = dot(b, df[q]);
    sum_of_all(ranks, row);
    for (std::size_t q = 0; q < row.size(); ++q)
      gram[at * std::size_t(depth) + q] = gram[q * std::size_t(depth) + at] = row[q];
  }
  combine(g, f, x);
  // The next call takes its differences from this slot. Once the ring is full, this overwrites the
  // oldest difference, and g and f come back holding whatever the slot held.
  const std::size_t keep = std::size_t(count % depth);
  dg[keep].swap(g);
  df[keep].swap(f);
  have_prev = true;
}

void Anderson::combine(const Field& g, const Field& f, Field& x) const {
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
  // Newest first: depth 3 and count 4 give slots 0, 2, 1.
  for (std::size_t p = 0; p < mm; ++p) slot[p] = std::size_t((count - 1 - int(p)) % depth);
  for (std::size_t p = 0; p < mm; ++p) {
    const double len2 = gram[slot[p] * std::size_t(depth) + slot[p]];
    // A zero or non-finite column length leaves x = g, the plain step.
    if (!(len2 > 0) || !std::isfinite(len2)) return;
    scale[p] = 1 / std::sqrt(len2);
  }
  std::vector<double> fdot(mm);
  for (std::size_t p = 0; p < mm; ++p) fdot[p] = dot(df[slot[p]], f);
  sum_of_all(ranks, fdot);
  for (std::size_t p = 0; p < mm; ++p) {
    gam[p] = fdot[p] * scale[p];
    for (std::size_t q = 0; q < mm; ++q) A[p * mm + q] = gram[slot[p] * std::size_t(depth) + slot[q]] * scale[p] * scale[q];
    // After scaling, the diagonal is 1, so this small term only keeps nearly dependent columns
    // solvable.
    A[p * mm + p] += 1e-10L;
  }
  // Elimination with partial pivoting.
  for (std::size_t col = 0; col < mm; ++col) {
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < mm; ++r)
      if (std::fabs(A[r * mm + col]) > std::fabs(A[piv * mm + col])) piv = r;
    // A zero pivot leaves x = g.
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
    // gam solves for the scaled columns; scaling back gives x = g minus the sum of gamma_p times
    // dg_p.
    const double gp = double(gam[p]) * scale[p];
    const Field& a = dg[slot[p]];
    for (std::size_t c = 0; c < N; ++c) x[c] -= gp * a[c];
  }
}

}  // namespace kvar
