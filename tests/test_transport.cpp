// The sweep, the source update and the source iteration.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "common.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "iterate/source.h"
#include "sweep/sweep.h"

using namespace kvar;
using kt::Deck;

namespace {

// A deck read in a scratch folder of its own, its ordinate set built.
struct Case {
  kt::Scratch dir;
  kt::Problem p;
  State& s;
  explicit Case(const Deck& d) : p(dir.path, d.text()), s(p.s) { build_ordinates(s, p.run.files); }
  Case& solve() {
    source_iteration(s, p.run, p.sweeper);
    return *this;
  }
  void sweep() { kvar::sweep(s, p.run.files, p.sweeper); }
  double phi(int i, int j, int k) const { return p.phi(i, j, k); }
  const Record& rec() const { return p.run.rec; }
};

// A cube of n cells a side and width a, uniform material.
Deck cube(int n, double a, const std::string& order, const std::string& mat) {
  Deck d;
  d.sizes = "1 1 1 " + order;
  const std::string iv = std::to_string(a) + " " + std::to_string(n);
  d.xint = d.yint = d.zint = {iv};
  d.background = mat;
  return d;
}

}  // namespace

TEST(Transport, TransparentBoxKeepsTheInflow) {
  for (const char* order : {"2", "4", "6", "8"})
    for (double c : {1.0, 0.3, 2.5}) {
      Deck d = cube(3, 2.0, order, "0.0 0.0 0.0");
      const std::string f = std::to_string(c);
      d.faces = f + " " + f + " " + f + " " + f + " " + f + " " + f;
      Case t(d);
      t.solve();
      auto phi = [&](int i, int j, int k) { return t.phi(i, j, k); };
      for (int k = 1; k <= 3; ++k)
        for (int j = 1; j <= 3; ++j)
          for (int i = 1; i <= 3; ++i) EXPECT_NEAR(phi(i, j, k), c, 1e-14 * c) << order << " " << c;
      if (std::string(order) == "2" && c == 1.0) {  // powers of two all the way: exact
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(phi(i, 2, 3), 1.0);
      }
    }
}

TEST(Transport, InfiniteMediumByReflection) {
  for (const char* order : {"2", "4", "8"}) {
    Deck d = cube(2, 3.0, order, "1.0 0.6 2.0");
    d.faces = "-1.0 -1.0 -1.0 -1.0 -1.0 -1.0";
    d.tol = "1.0E-12";
    Case t(d);
    t.solve();
    auto phi = [&](int i, int j, int k) { return t.phi(i, j, k); };
    EXPECT_TRUE(t.rec().converged);
    for (int k = 1; k <= 2; ++k)
      for (int j = 1; j <= 2; ++j)
        for (int i = 1; i <= 2; ++i) EXPECT_NEAR(phi(i, j, k), 2.0 / (1.0 - 0.6), 1e-10) << order;
  }
}

TEST(Transport, SymmetricProblemHasSymmetricFlux) {
  Deck d;
  d.sizes = "2 2 1 8";
  d.xint = d.yint = {"1.0 2", "4.0 5"};
  d.zint = {"3.0 4"};
  d.background = "1.0 0.7 0.0";
  d.regions = {"0.0 1.0 0.0 1.0 0.0 3.0 1.0 0.7 1.0", "3.0 -1.5 3.0 0.0 0.0 3.0 0.1 0.0 0.0"};
  d.faces = "0.0 0.0 0.0 0.0 -1.0 0.5";
  d.tol = "1.0E-11";
  Case t(d);
  t.solve();
  auto phi = [&](int i, int j, int k) { return t.phi(i, j, k); };
  for (int k = 1; k <= 4; ++k)
    for (int j = 1; j <= 7; ++j)
      for (int i = 1; i <= 7; ++i) EXPECT_NEAR(phi(i, j, k), phi(j, i, k), 1e-12 * phi(i, j, k)) << i << j << k;
}

