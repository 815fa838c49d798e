// The sweep: transport answers of single sweeps and short iterations in the
// process (inflow, reflection, symmetry, the fix-up, sources of any sign),
// and the fast sweep against the plain one, the same bits after every sweep
// for every kernel, worker count and block count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "common.h"
#include "iterate/pass.h"
#include "iterate/source.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "sweep/sweep.h"

using namespace kvar;
using kt::box;
using kt::Case;
using kt::cube;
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

// A product set P x A in place of the deck's order, where P > 0.
struct Product {
  int P = 0, A = 0;
};

// Sweeps with the plain and the fast kernel side by side and compares the
// flux, every face store and the count of fix-up switches after each sweep,
// with the fix-up and without it (the diamond relation throughout), counting
// the switches the fix-up would make or not: without it both give the same
// bits, and where none would switch, the bits of the fix-up's sweep.
void compare(const std::string& name, const Deck& d, int passes, Poke poke = nullptr, Product set = {}) {
  kt::Scratch dir;
  Capacity unlimited;
  unlimited.unlimited = true;
  kt::Problem p(dir.path, d.text(), unlimited, set.P, set.A);
  build_ordinates(p.s, p.run.files);
  seed(p.s, p.s.qext, nullptr);
  if (poke) poke(p.s);
  const int top = best_isa();
  for (Fixup fix : {Fixup::on, Fixup::watch, Fixup::off}) {
    PlainWork plain;
    plain.fixup = fix;
    for (int isa = 0; isa <= top; ++isa)
      for (auto [nw, nb] : {std::pair{1, 1}, {2, 1}, {3, 1}, {1, 3}, {2, 4}}) {  // workers, blocks along z
        State a = p.s, b = p.s;
        Sweeper fast;
        fast.isa = isa;
        fast.threads = nw;
        fast.zblocks = nb;
        fast.fixup = fix;
        State c = p.s;  // swept with the fix-up where a is not
        PlainWork with;
        for (int pass = 1; pass <= passes; ++pass) {
          if (fix == Fixup::watch) {
            c = a;
            sweep_plain(c, p.run.files, with);
            update_source(c, c.qext, nullptr);
          }
          sweep_plain(a, p.run.files, plain);
          update_source(a, a.qext, nullptr);
          sweep_fast(b, p.run.files, fast);
          update_source(b, b.qext, nullptr);
          std::string why = diff(a, b);
          if (why.empty() && plain.switches != fast.switches)
            why = "switches " + std::to_string(plain.switches) + " vs " + std::to_string(fast.switches);
          if (why.empty() && fix == Fixup::watch && (plain.switches == 0) != (with.switches == 0))
            why = "watched " + std::to_string(plain.switches) + ", the fix-up switched " + std::to_string(with.switches);
          if (why.empty() && fix == Fixup::watch && plain.switches == 0 && !diff(a, c).empty())
            why = "no switch watched, yet not the fix-up's sweep: " + diff(a, c);
          if (why.empty() && fix == Fixup::off && plain.switches != 0) why = "switches counted without the fix-up";
          const char* mode[] = {"", " watching the fix-up", " without fix-up"};
          EXPECT_EQ(why, "") << name << mode[int(fix)] << ": kernel " << isa << ", " << nw
                             << " workers, " << nb << " z blocks, pass " << pass;
          if (!why.empty()) break;
        }
      }
  }
}

// A pairing of the fast sweep with the plain one: a deck, the sweeps to
// compare, what is done to the state before them, a product set.
struct Pairing {
  std::string name;
  Deck deck;
  int passes;
  Poke poke = nullptr;
  Product set = {};
};

void minus_zero_source(State& s) {
  for (double& v : s.src) v = -0.0;
}

void non_finite_source_and_face(State& s) {
  s.src[s.cel(2, 2, 2)] = std::numeric_limits<double>::quiet_NaN();
  s.src[s.cel(5, 6, 3)] = HUGE_VAL;
  s.src[s.cel(7, 1, 9)] = -HUGE_VAL;
  s.fxlo[s.fsx(3, 3, 2)] = HUGE_VAL;
}

