// kvar3d --summary: can I trust this result? Passes and convergence, the
// particle balance, and where the time went.
#pragma once

#include <string>

#include "transport/particle_balance.h"

namespace kvar {

struct Times {
  double read = 0, trace = 0, iterate = 0, write = 0;  // seconds
};

// The convergence ratio of the last passes (the geometric mean of Errphi(n) /
// Errphi(n-1) over up to ten of them), or a negative value if unknown.
double convergence_ratio(const State& s, int& passes);

// The summary's lines, each ending in LF. `collided` says that the balance
// is the first-collision mode's collided one.
std::string summary_text(const State& s, const ParticleBalance& b, const Times& t, bool collided);

}  // namespace kvar
