// kvar3d: steady one-speed transport in a 3D box by discrete ordinates.
// Reads kvar3d.dat and writes kvar3d.out, kvar3d.ord and nine cut files.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "input/check.h"
#include "input/deck.h"
#include "iterate/diffusion.h"
#include "iterate/pass.h"
#include "iterate/particle_balance.h"
#include "iterate/remaining.h"
#include "iterate/run.h"
#include "iterate/source.h"
#include "main/options.h"
#include "output/cuts.h"
#include "output/summary.h"
#include "output/vtk.h"
#include "parallel/halo.h"
#include "parallel/partition.h"
#include "parallel/ranks.h"
#include "quadrature/ordinates.h"
#include "rays/detectors.h"
#include "rays/first_collision.h"
#include "state/state.h"

using namespace kvar;

namespace {

// The signal that asked the run to stop: the one thing a signal handler may
// write. The run context points at it.
volatile std::sig_atomic_t stop_signal = 0;

// SIGINT and SIGTERM ask the run to stop at its next step; a second one ends
// it at once.
void on_signal(int sig) {
  if (stop_signal != 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  stop_signal = sig;
}

void catch_signals() {
  for (int sig : {SIGINT, SIGTERM})  // a signal ignored by whoever started us stays ignored
    if (std::signal(sig, on_signal) == SIG_IGN) std::signal(sig, SIG_IGN);
}

// One run: its options, the problem, the run context, and what one step
// hands to a later one.
struct Job {
  Options opt;
  Capacity cap;
  State s;
  Run run;
  std::vector<Detector> detectors;
  int vtk = -1, det = -1;      // the channels of kvar3d.vtk and kvar3d.det, when written
  std::shared_ptr<Halo> halo;  // the faces passed to the neighbouring parts (a run over ranks)
  Field phiu, collided;        // first collision: the uncollided flux and the collided source
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

  // Seconds since the last lap.
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double d = std::chrono::duration<double>(now - clock).count();
    clock = now;
    return d;
  }
};

// The one place where the options become the run's settings.
void configure(Job& job, const Ranks& ranks) {
  const Options& opt = job.opt;
  job.run.ranks = ranks;
  job.run.stop = &stop_signal;
  job.run.accelerate = opt.accelerate;
  job.run.relative = opt.relative;
  job.run.trace_cells = opt.trace_cells;
  if (opt.max_passes > 0) job.run.pass_limit = opt.max_passes;
  Sweeper& sw = job.run.sweeper;
  sw.plain = opt.plain;
  sw.zblocks = opt.zblocks;
  sw.isa = opt.isa >= 0 ? opt.isa : best_isa();  // the kernel, chosen once for the run
  job.cap.unlimited = opt.no_limits;
  job.cap.bytes_per_cell = sweep_bytes_per_cell(sw) + rays_bytes_per_cell(opt.first, !opt.detectors.empty());
  job.cap.split = split_mesh;
  job.run.files.dir = opt.dir;
  job.s.polar = opt.polar;
  job.s.azimuths = opt.azimuths;
  Part& part = job.s.part;
  part.ranks = ranks.size;
  part.rank = ranks.rank;
  part.ask[0] = opt.grid[0];
  part.ask[1] = opt.grid[1];
}

// Ends the run with a message: whatever the run has written so far reaches
// its files first (a refused deck has written nothing).
int refuse(Files& files, const std::string& msg, int status) {
  for (std::size_t c = 0; c < files.out.size(); ++c) {
    try {
      flush(files, int(c));
    } catch (const Failure&) {
    }
  }
  if (!msg.empty()) std::fprintf(stderr, "%s\n", msg.c_str());
  return status;
}

// How the run ended, when it ran to its end.
int outcome(Job& job) {
  const Record& r = job.run.rec;
  if (r.stopped != 0)
    return refuse(job.run.files,
                  std::string("kvar3d: interrotto da ") +
                      (r.stopped == SIGINT ? "SIGINT" : r.stopped == SIGTERM ? "SIGTERM" : "un segnale") +
                      " all'iterazione " + std::to_string(r.iter) +
                      ": i file riportano il flusso di questa iterazione, che non ha raggiunto tol (Errphi =" +
                      field_e(r.errphi, 14, 7) + ")",
                  128 + r.stopped);
  const std::string why = end_failure(r, job.s.tol, job.opt.max_passes);
  return why.empty() ? 0 : refuse(job.run.files, why, 3);
}

// What a run over several ranks does not do, refused on every rank alike;
// then the detector file, and the output files, which rank 0 alone writes.
void open_run(Job& job) {
  const Options& opt = job.opt;
  const Ranks& ranks = job.run.ranks;
  const char* what = opt.accelerate && !diffusion_over_ranks() ? "--accelerate" : opt.plain ? "--sweep=plain" : nullptr;
  if (ranks.many() && what)
    throw Failure{std::string("kvar3d: ") + what + " non è disponibile con più processi MPI (" +
                      std::to_string(ranks.size) + "): lanciare kvar3d con un solo processo per usarlo",
                  2, true};
  together(ranks, [&] {
    if (!opt.detectors.empty() && ranks.speaks()) job.detectors = read_detectors(opt.detectors);
  });
  catch_signals();
  together(ranks, [&] {
    if (!ranks.speaks()) return mute_files(job.run.files);
    // A folder given on the command line must hold its deck: nothing is created there.
    if (!opt.dir.empty() && ::access((opt.dir + "/kvar3d.dat").c_str(), F_OK) != 0)
      throw Failure{"kvar3d: " + opt.dir + "/kvar3d.dat non c'è: la cartella data deve contenere il deck", 2, true};
    open_files(job.run.files);
    if (opt.quiet) quiet_console(job.run.files);
    if (opt.vtk) job.vtk = open_vtk(job.run.files);
  });
}

// The deck, read by rank 0 and shared with the others, and what is checked
// against it before the first output line; what --check would flag in it is
// said on standard error, a line each.
void read_problem(Job& job) {
  const Ranks& ranks = job.run.ranks;
  Files& files = job.run.files;
  share_deck(files, ranks);
  DeckNotes notes;
  together(ranks, [&] { read_deck(job.s, files, job.cap, &notes); });
  count_cells(job.s, notes);
  sum_counts(notes, ranks);
  if (ranks.speaks())
    for (const Finding& f : deck_findings(notes, job.s, job.opt.relative))
      warn(files, finding_line(files.deck_name, f));
  together(ranks, [&] {
    if (!job.detectors.empty()) {
      check_detectors(ranks.many() ? whole_mesh(job.s) : job.s, job.detectors, job.opt.detectors);
      job.det = open_extra(files, "kvar3d.det");
    }
    if (job.opt.first) check_first_collision(job.s, files);
    start_outputs(files);
  });
  job.halo = make_halo(job.s, ranks);
  job.run.sweeper.link = link_of(job.halo.get());
  if (ranks.many()) job.run.sweeper.threads = rank_workers(ranks);
}

// First collision: the uncollided flux traced along rays, and the collided
// source the discrete ordinates solve for.
void trace(Job& job) {
  if (!job.opt.first) return;
  job.phiu = uncollided_flux(job.s, job.opt.rays, job.opt.images, job.run);
  job.collided = collided_source(job.s, job.phiu);
  job.run.fixed = &job.collided;
}

// How far the answer may still be from the converged one, said on standard
// error where it is far; and the particle balance over the whole mesh
// (--summary).
void judge(Job& job) {
  estimate_remaining(job.s, job.run);
  warn_remaining(job.run);
  if (!job.opt.summary) return;
  ParticleBalance& b = job.run.rec.balance;
  b = particle_balance(job.s, fixed_source(job.s, job.run));
  sum_balance(b, job.run.ranks);
  finish_balance(b);
}

// The cut files and the optional outputs, written by rank 0 from what it
// gathers of the other ranks' parts.
void write_results(Job& job) {
  const Options& opt = job.opt;
  const Ranks& ranks = job.run.ranks;
  Files& files = job.run.files;
  if (opt.first) add_uncollided(job.s, job.phiu);
  const Planes cuts = cut_planes(job.s, ranks);
  const State gathered = ranks.many() && (opt.vtk || !opt.detectors.empty()) ? gather_whole(job.s, ranks) : State{};
  const State& whole = ranks.many() ? gathered : job.s;
  together(ranks, [&] {
    if (!ranks.speaks()) return;
    write_cuts(cuts, files);
    if (opt.vtk) write_vtk(whole, files, job.vtk);
    if (!job.detectors.empty())
      write_detectors(whole, job.run, job.det, job.detectors, {opt.first, opt.rays, opt.images});
    flush_all(files);
    close_files(files);
  });
}

// The processes of the run and the memory each took (--summary).
void measure(Job& job) {
  if (!job.opt.summary) return;
  const Part& p = job.s.part;
  Resources& res = job.run.rec.res;
  res = {job.run.ranks.size, p.px, p.py, sweep_blocks(job.s, job.run.sweeper),
         sweep_workers(job.s, job.run.sweeper), 0, 0};
  range_of_all(job.run.ranks, peak_memory(), res.memory_lo, res.memory_hi);
}

// A failure: one line and its status. A failure that the other ranks cannot
// know of ends them all at once.
int fail_run(Job& job, const std::string& msg, int status, bool all) {
  if (job.run.ranks.many() && !all) {
    refuse(job.run.files, "", status);
    abort_ranks(job.run.ranks, msg, status);
  }
  return end_ranks(job.run.ranks, refuse(job.run.files, msg, status));
}

// --check: the deck alone, read as one process reads it, with the ordinate
// set the command line asks for.
int check_only(const Job& job) {
  State s;
  s.polar = job.s.polar;
  s.azimuths = job.s.azimuths;
  return check_deck(s, job.cap, job.opt.relative, job.opt.dir);
}

}  // namespace

int main(int argc, char** argv) {
  Ranks ranks = start_ranks(argc, argv);
  Job job;
  const int done = parse_options(argc, argv, job.opt);
  if (done >= 0) return end_ranks(ranks, done);
  configure(job, ranks);
  Times& times = job.run.rec.times;
  try {
    if (job.opt.check) return end_ranks(ranks, ranks.speaks() ? check_only(job) : 0);
    open_run(job);
    read_problem(job);
    times.read = job.lap();
    trace(job);
    times.trace = job.lap();
    build_ordinates(job.s, job.run.files);
    source_iteration(job.s, job.run);
    judge(job);
    times.iterate = job.lap();
    write_results(job);
    times.write = job.lap();
    measure(job);
  } catch (const Failure& f) {
    return fail_run(job, f.msg, f.status, f.all);
  } catch (const std::bad_alloc&) {
    return fail_run(job, "kvar3d: memoria insufficiente per lo stato del problema", 1, false);
  } catch (const std::exception& e) {
    return fail_run(job, std::string("kvar3d: errore interno: ") + e.what(), 1, false);
  }
  if (job.opt.summary) std::fputs(summary_text(job.s, job.run.rec, job.opt.first).c_str(), stderr);
  return end_ranks(ranks, outcome(job));
}
