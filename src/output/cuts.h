// The nine cut files: phi on the mid-planes and the outer cell layers.
#pragma once

#include <string>

#include "state/state.h"
#include "text/files.h"

namespace kvar {

void write_cuts(const State& s, Files& files);

// A cut-file line, (3(1X,E14.7)), from the two coordinates already in E14.7
// and the flux.
std::string cut_line(const std::string& a, const std::string& b, double f);

}  // namespace kvar
