// Anderson acceleration of a fixed-point map g: keeps the differences of the
// last few residuals f = g(x) - x and of the values g(x), and proposes the
// combination of the latest g(x) that the residuals say is closest to the
// fixed point. Over ranks each rank holds its part's entries and the inner
// products add up over them.
#pragma once

#include <cstddef>
#include <vector>

#include "run/ranks.h"
#include "state/field.h"

namespace kvar {

struct Anderson {
  int depth;      // differences kept
  std::size_t n;  // leading entries of full weight; the rest weigh `tail`
  double tail;
  // Ring of differences, slot count % depth. Between calls the slot the next
  // difference goes to holds the last g and f instead: its difference is the
  // oldest, which no later combination uses.
  std::vector<Field> dg, df;
  Field gram;  // depth x depth: df[p] . df[q] by slot
  int count = 0;  // differences stored so far
  bool have_prev = false;
  const Ranks& ranks;

  Anderson(int m, std::size_t lead, double rest, const Ranks& r);

  // The weighted inner product, in eight interleaved partial sums added in a
  // fixed order: the same bits every time, and it vectorises.
  double dot(const Field& a, const Field& b) const;

  // Given g = g(x) and f = g(x) - x, writes the next x. Takes g and f for
  // the next difference and hands back vectors of any size in their place.
  void next(Field& g, Field& f, Field& x);

  // x = g minus the combination of the stored differences of g whose
  // differences of f best cancel f (least squares with the columns scaled
  // to unit length; x = g when no difference is usable).
  void combine(const Field& g, const Field& f, Field& x) const;
};

}  // namespace kvar
