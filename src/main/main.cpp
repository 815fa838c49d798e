// kvar3d: steady one-speed transport in a 3D box by discrete ordinates.
// Reads kvar3d.dat and writes kvar3d.out, kvar3d.ord and nine cut files.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "input/check.h"
#include "input/deck.h"
#include "main/options.h"
#include "output/cuts.h"
#include "output/summary.h"
#include "output/vtk.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "transport/detectors.h"
#include "transport/first_collision.h"
#include "transport/halo.h"
#include "transport/particle_balance.h"
#include "transport/ranks.h"
#include "transport/run.h"
#include "transport/source.h"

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
int outcome(const State& s, Files& files) {
  if (s.nonfinite)
    return refuse(files,
                  "kvar3d: il flusso non è più finito dopo l'iterazione " + std::to_string(s.iter) +
                      ": NaN o infinito nella cella (" + std::to_string(s.ibad) + ", " + std::to_string(s.jbad) +
                      ", " + std::to_string(s.kbad) + "); il calcolo si ferma e i file riportano questi valori",
                  3);
  if (!s.converged)
    return refuse(files,
                  "kvar3d: l'iterazione non converge: dopo " + std::to_string(s.iter) + " iterazioni Errphi =" +
                      field_e(s.errphi, 14, 7) + " non è sotto tol =" + field_e(s.tol, 14, 7),
                  3);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double d = std::chrono::duration<double>(now - t).count();
  t = now;
  return d;
}

// What the run needs per cell beside the problem state, for the memory check.
double workspace_per_cell(const Options& opt) {
  double b = opt.plain ? 8 * 4 : 8 * 3;  // the plain sweep's psi and faces, or the fast layout
  if (opt.first) b += 8 * 2 + 16;         // phi_u, its collided source and the rays' packed cells
  if (!opt.detectors.empty()) b += 8 + 16;
  return b;
}

// What a run over several ranks does not do: refused on every rank alike,
// before anything is opened.
void refuse_over_ranks(const Options& opt, int ranks) {
  const char* what = opt.accelerate ? "--accelerate" : opt.first ? "--first-collision" : opt.plain ? "--sweep=plain" : nullptr;
  if (what)
    throw Failure{std::string("kvar3d: ") + what + " non è disponibile con più processi MPI (" +
                      std::to_string(ranks) + "): lanciare kvar3d con un solo processo per usarlo",
                  2, true};
}

}  // namespace

int main(int argc, char** argv) {
  Ranks ranks = start_ranks(argc, argv);
  Options opt;
  const int done = parse_options(argc, argv, opt);
  if (done >= 0) return end_ranks(ranks, done);
  Capacity cap;
  cap.unlimited = opt.no_limits;
  cap.bytes_per_cell = workspace_per_cell(opt);
  State s;
  s.part.ranks = ranks.size;
  s.part.rank = ranks.rank;
  s.part.ask[0] = opt.grid[0];
  s.part.ask[1] = opt.grid[1];
  Run run;
  run.ranks = ranks;
  run.sweeper.plain = opt.plain;
  run.sweeper.zblocks = opt.zblocks;
  run.accelerate = opt.accelerate;
  run.stop = &stop_signal;
  Times times;
  ParticleBalance balance{};
  Resources res;
  const bool split = ranks.size > 1;  // rank 0 reads, writes and speaks; every rank sweeps its part
  try {
    if (opt.check) return end_ranks(ranks, ranks.speaks() ? check_deck(cap) : 0);
    if (split) refuse_over_ranks(opt, ranks.size);
    auto clock = std::chrono::steady_clock::now();
    std::vector<Detector> detectors;
    together(ranks, [&] {
      if (!opt.detectors.empty() && ranks.speaks()) detectors = read_detectors(opt.detectors);
    });
    catch_signals();
    int vtk = -1, det = -1;
    together(ranks, [&] {
      if (!ranks.speaks()) return mute_files(run.files);
      open_files(run.files);
      if (opt.vtk) vtk = open_vtk(run.files);
    });
    share_deck(run.files, ranks);
    together(ranks, [&] { read_deck(s, run.files, cap); });
    together(ranks, [&] {
      if (!detectors.empty()) check_detectors(split ? whole_mesh(s) : s, detectors, opt.detectors);
      if (!detectors.empty()) det = open_extra(run.files, "kvar3d.det");
      if (opt.first) check_first_collision(s, run.files);
      start_outputs(run.files);
    });
    const std::shared_ptr<Halo> halo = make_halo(s, ranks);
    run.sweeper.halo = halo.get();
    times.read = seconds_since(clock);
    Field phiu, collided;
    if (opt.first) {
      phiu = uncollided_flux(s, opt.rays, opt.images, run);
      collided = collided_source(s, phiu);
      run.fixed = &collided;
    }
    times.trace = seconds_since(clock);
    build_ordinates(s, run.files);
    source_iteration(s, run);
    if (opt.summary) balance = particle_balance(s, fixed_source(s, run));
    times.iterate = seconds_since(clock);
    if (opt.first) add_uncollided(s, phiu);
    // Over ranks, rank 0 gathers what it writes: the cut planes, and the
    // whole mesh's cells for --vtk and --detectors.
    const Planes cuts = split ? gather_planes(s, ranks) : planes_of(s);
    const State gathered = split && (opt.vtk || !opt.detectors.empty()) ? gather_whole(s, ranks) : State{};
    const State& whole = split ? gathered : s;
    together(ranks, [&] {
      if (!ranks.speaks()) return;
      write_cuts(cuts, split ? s.part.xc : s.xc, split ? s.part.yc : s.yc, s.zc, run.files);
      if (opt.vtk) write_vtk(whole, run.files, vtk);
      if (!detectors.empty()) write_detectors(whole, run, det, detectors, {opt.first, opt.rays, opt.images});
      flush_all(run.files);
      close_files(run.files);
    });
    times.write = seconds_since(clock);
    if (opt.summary) {  // the sums and the memory of every rank
      std::vector<double> v = {balance.source, balance.absorption};
      v.insert(v.end(), balance.out, balance.out + 6);
      v.insert(v.end(), balance.in, balance.in + 6);
      sum_of_all(ranks, v);
      balance.source = v[0];
      balance.absorption = v[1];
      std::copy(v.begin() + 2, v.begin() + 8, balance.out);
      std::copy(v.begin() + 8, v.begin() + 14, balance.in);
      finish_balance(balance);
      res = {ranks.size, s.part.px, s.part.py, sweep_blocks(s, run.sweeper), 0, 0};
      range_of_all(ranks, peak_memory(), res.memory_lo, res.memory_hi);
    }
  } catch (const Failure& f) {
    if (split && !f.all) {  // the other ranks cannot know: all end here
      refuse(run.files, "", f.status);
      abort_ranks(ranks, f.msg, f.status);
    }
    return end_ranks(ranks, refuse(run.files, f.msg, f.status));
  } catch (const std::bad_alloc&) {
    const std::string msg = "kvar3d: memoria insufficiente per lo stato del problema";
    if (split) abort_ranks(ranks, msg, 1);
    return end_ranks(ranks, refuse(run.files, msg, 1));
  } catch (const std::exception& e) {
    const std::string msg = std::string("kvar3d: errore interno: ") + e.what();
    if (split) abort_ranks(ranks, msg, 1);
    return end_ranks(ranks, refuse(run.files, msg, 1));
  }
  if (opt.summary) std::fputs(summary_text(s, balance, times, opt.first, res).c_str(), stderr);
  return end_ranks(ranks, outcome(s, run.files));
}
