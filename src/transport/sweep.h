// One transport sweep over all directions: rebuilds phi from src and keeps
// the angular flux of every direction on the six faces of the box.
#pragma once

#include <vector>

#include "state/state.h"
#include "text/files.h"
#include "transport/sweep_fast.h"

namespace kvar {

// The plain sweep's working storage, sized for the problem on first use.
struct PlainWork {
  Field psi;   // nx ny nz, (i, j, k) through State::cel(): the cell-average angular flux
  Field psix;  // (nx+1) (ny+1) (nz+1), (face i, j, k) through fac(): x faces
  Field psiy;  // the same, (i, face j, k): y faces
  Field psiz;  // the same, (i, j, face k): z faces
};

// Which sweep a run uses, and the storage of each. The one switch is the
// command line's --sweep=plain|fast (fast by default); tests set the kernel
// and the workers directly.
struct Sweeper {
  bool plain = false;  // the plain sweep, direction by direction, cell by cell
  int isa = -1;        // fast kernel: 0 portable, 1 AVX2, 2 AVX-512; -1 the best this machine has
  int threads = 0;     // workers of an octant; 0: as many as the work and OpenMP allow
  PlainWork pw;
  fast::FastWork fw;
};

// The sweep the run uses: the Sweeper's choice (the fast one falls back to
// the plain one for an ordinate set it has no kernel for).
void sweep(State& s, Files& files, Sweeper& sw);

// The plain sweep, direction by direction and cell by cell as the balance reads.
void sweep_plain(State& s, Files& files, PlainWork& pw);
// The fast sweep.
void sweep_fast(State& s, Files& files, Sweeper& sw);

// The kernel a Sweeper's isa picks on this machine: 0, 1 or 2.
int kernel_isa(const Sweeper& sw);
// The best kernel this machine and this build have.
int best_isa();

// The progress line of direction n, to the console and then the listing.
void progress(Files& files, int n);

}  // namespace kvar
