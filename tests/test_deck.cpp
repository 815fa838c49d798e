// The deck: reading rules, mesh and cell data, and decks that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "common.h"
#include "state/state.h"

using namespace kvar;
using kt::Deck;

namespace {

// Everything the deck gives, as text, to compare two readings.
std::string digest(const State& s) {
  // Builds one text from everything the reader stores, so two decks compare equal only when every
  // size, edge, cell value, face value and the tolerance match.
  std::string d;
  char b[64];
  auto add = [&](double v) {
    // The %a hex-float form writes the exact bits of the double, so a difference in the last bit
    // shows; a rounded decimal form could hide it.
    std::snprintf(b, sizeof b, "%a ", v);
    d += b;
  };
  // The order nord is part of the digest, so a variant that changes how the sizes line is read
  // cannot pass unseen.
  d += std::to_string(s.nx) + " " + std::to_string(s.ny) + " " + std::to_string(s.nz) + " " +
       std::to_string(s.nord) + " | ";
  // Edges are 1-based, nx+1 of them per axis; entry 0 is left out of the comparison.
  for (int i = 1; i <= s.nx + 1; ++i) add(s.xe[i]);
  for (int j = 1; j <= s.ny + 1; ++j) add(s.ye[j]);
  for (int k = 1; k <= s.nz + 1; ++k) add(s.ze[k]);
  // Cells are visited with i innermost and addressed through cel, so the digest does not depend on
  // how cel lays the arrays out.
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        add(s.sigt[s.cel(i, j, k)]);
        add(s.sigs[s.cel(i, j, k)]);
        add(s.qext[s.cel(i, j, k)]);
      }
  // Face values are indexed 1 to 6.
  for (int f = 1; f <= 6; ++f) add(s.bc[f]);
  add(s.tol);
  return d;
}

// Each call reads the deck in its own fresh scratch folder, so no reading sees files left by
// another.
std::string read_digest(const std::string& deck) {
  kt::Scratch dir;
  kt::Problem p(dir.path, deck);
  return digest(p.s);
}

// Widths per interval: x gets 5 cells of 2 and 4 cells of 5, so 9 x 10 x 8 cells at order 4. The
// second region has a negative x2 and is read as a cylinder along z about (20, 15) with radius 5.
Deck two_region_deck() {
  Deck d;
  d.sizes = "2 1 1 4";
  d.xint = {"10.0 5", "20.0 4"};
  d.yint = {"30.0 10"};
  d.zint = {"40.0 8"};
  d.background = "1.0 0.5 0.0";
  d.regions = {"0.0 10.0 0.0 30.0 0.0 40.0 2.0 1.8 1.0", "20.0 -5.0 15.0 0.0 10.0 30.0 0.1 0.05 0.0"};
  d.faces = "0.0 -1.0 0.0 0.0 0.0 0.0";
  return d;
}

// One deck that must be refused, with the start and some words of the single message expected for
// it.
struct Refused {
  std::string name;
  std::string deck;
  std::string where;  // expected start of the message
  std::string says;   // words the message must hold
};

// Every output file is first filled with a marker text, so the final loop proves a refused deck
// leaves earlier results untouched. An empty says matches any message, since find of an empty
// string returns 0.
void expect_refused(const Refused& c, const std::string& env = "", const std::string& args = "") {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), c.deck);
  for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "earlier results of " + f + "\n");
  kt::Result r = kt::run_program(dir.path, args, env);
  EXPECT_EQ(r.status, 1) << c.name;
  EXPECT_EQ(r.err.rfind(c.where, 0), 0u) << c.name << ": " << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  // Exactly one newline on standard error: a refusal is a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err.substr(0, 300);
  EXPECT_EQ(r.out, "") << c.name;
  for (const std::string& f : kt::outputs)
    EXPECT_TRUE(kt::slurp(dir.at(f)) == "earlier results of " + f + "\n") << c.name << ": " << f << " changed";
}

}  // namespace

