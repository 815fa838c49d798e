// The processes of a run. One, unless kvar3d is built with MPI (KVAR_MPI)
// and started by mpirun with several: then each rank holds a part of the
// mesh (State::part), sweeps it and passes the faces on to its neighbours;
// rank 0 reads the deck, writes every file and speaks, and the others write
// nothing. Every step that can fail on one rank and not on another goes
// through together(), so that all ranks stop at the same place.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "output/cuts.h"
#include "input/deck.h"
#include "state/record.h"
#include "state/state.h"
#include "text/files.h"

namespace kvar {

struct Ranks {
  int rank = 0, size = 1;
  int err_fd = 2;  // this rank's own standard error (the other ranks' stdout and stderr go to /dev/null)
  bool threaded = false;  // OMP_NUM_THREADS asks for several sweep workers a rank, and MPI lets any thread call it
  bool speaks() const { return rank == 0; }
  bool many() const { return size > 1; }  // the run is split over ranks
};

// Starts MPI when built with it; the ranks other than 0 are silenced.
Ranks start_ranks(int& argc, char**& argv);
// Ends MPI; returns the status.
int end_ranks(Ranks& r, int status);
// Ends every rank at once, after a message from this one: for a failure
// that the other ranks cannot know of.
[[noreturn]] void abort_ranks(const Ranks& r, const std::string& msg, int status);

// Runs `step` on every rank; when it fails on some, every rank fails with
// the message and status of the lowest of them (the failure says so: all).
void together(const Ranks& r, const std::function<void()>& step);

// The deck as rank 0 opened it, sent to every rank: afterwards each rank's
// files.deck reads the same bytes (rank 0 keeps its own open and locked).
void share_deck(Files& files, const Ranks& r);

// A value at a cell of the whole mesh, and two more values found there.
struct Pick {
  double v;
  int i, j, k;
  double a, b;
};
// The pick of a part that holds no cells: it never wins.
Pick no_pick();
// The largest v, the first cell in (i, j, k) order on a tie; a v that is not
// a number never wins.
Pick first_largest(const std::vector<Pick>& picks);
// first_largest over the picks of every rank.
Pick largest_of_all(const Ranks& r, const Pick& mine);

// After each rank's error scan: Errphi of the whole mesh and its cell, the
// flux there, whether some flux is not finite and the first such cell; and
// `stop`, the largest of the ranks' stop signals.
void combine_scan(const State& s, Record& rec, const Ranks& r, int& stop);

// The deck notes' cell counts of every part added up: what each region took
// and keeps, and what the background keeps, over the whole mesh.
void sum_counts(DeckNotes& notes, const Ranks& r);

// Sums of every rank, added in rank order (each rank's `v` in place).
void sum_of_all(const Ranks& r, std::vector<double>& v);
// The values of a cell field on the cells of this part next to each of its
// side edges, as the part across that edge holds them: [0] beyond x low,
// [1] beyond x high (y fastest, then z), [2] beyond y low, [3] beyond y
// high (x fastest, then z). Empty where the box ends there.
std::array<std::vector<double>, 4> beyond_edges(const State& s, const Ranks& r, const Field& v);
// The smallest and the largest of a value over the ranks.
void range_of_all(const Ranks& r, double mine, double& lo, double& hi);

// Rank 0 receives every rank's doubles (in rank order); the others get nothing back.
std::vector<std::vector<double>> gather_to_first(const Ranks& r, const std::vector<double>& mine);

// The nine cut planes of the whole mesh on rank 0, gathered from the parts
// (other ranks get empty planes).
Planes gather_planes(const State& s, const Ranks& r);
// The cut planes of the run: the state's own in one process, else gathered.
Planes cut_planes(const State& s, const Ranks& r);

// The particle balance's sums over every rank (before its residual is
// worked out from them).
void sum_balance(ParticleBalance& b, const Ranks& r);

// The whole mesh of a part's state: the mesh, the direction set and the
// controls, no arrays.
State whole_mesh(const State& s);

// The whole mesh on rank 0, gathered from the parts: the mesh, the direction
// set and the controls, and the cell data sigt, sigs, qext and phi (no face
// stores). Other ranks get an empty state.
State gather_whole(const State& s, const Ranks& r);

// The sweep workers of each rank in a run over ranks: OMP_NUM_THREADS when
// it is set above 1 and MPI takes calls from any thread, else one (so that
// ranks placed one per core do not crowd each other).
int rank_workers(const Ranks& r);

// Peak resident memory of this process, in bytes.
double peak_memory();

}  // namespace kvar
