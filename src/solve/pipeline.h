// One run of the method, step by step: the pipeline that the program and the
// Python module both go through. A front end fills job.set (the settings),
// calls configure(), opens the deck its own way (a folder, or a deck's text),
// then solve(): read, trace, ordinates, iterate, judge. The program then
// writes its files; the Python module reads the arrays.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "input/deck.h"
#include "parallel/halo.h"
#include "rays/detectors.h"
#include "run/run.h"
#include "state/state.h"
#include "sweep/sweep.h"

namespace kvar {

// The error bars of an answer (--error-bars): each cell's estimated error of
// its flux, absolute, nx ny nz in State::cel order, from the same problem
// solved on the mesh split 2 x 2 x 2 and with twice the directions, and the
// iteration's own estimate.
struct ErrorBars {
  bool done = false;
  Field mesh, dirs, iter;  // [cell] absolute, State::cel order of the whole mesh (over ranks: on rank 0 only)
  int polar = 0, azimuths = 0;  // the second set of directions, a product set
  long fine_cells = 0;          // cells of the second mesh
  double seconds = 0;           // the two solves took
  std::string failed;           // why there are none, where they were asked for
  std::vector<std::string> lines;  // the largest relative error of each cut file, for --summary
};

// One run: its problem, its context, its sweep and what one step hands to a
// later one. The settings are job.run.set.
struct Job {
  State s;
  Run run;
  Sweeper sweeper;
  Capacity cap;
  std::vector<Detector> detectors;  // read from the settings' file, or given by the front end
  int vtk = -1, det = -1;      // the channels of kvar3d.vtk and kvar3d.det, when written
  std::shared_ptr<Halo> halo;  // the faces passed to the neighbouring parts (a run over ranks)
  Field phiu, collided;        // first collision: the uncollided flux and the collided source
  Field phiun, collidedn;      // and, with the linear discontinuous scheme, both at the corners (8 a cell)
  bool total = false;          // phi holds the answer's total flux (the uncollided flux added)
  ErrorBars bars;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  Settings& set = run.set;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Seconds since the last lap.
  double lap();
};

// The one place where the settings become the run's: the processes, the
// stop request, the iteration's limits, the sweep's workers and blocks, the
// mesh's capacity and partition, the ordinate set.
void configure(Job& job, const Ranks& ranks, const volatile std::sig_atomic_t* stop);

// --check: the deck alone, read as one process reads it, with the ordinate
// set the settings ask for; its exit status. -1 when the settings do not ask.
int check_only(const Job& job);

// The program's way in: what a run over several ranks does not do, refused
// on every rank alike; the detector file; the deck and the output files of
// the folder (rank 0 alone writes them).
void open_folder(Job& job);
// The Python module's way in: the deck's text under a name, every output
// muted, the warnings collected in `said`.
void open_text(Job& job, const std::string& text, const std::string& name, std::vector<std::string>* said);

// The steps of the method.
void read_problem(Job& job);  // the deck, shared over ranks, and what is checked against it
void trace(Job& job);         // first collision: the uncollided flux and the collided source
void ordinates(Job& job);     // the direction set, kvar3d.ord, and the sweep that goes with it
void iterate(Job& job);       // the source iteration (or the accelerated one)
void judge(Job& job);         // the remaining error, and the particle balance (--summary)
// The steps above in order, each timed into the record.
void solve(Job& job);
// The answer's flux: with first collision, the uncollided flux added to the collided (once).
void total_flux(Job& job);
// --error-bars: the same problem solved again on the mesh split 2 x 2 x 2
// and with twice the directions, and each cell's estimated error of the
// answer's total flux (job.bars), said on standard error.
void error_bars(Job& job);

// The mesh part of each cell (mesh: [cell] absolute, State::cel order) at
// least a quarter of the largest relative part among the 26 cells around it,
// times the cell's |phi|: where the two meshes' answers cross in a cell, its
// own difference says nothing of its error.
void neighbourhood_floor(const State& s, Field& mesh);
// The values at the detectors from the answer's flux (none where the run was stopped).
std::vector<DetectorValue> detector_answers(Job& job);
// Why the run has no converged answer, in the words it ends with; empty when it converged.
std::string failure_of(const Job& job);

// The program's way out: the cut files and the optional outputs, written by
// rank 0 from what it gathers of the other ranks' parts; then the processes
// and the memory they took (--summary), and the summary on standard error.
void write_results(Job& job);
void measure(Job& job);
void say_summary(const Job& job);

// How the run ended, when it ran to its end: 0, or its status after a line
// on standard error.
int outcome(Job& job);
// A failure: one line and its status. A failure that the other ranks cannot
// know of ends them all at once.
int fail_run(Job& job, const std::string& msg, int status, bool all);

}  // namespace kvar
