// kvar3d --summary: can I trust this result? Passes and convergence, the
// particle balance, and where the time went.
#pragma once

#include <string>

#include "run/settings.h"
#include "state/record.h"
#include "state/state.h"

namespace kvar {

// The summary's lines, each ending in LF. With set.first the balance is the
// first-collision mode's collided one; set.relative says what Errphi measures.
std::string summary_text(const State& s, const Record& r, const Settings& set);

}  // namespace kvar
