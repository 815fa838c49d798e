// The run context: what every step of a run carries besides its problem.
// Its settings, its files, its record, its processes, the fixed source the
// iteration uses, and where to look for a request to stop. Every step that
// needs them takes them from here; nothing of a run lives anywhere else.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "run/ranks.h"
#include "run/settings.h"
#include "state/record.h"
#include "state/state.h"
#include "text/files.h"

namespace kvar {

// The pass limit, the count of passes without a new smallest Errphi after
// which the run warns once that it may not converge, and the count of passes
// of growing Errphi in a row after which it warns that it appears to diverge.
constexpr int max_passes = 10000000;
constexpr int stall_passes = 1000;
constexpr int growth_passes = 100;

struct Run {
  Settings set;
  Files files;
  Record rec;   // what the passes found, the balance, the times
  Ranks ranks;  // the processes of the run: one, or a run over MPI ranks
  int stop_all = 0;  // over ranks: the signal any rank had at the last pass's scan (0: none)
  int pass_limit = max_passes;
  int stall_limit = stall_passes;
  int growth_limit = growth_passes;
  // With --relative or --accelerate: passes without a new smallest Errphi,
  // with an Errphi that repeats, after which plain passes are found cycling
  // (the fix-up switching axes back and forth): plain passes from the
  // accelerated iteration's best flux start again from zero; plain passes
  // from zero go on with the frozen fix-up.
  int cycle_limit = 50;
  // The fixed source of the iteration: the deck's qext when null; the
  // first-collision mode gives sigs x phi_u here.
  const Field* fixed = nullptr;
  // With the linear discontinuous scheme, the fixed source at each cell's
  // corners (8 a cell, as State::srcn); null: run.fixed's cell value at all eight.
  const Field* fixed_corners = nullptr;
  // The signal that asked the run to stop (0: none), set by the front end's
  // signal handler; null: nobody can ask.
  const volatile std::sig_atomic_t* stop = nullptr;
  bool history = false;  // keep every pass's Errphi in rec.history (a program that runs the solver)
  // The accelerated iteration's own controls.
  int anderson_depth = 5;   // differences Anderson keeps
  int accel_patience = 12;  // passes without a new smallest Errphi before plain passes take over
  double dsa_rtol = 1e-2;   // the diffusion solve's relative residual
  int dsa_maxit = 20;       // and its iterations at most
  int krylov_restart = 30;  // GMRES steps between two passes of the Krylov iteration at most
};

// True when a signal asked the run to stop.
bool stop_asked(const Run& run);
// Ends the run (status 128 + the signal) if a signal asked for it; `where`
// says what was going on. Over ranks, what counts is the signal of any rank
// as the last pass's scan found it, so that all stop at the same pass.
void check_stop(const Run& run, const std::string& where);

// A line on standard error, after what the console holds so far (or into
// files.said, where a program that runs the solver collects them).
void warn(Files& files, const std::string& msg);

// The fixed source of a run: run.fixed, or the deck's qext.
const Field& fixed_source(const State& s, const Run& run);

}  // namespace kvar
