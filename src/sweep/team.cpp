/*
 * Workers wait on a Signal by spinning up to spin_limit pauses and then, on Linux, sleeping on a
 * futex, while signal_set wakes sleepers only when some have announced themselves. Team starts
 * size-1 threads that wait for start to pass the last value they saw, run job(w), and let the last
 * finisher set finished. team_run publishes the job, bumps start, runs worker 0 itself and waits
 * on finished. team_barrier uses gate as a generation counter.
 */
#include "sweep/team.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <climits>

namespace kvar {

namespace {

// Spins before a waiter sleeps: some tens of microseconds, longer than a
// quiet machine makes anyone wait and far shorter than a time slice.
constexpr int spin_limit = 2000;

inline void pause_a_little() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

#if defined(__linux__)
// The kernel sleeps only while the value still equals v, so a set that lands just before this call
// is not missed.
void sleep_while(std::atomic<int>& a, int v) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
}
void wake_all(std::atomic<int>& a) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
#else
// Off Linux this only yields, so signal_wait's outer loop keeps polling.
void sleep_while(std::atomic<int>&, int) { std::this_thread::yield(); }
void wake_all(std::atomic<int>&) {}
#endif

}  // namespace

void signal_set(Signal& s, int v) {
  s.value.store(v, std::memory_order_seq_cst);
  if (s.sleepers.load(std::memory_order_seq_cst) > 0) wake_all(s.value);
}

void signal_wait(Signal& s, int above) {
  for (int n = 0; n < spin_limit; ++n) {
    if (s.value.load(std::memory_order_acquire) > above) return;
    pause_a_little();
  }
  for (;;) {
    const int v = s.value.load(std::memory_order_seq_cst);
    if (v > above) return;
    // Announce the sleep, then look again: the setter either sees a sleeper
    // and wakes it, or stored before this second look.
    s.sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (s.value.load(std::memory_order_seq_cst) == v) sleep_while(s.value, v);
    s.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
}

Team::Team(int n) : size(n) {
  for (int w = 1; w < n; ++w)
    threads.emplace_back([this, w] {
      for (int seen = 0;;) {
        signal_wait(start, seen);
        seen = start.value.load(std::memory_order_acquire);
        if (quit) return;
        job(w);
        // The last of the size-1 threads sets finished to this job's number: job 3 sets 3,
        // releasing team_run's wait above 2.
        if (arrived_done.fetch_add(1, std::memory_order_acq_rel) + 1 == size - 1) signal_set(finished, seen);
      }
    });
}

Team::~Team() {
  quit = true;
  // quit is set before start moves, so each woken thread returns instead of running the job.
  signal_set(start, ++jobs);
  for (std::thread& t : threads) t.join();
}

void team_run(Team& t, const std::function<void(int)>& job) {
  t.job = job;
  t.arrived_done.store(0, std::memory_order_relaxed);
  signal_set(t.start, ++t.jobs);
  job(0);
  if (t.size > 1) signal_wait(t.finished, t.jobs - 1);
}

void team_barrier(Team& t) {
  if (t.size == 1) return;
  const int gen = t.gate.value.load(std::memory_order_acquire);
  // The generation is read before arriving, and the last arrival clears the count before opening
  // the gate, so the next barrier counts from zero.
  if (t.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == t.size) {
    t.arrived.store(0, std::memory_order_relaxed);
    signal_set(t.gate, gen + 1);
  } else {
    signal_wait(t.gate, gen);
  }
}

}  // namespace kvar
