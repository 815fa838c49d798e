// kvar3d --summary: can I trust this result? Passes and convergence, the
// particle balance, and where the time went.
#pragma once

#include <string>

#include "state/record.h"
#include "state/state.h"

namespace kvar {

// The summary's lines, each ending in LF. `collided` says that the balance
// is the first-collision mode's collided one.
std::string summary_text(const State& s, const Record& r, bool collided);

}  // namespace kvar