TEST(Deck, ExampleDeckMeshAndCellData) {
  kt::Scratch dir;
  kt::Problem p(dir.path, kt::example_deck());
  const State& s = p.s;
  ASSERT_EQ(s.nx, 9);
  ASSERT_EQ(s.ny, 10);
  ASSERT_EQ(s.nz, 8);
  EXPECT_EQ(s.nord, 4);
  // Each interval value is a width added to the last edge: 10 over 5 cells gives steps of 2, then
  // 20 over 4 gives steps of 5 up to 30.
  const double xe[] = {0, 2, 4, 6, 8, 10, 15, 20, 25, 30};
  const double xc[] = {1, 3, 5, 7, 9, 12.5, 17.5, 22.5, 27.5};
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(s.xe[i], xe[i - 1]) << i;
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(s.xc[i], xc[i - 1]) << i;
  for (int j = 1; j <= 10; ++j) EXPECT_EQ(s.yc[j], 1.5 + 3.0 * (j - 1)) << j;
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(s.zc[k], 2.5 + 5.0 * (k - 1)) << k;
  int box = 0, cyl = 0, back = 0;
  for (int k = 1; k <= 8; ++k)
    for (int j = 1; j <= 10; ++j)
      for (int i = 1; i <= 9; ++i) {
        const std::size_t c = s.cel(i, j, k);
        const bool in_box = i <= 5;
        const bool in_cyl = (i == 7 || i == 8) && (j == 5 || j == 6) && k >= 3 && k <= 6;
        if (in_box) {
          ++box;
          EXPECT_TRUE(s.sigt[c] == 2.0 && s.sigs[c] == 1.8 && s.qext[c] == 1.0);
        } else if (in_cyl) {
          ++cyl;
          EXPECT_TRUE(s.sigt[c] == 0.1 && s.sigs[c] == 0.05 && s.qext[c] == 0.0) << i << j << k;
        } else {
          ++back;
          EXPECT_TRUE(s.sigt[c] == 1.0 && s.sigs[c] == 0.5 && s.qext[c] == 0.0) << i << j << k;
        }
      }
  EXPECT_EQ(box, 400);
  EXPECT_EQ(cyl, 16);
  EXPECT_EQ(back, 304);
  EXPECT_EQ(s.bc[2], -1.0);
  EXPECT_EQ(s.tol, 1.0E-5);
  // The arrays are sized from the deck; the directions come later.
  EXPECT_EQ(s.sigt.size(), 720u);
  EXPECT_EQ(s.xe.size(), 11u);
  EXPECT_EQ(s.fxlo.size(), 10u * 8u * 24u);
  EXPECT_EQ(s.mu[1], 0.0);
}

// Ten widths of 0.1 summed one by one give 0.9999999999999999, not 1, and three give
// 0.30000000000000004. The exact values pin that edges come from running sums, not from
// multiplying, so any change to that order shows here.
TEST(Deck, EdgesAccumulateByRepeatedAddition) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 1 1 2";
  d.xint = {"1.0 10", "1.0 1"};
  kt::Problem p(dir.path, d.text());
  const State& s = p.s;
  EXPECT_EQ(s.xe[4], 0.30000000000000004);
  EXPECT_EQ(s.xe[11], 0.9999999999999999);
  EXPECT_EQ(s.xe[12], 0.9999999999999999 + 1.0);
  EXPECT_EQ(s.xc[1], 0.05);
  EXPECT_EQ(s.xc[2], 0.15000000000000002);
  EXPECT_EQ(s.xc[10], 0.95);
  EXPECT_EQ(s.xc[11], 0.9999999999999999 + 0.5);
}

