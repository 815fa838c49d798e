// The command line of kvar3d. With no argument the program is the plain
// batch solver; options only add outputs.
#pragma once

#include <string>

namespace kvar {

struct Options {
  bool vtk = false;          // also write kvar3d.vtk
  bool first = false;        // first-collision mode
  int rays = 16;             // its Gauss points per angle on each face of the source box
  int images = 2;            // mirror copies per side where both faces of an axis reflect
  std::string detectors;     // detector file; empty: none
  bool check = false;        // only read the deck and say what it holds
  bool summary = false;      // a summary of the run on standard error at its end
  bool plain = false;        // the plain sweep instead of the fast one (--sweep=plain)
  bool trace_cells = false;  // rays walk cell by cell (--trace=cells)
  bool no_limits = false;    // memory alone bounds the mesh
  bool accelerate = false;   // the accelerated iteration
  bool relative = false;     // the stopping test on the change relative to phi (--relative)
  int max_passes = 0;        // the run ends after this many passes (--max-passes=N); 0: the program's limit
  int grid[2] = {0, 0};      // over MPI ranks: the grid of parts px x py (--ranks=PXxPY); 0: picked
  int zblocks = 0;           // blocks along z of the sweep (--zblocks=N); 0: picked
  int isa = -1;              // the fast sweep's kernel (--kernel=NAME); -1: the best this machine has
  bool quiet = false;        // nothing on standard output (--quiet)
  int polar = 0, azimuths = 0;  // the product set P x A (--quadrature=PxA); 0: the deck's order
  std::string dir;           // the folder of the deck and the outputs (kvar3d DIR); empty: the working folder
};

// Reads argv into opt. Prints the usage or the version and returns 0 for
// --help and --version; returns 2 after a one-line message for anything it
// does not know; returns -1 when the run should go on.
int parse_options(int argc, char** argv, Options& opt);

}  // namespace kvar
