// The benchmark program: every figure side by side in one run, since the
// machine is shared and absolute times drift.
//
//   kvar_bench                        every section
//   kvar_bench sweep [deck ...]       grind time of the plain and the fast sweep, 1 and 2 threads,
//                                     and whole runs (a deck name below, or a deck file)
//   kvar_bench kernels [deck ...]     grind time of every fast kernel this machine has, 1 and 2 threads
//   kvar_bench robust [N [SEED]]      N seeded random shielding decks (default 100), each run plain and
//                                     accelerated: how many end, how far apart, how many passes
//   kvar_bench iteration              plain and accelerated runs of the scattering decks
//   kvar_bench load                   the default run against one thread, with 0, 1 and 2 busy
//                                     processes beside it
//   kvar_bench rays [N]               the first collision's tracing alone on the Kobayashi decks
//                                     (N x N rays a face, default 16), the rays crossing uniform
//                                     boxes and walking cell by cell, 1 and 2 threads: rays per
//                                     second, nanoseconds a ray, and the walk's time over the boxes
//   kvar_bench errorbars              --error-bars against each deck split 4 x 4 x 4 (point_block,
//                                     the block with ld and dd), and against that plus the change
//                                     16x16 directions make: truth, estimate and their ratio
//   kvar_bench ranks                  (an MPI build) whole runs in one process and over 1 and 2
//                                     MPI ranks: time, grind time and memory per rank
//
// With KVAR_BENCH_DIR set, each deck's folder (with the files of its last
// run) is kept there, one folder a deck.
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/deck.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "run/run.h"
#include "iterate/source.h"
#include "rays/first_collision.h"
#include "sweep/sweep.h"
#include "sweep/sweep_fast.h"

using namespace kvar;
namespace fs = std::filesystem;

