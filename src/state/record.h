// The record of a run: what the iteration found pass by pass, the particle
// balance of its answer, and where the time and the memory went. The run
// owns it; the problem state holds only the problem and its solution.
#pragma once

#include <vector>

namespace kvar {

// The particle balance of the last sweep: what the sources put in, what the
// cells absorb and what leaves through each face of the box. In the
// normalisation of phi (the mean of the angular flux over the sphere), with
// volumes and areas in the deck's length unit.
struct ParticleBalance {
  double source = 0;      // sum of Q V
  double absorption = 0;  // sum of (sigt - sigs) phi V
  double out[6] = {};     // flow out through each face, x=0 x=X y=0 y=Y z=0 z=Z
  double in[6] = {};      // flow in through each face
  double residual = 0;    // (source + inflow - absorption - outflow) / (source + inflow)
};

// Seconds of each step of the run.
struct Times {
  double read = 0, trace = 0, iterate = 0, write = 0;
  double sweeps = 0;  // of the iteration's time, the sweeps'
};

// The processes of the run and the memory they took.
struct Resources {
  int ranks = 1, px = 1, py = 1, zblocks = 1;  // over ranks: the grid of parts and the blocks along z
  int workers = 1;                             // and the sweep workers of a rank
  double memory_lo = 0, memory_hi = 0;         // peak resident bytes, smallest and largest over the ranks
};

// The error the answer still has, estimated from the last passes: in each
// cell the last change times rho / (1 - rho), rho the cell's own ratio of
// its last two changes, at least the convergence ratio r of the last passes
// and at most the largest scattering ratio of the mesh (the rate of plain
// passes cannot exceed it); absolute, and relative to the cell's flux.
struct Remaining {
  bool known = false;  // false: no rate below 1 to go on
  double ratio = 0;    // r (negative: unknown)
  double abs = 0;      // the largest absolute estimate
  int ia = 1, ja = 1, ka = 1;  // and its cell
  double rel = 0;      // the largest relative estimate
  int ir = 1, jr = 1, kr = 1;  // and its cell
  double phi = 0;      // the flux of that cell
  long above = 0;      // cells whose relative estimate exceeds 1 %
  long cells = 0;      // cells in all
};

struct Record {
  // The latest pass. Cells are named by their indices in the whole mesh.
  int iter = 0;                      // passes so far
  int sweeps = 0;                    // sweeps of the run where GMRES steps came between the passes (0: none, a sweep a pass)
  int tail = 0;                      // plain passes in a row at the end (with two, State::older holds a cell's rate)
  double errphi = 0;                 // the largest |phi - phiold| of the pass
  int imax = 1, jmax = 1, kmax = 1;  // and its cell
  double phimax = 0, phioldmax = 0;  // phi and phiold of that cell
  bool converged = false;            // the last pass met the tolerance (with --relative, the last `relative_window`)
  int calm = 0;                      // passes in a row, up to the last, with Errphi < tol
  int stopped = 0;                   // the signal that ended the iteration (0: none)
  bool nonfinite = false;            // the last pass left a NaN or an infinity in the flux
  int ibad = 0, jbad = 0, kbad = 0;  // and the first such cell in (i, j, k) order
  double errlog[32] = {};            // Errphi of the last 32 passes, pass n at [n % 32]
  std::vector<double> history;       // Errphi of every pass, in order, where the run keeps them (Run::history)
  int restarted = 0;                 // the pass after which plain passes started again from zero (0: never)
  bool unbroken = false;             // the passes ended in a cycle that neither a restart nor the freeze broke
  int frozen_at = 0;                 // the pass after which the fix-up froze (0: never)
  long frozen = 0;                   // cell-directions with an axis held on the step relation
  double cycle_min = 0;              // the smallest Errphi before the fix-up froze
  double cycle_distance = 0;         // the largest |phi - phi at the freeze| / |phi| of the answer

  Remaining remaining;      // of the answer
  // The linear discontinuous scheme has no fix-up: the cells of its answer
  // whose average flux is negative (-1: not counted), and the most negative.
  long negative = -1;
  double lowest = 0;
  int il = 1, jl = 1, kl = 1;
  ParticleBalance balance;  // of the answer (--summary)
  Times times;
  Resources res;

  // The convergence ratio of the last passes: the geometric mean of
  // Errphi(n) / Errphi(n-1) over up to ten of them (`passes`), or a
  // negative value if unknown.
  double ratio(int& passes) const;
};

}  // namespace kvar
