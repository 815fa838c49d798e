// The processes of a run. One, unless kvar3d is built with MPI (KVAR_MPI)
// and started by mpirun with several: then each rank holds a part of the
// mesh (State::part), sweeps it and passes the faces on to its neighbours;
// rank 0 reads the deck, writes every file and speaks, and the others write
// nothing. Every step that can fail on one rank and not on another goes
// through together(), so that all ranks stop at the same place.
//
// This is the bare layer of messages: agreement, sums, ranges, the largest
// value and its cell. What a step gathers of the parts lives beside that step.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

// Every rank's n bytes, in rank order, into `all` (n bytes a rank).
void allgather_bytes(const Ranks& r, const void* mine, std::size_t n, void* all);
// Sends `bytes` from rank `root` to every rank.
void broadcast(const Ranks& r, std::string& bytes, int root);
// Rank 0 receives every rank's doubles (in rank order); the others get nothing back.
std::vector<std::vector<double>> gather_to_first(const Ranks& r, const std::vector<double>& mine);

// Sums of every rank, added in rank order (each rank's `v` in place).
void sum_of_all(const Ranks& r, std::vector<double>& v);
// The smallest and the largest of a value over the ranks.
void range_of_all(const Ranks& r, double mine, double& lo, double& hi);
// Whether `holds` is true on every rank.
bool on_every_rank(const Ranks& r, bool holds);

// A value at a cell of the whole mesh, and two more values found there.
struct Pick {
  double v;
  int i, j, k;
  double a, b;
};
// The pick of a part that holds no cells: it never wins.
Pick no_pick();
// The tie rule of every scan for the largest value over the mesh: v at
// cell (i, j, k) beats `best` when it is larger, or equal and earlier in
// (i, j, k) order (i slowest). A v that is not a number never beats.
inline bool beats(double v, int i, int j, int k, const Pick& best) {
  const bool earlier = i < best.i || (i == best.i && (j < best.j || (j == best.j && k < best.k)));
  return v > best.v || (v == best.v && earlier);
}
// The largest v, the first cell in (i, j, k) order on a tie.
Pick first_largest(const std::vector<Pick>& picks);
// first_largest over the picks of every rank.
Pick largest_of_all(const Ranks& r, const Pick& mine);

// The sweep workers of each rank in a run over ranks: OMP_NUM_THREADS when
// it is set above 1 and MPI takes calls from any thread, else one (so that
// ranks placed one per core do not crowd each other).
int rank_workers(const Ranks& r);

// Peak resident memory of this process, in bytes.
double peak_memory();

}  // namespace kvar
