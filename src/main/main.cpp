// kvar3d: steady one-speed transport in a 3D box by discrete ordinates.
// Reads kvar3d.dat and writes kvar3d.out, kvar3d.ord and nine cut files.
#include <csignal>
#include <exception>
#include <new>
#include <string>

#include "main/options.h"
#include "solve/pipeline.h"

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

}  // namespace

int main(int argc, char** argv) {
  Ranks ranks = start_ranks(argc, argv);
  Job job;
  const int done = parse_options(argc, argv, job.set);
  if (done >= 0) return end_ranks(ranks, done);
  configure(job, ranks, &stop_signal);
  try {
    const int checked = check_only(job);
    if (checked >= 0) return end_ranks(ranks, checked);
    catch_signals();
    open_folder(job);
    solve(job);  // read, trace, ordinates, iterate, judge
    error_bars(job);
    write_results(job);
    measure(job);
  } catch (const Failure& f) {
    return fail_run(job, f.msg, f.status, f.all);
  } catch (const std::bad_alloc&) {
    return fail_run(job, "kvar3d: memoria insufficiente per lo stato del problema", 1, false);
  } catch (const std::exception& e) {
    return fail_run(job, std::string("kvar3d: errore interno: ") + e.what(), 1, false);
  }
  say_summary(job);
  return end_ranks(ranks, outcome(job));
}
