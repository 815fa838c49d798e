// The fast sweep against the plain one: the same bits after every sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "iterate/source.h"
#include "sweep/sweep.h"

using namespace kvar;
using kt::Deck;

namespace {

// Same bits, or both NaN: the sign and payload of a NaN depend on which
// operand of a commutative operation the compiler puts first, and no output
// shows them (a NaN prints as NaN and fails every comparison).
bool same(double x, double y) {
  return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
}

std::string diff(const State& a, const State& b) {
  struct Arr {
    const char* name;
    const Field &x, &y;
  } arrs[] = {{"phi", a.phi, b.phi},    {"fxlo", a.fxlo, b.fxlo}, {"fxhi", a.fxhi, b.fxhi}, {"fylo", a.fylo, b.fylo},
              {"fyhi", a.fyhi, b.fyhi}, {"fzlo", a.fzlo, b.fzlo}, {"fzhi", a.fzhi, b.fzhi}};
  for (const Arr& r : arrs) {
    if (r.x.size() != r.y.size()) return std::string(r.name) + ": sizes differ";
    if (std::memcmp(r.x.data(), r.y.data(), r.x.size() * sizeof(double)) != 0)
      for (std::size_t n = 0; n < r.x.size(); ++n)
        if (!same(r.x[n], r.y[n]))
          return std::string(r.name) + "[" + std::to_string(n) + "]: " + std::to_string(r.x[n]) + " vs " +
                 std::to_string(r.y[n]);
  }
  return "";
}

// What the deck and the poke do to the state before the passes.
using Poke = void (*)(State&);

// Sweeps with the plain and the fast kernel side by side and compares the
// flux and every face store after each sweep.
// A product set P x A in place of the deck's order, where P > 0.
struct Product {
  int P = 0, A = 0;
};

void compare(const std::string& name, const Deck& d, int passes, Poke poke = nullptr, Product set = {}) {
  kt::Scratch dir;
  Capacity unlimited;
  unlimited.unlimited = true;
  kt::Problem p(dir.path, d.text(), unlimited, set.P, set.A);
  build_ordinates(p.s, p.run.files);
  seed(p.s, p.s.qext);
  if (poke) poke(p.s);
  const int top = best_isa();
  PlainWork plain;
  for (int isa = 0; isa <= top; ++isa)
    for (auto [nw, nb] : {std::pair{1, 1}, {2, 1}, {3, 1}, {1, 3}, {2, 4}}) {  // workers, blocks along z
      State a = p.s, b = p.s;
      Sweeper fast;
      fast.isa = isa;
      fast.threads = nw;
      fast.zblocks = nb;
      for (int pass = 1; pass <= passes; ++pass) {
        sweep_plain(a, p.run.files, plain);
        update_source(a, a.qext);
        sweep_fast(b, p.run.files, fast);
        update_source(b, b.qext);
        const std::string why = diff(a, b);
        EXPECT_EQ(why, "") << name << ": kernel " << isa << ", " << nw << " workers, " << nb << " z blocks, pass "
                            << pass;
        if (!why.empty()) break;
      }
    }
}

Deck box(const std::string& order, const std::string& faces) {
  Deck d;
  d.sizes = "2 2 2 " + order;
  d.xint = {"2.0 3", "5.0 4"};
  d.yint = {"1.0 2", "6.0 5"};
  d.zint = {"3.0 4", "2.0 5"};
  d.background = "1.0 0.6 0.0";
  d.regions = {"0.0 2.0 0.0 1.0 0.0 3.0 2.0 1.2 1.0", "4.0 -1.5 4.0 0.0 2.0 4.0 0.05 0.01 0.0"};
  d.faces = faces;
  return d;
}

}  // namespace

TEST(FastSweep, EveryOrderAndFaceKind) {
  for (const char* order : {"2", "4", "6", "8"}) {
    compare(std::string("vacuum S") + order, box(order, "0.0 0.0 0.0 0.0 0.0 0.0"), 3);
    compare(std::string("inflow S") + order, box(order, "1.0 0.5 0.25 2.0 0.0 3.0"), 2);
    compare(std::string("all reflecting S") + order, box(order, "-1.0 -0.5 -1.0 -2.0 -1.0 -0.1"), 4);
  }
  compare("reflecting x=0 and x=X", box("8", "-1.0 -1.0 0.0 0.0 0.0 0.0"), 3);
  compare("reflecting y=0", box("8", "0.0 0.0 -1.0 0.0 0.0 0.0"), 3);
  compare("reflecting y=Y", box("8", "0.0 0.0 0.0 -1.0 0.0 0.0"), 3);
  compare("reflecting z=0 and z=Z", box("6", "0.0 0.0 0.0 0.0 -1.0 -1.0"), 3);
  compare("minus zero faces and source", box("4", "-0.0 -0.0 -0.0 -0.0 -0.0 -0.0"), 2, [](State& s) {
    for (double& v : s.src) v = -0.0;
  });
}