// Region fields are x1 x2 y1 y2 z1 z2 then sigma_t, sigma_s, Q. A cell belongs to a region when
// its centre lies inside, bounds included, and a later region overwrites an earlier one.
TEST(Deck, RegionsByCellCentre) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = {"4.0 4"};  // centres 0.5 1.5 2.5 3.5
  d.yint = {"4.0 4"};
  d.zint = {"2.0 2"};  // centres 0.5 1.5
  d.background = "1.0 0.0 0.0";
  d.regions = {
      "1.5 3.5 0.5 0.5 0.0 9.0 2.0 0.0 0.0",   // bounds on centres are inclusive
      "2.5 2.5 0.5 0.5 0.0 9.0 3.0 0.0 0.0",   // overlaps the first: later wins
      "1.5 0.0 2.5 99.0 1.0 9.0 4.0 0.0 0.0",  // x2 = 0: radius 0, only the centre on the axis
      "0.5 -1.0 3.5 0.0 -1.0 0.6 5.0 0.0 0.0", // cylinder radius 1 about (0.5, 3.5), z <= 0.6
      "3.0 1.0 0.0 9.0 0.0 9.0 6.0 0.0 0.0",   // inverted bounds select nothing
  };
  kt::Problem p(dir.path, d.text());
  // Reads sigma_t of cell (i, j, k), the only value these regions tell apart.
  auto t = [&](int i, int j, int k) { return p.s.sigt[p.s.cel(i, j, k)]; };
  EXPECT_EQ(t(2, 1, 1), 2.0);
  EXPECT_EQ(t(3, 1, 1), 3.0);
  EXPECT_EQ(t(4, 1, 2), 2.0);
  EXPECT_EQ(t(1, 1, 1), 1.0);
  EXPECT_EQ(t(2, 2, 1), 1.0);
  EXPECT_EQ(t(2, 3, 2), 4.0);
  EXPECT_EQ(t(2, 3, 1), 1.0);
  EXPECT_EQ(t(1, 4, 1), 5.0);   // distance 0
  EXPECT_EQ(t(2, 4, 1), 5.0);   // distance 1: on the radius
  EXPECT_EQ(t(1, 3, 1), 5.0);
  EXPECT_EQ(t(2, 3, 1), 1.0);   // distance sqrt 2
  EXPECT_EQ(t(1, 4, 2), 1.0);   // above z2
}

