// kvar3d --summary: can I trust this result? Passes and convergence, the
// particle balance, and where the time went.
#pragma once

#include <string>

#include "transport/particle_balance.h"

namespace kvar {

struct Times {
  double read = 0, trace = 0, iterate = 0, write = 0;  // seconds
};

// The processes of the run and the memory they took.
struct Resources {
  int ranks = 1, px = 1, py = 1, zblocks = 1;  // over ranks: the grid of parts and the blocks along z
  double memory_lo = 0, memory_hi = 0;         // peak resident bytes, smallest and largest over the ranks
};

// The convergence ratio of the last passes (the geometric mean of Errphi(n) /
// Errphi(n-1) over up to ten of them), or a negative value if unknown.
double convergence_ratio(const State& s, int& passes);

// The summary's lines, each ending in LF. `collided` says that the balance
// is the first-collision mode's collided one.
std::string summary_text(const State& s, const ParticleBalance& b, const Times& t, bool collided,
                         const Resources& res = Resources());

}  // namespace kvar