TEST(FastSweep, ProductSetsOfAnyDirectionsPerOctant) {
  // Octants of 1 to 24 directions: one kernel's worth, a piece of each size
  // and several pieces in a row, with inflow and with every face reflecting
  // (each direction reads its mirror's store from another piece).
  for (Product set : {Product{1, 1}, Product{1, 2}, Product{2, 2}, Product{1, 5}, Product{1, 7}, Product{3, 4},
                      Product{2, 9}, Product{4, 6}}) {
    const std::string name = std::to_string(set.P) + "x" + std::to_string(set.A);
    compare("inflow " + name, box("8", "1.0 0.5 0.25 2.0 0.0 3.0"), 2, nullptr, set);
    compare("all reflecting " + name, box("8", "-1.0 -0.5 -1.0 -2.0 -1.0 -0.1"), 3, nullptr, set);
  }
}

TEST(FastSweep, FixupsOnEveryAxis) {
  // Thick cells on one axis at a time, and on all three: the leaving value of
  // that axis goes negative.
  const char* thick[] = {"x", "y", "z", "xyz"};
  for (const char* t : thick) {
    Deck d;
    d.sizes = "1 1 1 8";
    const std::string th = "30.0 3", thin = "1.0 3";
    d.xint = {std::strchr(t, 'x') ? th : thin};
    d.yint = {std::strchr(t, 'y') ? th : thin};
    d.zint = {std::strchr(t, 'z') ? th : "1.0 4"};
    d.background = "1.0 0.5 0.0";
    d.regions = {"0.0 100.0 0.0 100.0 0.0 100.0 1.0 0.5 0.0"};
    d.faces = "1.0 0.0 2.0 0.0 3.0 -1.0";
    compare(std::string("thick along ") + t, d, 3);
  }
  Deck heavy;  // the full-size fix-up deck in small: cells one mean free path thick
  heavy.sizes = "1 1 1 8";
  heavy.xint = {"7.0 7"};
  heavy.yint = {"6.0 6"};
  heavy.zint = {"9.0 9"};
  heavy.background = "1.0 0.5 1.0";
  heavy.regions = {"2.0 4.0 2.0 4.0 2.0 5.0 2.0 1.0 0.0"};
  heavy.faces = "0.0 0.0 0.0 -1.0 0.0 0.0";
  compare("one mean free path", heavy, 3);
}

TEST(FastSweep, NegativeNonFiniteAndSingleCellAxes) {
  Deck neg = box("8", "0.0 -1.0 0.0 0.0 -1.0 0.0");
  neg.regions.push_back("0.0 7.0 0.0 7.0 3.0 9.0 -0.5 0.2 -1.0");
  compare("negative sources and cross sections", neg, 3);

  Deck huge = box("4", "0.0 0.0 -1.0 0.0 0.0 0.0");
  huge.regions.push_back("2.0 4.0 0.0 7.0 0.0 9.0 1.0E-300 0.0 1.0E308");  // overflows to infinity, then NaN
  compare("overflow to infinity and NaN", huge, 2);
  compare("NaN and infinities in the source and faces", box("8", "-1.0 0.0 -1.0 0.0 0.0 -1.0"), 2, [](State& s) {
    s.src[s.cel(2, 2, 2)] = std::numeric_limits<double>::quiet_NaN();
    s.src[s.cel(5, 6, 3)] = HUGE_VAL;
    s.src[s.cel(7, 1, 9)] = -HUGE_VAL;
    s.fxlo[s.fsx(3, 3, 2)] = HUGE_VAL;
  });

  for (const char* sizes : {"1 1 1 8", "1 1 1 4"}) {
    Deck one;
    one.sizes = sizes;
    one.xint = {"2.0 1"};
    one.yint = {"3.0 1"};
    one.zint = {"4.0 1"};
    one.background = "1.0 0.9 1.0";
    one.faces = "-1.0 -1.0 0.0 -1.0 -1.0 0.5";
    compare(std::string("one cell, S") + sizes[6], one, 3);
    one.xint = {"2.0 1"};
    one.yint = {"3.0 5"};
    one.zint = {"4.0 1"};
    compare(std::string("single-cell x and z, S") + sizes[6], one, 3);
  }
}