// Every variant must digest to the base deck, so each case shows a reading rule that changes only
// the text, not the values.
TEST(Deck, ReadingRulesGiveTheSameDeck) {
  kt::Scratch dir;
  const Deck base = two_region_deck();
  const std::string want = read_digest(base.text());

  struct Case {
    const char* name;
    std::string deck;
  };
  std::vector<Case> cases;
  // Copies the base, applies the change and stores its text, so the cases stay independent of each
  // other.
  auto variant = [&](const char* name, auto change) {
    Deck d = base;
    change(d);
    cases.push_back({name, d.text()});
  };
  variant("remarks after the values", [](Deck& d) {
    d.sizes += "   nintx ninty nintz nord";
    d.xint[0] += " first interval, 5 cells";
    d.tol += "  the tolerance / with a slash";
  });
  variant("an entry over two lines", [](Deck& d) { d.regions[0] = "0.0 10.0 0.0 30.0 0.0\n40.0 2.0 1.8 1.0"; });
  variant("an entry over many lines with empty lines", [](Deck& d) { d.faces = "0.0\n\n-1.0\n0.0 0.0\n  \n0.0\n0.0"; });
  variant("empty lines before a value entry", [](Deck& d) { d.background = "\n\n   \n1.0 0.5 0.0"; });
  variant("commas with and without blanks", [](Deck& d) {
    d.background = "1.0,0.5 ,  0.0";
    d.regions[1] = "20.0 ,-5.0, 15.0,0.0 , 10.0,30.0,0.1,0.05,0.0";
  });
  variant("a comma at the end of a line", [](Deck& d) { d.faces = "0.0, -1.0, 0.0,\n0.0, 0.0, 0.0"; });
  variant("extra values are ignored", [](Deck& d) {
    d.background = "1.0 0.5 0.0 7.0 8.0";
    d.tol = "1.0E-5 2.0 3.0";
  });
  variant("integer and real notations", [](Deck& d) {
    d.sizes = "+2 1 1 04";
    d.xint = {"10 5", "2.0E1 +4"};
    d.yint = {"3.0e+01 10"};
    d.zint = {"4E1 8"};
    d.background = "1. .5 0";
    d.tol = "0.00001";
  });
  variant("D exponents", [](Deck& d) {
    d.zint = {"4.0D1 8"};
    d.tol = "1.0D-5";
    d.background = "1.0d0 0.5D+00 0.0d0";
  });
  // n*v stands for n copies of v: "4*0.0" fills the last four faces, "2*1" gives both single
  // intervals.
  variant("repeat counts", [](Deck& d) {
    d.faces = "0.0 -1.0 4*0.0";
    d.background = "1.0 0.5 0.0";
    d.regions[1] = "20.0 -5.0 15.0 0.0 10.0 30.0 0.1 0.05 0.0";
    d.sizes = "2 2*1 4";
  });
  // Only four face values remain after the first two; the other five copies of 0.0 are not read
  // into anything.
  variant("a repeat count beyond the entry is dropped", [](Deck& d) { d.faces = "0.0 -1.0 9*0.0"; });
  variant("tabs as blanks", [](Deck& d) {
    d.regions[0] = "0.0\t10.0\t0.0 30.0\t 0.0 40.0 2.0 1.8 1.0";
    d.sizes = "2\t1\t1\t4";
  });
  // Intervals of 0 and -2 cells add neither cells nor width, since the digest still matches the
  // base edges.
  variant("intervals of no cells change nothing", [](Deck& d) {
    d.sizes = "4 1 1 4";
    d.xint = {"3.0 0", "10.0 5", "7.0 -2", "20.0 4"};
  });
  // Only the first width and count on a line are read; 99.0 50 is ignored.
  variant("a line with two intervals gives only the first", [](Deck& d) { d.xint = {"10.0 5 99.0 50", "20.0 4"}; });
  cases.push_back({"CR LF line ends", kt::replace_all(base.text(), "\n", "\r\n")});
  // Reading stops after the tolerance, so bytes that would be refused elsewhere pass here.
  cases.push_back({"anything after the tolerance is never read", base.text() + "garbage ,, / 1.0.0\n\x01\x02"});

  for (const Case& c : cases) EXPECT_EQ(read_digest(c.deck), want) << c.name << "\n" << c.deck;
}

// With zero or a negative number of regions, the face values still land in bc, so the region
// section keeps its place in the deck.
TEST(Deck, NoRegionsStillHasTheirCommentLines) {
  kt::Scratch dir;
  Deck d;
  d.nreg = "0";
  d.faces = "1.0 2.0 3.0 4.0 5.0 -6.0";
  {
    // The braces end the first Problem before the second reads the same folder.
    kt::Problem p(dir.path, d.text());
    EXPECT_EQ(p.s.bc[1], 1.0);
    EXPECT_EQ(p.s.bc[6], -6.0);
  }
  d.nreg = "-3";
  kt::Problem p(dir.path, d.text());
  EXPECT_EQ(p.s.bc[6], -6.0);
}

// A subnormal is kept as given, and 0.0E-999 is a plain zero; by contrast, a nonzero value below
// the subnormals, such as 1.0E-400, is refused.
TEST(Deck, SubnormalsAndZerosAreValues) {
  kt::Scratch dir;
  Deck d;
  d.background = "1.0 2.5E-320 0.0E-999";
  d.tol = "1.0E-310";
  kt::Problem p(dir.path, d.text());
  EXPECT_EQ(p.s.sigs[0], 2.5E-320);
  EXPECT_EQ(p.s.qext[0], 0.0);
  EXPECT_EQ(p.s.tol, 1.0E-310);
}

// Exactly 50, 50 and 110 cells are read; RefusedDecks shows one more cell on x or z refused.
TEST(Deck, CapacityOfEachAxis) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 1 2 2";
  d.xint = {"1.0 30", "1.0 20"};
  d.yint = {"1.0 50"};
  d.zint = {"1.0 100", "1.0 10"};
  kt::Problem p(dir.path, d.text());
  EXPECT_EQ(p.s.nx, 50);
  EXPECT_EQ(p.s.ny, 50);
  EXPECT_EQ(p.s.nz, 110);
}