std::vector<Pairing> pairings() {
  std::vector<Pairing> v;
  // Every order and face kind.
  for (const std::string order : {"2", "4", "6", "8"}) {
    v.push_back({"vacuum S" + order, box(order, "0.0 0.0 0.0 0.0 0.0 0.0"), 3});
    v.push_back({"inflow S" + order, box(order, "1.0 0.5 0.25 2.0 0.0 3.0"), 2});
    v.push_back({"all reflecting S" + order, box(order, "-1.0 -0.5 -1.0 -2.0 -1.0 -0.1"), 4});
  }
  v.push_back({"reflecting x=0 and x=X", box("8", "-1.0 -1.0 0.0 0.0 0.0 0.0"), 3});
  v.push_back({"reflecting y=0", box("8", "0.0 0.0 -1.0 0.0 0.0 0.0"), 3});
  v.push_back({"reflecting y=Y", box("8", "0.0 0.0 0.0 -1.0 0.0 0.0"), 3});
  v.push_back({"reflecting z=0 and z=Z", box("6", "0.0 0.0 0.0 0.0 -1.0 -1.0"), 3});
  v.push_back({"minus zero faces and source", box("4", "-0.0 -0.0 -0.0 -0.0 -0.0 -0.0"), 2, minus_zero_source});
  // Product sets: octants of 1 to 24 directions, one kernel's worth, a piece
  // of each size and several pieces in a row, with inflow and with every
  // face reflecting (each direction reads its mirror's store from another
  // piece).
  for (Product set : {Product{1, 1}, Product{1, 2}, Product{2, 2}, Product{1, 5}, Product{1, 7}, Product{3, 4},
                      Product{2, 9}, Product{4, 6}}) {
    const std::string name = std::to_string(set.P) + "x" + std::to_string(set.A);
    v.push_back({"inflow " + name, box("8", "1.0 0.5 0.25 2.0 0.0 3.0"), 2, nullptr, set});
    v.push_back({"all reflecting " + name, box("8", "-1.0 -0.5 -1.0 -2.0 -1.0 -0.1"), 3, nullptr, set});
  }
  // Fix-ups: thick cells on one axis at a time, and on all three (the
  // leaving value of that axis goes negative), and the full-size fix-up deck
  // in small, cells one mean free path thick.
  for (const std::string t : {"x", "y", "z", "xyz"}) {
    Deck d;
    d.sizes = "1 1 1 8";
    const std::string th = "30.0 3", thin = "1.0 3";
    d.xint = {t.find('x') != std::string::npos ? th : thin};
    d.yint = {t.find('y') != std::string::npos ? th : thin};
    d.zint = {t.find('z') != std::string::npos ? th : "1.0 4"};
    d.background = "1.0 0.5 0.0";
    d.regions = {"0.0 100.0 0.0 100.0 0.0 100.0 1.0 0.5 0.0"};
    d.faces = "1.0 0.0 2.0 0.0 3.0 -1.0";
    v.push_back({"thick along " + t, d, 3});
  }
  Deck heavy;
  heavy.sizes = "1 1 1 8";
  heavy.xint = {"7.0 7"};
  heavy.yint = {"6.0 6"};
  heavy.zint = {"9.0 9"};
  heavy.background = "1.0 0.5 1.0";
  heavy.regions = {"2.0 4.0 2.0 4.0 2.0 5.0 2.0 1.0 0.0"};
  heavy.faces = "0.0 0.0 0.0 -1.0 0.0 0.0";
  v.push_back({"one mean free path", heavy, 3});
  // Negative and non-finite values, single-cell axes.
  Deck neg = box("8", "0.0 -1.0 0.0 0.0 -1.0 0.0");
  neg.regions.push_back("0.0 7.0 0.0 7.0 3.0 9.0 -0.5 0.2 -1.0");
  v.push_back({"negative sources and cross sections", neg, 3});
  Deck huge = box("4", "0.0 0.0 -1.0 0.0 0.0 0.0");
  huge.regions.push_back("2.0 4.0 0.0 7.0 0.0 9.0 1.0E-300 0.0 1.0E308");  // overflows to infinity, then NaN
  v.push_back({"overflow to infinity and NaN", huge, 2});
  v.push_back({"NaN and infinities in the source and faces", box("8", "-1.0 0.0 -1.0 0.0 0.0 -1.0"), 2,
               non_finite_source_and_face});
  for (const std::string sizes : {"1 1 1 8", "1 1 1 4"}) {
    Deck one;
    one.sizes = sizes;
    one.xint = {"2.0 1"};
    one.yint = {"3.0 1"};
    one.zint = {"4.0 1"};
    one.background = "1.0 0.9 1.0";
    one.faces = "-1.0 -1.0 0.0 -1.0 -1.0 0.5";
    v.push_back({"one cell, S" + sizes.substr(6), one, 3});
    one.yint = {"3.0 5"};
    v.push_back({"single-cell x and z, S" + sizes.substr(6), one, 3});
  }
  // Axes longer than the default limits: the layouts follow the deck's
  // sizes (axes of 60 and 130 cells, and a long thin one, S4 and S8).
  Deck d;
  d.sizes = "1 2 1 4";
  d.xint = {"30.0 60"};
  d.yint = {"1.0 2", "2.0 3"};
  d.zint = {"65.0 130"};
  d.background = "1.0 0.6 0.0";
  d.regions = {"0.0 3.0 0.0 1.0 0.0 10.0 2.0 1.0 1.0"};
  d.faces = "-1.0 0.5 0.0 -1.0 0.0 -1.0";
  v.push_back({"60 x 5 x 130, S4", d, 2});
  d.sizes = "1 1 1 8";
  d.xint = {"3.0 3"};
  d.yint = {"80.0 57"};
  d.zint = {"2.0 2"};
  v.push_back({"3 x 57 x 2, S8", d, 2});
  // Every width of column group: neighbouring columns go through the kernel
  // side by side, up to eight at a time, and what is left four, two or one
  // at a time; a group's block of positions along z is longer or shorter
  // than its width, and a long one's cells come and go eight steps at a time
  // with a few left over (37 cells). Rows of 8, 15, 17 and 23 give every
  // width to one, two and three workers; cells a mean free path thick give
  // fix-ups in every group; reflecting faces on x, y and z.
  for (int ny : {8, 15, 17, 23})
    for (const std::string order : {"8", "4"}) {
      Deck w;
      w.sizes = "1 1 1 " + order;
      w.xint = {"4.0 4"};
      w.yint = {std::to_string(ny) + ".0 " + std::to_string(ny)};
      w.zint = {"37.0 37"};
      w.background = "1.0 0.5 0.0";
      w.regions = {"1.0 3.0 2.0 6.0 5.0 12.0 1.0 0.5 1.0"};
      w.faces = "0.0 -1.0 0.0 -1.0 -1.0 0.5";
      v.push_back({std::to_string(ny) + " rows, S" + order, w, 3});
    }
  // Many tasks among workers: workers take a few planes of one group of rows
  // at a time, whichever worker is free: thirty planes of five groups (23
  // rows) give each of them many tasks, whole and in blocks along z.
  Deck m;
  m.sizes = "1 1 1 4";
  m.xint = {"30.0 30"};
  m.yint = {"23.0 23"};
  m.zint = {"5.0 5"};
  m.background = "1.0 0.5 0.0";
  m.regions = {"2.0 9.0 3.0 20.0 1.0 4.0 1.0 0.5 1.0"};
  m.faces = "-1.0 0.0 0.0 -1.0 0.0 0.0";
  v.push_back({"30 x 23 x 5, S4", m, 2});
  return v;
}

