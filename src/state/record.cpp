/*
 * Estimates how fast the passes converge from the ring errlog.
 */
#include "state/record.h"

#include <algorithm>
#include <cmath>

namespace kvar {

double Record::ratio(int& passes) const {
  passes = std::min(10, iter - 1);
  if (passes < 1) return -1;
  // With iter 25: (errlog[25] / errlog[15])^(1/10).
  const double now = errlog[iter % 32], then = errlog[(iter - passes) % 32];
  if (!(now > 0) || !(then > 0) || !std::isfinite(now) || !std::isfinite(then)) return -1;
  return std::pow(now / then, 1.0 / passes);
}

}  // namespace kvar