// Capacity.unlimited lifts the per-axis cell limits; Capacity.memory then refuses a mesh by its
// estimated size, naming the deck line of the interval that crossed it.
TEST(Deck, NoLimitsLiftsTheCellLimitsAndMemoryBoundsTheMesh) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = {"1.0 51"};
  d.zint = {"1.0 300"};
  Capacity cap;
  cap.unlimited = true;
  {
    kt::Problem p(dir.path, d.text(), cap);
    EXPECT_EQ(p.s.nx, 51);
    EXPECT_EQ(p.s.nz, 300);
    EXPECT_EQ(p.s.sigt.size(), 51u * 300u);
  }
  // A mesh that does not fit is refused where the deck gives its last interval.
  cap.memory = 1e6;
  try {
    kt::Problem p(dir.path, d.text(), cap);
    ADD_FAILURE() << "a mesh beyond the memory was read";
  } catch (const Failure& f) {
    EXPECT_EQ(f.msg.rfind("kvar3d.dat:8: la mesh di 51 x 1 x 300 celle con 8 direzioni richiede circa", 0), 0u) << f.msg;
    EXPECT_EQ(f.status, 1);
  }
  // The program itself: a mesh no machine holds, refused before any output is touched.
  d.xint = {"1.0 2000000000"};
  d.yint = {"1.0 2000000000"};
  expect_refused({"no-limits mesh beyond memory", d.text(), "kvar3d.dat:4: la mesh di 2000000000 x 1 x 1 celle (fin qui)", "disponibili"}, "", "--no-limits");
  // 1000000 + 2147483647 cells overflow a 32-bit count, so the sum is refused at the second x
  // interval even with --no-limits.
  d.sizes = "2 1 1 2";
  d.xint = {"1.0 1000000", "1.0 2147483647"};
  d.yint = {"1.0 1"};
  expect_refused({"an axis beyond 32 bits", d.text(), "kvar3d.dat:5:", "superano 2147483647"}, "", "--no-limits");
}