// A test name of letters, digits and underscores.
std::string test_name(const std::string& s) {
  std::string n;
  for (char c : s) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

// The pairing's name where a failure prints it.
void PrintTo(const Pairing& c, std::ostream* os) { *os << c.name; }

class FastAgainstPlain : public testing::TestWithParam<Pairing> {};

}  // namespace

TEST(Sweep, TransparentBoxKeepsTheInflow) {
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

TEST(Sweep, InfiniteMediumByReflection) {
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

TEST(Sweep, SymmetricProblemHasSymmetricFlux) {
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

TEST(Sweep, ReflectingFaceEqualsTheDoubledProblem) {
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

TEST(Sweep, TwoProblemsLiveSideBySide) {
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
    seed(t.s, t.s.qext, nullptr);
    for (int p = 0; p < n; ++p) {
      t.sweep();
      update_source(t.s, t.s.qext, nullptr);
    }
  };
  Case a(d1), b(d2), alone1(d1), alone2(d2);
  seed(a.s, a.s.qext, nullptr);
  seed(b.s, b.s.qext, nullptr);
  for (int p = 0; p < 6; ++p) {
    a.sweep();
    update_source(a.s, a.s.qext, nullptr);
    b.sweep();
    update_source(b.s, b.s.qext, nullptr);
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

TEST(Sweep, FixupSwitchesOnlyTheOffendingAxis) {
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

TEST(Sweep, NegativeSourceSettlesEveryCell) {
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

TEST(Sweep, ReflectionDuringTheFirstSweep) {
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

TEST(Sweep, SourceUpdate) {
  Deck d = cube(2, 1.0, "2", "1.0 0.5 0.25");
  d.regions = {"0.0 0.5 0.0 0.5 0.0 0.5 1.0 0.0 0.25", "0.5 1.0 0.0 0.5 0.0 0.5 1.0 0.5 0.0"};
  Case t(d);
  State* st = &t.s;
  st->phi[st->cel(1, 1, 1)] = 3.0;
  st->phi[st->cel(2, 1, 1)] = -3.0;
  st->phi[st->cel(2, 2, 2)] = 0.1;
  update_source(*st, st->qext, nullptr);
  EXPECT_EQ(st->src[st->cel(1, 1, 1)], 0.25);  // sigs = 0
  EXPECT_EQ(st->src[st->cel(2, 1, 1)], -1.5);  // qext = 0, negative flux kept
  EXPECT_EQ(st->src[st->cel(2, 2, 2)], 0.5 * 0.1 + 0.25);
  // Another fixed source in place of qext (the first-collision mode's).
  Field q(st->cells(), 2.0);
  update_source(*st, q, nullptr);
  EXPECT_EQ(st->src[st->cel(1, 1, 1)], 2.0);
  EXPECT_EQ(st->src[st->cel(2, 1, 1)], -1.5 + 2.0);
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

// The fast sweep against the plain one on every pairing, every kernel this
// machine has, one to three workers and blocks along z.
TEST_P(FastAgainstPlain, SameBitsAfterEverySweep) {
  const Pairing& c = GetParam();
  compare(c.name, c.deck, c.passes, c.poke, c.set);
}

INSTANTIATE_TEST_SUITE_P(FastSweep, FastAgainstPlain, testing::ValuesIn(pairings()),
                         [](const testing::TestParamInfo<Pairing>& p) {
                           return std::to_string(p.index) + "_" + test_name(p.param.name);
                         });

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
  struct Load {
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
  for (const Load& c : cases) {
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
