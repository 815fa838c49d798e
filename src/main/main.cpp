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
#include "text/files.h"
#include "transport/first_collision.h"
#include "transport/particle_balance.h"
#include "transport/source.h"

using namespace kvar;

namespace {

// Ends the run with a message: whatever the run has written so far reaches
// its files first (a refused deck has written nothing).
int refuse(const std::string& msg, int status) {
  for (std::size_t c = 0; c < io.out.size(); ++c) {
    try {
      flush(int(c));
    } catch (const Failure&) {
    }
  }
  std::fprintf(stderr, "%s\n", msg.c_str());
  return status;
}

// SIGINT and SIGTERM ask the run to stop at its next step; a second one ends
// it at once.
void on_signal(int sig) {
  if (stop_signal != 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  stop_signal = sig;
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double d = std::chrono::duration<double>(now - t).count();
  t = now;
  return d;
}

int main(int argc, char** argv) {
  Options opt;
  const int done = parse_options(argc, argv, opt);
  if (done >= 0) return done;
  Times times;
  ParticleBalance balance{};
  try {
    if (opt.check) return check_deck();
    auto clock = std::chrono::steady_clock::now();
    std::vector<Detector> detectors;
    if (!opt.detectors.empty()) detectors = read_detectors(opt.detectors);
    for (int sig : {SIGINT, SIGTERM})  // a signal ignored by whoever started us stays ignored
      if (std::signal(sig, on_signal) == SIG_IGN) std::signal(sig, SIG_IGN);
    create_state();
    open_files();
    if (opt.vtk) open_vtk();
    read_deck();
    if (!detectors.empty()) {
      check_detectors(detectors, opt.detectors);
      open_detector_file();
    }
    if (opt.first) check_first_collision();
    start_outputs();
    times.read = seconds_since(clock);
    if (opt.first) first_collision(opt.rays, opt.images);
    times.trace = seconds_since(clock);
    build_ordinates();
    source_iteration();
    if (opt.summary) balance = particle_balance();
    times.iterate = seconds_since(clock);
    if (opt.first) add_uncollided();
    write_cuts();
    if (opt.vtk) write_vtk();
    if (!detectors.empty()) write_detectors(detectors, opt.first, opt.rays, opt.images);
    flush_all();
    close_files();
    times.write = seconds_since(clock);
  } catch (const Failure& f) {
    return refuse(f.msg, f.status);
  } catch (const std::bad_alloc&) {
    return refuse("kvar3d: memoria insufficiente per lo stato del problema", 1);
  } catch (const std::exception& e) {
    return refuse(std::string("kvar3d: errore interno: ") + e.what(), 1);
  }
  if (opt.summary) std::fputs(summary_text(balance, times, opt.first).c_str(), stderr);
  if (st->nonfinite)
    return refuse("kvar3d: il flusso non è più finito dopo l'iterazione " + std::to_string(st->iter) +
                      ": NaN o infinito nella cella (" + std::to_string(st->ibad) + ", " + std::to_string(st->jbad) +
                      ", " + std::to_string(st->kbad) + "); il calcolo si ferma e i file riportano questi valori",
                  3);
  if (!st->converged)
    return refuse("kvar3d: l'iterazione non converge: dopo " + std::to_string(st->iter) +
                      " iterazioni Errphi =" + field_e(st->errphi, 14, 7) + " non è sotto tol =" +
                      field_e(st->tol, 14, 7),
                  3);
  return 0;
}