// Refused decks: one line naming file and line, status 1, nothing on the
// console, and every output file keeps what it held.
TEST(Deck, RefusedDecks) {
  // Each variant changes one entry of the two-region deck; the message must start with the deck
  // line that holds the bad value.
  const Deck base = two_region_deck();
  std::vector<Refused> cases;
  auto variant = [&](const char* name, const char* where, const char* says, auto change) {
    Deck d = base;
    change(d);
    cases.push_back({name, d.text(), where, says});
  };
  cases.push_back({"empty deck", "", "kvar3d.dat:1:", "titolo"});
  cases.push_back({"title only", "title\n", "kvar3d.dat:2:", "dimensioni"});
  cases.push_back({"ends in the sizes", "title\n2 1 1\n", "kvar3d.dat:3:", "nord"});
  {
    // Cutting just before the tolerance value or the second region makes the deck end at that
    // entry, and the message names it.
    std::string t = base.text();
    cases.push_back({"ends before the tolerance", t.substr(0, t.rfind("1.0E-5")), "kvar3d.dat:22:", "tolleranza"});
    cases.push_back({"ends in the regions", t.substr(0, t.find("20.0 -5.0")), "kvar3d.dat:17:", "regione n. 2"});
  }
  variant("decimal point in an integer", "kvar3d.dat:4:", "intero", [](Deck& d) { d.xint[0] = "10.0 5.0"; });
  variant("exponent in an integer", "kvar3d.dat:2:", "intero", [](Deck& d) { d.sizes = "2 1 1 4E0"; });
  variant("word for a real", "kvar3d.dat:11:", "reale", [](Deck& d) { d.background = "1.0 half 0.0"; });
  variant("two points", "kvar3d.dat:11:", "reale", [](Deck& d) { d.background = "1.0 0.5 0.0.0"; });
  // 2147483648 is 2^31, one past the largest 32-bit int; the next case is one below the smallest.
  variant("integer beyond 32 bits", "kvar3d.dat:2:", "32 bit", [](Deck& d) { d.sizes = "2 1 2147483648 4"; });
  variant("negative integer beyond 32 bits", "kvar3d.dat:2:", "32 bit", [](Deck& d) { d.sizes = "-2147483649 1 1 4"; });
  variant("51 cells along x", "kvar3d.dat:5:", "capacità di 50", [](Deck& d) { d.xint = {"10.0 5", "20.0 46"}; });
  // 2^31-1 fits in 32 bits, so this is refused by the 50-cell capacity instead.
  variant("2^31-1 cells", "kvar3d.dat:4:", "capacità di 50", [](Deck& d) { d.xint[0] = "10.0 2147483647"; });
  variant("111 cells along z", "kvar3d.dat:9:", "capacità di 110", [](Deck& d) { d.zint = {"40.0 111"}; });
  variant("order 3", "kvar3d.dat:2:", "nord = 3", [](Deck& d) { d.sizes = "2 1 1 3"; });
  variant("order 10", "kvar3d.dat:2:", "nord = 10", [](Deck& d) { d.sizes = "2 1 1 10"; });
  variant("no x intervals", "kvar3d.dat:2:", "nessuna cella lungo x", [](Deck& d) {
    d.sizes = "0 1 1 4";
    d.xint = {};
    d.regions = {};
  });
  variant("intervals without cells", "kvar3d.dat:7:", "nessuna cella lungo y", [](Deck& d) { d.yint = {"30.0 0"}; });
  variant("zero width", "kvar3d.dat:5:", "larghezza", [](Deck& d) { d.xint[1] = "0.0 4"; });
  variant("negative width", "kvar3d.dat:9:", "larghezza", [](Deck& d) { d.zint[0] = "-40.0 8"; });
  // 1.0E20 + 1.0 rounds back to 1.0E20, so the second interval adds no width and is refused like a
  // zero one.
  variant("width lost in rounding", "kvar3d.dat:5:", "larghezza", [](Deck& d) { d.xint = {"1.0E20 5", "1.0 4"}; });
  variant("empty value between commas", "kvar3d.dat:11:", "vuoto", [](Deck& d) { d.background = "1.0,,0.5,0.0"; });
  variant("empty value over a line end", "kvar3d.dat:21:", "vuoto", [](Deck& d) { d.faces = "0.0,-1.0,\n,0.0,0.0,0.0"; });
  variant("leading comma", "kvar3d.dat:11:", "vuoto", [](Deck& d) { d.background = ",1.0,0.5,0.0"; });
  variant("slash ends early", "kvar3d.dat:20:", "'/'", [](Deck& d) { d.faces = "0.0 -1.0 0.0 /"; });
  variant("nan", "kvar3d.dat:11:", "nan e inf", [](Deck& d) { d.background = "1.0 nan 0.0"; });
  variant("inf", "kvar3d.dat:22:", "nan e inf", [](Deck& d) { d.tol = "-Infinity"; });
  variant("exponent out of range", "kvar3d.dat:11:", "troppo grande", [](Deck& d) { d.background = "1.0E400 0.5 0.0"; });
  variant("tolerance 0", "kvar3d.dat:22:", "tol > 0", [](Deck& d) { d.tol = "0.0"; });
  variant("negative tolerance", "kvar3d.dat:22:", "tol > 0", [](Deck& d) { d.tol = "-1.0E-5"; });
  // -0.0 is not greater than 0, so it fails tol > 0 like any other zero.
  variant("tolerance minus zero", "kvar3d.dat:22:", "tol > 0", [](Deck& d) { d.tol = "-0.0"; });
  // A word is a word: only a whole nan or inf token is a non-finite value.
  for (const char* word : {"banana", "inflow", "info", "nano", "infinite"})
    variant((std::string("the word ") + word).c_str(), "kvar3d.dat:11:", "atteso un numero reale",
            [&](Deck& d) { d.background = std::string("1.0 ") + word + " 0.0"; });
  // A repeat count of 0 is refused, not read as no values.
  variant("bad repeat count", "kvar3d.dat:20:", "ripetizione", [](Deck& d) { d.faces = "0*0.0 6*0.0"; });
  variant("repeat without a value", "kvar3d.dat:20:", "vuoto", [](Deck& d) { d.faces = "6* 0.0"; });
  // A CR not followed by LF is refused; with CR alone as line ends the whole file is one line,
  // refused at its first.
  variant("lone CR", "kvar3d.dat:11:", "CR", [](Deck& d) { d.background = "1.0 0.5\r0.0"; });
  cases.push_back({"CR-only line ends", kt::replace_all(base.text(), "\n", "\r"), "kvar3d.dat:1:", "CR"});

  for (const Refused& c : cases) expect_refused(c);
}

