// Grind time of the plain and the fast sweep, side by side in one run, and
// the whole-run time of the program, on the benchmark decks.
//
//   kvar_bench [deck-name | deck-file ...]     (none: all built-in decks)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/deck.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "transport/source.h"
#include "transport/sweep.h"
#include "transport/run.h"

using namespace kvar;
namespace fs = std::filesystem;

namespace {

struct Deck {
  std::string name, text;
};

std::string full_deck(int order, double wx, double wy, double wz) {
  char b[1024];
  std::snprintf(b, sizeof b,
                "full capacity\n1 1 1 %d\nx\n%g 50\ny\n%g 50\nz\n%g 110\nbackground\n1.0 0.5 1.0\nregions\n1\nr\nr\n"
                "2.0 6.0 2.0 6.0 5.0 15.0 2.0 1.0 0.0\nfaces\nr\n0.0 0.0 0.0 -1.0 0.0 0.0\ntol\n1.0E-4\n",
                order, wx, wy, wz);
  return b;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds per sweep, best of a few rounds of `reps` sweeps.
template <class F>
double time_sweeps(F&& fn, int reps) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const double t0 = now();
    for (int r = 0; r < reps; ++r) fn();
    best = std::min(best, (now() - t0) / reps);
  }
  return best;
}

double whole_run(const std::string& dir, int threads, int& passes) {
  const std::string cmd = "cd '" + dir + "' && OMP_NUM_THREADS=" + std::to_string(threads) + " '" KVAR3D_BIN
                          "' > /dev/null 2>&1";
  const double t0 = now();
  const int rc = std::system(cmd.c_str());
  const double t = now() - t0;
  const std::string out = slurp(dir + "/kvar3d.out");
  passes = 0;
  for (std::size_t p = out.find("Iterazione"); p != std::string::npos; p = out.find("Iterazione", p + 1)) ++passes;
  if (rc != 0) passes = -passes;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Deck> decks = {
      {"full-S8", full_deck(8, 10, 10, 22)},
      {"mfp-S8", full_deck(8, 50, 50, 110)},
      {"example", slurp(std::string(KVAR_SOURCE_DIR) + "/examples/kvar3d.dat")},
      {"full-S2", full_deck(2, 10, 10, 22)},
      {"full-S4", full_deck(4, 10, 10, 22)},
      {"full-S6", full_deck(6, 10, 10, 22)},
  };
  std::vector<std::string> only;
  for (int a = 1; a < argc; ++a) {  // a deck file, or the name of a built-in deck
    const std::string arg = argv[a];
    if (fs::is_regular_file(arg)) {
      decks.push_back({fs::path(arg).parent_path().filename().string(), slurp(arg)});
      only.push_back(decks.back().name);
    } else {
      only.push_back(arg);
    }
  }
  const char* isa_name[] = {"portable (SSE2)", "AVX2", "AVX-512"};
  std::printf("kernel: %s; grind time in ns per cell-direction (sweep seconds / cells / directions)\n\n",
              isa_name[best_isa()]);
  std::printf("%-9s %8s %6s %9s %9s %9s %7s %7s %9s %9s %6s\n", "deck", "cells", "dirs", "plain", "fast x1",
              "fast x2", "x1 gain", "x2 gain", "run x1 s", "run x2 s", "passes");

  const fs::path root = fs::temp_directory_path() / ("kvar_bench." + std::to_string(::getpid()));
  for (const Deck& d : decks) {
    if (!only.empty() && std::find(only.begin(), only.end(), d.name) == only.end()) continue;
    const fs::path dir = root / d.name;
    fs::create_directories(dir);
    std::ofstream(dir / "kvar3d.dat") << d.text;
    State st;
    Run run;
    run.files.dir = dir.string();
    open_files(run.files);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    set_console(run.files, devnull);
    read_deck(st, run.files);
    build_ordinates(st, run.files);
    seed(st, st.qext);
    const double cd = double(st.nx) * st.ny * st.nz * st.ndir;
    const int reps = std::max(1, int(2e7 / cd));
    PlainWork pw;
    const double plain = time_sweeps([&] { sweep_plain(st, run.files, pw); }, std::max(1, reps / 8));
    run.sweeper.threads = 1;
    const double f1 = time_sweeps([&] { sweep_fast(st, run.files, run.sweeper); }, reps);
    run.sweeper.threads = 2;
    const double f2 = time_sweeps([&] { sweep_fast(st, run.files, run.sweeper); }, reps);
    close_files(run.files);
    std::fclose(devnull);
    int p1 = 0, p2 = 0;
    const double r1 = whole_run(dir.string(), 1, p1), r2 = whole_run(dir.string(), 2, p2);
    std::printf("%-9s %8d %6d %9.3f %9.3f %9.3f %6.1fx %6.1fx %9.3f %9.3f %6d\n", d.name.c_str(),
                st.nx * st.ny * st.nz, st.ndir, plain / cd * 1e9, f1 / cd * 1e9, f2 / cd * 1e9, plain / f1,
                plain / f2, r1, r2, p1 == p2 ? p1 : -1);
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
