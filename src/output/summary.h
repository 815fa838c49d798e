// kvar3d --summary: can I trust this result? Passes and convergence, the
// particle balance, and where the time went.
#pragma once

#include <string>

#include "state/record.h"
#include "state/state.h"

namespace kvar {

// The convergence ratio of the last passes (the geometric mean of Errphi(n) /
// Errphi(n-1) over up to ten of them), or a negative value if unknown.
double convergence_ratio(const Record& r, int& passes);

// The summary's lines, each ending in LF. `collided` says that the balance
// is the first-collision mode's collided one.
std::string summary_text(const State& s, const Record& r, bool collided);

}  // namespace kvar