namespace {

struct Deck {
  std::string name, text;
  int polar = 0, azimuths = 0;  // a product set in place of the deck's order (--quadrature=PxA)
  // The command-line option that asks for it.
  std::string quadrature() const {
    return polar > 0 ? "--quadrature=" + std::to_string(polar) + "x" + std::to_string(azimuths) : "";
  }
};

// The full-capacity deck of the benchmark: widths wx, wy, wz in 50 x 50 x 110
// cells, background 1.0 c 1.0, one box region of 2.0 1.0 0.0, faces 0 0 0 -1 0 0.
std::string full_deck(int order, double wx, double wy, double wz, double c = 0.5) {
  char b[1024];
  std::snprintf(b, sizeof b,
                "full capacity\n1 1 1 %d\nx\n%g 50\ny\n%g 50\nz\n%g 110\nbackground\n1.0 %g 1.0\nregions\n1\nr\nr\n"
                "2.0 6.0 2.0 6.0 5.0 15.0 2.0 1.0 0.0\nfaces\nr\n0.0 0.0 0.0 -1.0 0.0 0.0\ntol\n1.0E-4\n",
                order, wx, wy, wz, c);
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

struct Whole {
  double seconds;
  int passes, sweeps, status;  // sweeps: the passes' and the GMRES steps'
};

// One run of the program in a folder: its time, passes and status.
Whole whole_run(const std::string& dir, const std::string& env, const std::string& args = "") {
  const std::string cmd = "cd '" + dir + "' && " + env + " '" KVAR3D_BIN "' " + args + " > /dev/null 2> err.txt";
  const double t0 = now();
  const int rc = std::system(cmd.c_str());
  const double t = now() - t0;
  const std::string out = slurp(dir + "/kvar3d.out");
  int passes = 0;
  for (std::size_t p = out.find("Iterazione"); p != std::string::npos; p = out.find("Iterazione", p + 1)) ++passes;
  // A run that ended in the Krylov iteration swept between its passes too.
  const std::string err = slurp(dir + "/err.txt"), krylov = "(GMRES con DSA): ";
  const std::size_t k = err.find(krylov);
  const int sweeps = k == std::string::npos ? passes : std::atoi(err.c_str() + k + krylov.size());
  return {t, passes, sweeps, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

fs::path folder_for(const fs::path& root, const Deck& d) {
  const fs::path dir = root / d.name;
  fs::create_directories(dir);
  std::ofstream(dir / "kvar3d.dat") << d.text;
  return dir;
}

// A deck read in-process in its folder, its ordinates built and its source
// seeded, ready to be swept; the console goes nowhere.
struct Loaded {
  State st;
  Run run;
  Sweeper sweeper;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  double cd = 0;  // cell-directions of a sweep
  int reps = 1;   // sweeps of a round: about 2e7 cell-directions
  // refine > 1: every cell of the deck split refine times along each axis.
  explicit Loaded(const fs::path& dir, const Deck& d, int refine = 1) {
    st.polar = d.polar;
    st.azimuths = d.azimuths;
    run.files.dir = dir.string();
    open_files(run.files);
    set_console(run.files, devnull);
    Capacity cap;
    cap.refine = refine;
    cap.unlimited = refine > 1;
    read_deck(st, run.files, cap);
    build_ordinates(st, run.files);
    seed(st, st.qext, nullptr);
    cd = double(st.nx) * st.ny * st.nz * st.ndir;
    reps = std::max(1, int(2e7 / cd));
  }
  ~Loaded() {
    close_files(run.files);
    std::fclose(devnull);
  }
  // Seconds per fast sweep with this kernel and these threads.
  double fast(int isa, int threads) {
    sweeper.isa = isa;
    sweeper.threads = threads;
    return time_sweeps([&] { sweep_fast(st, run.files, sweeper); }, reps);
  }
};

void sweep_section(const fs::path& root, const std::vector<Deck>& decks) {
  std::printf("== sweep: kernel %s; grind time in ns per cell-direction (sweep seconds / cells / directions)\n\n",
              kernel_name(best_isa()));
  std::printf("%-9s %8s %6s %9s %9s %9s %7s %7s %9s %9s %6s\n", "deck", "cells", "dirs", "plain", "fast x1",
              "fast x2", "x1 gain", "x2 gain", "run x1 s", "run x2 s", "passes");
  for (const Deck& d : decks) {
    const fs::path dir = folder_for(root, d);
    double plain, f1, f2, cd;
    int cells, ndir;
    {  // the files are closed before the whole runs, which would find the folder held
      Loaded l(dir, d);
      cd = l.cd;
      cells = l.st.nx * l.st.ny * l.st.nz;
      ndir = l.st.ndir;
      PlainWork pw;
      plain = time_sweeps([&] { sweep_plain(l.st, l.run.files, pw); }, std::max(1, l.reps / 8));
      f1 = l.fast(best_isa(), 1);
      f2 = l.fast(best_isa(), 2);
    }
    const Whole r1 = whole_run(dir.string(), "OMP_NUM_THREADS=1", d.quadrature()),
                r2 = whole_run(dir.string(), "OMP_NUM_THREADS=2", d.quadrature());
    std::printf("%-9s %8d %6d %9.3f %9.3f %9.3f %6.1fx %6.1fx %9.3f %9.3f %6d\n", d.name.c_str(), cells, ndir, plain / cd * 1e9, f1 / cd * 1e9, f2 / cd * 1e9, plain / f1,
                plain / f2, r1.seconds, r2.seconds, r1.passes == r2.passes ? r1.passes : -1);
    std::fflush(stdout);
  }
  std::printf("\n");
}

// The linear discontinuous sweep against diamond difference's on the same
// decks: its plain sweep, its sweep over 1 and 2 workers (the same bits),
// and the fast diamond-difference sweep with 1 and 2 threads.
void ld_section(const fs::path& root, const std::vector<Deck>& decks) {
  std::printf("== ld: grind time in ns per cell-direction, best of 3 rounds; ratio: ld x2 / dd fast x2\n\n");
  std::printf("%-9s %8s %6s %9s %9s %9s %9s %9s %7s\n", "deck", "cells", "dirs", "dd x1", "dd x2", "ld plain",
              "ld x1", "ld x2", "ratio");
  for (const Deck& d : decks) {
    Loaded l(folder_for(root, d), d);
    const double d1 = l.fast(best_isa(), 1), d2 = l.fast(best_isa(), 2);
    l.st.scheme = Scheme::ld;
    size_corners(l.st);
    seed(l.st, l.st.qext, nullptr);
    LdWork lw;
    const int reps = std::max(1, l.reps / 40);
    const double plain = time_sweeps([&] { sweep_ld(l.st, l.run.files, lw); }, reps);
    const double f1 = time_sweeps([&] { sweep_ld_fast(l.st, l.run.files, lw, 1); }, reps);
    const double f2 = time_sweeps([&] { sweep_ld_fast(l.st, l.run.files, lw, 2); }, reps);
    std::printf("%-9s %8d %6d %9.3f %9.3f %9.3f %9.3f %9.3f %6.1fx\n", d.name.c_str(), l.st.nx * l.st.ny * l.st.nz,
                l.st.ndir, d1 / l.cd * 1e9, d2 / l.cd * 1e9, plain / l.cd * 1e9, f1 / l.cd * 1e9, f2 / l.cd * 1e9,
                f2 / d2);
    std::fflush(stdout);
  }
  std::printf("\n");
}

// Every fast kernel this machine has, side by side on the same decks.
void kernels_section(const fs::path& root, const std::vector<Deck>& decks) {
  std::printf("== kernels: grind time in ns per cell-direction of each fast kernel, best of 3 rounds\n\n");
  std::printf("%-9s %-9s %5s %9s %9s\n", "deck", "kernel", "lanes", "fast x1", "fast x2");
  for (const Deck& d : decks) {
    Loaded l(folder_for(root, d), d);
    for (int isa = 0; isa <= best_isa(); ++isa) {
      const double f1 = l.fast(isa, 1), f2 = l.fast(isa, 2);
      std::printf("%-9s %-9s %5d %9.3f %9.3f\n", d.name.c_str(), kernel_name(isa), fast::lanes(isa), f1 / l.cd * 1e9,
                  f2 / l.cd * 1e9);
      std::fflush(stdout);
    }
  }
  std::printf("\n");
}

// Plain and accelerated whole runs, each deck's pair one after the other.
void iteration_section(const fs::path& root) {
  const std::vector<Deck> decks = {
      {"full-c0.5", full_deck(8, 10, 10, 22, 0.5)},
      {"thick-c0.9", full_deck(8, 50, 50, 110, 0.9)},
      {"thick-c0.99", full_deck(8, 50, 50, 110, 0.99)},
      {"thick-c0.999", full_deck(8, 50, 50, 110, 0.999)},
      {"thick2-c0.99", full_deck(8, 100, 100, 220, 0.99)},
  };
  std::printf("== iteration: S8, tol 1.0E-4, whole runs with the default threads\n\n");
  std::printf("%-13s %8s %9s %8s %9s %8s %9s\n", "deck", "plain", "plain s", "accel", "accel s", "sweeps", "time");
  std::printf("%-13s %8s %9s %8s %9s %8s %9s\n", "", "passes", "", "sweeps", "", "ratio", "ratio");
  for (const Deck& d : decks) {
    const fs::path dir = folder_for(root, d);
    const Whole p = whole_run(dir.string(), ""), a = whole_run(dir.string(), "", "--accelerate");
    std::printf("%-13s %8d %9.2f %8d %9.2f %7.1fx %8.1fx%s\n", d.name.c_str(), p.passes, p.seconds, a.sweeps, a.seconds,
                double(p.passes) / a.sweeps, p.seconds / a.seconds,
                p.status != 0 || a.status != 0 ? "  (a run ended with a status other than 0)" : "");
    std::fflush(stdout);
  }
  std::printf("\n");
}

// A random shielding-like deck: a source box in a corner, sometimes a void
// duct from it along z and an absorber slab, reflecting faces at random, c
// from 0.8 to 0.999, S4 to S8, cells of 0.5 to 2 cm, tol 1.0E-6.
std::string random_deck(std::mt19937& g) {
  auto pick = [&](std::initializer_list<double> v) { return *(v.begin() + std::uniform_int_distribution<int>(0, int(v.size()) - 1)(g)); };
  auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  const int nx = in(6, 16), ny = in(6, 16), nz = in(8, 24), src = in(2, 4);
  const double h = pick({0.5, 1.0, 2.0}), st = pick({0.3, 0.5, 1.0}), c = pick({0.8, 0.9, 0.95, 0.99, 0.999});
  const int order = int(pick({4, 6, 8}));
  std::vector<std::string> regions;
  char b[256];
  std::snprintf(b, sizeof b, "0.0 %g 0.0 %g 0.0 %g %g %g 1.0", src * h, src * h, src * h, st, st * c);
  regions.push_back(b);
  if (in(0, 9) < 6) {  // a void duct along z from the source's corner
    std::snprintf(b, sizeof b, "%g -%g %g 0.0 %g %g 0.0 0.0 0.0", (src - 1) * h, 0.8 * h, (src - 1) * h, src * h, nz * h);
    regions.push_back(b);
  }
  if (in(0, 9) < 3) {  // an absorber slab across the mesh
    const int k = in(src + 1, nz - 1);
    std::snprintf(b, sizeof b, "0.0 %g 0.0 %g %g %g %g 0.0 0.0", nx * h, ny * h, k * h, (k + 1) * h, 5 * st);
    regions.push_back(b);
  }
  std::ostringstream d;
  d << "random shielding deck\n1 1 1 " << order << "\nx\n" << nx * h << " " << nx << "\ny\n" << ny * h << " " << ny
    << "\nz\n" << nz * h << " " << nz << "\nbackground\n" << st << " " << st * c << " 0.0\nregions\n" << regions.size()
    << "\nr\nr\n";
  for (const std::string& r : regions) d << r << "\n";
  d << "faces\nf\n";
  for (int f = 0; f < 6; ++f) d << (f % 2 == 0 && in(0, 1) ? "-1.0 " : "0.0 ");
  d << "\ntol\n1.0E-6\n";
  return d.str();
}

// The nine cut files' values, in file order.
std::vector<double> cut_values(const fs::path& dir) {
  std::vector<double> v;
  for (const char* f : {"kvarxy", "kvarxz", "kvaryz", "kvarxy1", "kvarxz1", "kvaryz1", "kvarxy2", "kvarxz2", "kvaryz2"}) {
    std::ifstream in(dir / (std::string(f) + ".txt"));
    double a, b, c;
    while (in >> a >> b >> c) v.push_back(c);
  }
  return v;
}

// The largest |a - b| over the values.
double distance(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || b.empty()) return HUGE_VAL;
  double m = 0;
  for (std::size_t n = 0; n < a.size(); ++n) m = std::max(m, std::fabs(a[n] - b[n]));
  return m;
}

// Each deck run plain and accelerated (at most 5,000 passes each), and the
// plain run again at tol 1.0E-10 as the converged answer where it converges.
void robust_section(const fs::path& root, int count, unsigned seed) {
  std::printf("== robust: %d random shielding decks (seed %u), tol 1.0E-6, plain and --accelerate, at most 5000\n"
              "   passes each; distance: the largest absolute difference of a cut value from the plain run\n"
              "   converged to 1.0E-10 (the stopping test is on the absolute change, tol 1.0E-6)\n\n", count, seed);
  std::mt19937 g(seed);
  int plain_end = 0, accel_end = 0, both = 0, far = 0;
  std::vector<double> dist_plain, dist_accel;
  long passes_plain = 0, passes_accel = 0;
  for (int n = 0; n < count; ++n) {
    const Deck d{"robust" + std::to_string(n), random_deck(g)};
    const fs::path dir = folder_for(root, d);
    const Whole p = whole_run(dir.string(), "", "--max-passes=5000");
    const std::vector<double> plain = cut_values(dir);
    const Whole a = whole_run(dir.string(), "", "--accelerate --max-passes=5000");
    const std::vector<double> accel = cut_values(dir);
    std::string tight = d.text;
    tight.replace(tight.rfind("1.0E-6"), 6, "1.0E-10");
    std::ofstream(dir / "kvar3d.dat") << tight;
    const Whole t = whole_run(dir.string(), "", "--max-passes=5000");
    const std::vector<double> ref = cut_values(dir);
    plain_end += p.status == 0;
    accel_end += a.status == 0;
    const double dp = t.status == 0 && p.status == 0 ? distance(plain, ref) : -1;
    const double da = t.status == 0 && a.status == 0 ? distance(accel, ref) : -1;
    if (dp >= 0 && da >= 0) {
      ++both;
      dist_plain.push_back(dp);
      dist_accel.push_back(da);
      passes_plain += p.passes;
      passes_accel += a.sweeps;
      far += da > std::max(10 * dp, 1e-5);
    }
    std::printf("%-9s plain %d (%5d passes, %.2e)  accelerated %d (%5d sweeps, %.2e)  converged to 1E-10: %s\n",
                d.name.c_str(), p.status, p.passes, dp, a.status, a.sweeps, da, t.status == 0 ? "yes" : "no");
    std::fflush(stdout);
  }
  std::sort(dist_plain.begin(), dist_plain.end());
  std::sort(dist_accel.begin(), dist_accel.end());
  auto q = [](const std::vector<double>& v, double f) { return v.empty() ? -1.0 : v[std::size_t(f * double(v.size() - 1))]; };
  std::printf("\nended with status 0: plain %d of %d, accelerated %d of %d\n", plain_end, count, accel_end, count);
  std::printf("where both ended and the plain run converges to 1E-10 (%d decks): passes %ld plain, sweeps %ld accelerated;\n"
              "  distance plain median %.2e, worst %.2e; accelerated median %.2e, worst %.2e;\n"
              "  accelerated further than ten times the plain run's distance (and 1E-5): %d\n\n",
              both, passes_plain, passes_accel, q(dist_plain, 0.5), q(dist_plain, 1), q(dist_accel, 0.5),
              q(dist_accel, 1), far);
}

// Busy processes beside the runs: each spins on a core until it is killed.
std::vector<pid_t> start_busy(int n) {
  std::vector<pid_t> pids;
  for (int k = 0; k < n; ++k) {
    const pid_t p = ::fork();
    if (p == 0) {
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
    }
    pids.push_back(p);
  }
  return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void load_section(const fs::path& root) {
  const std::vector<Deck> decks = {
      {"example", slurp(std::string(KVAR_SOURCE_DIR) + "/examples/kvar3d.dat")},
      {"full-S8", full_deck(8, 10, 10, 22)},
  };
  std::printf("== load: whole runs, median of 7 (seconds), default threads against OMP_NUM_THREADS=1,\n"
              "   runs of the two alternating, with busy processes that spin beside them\n\n");
  std::printf("%-9s %6s %10s %10s %8s\n", "deck", "busy", "default", "1 thread", "ratio");
  for (int busy : {0, 1, 2})
    for (const Deck& d : decks) {
      const fs::path dir = folder_for(root, d);
      const std::vector<pid_t> pids = start_busy(busy);
      std::vector<double> def, one;
      for (int r = 0; r < 7; ++r) {
        def.push_back(whole_run(dir.string(), "").seconds);
        one.push_back(whole_run(dir.string(), "OMP_NUM_THREADS=1").seconds);
      }
      stop_busy(pids);
      const double a = median(def), b = median(one);
      std::printf("%-9s %6d %10.3f %10.3f %7.2fx\n", d.name.c_str(), busy, a, b, a / b);
      std::fflush(stdout);
    }
  std::printf("\n");
}

void rays_section(const fs::path& root, int n) {
  std::printf("== rays: the uncollided flux traced to every cell centre (--first-collision=%d), best of 3,\n"
              "   the rays crossing uniform boxes of cells and walking cell by cell (--trace=cells), one\n"
              "   thread and two; the counts are the same for any thread count\n\n", n);
  std::printf("%-12s %8s %6s %11s %13s %7s %9s %9s %9s %7s\n", "deck", "cells", "way", "rays", "steps", "threads",
              "seconds", "Mrays/s", "ns/ray", "walk/box");
  const std::string dir = std::string(KVAR_SOURCE_DIR) + "/examples/kobayashi/";
  for (const char* name : {"p1i_uniform", "p2i_uniform", "p3i_uniform"}) {
    const Deck d{name, slurp(dir + name + ".dat")};
    Loaded l(folder_for(root, d), d);
    std::vector<std::string> said;
    l.run.files.said = &said;
    double boxes[3] = {0, 0, 0};
    for (const bool cells : {false, true})
      for (int threads : {1, 2}) {
        double best = HUGE_VAL;
        long long rays = 0, steps = 0;
        l.run.set.trace_cells = cells;
        for (int r = 0; r < 3; ++r) {
          omp_set_num_threads(threads);
          said.clear();
          const double t0 = now();
          (void)uncollided_flux(l.st, n, 2, l.run);
          best = std::min(best, now() - t0);
          // The report: "... in C celle, N x N direzioni per faccia: R raggi, S passi ..."
          const std::string& t = said.back();
          const std::size_t p = t.find("faccia: ");
          std::sscanf(t.c_str() + p + 8, "%lld raggi, %lld passi", &rays, &steps);
        }
        if (!cells) boxes[threads] = best;
        char ratio[16] = "";
        if (cells) std::snprintf(ratio, sizeof ratio, "%.1f", best / boxes[threads]);
        std::printf("%-12s %8zu %6s %11lld %13lld %7d %9.3f %9.2f %9.1f %7s\n", name, l.st.cells(), cells ? "cells" : "boxes",
                    rays, steps, threads, best, rays / best / 1e6, best * threads / double(rays) * 1e9, ratio);
        std::fflush(stdout);
      }
  }
  omp_set_num_threads(omp_get_num_procs());
  std::printf("\n");

  // The cost per cell as the mesh is refined: far from the source the flux
  // is a volume sum over Gauss points of the source, a few dozen rays a cell
  // whatever the mesh; near it (and where materials cut the view) the rays
  // toward the source's faces.
  std::printf("== rays, scaling: the tracing with every cell split 1, 2 and 4 times along each axis, two\n"
              "   threads, one run each: microseconds per cell and rays per cell\n\n");
  std::printf("%-12s %6s %9s %11s %9s %10s %10s\n", "deck", "split", "cells", "rays", "seconds", "us/cell", "rays/cell");
  const std::string shields = std::string(KVAR_SOURCE_DIR) + "/examples/shields/";
  const std::pair<const char*, std::string> scaled[] = {{"point_block", shields + "point_block.dat"},
                                                        {"p1i_uniform", dir + "p1i_uniform.dat"},
                                                        {"p2i_uniform", dir + "p2i_uniform.dat"},
                                                        {"p3i_uniform", dir + "p3i_uniform.dat"}};
  for (const auto& [name, path] : scaled)
    for (int split : {1, 2, 4}) {
      const Deck d{std::string(name) + "_x" + std::to_string(split), slurp(path)};
      Loaded l(folder_for(root, d), d, split);
      std::vector<std::string> said;
      l.run.files.said = &said;
      omp_set_num_threads(2);
      const double t0 = now();
      (void)uncollided_flux(l.st, n, 2, l.run);
      const double t = now() - t0;
      long long rays = 0, steps = 0;
      const std::string& text = said.back();
      std::sscanf(text.c_str() + text.find("faccia: ") + 8, "%lld raggi, %lld passi", &rays, &steps);
      const double cells = double(l.st.cells());
      std::printf("%-12s %6d %9.0f %11lld %9.2f %10.2f %10.1f\n", name, split, cells, rays, t, t / cells * 1e6,
                  double(rays) / cells);
      std::fflush(stdout);
    }
  omp_set_num_threads(omp_get_num_procs());
  std::printf("\n");
}

#if defined(KVAR_MPI)
// A figure from a --summary text: the number after `key`.
double after(const std::string& text, const std::string& key) {
  const std::size_t p = text.find(key);
  return p == std::string::npos ? -1 : std::strtod(text.c_str() + p + key.size(), nullptr);
}

#endif

void ranks_section(const fs::path& root) {
#if defined(KVAR_MPI)
  std::printf("== ranks: whole runs with --summary, best of 3: one process (1 and 2 threads) and mpirun -np 1, 2;\n"
              "   total and sweep seconds, grind time over the whole mesh, peak memory of the largest rank; then\n"
              "   full-S8 with --scheme=ld --accelerate (GMRES, its diffusion solve by hypre over ranks)\n\n");
  std::printf("%-9s %-22s %8s %8s %9s %9s\n", "deck", "run", "total s", "sweeps s", "grind ns", "MB/rank");
  const std::vector<Deck> decks = {{"full-S8", full_deck(8, 10, 10, 22)},
                                   {"mfp-S8", full_deck(8, 50, 50, 110)}};
  const std::string mpi = "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 '" KVAR_MPIEXEC "' -np ";
  struct Way {
    const char* name;
    std::string env;
  } ways[] = {{"1 process, 1 thread", "OMP_NUM_THREADS=1"},
              {"1 process, 2 threads", "OMP_NUM_THREADS=2"},
              {"mpirun -np 1", mpi + "1"},
              {"mpirun -np 2", mpi + "2"}};
  const std::pair<const Deck*, std::string> runs[] = {
      {&decks[0], ""}, {&decks[1], ""}, {&decks[0], " --scheme=ld --accelerate"}};
  for (const auto& [dp, args] : runs) {
    const Deck& d = *dp;
    const fs::path dir = folder_for(root, d);
    for (const Way& w : ways) {
      double total = 1e30, sweeps = 1e30, grind = 1e30, mb = 0;
      for (int r = 0; r < 3; ++r) {
        const std::string cmd = "cd '" + dir.string() + "' && " + w.env + " '" KVAR3D_BIN "' --summary" + args +
                                " > /dev/null 2> summary.txt";
        if (std::system(cmd.c_str()) != 0) std::printf("(a run ended with a status other than 0)\n");
        const std::string s = slurp((dir / "summary.txt").string());
        total = std::min(total, after(s, "s, totale "));
        sweeps = std::min(sweeps, after(s, "(spazzate "));
        grind = std::min(grind, after(s, "grind time: "));
        mb = std::max(mb, s.find(" a ") != std::string::npos && s.find("per processo") != std::string::npos
                              ? after(s.substr(s.find("per processo")), " a ")
                              : after(s, "memoria di picco: "));
      }
      std::printf("%-9s %-22s %8.3f %8.3f %9.3f %9.1f\n", (d.name + (args.empty() ? "" : " ld")).c_str(), w.name,
                  total, sweeps, grind, mb);
      std::fflush(stdout);
    }
  }
  // The pipeline against its model. Over a grid of px x py parts an octant
  // takes nb + S block steps (S = px + py - 2 fill and drain), and a block of
  // h = nz / nb planes costs about h + W - 1 (the kernel sweeps W columns side
  // by side, each a cell behind the one before): the part of the time spent
  // sweeping is E = nb / (nb + S) x nz / (nz + nb (W - 1)), and R ranks sweep
  // at g1 / (R E), g1 the grind time of one process with one block. The model
  // charges every octant its own fill and drain: where two octants in a row
  // go the same way across the grid the second starts as the first drains,
  // so with few blocks the runs beat it.
  const int W = kvar::fast::lanes(kvar::best_isa()), nbd = pipeline_blocks(1, 110, W);
  std::printf("\n   the pipeline on full-S8 (1 x 2 parts, S = 1, nz = 110, W = %d) against blocks along z: grind time\n"
              "   (ns) of one process and one thread with nb blocks (the cost of the blocks alone), of 2 ranks, and\n"
              "   of 2 ranks as the model E = nb/(nb + S) x nz/(nz + nb (W - 1)) gives it, g1 / (2 E), best of 5;\n"
              "   the default is %d blocks\n\n",
              W, nbd);
  std::printf("%6s %6s %12s %10s %8s %10s\n", "blocks", "planes", "1 proc 1 th", "2 ranks", "model E", "model 2r");
  const fs::path dir = folder_for(root, decks[0]);
  auto grind_of = [&](const std::string& env, const std::string& args) {
    double g = 1e30;
    for (int r = 0; r < 5; ++r) {
      const std::string cmd = "cd '" + dir.string() + "' && " + env + " '" KVAR3D_BIN "' --summary " + args +
                              " > /dev/null 2> summary.txt";
      if (std::system(cmd.c_str()) != 0) std::printf("(a run ended with a status other than 0)\n");
      g = std::min(g, after(slurp((dir / "summary.txt").string()), "grind time: "));
    }
    return g;
  };
  const double g1 = grind_of("OMP_NUM_THREADS=1", "--zblocks=1");
  std::vector<int> counts = {1, 2, 4, 10, 27, 110};
  if (std::find(counts.begin(), counts.end(), nbd) == counts.end()) counts.push_back(nbd);
  std::sort(counts.begin(), counts.end());
  for (int nb : counts) {
    const std::string z = "--zblocks=" + std::to_string(nb);
    const double one = nb == 1 ? g1 : grind_of("OMP_NUM_THREADS=1", z), two = grind_of(mpi + "2", z);
    const double E = double(nb) / (nb + 1) * 110.0 / (110.0 + nb * (W - 1));
    std::printf("%6d %6.1f %12.3f %10.3f %8.3f %10.3f\n", nb, 110.0 / nb, one, two, E, g1 / (2 * E));
    std::fflush(stdout);
  }
  std::printf("\n");
#else
  (void)root;
  std::printf("== ranks: this benchmark was built without MPI (cmake -DKVAR_MPI=ON)\n\n");
#endif
}

}  // namespace

// A deck with every interval's cells multiplied by `split` and tol set to
// `tol`: the interval lines follow line 2's counts, tol is its last number.
std::string split_deck(const std::string& text, int split, const std::string& tol) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::istringstream sizes(lines.at(1));
  int n[3];
  sizes >> n[0] >> n[1] >> n[2];
  std::size_t at = 2;
  for (int a = 0; a < 3; ++a) {
    ++at;  // the axis' comment line
    for (int i = 0; i < n[a]; ++i, ++at) {
      std::istringstream iv(lines.at(at));
      std::string width;
      long cells = 0;
      iv >> width >> cells;
      lines[at] = width + " " + std::to_string(cells * split);
    }
  }
  for (std::size_t l = lines.size(); l-- > 0;)
    if (lines[l].find_first_not_of(" \t\r") != std::string::npos) {
      lines[l] = tol;
      break;
    }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A cell field of an ASCII kvar3d.vtk, x fastest, and the cell counts.
std::vector<double> vtk_cells(const std::string& path, const std::string& name, int n[3]) {
  const std::string t = slurp(path);
  std::istringstream dims(t.substr(t.find("DIMENSIONS ") + 11));
  for (int a = 0; a < 3; ++a) {
    dims >> n[a];
    --n[a];
  }
  const std::string head = "SCALARS " + name + " double 1\nLOOKUP_TABLE default\n";
  std::istringstream v(t.substr(t.find(head) + head.size()));
  std::vector<double> out(static_cast<std::size_t>(n[0]) * static_cast<std::size_t>(n[1]) * static_cast<std::size_t>(n[2]));
  for (double& x : out) v >> x;
  return out;
}

void errorbars_section(const fs::path& root) {
  std::printf("== errorbars: --error-bars against two truths, converged to tol 1.0E-6 as the run: the mesh's\n"
              "   (the deck split 4 x 4 x 4, the same directions) and the mesh's and the directions' (that\n"
              "   plus the change the product set 16x16 makes on the deck's mesh). The true error in %% of\n"
              "   the truth, the estimate in %% of the answer and their ratio at the far corner, the far-face\n"
              "   centre and the far face's worst cell; cells said under 1 %% where the truth is over 5 %%\n"
              "   (of the cells above 1E-6 of the largest)\n\n");
  std::printf("%-10s %-4s %-6s %-22s %-22s %-18s %6s %9s\n", "deck", "way", "truth", "truth %", "estimate %",
              "estimate / truth", "under", "seconds");
  const std::string shields = std::string(KVAR_SOURCE_DIR) + "/examples/shields/";
  struct Case {
    const char* deck;
    const char* way;
    std::string options, truth;  // the options of both runs; the truth's scheme
  } cases[] = {{"point_block", "dd", "--accelerate --relative", "--scheme=dd"},
               {"block", "ld", "--first-collision --accelerate --relative --scheme=ld", "--scheme=ld"},
               {"block", "dd", "--first-collision --accelerate --relative --scheme=dd", "--scheme=ld"}};
  for (const Case& c : cases) {
    const std::string text = slurp(shields + c.deck + ".dat");
    const Deck coarse{std::string(c.deck) + "-" + c.way, split_deck(text, 1, "1.0E-6")};
    const Deck fine{std::string(c.deck) + "-truth", split_deck(text, 4, "1.0E-6")};
    const fs::path cd = folder_for(root, coarse), fd = folder_for(root, fine);
    if (!fs::exists(fd / "kvar3d.vtk") || slurp((fd / "options").string()) != c.truth) {
      const std::string base = c.options.substr(0, c.options.find(" --scheme="));
      whole_run(fd.string(), "", base + " " + c.truth + " --vtk --no-limits");
      std::ofstream(fd / "options") << c.truth;
    }
    const Whole w = whole_run(cd.string(), "", c.options + " --error-bars");
    int n[3], m[3], a[3];
    const std::vector<double> phi = vtk_cells((cd / "kvar3d.vtk").string(), "phi", n);
    const std::vector<double> em = vtk_cells((cd / "kvar3d.vtk").string(), "err_mesh", n);
    const std::vector<double> ed = vtk_cells((cd / "kvar3d.vtk").string(), "err_dirs", n);
    const std::vector<double> ei = vtk_cells((cd / "kvar3d.vtk").string(), "err_iter", n);
    const std::vector<double> ref = vtk_cells((fd / "kvar3d.vtk").string(), "phi", m);
    // The deck's mesh with 16x16 directions, in a folder of its own.
    const Deck dirs{std::string(c.deck) + "-" + c.way + "-16x16", text};
    const fs::path ad = folder_for(root, dirs);
    if (!fs::exists(ad / "kvar3d.vtk") || slurp((ad / "options").string()) != c.options) {
      whole_run(ad.string(), "", c.options + " --quadrature=16x16 --vtk");
      std::ofstream(ad / "options") << c.options;
    }
    const std::vector<double> phi16 = vtk_cells((ad / "kvar3d.vtk").string(), "phi", a);
    // The truth: the fine flux averaged over each coarse cell's 4 x 4 x 4 cells.
    const auto cell = [&](int i, int j, int k) { return std::size_t(i) + std::size_t(n[0]) * (std::size_t(j) + std::size_t(n[1]) * std::size_t(k)); };
    std::vector<double> mesh(phi.size(), 0.0);
    for (int k = 0; k < m[2]; ++k)
      for (int j = 0; j < m[1]; ++j)
        for (int i = 0; i < m[0]; ++i)
          mesh[cell(i / 4, j / 4, k / 4)] += ref[std::size_t(i) + std::size_t(m[0]) * (std::size_t(j) + std::size_t(m[1]) * std::size_t(k))] / 64;
    std::vector<double> both(mesh);
    for (std::size_t q = 0; q < both.size(); ++q) both[q] += phi16[q] - phi[q];
    for (const auto& [name, tr] : {std::pair<const char*, const std::vector<double>*>{"mesh", &mesh}, {"both", &both}}) {
      const std::vector<double>& truth = *tr;
      double top = 0;
      for (double v : truth) top = std::max(top, std::fabs(v));
      long under = 0;
      for (std::size_t q = 0; q < phi.size(); ++q) {
        const double est = em[q] + ed[q] + ei[q];
        under += std::fabs(truth[q]) > 1e-6 * top && est < 0.01 * std::fabs(phi[q]) &&
                 std::fabs(phi[q] - truth[q]) > 0.05 * std::fabs(truth[q]);
      }
      // The far face z = Z: its corner, its centre and its worst cell.
      const int k = n[2] - 1;
      int wi = 0, wj = 0;
      double worst = -1;
      for (int j = 0; j < n[1]; ++j)
        for (int i = 0; i < n[0]; ++i) {
          const double e = std::fabs(phi[cell(i, j, k)] / truth[cell(i, j, k)] - 1);
          if (e > worst) worst = e, wi = i, wj = j;
        }
      const std::size_t at[3] = {cell(n[0] - 1, n[1] - 1, k), cell(n[0] / 2, n[1] / 2, k), cell(wi, wj, k)};
      char t[3][64] = {"", "", ""};
      for (int p = 0; p < 3; ++p) {
        const std::size_t q = at[p];
        const double tru = std::fabs(phi[q] - truth[q]), est = em[q] + ed[q] + ei[q];
        const char* sep = p ? " / " : "";
        std::snprintf(t[0] + std::strlen(t[0]), 64 - std::strlen(t[0]), "%s%.1f", sep, 100 * tru / std::fabs(truth[q]));
        std::snprintf(t[1] + std::strlen(t[1]), 64 - std::strlen(t[1]), "%s%.1f", sep, 100 * est / std::fabs(phi[q]));
        std::snprintf(t[2] + std::strlen(t[2]), 64 - std::strlen(t[2]), "%s%.2g", sep, est / tru);
      }
      std::printf("%-10s %-4s %-6s %-22s %-22s %-18s %6ld %9.2f\n", c.deck, c.way, name, t[0], t[1], t[2], under, w.seconds);
      std::fflush(stdout);
    }
  }
  std::printf("\n");
}

int main(int argc, char** argv) {
  std::vector<Deck> decks = {
      {"full-S8", full_deck(8, 10, 10, 22)},
      {"mfp-S8", full_deck(8, 50, 50, 110)},
      {"example", slurp(std::string(KVAR_SOURCE_DIR) + "/examples/kvar3d.dat")},
      {"full-S2", full_deck(2, 10, 10, 22)},
      {"full-S4", full_deck(4, 10, 10, 22)},
      {"full-S6", full_deck(6, 10, 10, 22)},
      {"full-4x6", full_deck(8, 10, 10, 22), 4, 6},
      {"full-8x12", full_deck(8, 10, 10, 22), 8, 12},
  };
  std::vector<std::string> sections, only;
  int robust_count = 100, rays_n = 16;
  unsigned robust_seed = 1;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "sweep" || arg == "kernels" || arg == "iteration" || arg == "load" || arg == "ranks" || arg == "ld" ||
        arg == "errorbars") {
      sections.push_back(arg);
    } else if (arg == "rays") {
      sections.push_back(arg);
      if (a + 1 < argc && std::isdigit((unsigned char)argv[a + 1][0])) rays_n = std::atoi(argv[++a]);
    } else if (arg == "robust") {
      sections.push_back(arg);
      if (a + 1 < argc && std::isdigit((unsigned char)argv[a + 1][0])) robust_count = std::atoi(argv[++a]);
      if (a + 1 < argc && std::isdigit((unsigned char)argv[a + 1][0])) robust_seed = unsigned(std::atol(argv[++a]));
    } else if (fs::is_regular_file(arg)) {  // a deck file for the sweep section
      decks.push_back({fs::path(arg).parent_path().filename().string(), slurp(arg)});
      only.push_back(decks.back().name);
    } else {
      only.push_back(arg);
    }
  }
  if (sections.empty()) sections = {"sweep", "kernels", "iteration", "load", "rays", "ranks"};
  if (!only.empty()) {
    std::vector<Deck> picked;
    for (const Deck& d : decks)
      if (std::find(only.begin(), only.end(), d.name) != only.end()) picked.push_back(d);
    decks = picked;
  }
  // KVAR_BENCH_DIR keeps the decks and the runs' files there; by default
  // they go in a scratch folder removed at the end.
  const char* keep = std::getenv("KVAR_BENCH_DIR");
  const fs::path root = keep && *keep ? fs::path(keep) : fs::temp_directory_path() / ("kvar_bench." + std::to_string(::getpid()));
  for (const std::string& s : sections) {
    if (s == "sweep") sweep_section(root, decks);
    if (s == "kernels") kernels_section(root, decks);
    if (s == "ld") ld_section(root, decks);
    if (s == "iteration") iteration_section(root);
    if (s == "load") load_section(root);
    if (s == "rays") rays_section(root, rays_n);
    if (s == "ranks") ranks_section(root);
    if (s == "robust") robust_section(root, robust_count, robust_seed);
    if (s == "errorbars") errorbars_section(root);
  }
  if (!(keep && *keep)) fs::remove_all(root);
  return 0;
}