TEST(Transport, ReflectingFaceEqualsTheDoubledProblem) {
  // A slab of width 2L with vacuum on both sides against one of width L
  // reflecting at its middle, along each axis in turn.
  for (int axis = 0; axis < 3; ++axis) {
    Deck full;
    full.sizes = "1 1 1 4";
    full.xint = full.yint = full.zint = {"4.0 3"};
    std::vector<std::string>* iv[3] = {&full.xint, &full.yint, &full.zint};
    *iv[axis] = {"10.0 8"};
    full.background = "1.0 0.5 0.3";
    full.tol = "1.0E-12";
    Deck half = full;
    std::vector<std::string>* hv[3] = {&half.xint, &half.yint, &half.zint};
    *hv[axis] = {"5.0 4"};
    std::string faces[6] = {"0.0", "0.0", "0.0", "0.0", "0.0", "0.0"};
    faces[2 * axis + 1] = "-1.0E-30";
    half.faces = faces[0] + " " + faces[1] + " " + faces[2] + " " + faces[3] + " " + faces[4] + " " + faces[5];
    std::vector<double> a, b;
    {
      Case t(full);
      t.solve();
      auto phi = [&](int i, int j, int k) { return t.phi(i, j, k); };
      for (int c = 1; c <= 4; ++c) a.push_back(axis == 0 ? phi(c, 2, 2) : axis == 1 ? phi(2, c, 2) : phi(2, 2, c));
      for (int c = 1; c <= 4; ++c)  // and the far half mirrors the near one
        EXPECT_NEAR(a[std::size_t(c - 1)], axis == 0 ? phi(9 - c, 2, 2) : axis == 1 ? phi(2, 9 - c, 2) : phi(2, 2, 9 - c),
                    1e-9);
    }
    {
      Case t(half);
      t.solve();
      auto phi = [&](int i, int j, int k) { return t.phi(i, j, k); };
      for (int c = 1; c <= 4; ++c) b.push_back(axis == 0 ? phi(c, 2, 2) : axis == 1 ? phi(2, c, 2) : phi(2, 2, c));
    }
    for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(a[c], b[c], 1e-9) << "axis " << axis << " cell " << c + 1;
  }
}

TEST(Transport, TwoProblemsLiveSideBySide) {
  // Two decks of different sizes and orders in one process, swept in turns,
  // each with its own state and run context: each gives what it gives alone.
  Deck d1 = cube(5, 4.0, "8", "1.0 0.7 1.0");
  d1.faces = "-1.0 0.0 0.0 0.5 0.0 -1.0";
  Deck d2 = kt::Deck();
  d2.sizes = "1 1 1 4";
  d2.xint = {"9.0 9"};
  d2.yint = {"2.0 3"};
  d2.zint = {"12.0 7"};
  d2.background = "2.0 1.5 0.5";
  auto passes = [](Case& t, int n) {
    seed(t.s, t.s.qext);
    for (int p = 0; p < n; ++p) {
      t.sweep();
      update_source(t.s, t.s.qext);
    }
  };
  Case a(d1), b(d2), alone1(d1), alone2(d2);
  seed(a.s, a.s.qext);
  seed(b.s, b.s.qext);
  for (int p = 0; p < 6; ++p) {
    a.sweep();
    update_source(a.s, a.s.qext);
    b.sweep();
    update_source(b.s, b.s.qext);
  }
  passes(alone1, 6);
  passes(alone2, 6);
  EXPECT_EQ(a.s.phi, alone1.s.phi);
  EXPECT_EQ(b.s.phi, alone2.s.phi);
  EXPECT_EQ(a.s.fxhi, alone1.s.fxhi);
  EXPECT_NE(a.s.phi.size(), b.s.phi.size());
  // And each whole iteration, run one after the other in the same process.
  EXPECT_TRUE(a.solve().rec().converged);
  EXPECT_TRUE(b.solve().rec().converged);
  EXPECT_EQ(a.rec().iter, Case(d1).solve().rec().iter);
}

TEST(Transport, FixupSwitchesOnlyTheOffendingAxis) {
  // One unit cell, S2, a thick absorber lit from x = 0 only.
  Deck d = cube(1, 1.0, "2", "10.0 0.0 0.0");
  d.faces = "1.0 0.0 0.0 0.0 0.0 0.0";
  Case t(d);
  State* st = &t.s;
  t.sweep();
  const double a = 1.0 / std::sqrt(3.0);
  // Direction 1 enters with 1 along x: 2 psi - 1 < 0 switches x to the step relation.
  const double cx = a * 2 / 1.0, cy = cx, cz = cx;
  const double psi0 = (((cy * 0.0 + cx * 1.0) + cz * 0.0) + 0.0) / (((cy + cx) + cz) + 10.0);
  ASSERT_LT(psi0 * 2 - 1.0, 0.0);
  const double kx = a / 1.0;
  const double psi = (((cy * 0.0 + kx * 1.0) + cz * 0.0) + 0.0) / (((cy + kx) + cz) + 10.0);
  EXPECT_EQ(st->fxhi[st->fsx(1, 1, 1)], psi);      // leaving x: the step relation
  EXPECT_EQ(st->fyhi[st->fsy(1, 1, 1)], psi * 2);  // y and z keep the diamond
  EXPECT_EQ(st->fzhi[st->fsz(1, 1, 1)], psi * 2);
  EXPECT_EQ(st->fxlo[st->fsx(1, 1, 1)], 1.0);      // the entering value is stored too
  // Directions 1, 4, 5, 8 (mu > 0) are lit alike; the others see nothing.
  const double c = (psi * 0.125) * 1.0;
  EXPECT_EQ(t.phi(1, 1, 1), (((((((0.0 + c) + 0.0) + 0.0) + c) + c) + 0.0) + 0.0) + c);
}

