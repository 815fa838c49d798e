/*
 * Drives one solve of a Job through its stages, with all of them sharing the Job's Settings, Run,
 * State, Sweeper and files. configure copies the settings into the run, sweeper, memory cap and
 * state, and must come first. open_folder or open_text then gives the deck a source, and solve
 * reads, traces, builds ordinates, iterates and judges. write_results, measure, say_summary and
 * outcome follow. Steps that may fail on one rank go through together(), and the gathers and
 * range_of_all are collective, so every rank must make the same calls in the same order.
 */
#include "solve/pipeline.h"

#include <unistd.h>

#include <cstdio>

#include "input/check.h"
#include "iterate/diffusion.h"
#include "iterate/particle_balance.h"
#include "iterate/pass.h"
#include "iterate/remaining.h"
#include "iterate/source.h"
#include "output/cuts.h"
#include "output/summary.h"
#include "output/vtk.h"
#include "parallel/gather.h"
#include "quadrature/ordinates.h"
#include "rays/first_collision.h"
#include "state/partition.h"
#include "text/layout.h"
#include "text/language.h"
#include "text/progress.h"

namespace kvar {

// Returns the seconds since the previous lap and restarts the clock. solve has no lap between
// ordinates and judge, so building the ordinates is counted in times.iterate.
double Job::lap() {
  const auto now = std::chrono::steady_clock::now();
  const double d = std::chrono::duration<double>(now - clock).count();
  clock = now;
  return d;
}

// Sets files.dir and deck_name, which open_folder and check_only use afterwards, so it must run
// before them.
void configure(Job& job, const Ranks& ranks, const volatile std::sig_atomic_t* stop) {
  const Settings& set = job.set;
  Run& run = job.run;
  run.ranks = ranks;
  run.stop = stop;
  if (set.max_passes > 0) run.pass_limit = set.max_passes;
  Sweeper& sw = job.sweeper;
  sw.plain = set.plain;
  sw.isa = set.isa;
  sw.zblocks = set.zblocks;
  sw.threads = set.threads;
  job.cap.unlimited = set.no_limits;
  // With --accelerate, krylov_restart 30 and 8-byte doubles, the GMRES term is 2 x 30 x 8 x 8 =
  // 3840 bytes a cell under ld, and 480 under dd.
  job.cap.bytes_per_cell = sweep_bytes_per_cell(sw) +
                           rays_bytes_per_cell(set.first, set.scheme == Scheme::ld, !set.detectors.empty()) +
                           (set.scheme == Scheme::ld ? ld_bytes_per_cell : 0) +
                           // GMRES keeps two vectors of the flux a step (the corner flux with the linear
                           // discontinuous scheme; diamond difference's runs go over to it where the fix-up rests)
                           (set.accelerate ? 2.0 * job.run.krylov_restart * (set.scheme == Scheme::ld ? 8 : 1) * sizeof(double) : 0);
  job.cap.split = split_mesh;
  run.files.dir = set.dir;
  run.files.deck_name = set.deck;
  job.s.polar = set.polar;
  job.s.scheme = set.scheme;
  job.s.azimuths = set.azimuths;
  Part& part = job.s.part;
  part.ranks = ranks.size;
  part.rank = ranks.rank;
  part.ask[0] = set.grid[0];
  part.ask[1] = set.grid[1];
}

// Returns -1 without --check, meaning go on and solve. Ranks other than 0 return 0; rank 0 returns
// check_deck's status, read into a fresh State that carries only the product-set order.
int check_only(const Job& job) {
  if (!job.set.check) return -1;
  if (!job.run.ranks.speaks()) return 0;
  State s;
  s.polar = job.s.polar;
  s.azimuths = job.s.azimuths;
  return check_deck(s, job.cap, job.set.relative, job.set.dir, job.set.deck);
}

void open_folder(Job& job) {
  const Settings& set = job.set;
  const Ranks& ranks = job.run.ranks;
  // --accelerate is named first when both apply. --sweep=plain is always refused over ranks,
  // --accelerate only when the diffusion solve cannot run over them.
  const char* what = set.accelerate && !diffusion_over_ranks() ? "--accelerate"
                     : set.plain                                 ? "--sweep=plain"
                                                                 : nullptr;
  if (ranks.many() && what)
    throw Failure{std::string("kvar3d: ") + what + " non è disponibile con più processi MPI (" +
                      std::to_string(ranks.size) + "): lanciare kvar3d con un solo processo per usarlo",
                  2, true};
  // Only rank 0 reads the detector file, but inside together, so an unreadable file stops every
  // rank.
  together(ranks, [&] {
    if (!set.detectors.empty() && ranks.speaks()) job.detectors = read_detectors(set.detectors);
  });
  together(ranks, [&] {
    // Muted ranks return before the folder check, so only rank 0 can refuse a missing deck.
    if (!ranks.speaks()) return mute_files(job.run.files);
    // A folder given on the command line must hold its deck: nothing is created there.
    if (!set.dir.empty() && ::access((set.dir + "/" + set.deck).c_str(), F_OK) != 0)
      throw Failure{"kvar3d: " + set.dir + "/" + set.deck + " non c'è: la cartella data deve contenere il deck", 2, true};
    open_files(job.run.files);
    if (set.quiet) quiet_console(job.run.files);
    // The status line needs a terminal on standard error as well as --quiet or --progress.
    job.run.files.status_on = (set.quiet || set.progress) && ::isatty(STDERR_FILENO) == 1;
    if (set.vtk) job.vtk = open_vtk(job.run.files);
  });
}

// f.copy holds the bytes the memory stream reads, so it must outlive f.deck. An empty text reads
// as /dev/null.
void open_text(Job& job, const std::string& text, const std::string& name, std::vector<std::string>* said) {
  Files& f = job.run.files;
  mute_files(f);
  f.said = said;
  f.deck_name = name;
  f.copy = text;
  f.deck = f.copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(f.copy.data(), f.copy.size(), "r");
  if (!f.deck) fail(name + ":1: impossibile leggere il testo del deck");
}

// What --check would flag in the deck is said on standard error, a line each.
void read_problem(Job& job) {
  const Ranks& ranks = job.run.ranks;
  Files& files = job.run.files;
  // read_deck runs on every rank under together. The notes are counted and summed over ranks
  // before rank 0 alone turns them into warnings.
  share_deck(files, ranks);
  DeckNotes notes;
  together(ranks, [&] { read_deck(job.s, files, job.cap, &notes); });
  count_cells(job.s, notes);
  sum_counts(notes, ranks);
  if (ranks.speaks())
    for (const Finding& f : deck_findings(notes, job.s, job.set.relative))
      warn(files, finding_line(files.deck_name, f));
  together(ranks, [&] {
    if (!job.detectors.empty()) {
      const std::string from = job.set.detectors.empty() ? "detectors" : job.set.detectors;
      // Over ranks each rank holds only its part, so the detectors are checked against the whole
      // mesh.
      check_detectors(ranks.many() ? whole_mesh(job.s) : job.s, job.detectors, from);
      if (!files.mute) job.det = open_extra(files, "kvar3d.det");
    }
    if (job.set.first) check_first_collision(job.s, files);
    start_outputs(files);
  });
  // The halo depends on the parts the deck read fixed. Over ranks, rank_workers replaces the
  // thread count that configure took from the settings.
  job.halo = make_halo(job.s, ranks);
  job.sweeper.link = link_of(job.halo.get());
  if (ranks.many()) job.sweeper.threads = rank_workers(ranks);
}

void trace(Job& job) {
  if (!job.set.first) return;
  const bool ld = job.set.scheme == Scheme::ld;
  // run.fixed and fixed_corners point into job.collided and job.collidedn, so those fields must
  // live as long as the run iterates. Corner fields exist only with ld.
  job.phiu = uncollided_flux(job.s, job.set.rays, job.set.images, job.run, ld ? &job.phiun : nullptr);
  job.collided = collided_source(job.s, job.phiu);
  job.run.fixed = &job.collided;
  if (!ld) return;
  job.collidedn = collided_source(job.s, job.phiun);
  job.run.fixed_corners = &job.collidedn;
}

void ordinates(Job& job) {
  build_ordinates(job.s, job.run.files);
  // The corner storage is sized before choose_sweep picks the sweep for this state.
  if (job.s.scheme == Scheme::ld) size_corners(job.s);
  choose_sweep(job.sweeper, job.s);
}

void iterate(Job& job) { source_iteration(job.s, job.run, job.sweeper); }

// How far the answer may still be from the converged one, said on standard
// error where it is far; and the particle balance over the whole mesh.
void judge(Job& job) {
  // The status line is cleared before any warning. The balance, summed over ranks, is built only
  // for --summary.
  clear_status(job.run.files);
  estimate_remaining(job.s, job.run);
  warn_remaining(job.run);
  if (job.s.scheme == Scheme::ld) count_negative(job.s, job.run);
  if (!job.set.summary) return;
  ParticleBalance& b = job.run.rec.balance;
  b = particle_balance(job.s, fixed_source(job.s, job.run));
  sum_balance(b, job.run.ranks);
  finish_balance(b);
}

void solve(Job& job) {
  Times& times = job.run.rec.times;
  read_problem(job);
  times.read = job.lap();
  trace(job);
  times.trace = job.lap();
  ordinates(job);
  iterate(job);
  judge(job);
  times.iterate = job.lap();
}

void total_flux(Job& job) {
  // job.total keeps phiu from being added twice when both error_bars and write_results call this.
  if (!job.set.first || job.total) return;
  job.total = true;
  add_uncollided(job.s, job.phiu, job.phiun);
}

std::vector<DetectorValue> detector_answers(Job& job) {
  // A stopped run answers no detectors, since its flux has not reached tol.
  if (job.detectors.empty() || job.run.rec.stopped != 0 || stop_asked(job.run)) return {};
  return detector_values(job.s, job.run, job.detectors, {job.set.first, job.set.rays, job.set.images});
}

std::string failure_of(const Job& job) { return end_failure(job.run.rec, job.s.tol, job.set.max_passes); }

void write_results(Job& job) {
  const Settings& set = job.set;
  const Ranks& ranks = job.run.ranks;
  Files& files = job.run.files;
  total_flux(job);
  const Planes cuts = cut_planes(job.s, ranks);
  // Every rank takes part in the gather: the detectors are read by rank 0
  // alone, so the settings say whether there are any.
  const State gathered = ranks.many() && (set.vtk || !set.detectors.empty()) ? gather_whole(job.s, ranks) : State{};
  // With one process, job.s is already the whole mesh and nothing is gathered.
  const State& whole = ranks.many() ? gathered : job.s;
  together(ranks, [&] {
    if (!ranks.speaks()) return;
    write_cuts(cuts, files);
    if (set.vtk) {
      std::vector<NamedField> extra;
      // The error fields reach the VTK file only when both error-bar solves succeeded.
      if (job.bars.done)
        extra = {{"err_mesh", &job.bars.mesh}, {"err_dirs", &job.bars.dirs}, {"err_iter", &job.bars.iter}};
      write_vtk(whole, files, job.vtk, extra);
    }
    if (!job.detectors.empty()) {
      const Field* err[3] = {&job.bars.mesh, &job.bars.dirs, &job.bars.iter};
      write_detectors(whole, job.run, job.det, job.detectors, {set.first, set.rays, set.images},
                      job.bars.done ? err : nullptr);
    }
    flush_all(files);
    close_files(files);
  });
  job.run.rec.times.write = job.lap();
}

void measure(Job& job) {
  if (!job.set.summary) return;
  const Part& p = job.s.part;
  Resources& res = job.run.rec.res;
  // range_of_all is collective, so every rank fills memory_lo and memory_hi with the smallest and
  // largest peak.
  res = {job.run.ranks.size, p.px, p.py, sweep_blocks(job.s, job.sweeper), sweep_workers(job.s, job.sweeper), 0, 0};
  range_of_all(job.run.ranks, peak_memory(), res.memory_lo, res.memory_hi);
}

void say_summary(const Job& job) {
  if (!job.set.summary) return;
  std::fputs(speak(summary_text(job.s, job.run.rec, job.set)).c_str(), stderr);
  for (const std::string& line : job.bars.lines) std::fprintf(stderr, "%s\n", speak(line).c_str());
}

namespace {

// Ends the run with a message: whatever the run has written so far reaches
// its files first (a refused deck has written nothing).
int refuse(Files& files, const std::string& msg, int status) {
  // Flush failures are swallowed so that the message still reaches standard error. An empty msg
  // prints nothing.
  clear_status(files);
  for (std::size_t c = 0; c < files.out.size(); ++c) {
    try {
      flush(files, int(c));
    } catch (const Failure&) {
    }
  }
  if (!msg.empty()) std::fprintf(stderr, "%s\n", speak(msg).c_str());
  return status;
}

}  // namespace

int outcome(Job& job) {
  const Record& r = job.run.rec;
  // A stop outranks non-convergence (3), which outranks failed error bars (1). SIGTERM (15) gives
  // 143.
  if (r.stopped != 0)
    return refuse(job.run.files,
                  std::string("kvar3d: interrotto da ") +
                      (r.stopped == SIGINT ? "SIGINT" : r.stopped == SIGTERM ? "SIGTERM" : "un segnale") +
                      " all'iterazione " + std::to_string(r.iter) +
                      ": i file riportano il flusso di questa iterazione, che non ha raggiunto tol (Errphi =" +
                      field_e(r.errphi, 14, 7) + ")",
                  128 + r.stopped);
  const std::string why = failure_of(job);
  if (!why.empty()) return refuse(job.run.files, why, 3);
  return job.bars.failed.empty() ? 0 : refuse(job.run.files, job.bars.failed, 1);
}

int fail_run(Job& job, const std::string& msg, int status, bool all) {
  // When the failure is this rank's alone, its files are flushed and every rank is aborted with
  // msg. Otherwise each rank refuses on its own and ends MPI with that status.
  if (job.run.ranks.many() && !all) {
    refuse(job.run.files, "", status);
    abort_ranks(job.run.ranks, msg, status);
  }
  return end_ranks(job.run.ranks, refuse(job.run.files, msg, status));
}

}  // namespace kvar
