// The nine cut files: phi on the mid-planes and the outer cell layers.
#pragma once

namespace kvar {

void write_cuts();

}  // namespace kvar
