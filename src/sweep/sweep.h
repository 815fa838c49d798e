// One transport sweep over all directions: rebuilds phi from src and keeps
// the angular flux of every direction on the six faces of the box.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "state/state.h"
#include "sweep/balance.h"
#include "text/files.h"
#include "sweep/ld_fast.h"
#include "sweep/sweep_fast.h"

namespace kvar {

// The faces to and from the neighbouring parts in a run over ranks: the fast
// sweep calls `exchange` before and after each block of an octant and
// `finish` once its octants are done, to wait for the sends; the linear
// discontinuous sweep calls `exchange_ld` before and after each plane. Unset
// in a run of one process.
struct Link {
  void* halo = nullptr;
  void (*exchange)(void* halo, const fast::Plan& p, int block, bool after) = nullptr;
  void (*exchange_ld)(void* halo, const fast::LdOctant& o, int plane, bool after) = nullptr;
  void (*finish)(void* halo) = nullptr;
  bool over_ranks() const { return halo != nullptr; }
};

// The plain sweep's working storage, sized for the problem on first use.
struct PlainWork {
  // A frozen sweep's axes held on the step relation, ndir x nx ny nz, (m,
  // cell) with the cell fastest: bits 1 x, 2 y, 4 z. Empty: no sweep froze.
  std::vector<unsigned char> frozen;
  Field psi;   // nx ny nz, (i, j, k) through State::cel(): the cell-average angular flux
  Field psix;  // (nx+1) (ny+1) (nz+1), (face i, j, k) through fac(): x faces
  Field psiy;  // the same, (i, face j, k): y faces
  Field psiz;  // the same, (i, j, face k): z faces
  Fixup fixup = Fixup::on;  // Sweeper::fixup
  long switches = 0;        // Sweeper::switches
};

// The linear discontinuous sweep's working storage: the four corner values
// of the angular flux on every face position of the mesh along x, y and z,
// 4 x (nx+1) (ny+1) (nz+1), (p, i, j, k) with the corner fastest.
struct LdWork {
  Field fx, fy, fz;
  // Cells of equal widths and sigt share their matrix: the class of each
  // cell (nx ny nz, State::cel order), each class's widths and sigt, and in
  // the direction being swept the inverse of each class's matrix (64 a class).
  std::vector<int> cls;
  std::vector<std::array<double, 4>> kinds;  // dx, dy, dz, sigt
  const double* sigt_of = nullptr;            // the state the classes were found for
  Field inv;
  Field scaled;  // 3 a class: |mu| / dx, |eta| / dy, |xi| / dz of the direction being swept
  // The fast sweep's (sweep/ld_fast.h), for the octant being swept: its
  // coefficients by class and direction, its faces between cells, and each
  // worker's x faces (8 doubles a direction).
  Field coef;    // kinds x L x fast::ld_coef, (class, slot, coefficient)
  Field yb, zb;  // nz x nx x L x 8 and ny x nx x L x 8: (k, i, slot, corner), (j, i, slot, corner)
  Field xb;      // workers x L x 8
  int isa = -1;  // the kernel: 0 portable, 1 AVX2, 2 AVX-512; -1 the best this machine has
  double share = 1;  // the least share of the latest fast sweep a worker had its core for
  const Link* link = nullptr;  // over ranks: the faces to and from the neighbouring parts (one worker)
};

// Which sweep a run uses, and the storage of each. choose_sweep() settles
// the sweep and its kernel once the ordinates are known; sweep() runs it.
// Tests set the kernel and the workers directly.
struct Sweeper {
  bool plain = false;  // the plain sweep, direction by direction, cell by cell
  // Frozen fix-up: every axis of a cell and direction that the fix-up has
  // switched to the step relation in a frozen sweep stays there in the
  // sweeps after it, so that the sweep becomes linear once no new axis
  // switches. The plain sweep does it.
  bool freeze = false;
  // The fix-up, or the diamond relation throughout whatever the signs, so
  // that the sweep is linear (the Krylov iteration's). Neither the frozen
  // sweep nor the linear discontinuous one heeds it.
  Fixup fixup = Fixup::on;
  // The cell-directions of the latest diamond-difference sweep (of this
  // part, over ranks) whose fix-up switched an axis, or would have (watch):
  // none means that the sweep was the linear one.
  long switches = 0;
  int isa = -1;        // fast kernel: 0 portable, 1 AVX2, 2 AVX-512; -1 the best this machine has
  int threads = 0;     // workers of an octant; 0: as the size of the work asks, at most OMP_NUM_THREADS
  int zblocks = 0;     // blocks along z an octant is swept in; 0: one, or as many as the ranks' pipeline wants
  Link link;           // the faces to and from the neighbouring parts, in a run over ranks
  PlainWork pw;
  LdWork lw;
  fast::FastWork fw;
  std::unique_ptr<Team> team;  // the workers, started on first use
  // What the sweeps have measured: seconds per cell-direction with w workers,
  // the latest and the best, so that a busy machine (where one worker may go
  // faster than two) is noticed. The bits never depend on the workers.
  double grind[fast::maxw + 1] = {};
  double best[fast::maxw + 1] = {};
  // The least share of a sweep's time that a worker had its core for, in
  // the latest sweep with w workers: near 1 when the machine left them
  // alone, lower when other programs took turns on their cores.
  double share[fast::maxw + 1] = {};
  int sweeps = 0, probed = 0;
};

// The workers a sweep of this problem can use: one for small problems, where
// threads cost more than they give, or for a part of a run over ranks; else
// as many as OMP_NUM_THREADS allows (all cores unless it is set), at most one
// a row.
int sweep_workers(const State& s, const Sweeper& sw);
// The workers the next sweep takes: sweep_workers(), unless the sweeps so
// far say that one worker goes faster (the other cores are busy). One
// worker is tried only when the workers did not have their cores to
// themselves; once it goes faster, the other choice is tried again now and
// then.
// `probe` says that the choice is a trial.
int next_workers(const State& s, const Sweeper& sw, bool& probe);

// Notes a fast sweep's seconds with `workers` workers (the first sweep of a
// run only warms up) and the least share of them a worker had its core for,
// for next_workers().
void note_sweep(Sweeper& sw, const State& s, int workers, double seconds, double share);
// Seconds this thread has run on a core.
double thread_seconds();

// The one place the sweep is chosen, once the ordinates are known: the
// plain sweep where sw.plain asks for it or where the fast one has no kernel
// for the ordinate set (its octants must each hold one orientation), else
// the fast one with the kernel sw.isa asks for (-1: the best this machine has).
void choose_sweep(Sweeper& sw, const State& s);
// Whether the fast sweep has a kernel for the state's ordinate set.
bool has_kernel(const State& s);

// The sweep chosen, or the plain one with the frozen fix-up; the linear
// discontinuous sweep for a state of that scheme.
void sweep(State& s, Files& files, Sweeper& sw);

// The linear discontinuous sweep: rebuilds phin from srcn, and phi from
// phin; keeps the corner and the averaged face values of every direction
// on the six faces. Fixed faces enter their value, or 0 where
// `homogeneous` (the Krylov iteration's operator, whose sources are its own).
void sweep_ld(State& s, Files& files, LdWork& lw, bool homogeneous = false);
// The same sweep, the directions of an octant together and a cell's corners
// in vector lanes (sweep/ld_fast.h), with `threads` workers, a block of rows
// each, pipelined plane by plane along z: every value the plain sweep's, to
// the bit. It needs octants of one orientation each (has_kernel()).
void sweep_ld_fast(State& s, Files& files, LdWork& lw, int threads, bool homogeneous = false);
// The linear discontinuous sweep the Sweeper picks: the plain one where it
// asks for it, else the fast one with its kernel.
void sweep_linear(State& s, Files& files, Sweeper& sw, bool homogeneous = false);
// The memory the linear discontinuous scheme takes per cell beside the
// problem state: the corner flux and source, and the sweep's face corners.
constexpr double ld_bytes_per_cell = (16 + 12) * sizeof(double);
// Whether axis a (0 x, 1 y, 2 z) is one cell between two reflecting faces,
// which the linear discontinuous sweep closes within the cell (sweep/ld.h).
bool reflects_into_itself(const State& s, int a);
// The cell averages of corner values: the mean of each cell's eight.
void average_corners(const Field& corners, Field& average);

// The plain sweep, direction by direction and cell by cell as the balance
// reads; `freeze`: with the frozen fix-up (PlainWork::frozen).
void sweep_plain(State& s, Files& files, PlainWork& pw, bool freeze = false);
// The cell-directions with an axis held on the step relation by frozen sweeps.
long frozen_count(const PlainWork& pw);
// The fast sweep.
void sweep_fast(State& s, Files& files, Sweeper& sw);

// The memory a sweep takes per cell beside the problem state (its workspace,
// less what grows with the faces only), for the memory check.
double sweep_bytes_per_cell(const Sweeper& sw);

// The blocks along z a sweep of this problem goes in.
int sweep_blocks(const State& s, const Sweeper& sw);
// Over ranks, the block count that keeps the ranks sweeping most of the
// time: S pipeline steps to fill and drain, nz positions, a kernel of W lanes.
int pipeline_blocks(int S, int nz, int W);

// The kernel a Sweeper's isa picks on this machine: 0, 1 or 2.
int kernel_isa(const Sweeper& sw);
// The best kernel this machine and this build have, found once.
int best_isa();
// The kernel of a --kernel name: 0 for portable (built with no instruction
// set flag) and for sse2 (the same kernel: SSE2 is the x86-64 baseline), 1
// for avx2, 2 for avx512; -1 for a kernel this machine or build lacks, -2
// for a name it does not know.
int kernel_named(const std::string& name);
// The name of kernel 0, 1 or 2.
const char* kernel_name(int isa);

// The progress line of direction n, to the console and then the listing.
void progress(Files& files, int n);

}  // namespace kvar