TEST(FastSweep, AxesLongerThanTheDefaultLimits) {
  // The layouts follow the deck's sizes: axes of 60 and 130 cells, and a
  // long thin one, S4 and S8, reflecting and fixed-inflow faces.
  Deck d;
  d.sizes = "1 2 1 4";
  d.xint = {"30.0 60"};
  d.yint = {"1.0 2", "2.0 3"};
  d.zint = {"65.0 130"};
  d.background = "1.0 0.6 0.0";
  d.regions = {"0.0 3.0 0.0 1.0 0.0 10.0 2.0 1.0 1.0"};
  d.faces = "-1.0 0.5 0.0 -1.0 0.0 -1.0";
  compare("60 x 5 x 130, S4", d, 2);
  d.sizes = "1 1 1 8";
  d.xint = {"3.0 3"};
  d.yint = {"80.0 57"};
  d.zint = {"2.0 2"};
  compare("3 x 57 x 2, S8", d, 2);
}

TEST(FastSweep, EveryWidthOfColumnGroup) {
  // Neighbouring columns go through the kernel side by side, up to eight at
  // a time, and what is left four, two or one at a time; a group's block of
  // positions along z is longer or shorter than its width, and a long one's
  // cells come and go eight steps at a time with a few left over (37 cells).
  // Rows of 8, 15, 17 and 23 give every width to one, two and three workers;
  // cells a mean free path thick give fix-ups in every group; reflecting
  // faces on x, y and z.
  for (int ny : {8, 15, 17, 23})
    for (const char* order : {"8", "4"}) {
      Deck d;
      d.sizes = std::string("1 1 1 ") + order;
      d.xint = {"4.0 4"};
      d.yint = {std::to_string(ny) + ".0 " + std::to_string(ny)};
      d.zint = {"37.0 37"};
      d.background = "1.0 0.5 0.0";
      d.regions = {"1.0 3.0 2.0 6.0 5.0 12.0 1.0 0.5 1.0"};
      d.faces = "0.0 -1.0 0.0 -1.0 -1.0 0.5";
      compare(std::to_string(ny) + " rows, S" + order, d, 3);
    }
}

TEST(FastSweep, ManyTasksAmongWorkers) {
  // Workers take a few planes of one group of rows at a time, whichever
  // worker is free: thirty planes of five groups (23 rows) give each of
  // them many tasks, whole and in blocks along z.
  Deck d;
  d.sizes = "1 1 1 4";
  d.xint = {"30.0 30"};
  d.yint = {"23.0 23"};
  d.zint = {"5.0 5"};
  d.background = "1.0 0.5 0.0";
  d.regions = {"2.0 9.0 3.0 20.0 1.0 4.0 1.0 0.5 1.0"};
  d.faces = "-1.0 0.0 0.0 -1.0 0.0 0.0";
  compare("30 x 23 x 5, S4", d, 2);
}

TEST(FastSweep, SameFilesAndConsoleForAnyThreadCount) {
  Deck d = box("8", "0.0 -1.0 0.0 -1.0 -1.0 0.5");
  d.regions.push_back("0.0 9.0 0.0 9.0 0.0 9.0 1.0 0.9 0.0");  // thick, scattering: fix-ups and many passes
  d.regions.push_back("0.0 2.0 0.0 1.0 0.0 3.0 1.0 0.9 1.0");
  std::vector<std::string> names = kt::outputs;
  std::string first;
  for (const char* n : {"1", "2", "3"}) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), d.text());
    kt::Result r = kt::run_program(dir.path, "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all = r.out;
    for (const std::string& f : names) all += "\n== " + f + "\n" + kt::slurp(dir.at(f));
    // The same run with OMP_NUM_THREADS set, and with the plain sweep.
    kt::Result t = kt::run_program(dir.path, "", std::string("OMP_NUM_THREADS=") + n);
    ASSERT_EQ(t.status, 0) << t.err;
    std::string again = t.out;
    for (const std::string& f : names) again += "\n== " + f + "\n" + kt::slurp(dir.at(f));
    EXPECT_EQ(again, all) << n << " threads";
    if (std::string(n) == "1") {
      kt::Result pl = kt::run_program(dir.path, "--sweep=plain");
      ASSERT_EQ(pl.status, 0) << pl.err;
      std::string plain = pl.out;
      for (const std::string& f : names) plain += "\n== " + f + "\n" + kt::slurp(dir.at(f));
      EXPECT_EQ(plain, all) << "the plain sweep";
    }
    if (first.empty()) first = all;
    EXPECT_EQ(all, first);
  }
}