TEST(Transport, NegativeSourceSettlesEveryCell) {
  // A negative source makes every leaving value negative; each axis switches
  // once and the cell settles on the step relation on all three.
  Deck d = cube(1, 2.0, "2", "0.5 0.0 -1.0");
  Case t(d);
  State* st = &t.s;
  st->src[0] = st->qext[0];
  t.sweep();
  const double a = 1.0 / std::sqrt(3.0), k = a / 2.0;
  const double psi = (((0.0 + 0.0) + 0.0) + -1.0) / (((k + k) + k) + 0.5);
  EXPECT_EQ(st->fxhi[st->fsx(1, 1, 1)], psi);
  EXPECT_EQ(st->fyhi[st->fsy(1, 1, 1)], psi);
  EXPECT_EQ(st->fzhi[st->fsz(1, 1, 1)], psi);
  // And a whole run with negative sources ends.
  Deck e;
  e.sizes = "1 1 1 8";
  e.xint = e.yint = e.zint = {"5.0 5"};
  e.background = "1.0 0.0 -1.0";
  e.regions = {"0.0 2.0 0.0 2.0 0.0 2.0 1.0 0.0 3.0"};
  e.faces = "-1.0 0.0 -1.0 0.0 0.0 0.0";
  EXPECT_TRUE(Case(e).solve().rec().converged);
}

TEST(Transport, ReflectionDuringTheFirstSweep) {
  Deck d = cube(1, 1.0, "2", "1.0 0.0 0.0");
  d.faces = "-0.7 0.0 0.0 0.0 0.0 0.0";
  Case t(d);
  State* st = &t.s;
  // Seed as the iteration does, then one sweep.
  for (int m = 1; m <= 8; ++m) st->fxlo[st->fsx(1, 1, m)] = 0.7;
  t.sweep();
  // Direction 1 (mu > 0) mirrors to 2, swept later: it enters with the seed.
  EXPECT_EQ(st->irefx[1], 2);
  EXPECT_EQ(st->fxlo[st->fsx(1, 1, 1)], 0.7);
  // Direction 4 mirrors to 3, swept earlier: it enters with what 3 left.
  EXPECT_EQ(st->irefx[4], 3);
  EXPECT_EQ(st->fxlo[st->fsx(1, 1, 4)], st->fxlo[st->fsx(1, 1, 3)]);
  EXPECT_NE(st->fxlo[st->fsx(1, 1, 4)], 0.7);
}

TEST(Transport, SourceUpdate) {
  Deck d = cube(2, 1.0, "2", "1.0 0.5 0.25");
  d.regions = {"0.0 0.5 0.0 0.5 0.0 0.5 1.0 0.0 0.25", "0.5 1.0 0.0 0.5 0.0 0.5 1.0 0.5 0.0"};
  Case t(d);
  State* st = &t.s;
  st->phi[st->cel(1, 1, 1)] = 3.0;
  st->phi[st->cel(2, 1, 1)] = -3.0;
  st->phi[st->cel(2, 2, 2)] = 0.1;
  update_source(*st, st->qext);
  EXPECT_EQ(st->src[st->cel(1, 1, 1)], 0.25);  // sigs = 0
  EXPECT_EQ(st->src[st->cel(2, 1, 1)], -1.5);  // qext = 0, negative flux kept
  EXPECT_EQ(st->src[st->cel(2, 2, 2)], 0.5 * 0.1 + 0.25);
  // Another fixed source in place of qext (the first-collision mode's).
  Field q(st->cells(), 2.0);
  update_source(*st, q);
  EXPECT_EQ(st->src[st->cel(1, 1, 1)], 2.0);
  EXPECT_EQ(st->src[st->cel(2, 1, 1)], -1.5 + 2.0);
}

TEST(Transport, IterationStopsAtTheTolerance) {
  // A pure absorber: the second pass repeats the first, Errphi = 0 at (1, 1, 1).
  Deck d = cube(2, 1.0, "2", "1.0 0.0 1.0");
  Case t(d);
  State* st = &t.solve().s;
  EXPECT_TRUE(t.rec().converged);
  EXPECT_EQ(t.rec().iter, 2);
  EXPECT_EQ(t.rec().errphi, 0.0);
  EXPECT_EQ(t.rec().imax, 1);
  EXPECT_EQ(t.rec().kmax, 1);
  // phiold keeps the flux of the pass before the last.
  EXPECT_EQ(st->phiold[st->cel(2, 2, 2)], t.phi(2, 2, 2));
  // Errphi equal to tol goes on: with tol = 0 (which the deck refuses) the
  // pass limit ends the loop.
  Case u(d);
  u.s.tol = 0.0;
  u.p.run.pass_limit = 5;
  u.solve();
  EXPECT_FALSE(u.rec().converged);
  EXPECT_EQ(u.rec().iter, 5);
}

