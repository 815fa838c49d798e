// The sweep's workers: a team of threads that sleep between sweeps, and the
// signals they wait on. A waiting worker spins a little (the signal usually
// comes within microseconds on a quiet machine), then sleeps in the kernel
// until the signal moves, so that it never burns a core that another worker
// or another program needs.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace kvar {

// A counter to wait on.
struct Signal {
  std::atomic<int> value{0};
  std::atomic<int> sleepers{0};
};

// Sets the value (release) and wakes whoever sleeps on it.
void signal_set(Signal& s, int v);
// Returns once the value exceeds `above` (acquire).
void signal_wait(Signal& s, int above);

// A team of `size` workers: the caller is worker 0, the others are threads
// started once and asleep between jobs.
struct Team {
  int size = 1;
  std::vector<std::thread> threads;
  Signal start;        // moves once per job
  Signal finished;     // workers done with the current job
  Signal gate;         // moves once per barrier
  std::atomic<int> arrived{0};       // workers at the barrier
  std::atomic<int> arrived_done{0};  // workers other than 0 done with the job
  std::function<void(int)> job;
  bool quit = false;
  int jobs = 0;
  explicit Team(int n);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
};

// Runs job(w) on the team's workers w = 0 .. size-1 and returns when all are done.
void team_run(Team& t, const std::function<void(int)>& job);
// Within a job: returns once every worker has reached it.
void team_barrier(Team& t);

}  // namespace kvar