// --kernel: every kernel the machine has gives the default run's files and
// console; one it lacks, or a name it does not know, is refused in one line
// with status 2 before anything is touched.
TEST(FastSweep, KernelChosenOnTheCommandLine) {
  Deck d = box("8", "0.0 -1.0 0.0 -1.0 -1.0 0.5");
  d.regions.push_back("0.0 9.0 0.0 9.0 0.0 9.0 1.0 0.9 0.0");
  d.regions.push_back("0.0 2.0 0.0 1.0 0.0 3.0 1.0 0.9 1.0");
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), d.text());
  auto files = [&](const kt::Result& r) {
    std::string all = r.out;
    for (const std::string& f : kt::outputs) all += "\n== " + f + "\n" + kt::slurp(dir.at(f));
    return all;
  };
  const kt::Result def = kt::run_program(dir.path, "");
  ASSERT_EQ(def.status, 0) << def.err;
  const std::string want = files(def);
  const char* names[] = {"portable", "sse2", "avx2", "avx512"};
  const int isa[] = {0, 0, 1, 2};
  for (int n = 0; n < 4; ++n) {
    const kt::Result r = kt::run_program(dir.path, std::string("--kernel=") + names[n]);
    const bool have = isa[n] <= kvar::best_isa() && kvar::kernel_named(names[n]) >= 0;
    if (!have) {
      EXPECT_EQ(r.status, 2) << names[n];
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(kvar::kernel_name(kvar::best_isa())), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << names[n] << ": " << r.err;
    EXPECT_EQ(files(r), want) << names[n];
  }
  kt::spit(dir.at("kvarxy.txt"), "an earlier run's cut\n");
  const kt::Result bad = kt::run_program(dir.path, "--kernel=avx9");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("portable, sse2, avx2 o avx512"), std::string::npos) << bad.err;
  EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")), "an earlier run's cut\n");
}

// The workers a sweep takes, from what the sweeps before measured: one
// worker is tried only when the workers were held up (another program took
// turns on their cores), and once it goes faster the other choice is tried
// again now and then.
TEST(FastSweep, WorkersFollowTheMachinesLoad) {
  State s;  // a problem big enough for every core: only its sizes matter here
  s.nx = s.ny = 40;
  s.nz = 100;
  s.ndir = 80;
  const int keep = omp_get_max_threads();
  omp_set_num_threads(2);
  struct Case {
    const char* name;
    int threads, sweeps, probed;
    double grind1, grind2, best1, best2, share2;
    int want;
    bool probe;
  } cases[] = {
      {"first sweeps: all workers", 0, 1, 0, 0, 0, 0, 0, 0, 2, false},
      {"cores to themselves: one worker never tried", 0, 2, 0, 0, 6e-10, 0, 6e-10, 0.98, 2, false},
      {"held up: one worker tried", 0, 2, 0, 0, 6e-10, 0, 6e-10, 0.5, 1, true},
      {"held up later: one worker tried", 0, 9, 0, 0, 9e-10, 0, 6e-10, 0.6, 1, true},
      {"two faster, cores free: kept, never tried again", 0, 40, 2, 9e-10, 6e-10, 9e-10, 6e-10, 0.97, 2, false},
      {"two faster, held up: one tried again after 16", 0, 18, 2, 9e-10, 8e-10, 9e-10, 6e-10, 0.6, 1, true},
      {"two faster, held up: not before 16 unless slowed", 0, 10, 2, 9e-10, 7e-10, 9e-10, 6e-10, 0.6, 2, false},
      {"two slowed by a quarter, held up: one tried after 4", 0, 7, 2, 9e-10, 8e-10, 9e-10, 6e-10, 0.6, 1, true},
      {"one faster: kept", 0, 10, 3, 9e-10, 1.2e-9, 9e-10, 6e-10, 0.5, 1, false},
      {"one faster: two tried again after 16", 0, 19, 3, 9e-10, 1.2e-9, 9e-10, 6e-10, 0.5, 2, true},
      {"one slowed by a quarter: two tried after 4", 0, 8, 3, 1.2e-9, 1.3e-9, 9e-10, 6e-10, 0.5, 2, true},
      {"workers asked for: always those", 2, 20, 2, 5e-10, 9e-10, 5e-10, 6e-10, 0.5, 2, false},
  };
  for (const Case& c : cases) {
    Sweeper sw;
    sw.threads = c.threads;
    sw.sweeps = c.sweeps;
    sw.probed = c.probed;
    sw.grind[1] = c.grind1;
    sw.grind[2] = c.grind2;
    sw.best[1] = c.best1;
    sw.best[2] = c.best2;
    sw.share[2] = c.share2;
    bool probe = !c.probe;
    EXPECT_EQ(next_workers(s, sw, probe), c.want) << c.name;
    EXPECT_EQ(probe, c.probe) << c.name;
  }
  s.nz = 2;  // a small problem: one worker, whatever the load
  Sweeper sw;
  sw.sweeps = 5;
  sw.share[2] = 0.3;
  bool probe = true;
  EXPECT_EQ(next_workers(s, sw, probe), 1);
  EXPECT_FALSE(probe);
  omp_set_num_threads(keep);
}
