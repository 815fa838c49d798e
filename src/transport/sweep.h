// One transport sweep over all directions: rebuilds phi from src and keeps
// the angular flux of every direction on the six faces of the box.
#pragma once

namespace kvar {

// The sweep the run uses.
void sweep();

// The plain sweep, direction by direction and cell by cell as the balance reads.
void sweep_plain();

// The progress line of direction n, to the console and then the listing.
void progress(int n);

}  // namespace kvar