TEST(Transport, StalledIterationWarnsOnce) {
  Deck d = cube(2, 1.0, "2", "1.0 0.0 1.0");
  Case t(d);
  t.s.tol = 0.0;
  t.p.run.pass_limit = 40;
  t.p.run.stall_limit = 10;
  testing::internal::CaptureStderr();
  t.solve();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(t.rec().converged);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("attenzione"), std::string::npos) << err;
  EXPECT_NE(err.find("da 10 iterazioni"), std::string::npos) << err;
}

TEST(Transport, ErrorScanPicksTheFirstLargestChange) {
  Case t(cube(2, 1.0, "2", "1.0 0.0 0.0"));
  State* st = &t.s;
  const double nan = std::nan("");
  struct Scan {
    const char* name;
    std::vector<std::pair<int, double>> phi;  // cell number 0..7 in i, j, k order, value
    double err;
    int i, j, k;
    int bad;  // the first cell number whose flux is not finite, -1 if none
  } cases[] = {
      {"no change", {}, 0.0, 1, 1, 1, -1},
      {"one change", {{5, -2.0}}, 2.0, 2, 1, 2, -1},
      {"a tie: the first in i, j, k order", {{3, 1.0}, {6, -1.0}, {1, 1.0}}, 1.0, 1, 1, 2, -1},
      {"i is the outer loop", {{2, 1.0}, {4, 1.0}}, 1.0, 1, 2, 1, -1},
      {"NaN never wins", {{0, nan}, {7, 0.5}}, 0.5, 2, 2, 2, 0},
      {"all NaN", {{0, nan}, {1, nan}, {2, nan}, {3, nan}, {4, nan}, {5, nan}, {6, nan}, {7, nan}}, 0.0, 1, 1, 1, 0},
      {"infinity wins", {{2, HUGE_VAL}, {7, 1e300}}, HUGE_VAL, 1, 2, 1, 2},
      {"the first non-finite cell in i, j, k order", {{6, -HUGE_VAL}, {3, nan}, {5, 1.0}}, HUGE_VAL, 2, 2, 1, 3},
  };
  for (const Scan& c : cases) {
    for (std::size_t n = 0; n < st->cells(); ++n) st->phi[n] = st->phiold[n] = 0.25;
    for (auto& [n, v] : c.phi) {
      const int i = n / 4 + 1, j = (n / 2) % 2 + 1, k = n % 2 + 1;  // i outer, k inner
      st->phi[st->cel(i, j, k)] = 0.25 + v;
    }
    Record r;
    error_scan(*st, r);
    EXPECT_EQ(r.errphi, c.err) << c.name;
    EXPECT_EQ(r.imax, c.i) << c.name;
    EXPECT_EQ(r.jmax, c.j) << c.name;
    EXPECT_EQ(r.kmax, c.k) << c.name;
    EXPECT_EQ(r.nonfinite, c.bad >= 0) << c.name;
    if (c.bad >= 0) {
      EXPECT_EQ(r.ibad, c.bad / 4 + 1) << c.name;
      EXPECT_EQ(r.jbad, (c.bad / 2) % 2 + 1) << c.name;
      EXPECT_EQ(r.kbad, c.bad % 2 + 1) << c.name;
    }
  }
}

// Fields sized together among threads: each gets its length and only zeros,
// whether it was empty, held values, grows or shrinks; a failure to
// allocate on any thread reaches the caller as std::bad_alloc.
TEST(Memory, FieldsSizedTogetherAreZero) {
  const int keep = omp_get_max_threads();
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    std::vector<Field> f(7);
    f[1].assign(10, 7.0);
    f[2].assign(200000, 3.0);
    f[3].assign(150000, -1.0);
    const std::size_t want[7] = {300000, 5, 100000, 400000, 0, 1, 262144};
    std::vector<Sizing> todo;
    for (std::size_t n = 0; n < f.size(); ++n) todo.push_back({&f[n], want[n]});
    size_fields(todo);
    for (std::size_t n = 0; n < f.size(); ++n) {
      ASSERT_EQ(f[n].size(), want[n]) << n;
      EXPECT_EQ(std::count(f[n].begin(), f[n].end(), 0.0), std::ptrdiff_t(want[n])) << n << ", " << threads;
    }
    // Lengths no machine has, on two threads at once: no thread ends the process.
    Field big1, big2, small;
    EXPECT_THROW(size_fields({{&big1, std::size_t(1) << 56}, {&big2, std::size_t(1) << 55}, {&small, 10}}),
                 std::bad_alloc);
  }
  omp_set_num_threads(keep);
}
