// The settings of a run: every choice the command line or Python's solve()
// makes, in one plain struct. The front ends fill it; the pipeline reads it.
// With every field at its default the run is the plain batch solver.
#pragma once

#include <string>

#include "state/state.h"

namespace kvar {

struct Settings {
  // Where the deck is and what is said.
  std::string dir;           // the folder of the deck and the outputs (kvar3d DIR); empty: the working folder
  std::string deck = "kvar3d.dat";  // the deck's name in that folder (kvar3d DIR/NAME.dat)
  bool check = false;        // only read the deck and say what it holds (--check)
  bool summary = false;      // a summary of the run on standard error at its end (--summary)
  bool quiet = false;        // nothing on standard output (--quiet)
  bool progress = false;     // a line of the passes' progress on standard error, a terminal only (--progress; --quiet too)
  bool vtk = false;          // also write kvar3d.vtk (--vtk)
  bool error_bars = false;   // solve again on a finer mesh and with more directions: each cell's error (--error-bars)
  std::string detectors;     // the detector file (--detectors FILE); empty: none
  // The problem.
  int polar = 0, azimuths = 0;  // the product set P x A (--quadrature=PxA); 0: the deck's order
  bool no_limits = false;       // memory alone bounds the mesh (--no-limits)
  // First collision.
  bool first = false;        // first-collision mode (--first-collision)
  int rays = 16;             // its Gauss points per angle on each face of the source box
  int images = 2;            // mirror copies per side where both faces of an axis reflect (--images=K)
  bool trace_cells = false;  // rays walk cell by cell (--trace=cells)
  // The method.
  Scheme scheme = Scheme::dd;  // the spatial scheme (--scheme=dd|ld)
  // The iteration.
  bool accelerate = false;   // the accelerated iteration (--accelerate)
  bool relative = false;     // the stopping test on the change relative to phi (--relative)
  int max_passes = 0;        // the run ends after this many passes (--max-passes=N); 0: the program's limit
  // The sweep and the processes.
  bool plain = false;        // the plain sweep instead of the fast one (--sweep=plain)
  int isa = -1;              // the fast sweep's kernel (--kernel=NAME); -1: the best this machine has
  int zblocks = 0;           // blocks along z of the sweep (--zblocks=N); 0: picked
  int threads = 0;           // threads of the process (Python's threads=); 0: what OpenMP offers
  int grid[2] = {0, 0};      // over MPI ranks: the grid of parts px x py (--ranks=PXxPY); 0: picked
};

}  // namespace kvar
