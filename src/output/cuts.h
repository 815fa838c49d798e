// The nine cut files: phi on the mid-planes and the outer cell layers.
#pragma once

#include "state/state.h"
#include "text/files.h"

namespace kvar {

void write_cuts(const State& s, Files& files);

}  // namespace kvar