// Opening the deck creates it empty when it is missing, and the empty file is then refused as
// having no title.
TEST(Deck, MissingOrUnreadableDeck) {
  {
    kt::Scratch dir;
    kt::Result r = kt::run_program(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kvar3d.dat:1:", 0), 0u) << r.err;
    EXPECT_TRUE(kt::exists(dir.at("kvar3d.dat")));  // created empty, as the deck is opened
    EXPECT_EQ(kt::slurp(dir.at("kvar3d.dat")), "");
  }
  {
    // A directory with the deck's name is refused in a single line.
    kt::Scratch dir;
    ::mkdir(dir.at("kvar3d.dat").c_str(), 0755);
    kt::Result r = kt::run_program(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kvar3d.dat:", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  {
    // A deck the user may not read. Root reads whatever the permissions say,
    // so as root the program runs as nobody.
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
    ::chmod(dir.at("kvar3d.dat").c_str(), 0);
    ::chmod(dir.path.c_str(), 0777);
    // Root reads files whatever their mode, so as root the run goes through setpriv as uid and gid
    // 65534 for the permission error to happen.
    const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    kt::Result r = kt::run_program(dir.path, "", as);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kvar3d.dat:1:", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // The refusal comes before any output file is created.
    for (const std::string& f : kt::outputs) EXPECT_FALSE(kt::exists(dir.at(f))) << f;
  }
}

// Decks a hand, an editor or a wrong file can produce: each is refused the
// same way, and nothing crashes, hangs or loses earlier results.
TEST(Deck, HostileDecks) {
  // Each hostile deck goes through expect_refused, so the checks for a single line, status 1 and
  // untouched outputs hold for all of them.
  const Deck base = two_region_deck();
  const std::string good = base.text();
  std::vector<Refused> cases;
  // Cut after every line: the message names the line where the deck ends.
  int lines = 0;
  // lines counts the lines ended so far; a cut after them must be reported at the next line. The
  // final newline is skipped because cutting there leaves the whole deck.
  for (std::size_t p = 0; (p = good.find('\n', p)) != std::string::npos; ++p) {
    ++lines;
    if (p + 1 == good.size()) break;
    cases.push_back({"cut after line " + std::to_string(lines), good.substr(0, p + 1),
                     "kvar3d.dat:" + std::to_string(lines + 1) + ":", "il file finisce qui"});
  }
  // And inside entries.
  cases.push_back({"cut inside a region", good.substr(0, good.find("40.0 2.0 1.8")), "kvar3d.dat:17:",
                   "z2 della regione n. 1"});
  cases.push_back({"cut inside the faces", good.substr(0, good.find("0.0 0.0 0.0 0.0\ntol")), "kvar3d.dat:21:",
                   "faccia y=0"});
  // A fixed-seed linear congruential generator fills 4096 bytes, taking bits 16 to 23 of its
  // state, so the garbage is the same on every run.
  std::string garbage(4096, '\0');
  unsigned x = 12345;
  for (char& c : garbage) c = char((x = x * 1103515245u + 12345u) >> 16);
  garbage[garbage.find('\n') + 1] = '\x01';  // the second line starts with no number
  cases.push_back({"binary garbage", garbage, "kvar3d.dat:", ""});
  // Ten million digits overflow 32 bits and are refused at the sizes line rather than exhausting
  // memory.
  cases.push_back({"10 MB value line", "title\n" + std::string(10 << 20, '7') + " 1 1 4\n", "kvar3d.dat:2:", "32 bit"});
  cases.push_back({"10 MB of blanks, then the end", "title\n" + std::string(10 << 20, ' ') + "\n", "kvar3d.dat:3:",
                   "il file finisce qui"});
  auto variant = [&](const std::string& name, const std::string& where, const std::string& says, auto change) {
    Deck d = base;
    change(d);
    cases.push_back({name, d.text(), where, says});
  };
  variant("400-digit integer", "kvar3d.dat:4:", "32 bit", [](Deck& d) { d.xint[0] = "10.0 " + std::string(400, '9'); });
  variant("400-digit real", "kvar3d.dat:11:", "troppo grande",
          [](Deck& d) { d.background = "1" + std::string(399, '0') + ".0 0.5 0.0"; });
  variant("exponent too large", "kvar3d.dat:22:", "troppo grande", [](Deck& d) { d.tol = "1.0E+400"; });
  variant("exponent too small", "kvar3d.dat:22:", "troppo piccolo", [](Deck& d) { d.tol = "1.0E-400"; });
  // 2.0E-324 is below the smallest subnormal double, about 4.9E-324, so it cannot be held as a
  // nonzero value.
  variant("below the smallest subnormal", "kvar3d.dat:11:", "troppo piccolo",
          [](Deck& d) { d.background = "1.0 0.5 2.0E-324"; });
  variant("nan with a sign", "kvar3d.dat:11:", "nan e inf", [](Deck& d) { d.background = "1.0 -NAN 0.0"; });
  variant("D exponent too large", "kvar3d.dat:11:", "troppo grande", [](Deck& d) { d.background = "1.0D999 0.5 0.0"; });
  variant("nan", "kvar3d.dat:16:", "nan e inf", [](Deck& d) { d.regions[0] = "NaN 10.0 0.0 30.0 0.0 40.0 2.0 1.8 1.0"; });
  variant("nan bound", "kvar3d.dat:17:", "nan e inf",
          [](Deck& d) { d.regions[1] = "20.0 -5.0 15.0 0.0 nan 30.0 0.1 0.05 0.0"; });
  variant("inf", "kvar3d.dat:20:", "nan e inf", [](Deck& d) { d.faces = "inf 0.0 0.0 0.0 0.0 0.0"; });
  variant("infinity width", "kvar3d.dat:4:", "nan e inf", [](Deck& d) { d.xint[0] = "+Infinity 5"; });
  // When no x interval has any cells, the message comes at the last x interval, where the count is
  // known to be zero.
  variant("zero cells", "kvar3d.dat:5:", "nessuna cella lungo x", [](Deck& d) { d.xint = {"10.0 0", "20.0 0"}; });
  variant("negative cells", "kvar3d.dat:9:", "nessuna cella lungo z", [](Deck& d) { d.zint = {"40.0 -8"}; });
  variant("negative interval count", "kvar3d.dat:2:", "nessuna cella lungo y", [](Deck& d) {
    d.sizes = "2 -1 1 4";
    d.yint = {};
  });
  // 2^31 cells fail the 32-bit read; one less passes that read and fails the capacity of 50 on the
  // next case.
  variant("2^31 cells", "kvar3d.dat:7:", "32 bit", [](Deck& d) { d.yint = {"30.0 2147483648"}; });
  variant("2^31 - 1 cells", "kvar3d.dat:7:", "capacità di 50", [](Deck& d) { d.yint = {"30.0 2147483647"}; });
  // An integer 0 as width is read as a real and refused for its zero width.
  variant("widths of 0", "kvar3d.dat:7:", "larghezza", [](Deck& d) { d.yint = {"0 10"}; });
  for (const Refused& c : cases) expect_refused(c);
}
