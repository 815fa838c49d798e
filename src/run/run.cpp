/*
 * Turns a pending signal into a Failure, prints warnings after what the console already holds, and
 * picks the iteration's fixed source.
 */
#include "run/run.h"

#include <cstdio>

#include "text/progress.h"
#include "text/language.h"

namespace kvar {

bool stop_asked(const Run& run) { return run.stop && *run.stop != 0; }

void check_stop(const Run& run, const std::string& where) {
  const bool over_ranks = run.ranks.many();
  // Over ranks only stop_all counts, never this rank's own flag, so every rank throws at the same
  // pass; SIGINT (2) gives status 130.
  const int sig = over_ranks ? run.stop_all : stop_asked(run) ? int(*run.stop) : 0;
  if (sig == 0) return;
  throw Failure{std::string("kvar3d: interrotto da ") +
                    (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "un segnale") + " " + where,
                128 + sig, over_ranks};
}

void warn(Files& files, const std::string& msg) {
  if (files.said) return files.said->push_back(speak(msg));
  clear_status(files);
  flush(files, out_console);
  std::fprintf(stderr, "%s\n", speak(msg).c_str());
  std::fflush(stderr);
}

const Field& fixed_source(const State& s, const Run& run) { return run.fixed ? *run.fixed : s.qext; }

}  // namespace kvar
